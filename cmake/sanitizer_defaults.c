/* Default options of the sanitizer runtimes, linked into every program of a sanitizer build.
   Programs the service starts (workers) and programs started with a scrubbed environment
   still send their reports to the build's report folder; *_OPTIONS in the environment are
   read after these and override them. FERRO_SANITIZER_REPORTS is given by the build.
   A program that needs options of its own (a test of failed allocations) defines
   ferro_sanitizer_extra_options; they are added to every runtime's defaults. */

#include <stddef.h>

#define FERRO_LOG "log_path=" FERRO_SANITIZER_REPORTS "/report:log_exe_name=1"

const char* ferro_sanitizer_extra_options(void) __attribute__((weak));

const char* __asan_default_options(void);
const char* __lsan_default_options(void);
const char* __ubsan_default_options(void);
const char* __tsan_default_options(void);

/* Called while the runtime starts, before the C library may be used: plain copies only. */
static const char* WithExtra(char* out, size_t size, const char* base) {
  const char* extra = ferro_sanitizer_extra_options ? ferro_sanitizer_extra_options() : NULL;
  if (extra == NULL || extra[0] == '\0') return base;
  size_t n = 0;
  for (const char* p = base; *p != '\0' && n + 1 < size; ++p) out[n++] = *p;
  if (n + 1 < size) out[n++] = ':';
  for (const char* p = extra; *p != '\0' && n + 1 < size; ++p) out[n++] = *p;
  out[n] = '\0';
  return out;
}

#define FERRO_DEFAULTS(name, base)                                      \
  __attribute__((visibility("default"), used)) const char* name(void) { \
    static char buffer[4096];                                           \
    return WithExtra(buffer, sizeof buffer, base);                      \
  }

FERRO_DEFAULTS(__asan_default_options, FERRO_LOG
               ":detect_leaks=1:check_initialization_order=1"
               ":strict_init_order=1:detect_stack_use_after_return=0")
FERRO_DEFAULTS(__lsan_default_options, FERRO_LOG)
FERRO_DEFAULTS(__ubsan_default_options, FERRO_LOG ":print_stacktrace=1:halt_on_error=1")
FERRO_DEFAULTS(__tsan_default_options, FERRO_LOG ":halt_on_error=1:second_deadlock_stack=1")
