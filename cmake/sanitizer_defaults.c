/* Default options of the sanitizer runtimes, linked into every program of a sanitizer build.
   Programs the service starts (workers) and programs started with a scrubbed environment
   still send their reports to the build's report folder; *_OPTIONS in the environment are
   read after these and override them. FERRO_SANITIZER_REPORTS is given by the build. */

#define FERRO_LOG "log_path=" FERRO_SANITIZER_REPORTS "/report:log_exe_name=1"

const char* __asan_default_options(void);
const char* __lsan_default_options(void);
const char* __ubsan_default_options(void);
const char* __tsan_default_options(void);

__attribute__((visibility("default"), used)) const char* __asan_default_options(void) {
  return FERRO_LOG ":detect_leaks=1:check_initialization_order=1:strict_init_order=1"
                   ":detect_stack_use_after_return=0";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options(void) { return FERRO_LOG; }

__attribute__((visibility("default"), used)) const char* __ubsan_default_options(void) {
  return FERRO_LOG ":print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options(void) {
  return FERRO_LOG ":halt_on_error=1:second_deadlock_stack=1";
}
