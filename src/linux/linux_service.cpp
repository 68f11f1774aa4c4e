/*
 * Takes the process from its command line to a running engine and out again. ServiceMain parses
 * the options, answers the short actions at once, and otherwise prepares folders, certificate, ids
 * and start hook with the ids it was started with. Only then does it detach, drop its effective
 * ids, open the log and run the engine. The order matters, because relative paths depend on
 * EnterProgramFolder, and DetachStreams closes descriptors opened before it. The signal handler
 * shares two atomics with ServiceMain: the run flag and the pointer to the engine to wake.
 */
#include "linux/linux_service.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/ssl.h>

#include "common/file_ops.h"
#include "common/logger.h"
#include "common/settings.h"
#include "linux/posix_layer.h"
#include "platform/ensure_folder.h"
#include "platform/env.h"
#include "service/build_flavour.h"
#include "service/certificate.h"
#include "service/key_bind.h"
#include "service/password_input.h"
#include "service/ping_reply.h"
#include "service/service_engine.h"

namespace {

// TestCertificateFile: the file cannot be opened (it is made anew).
constexpr int kCertFileUnreadable = 2;

// Cleared by the stop signals; the engine polls it.
std::atomic<bool> g_service_running{true};
// The engine to wake when a stop signal arrives (set while it runs).
std::atomic<ServiceEngine*> g_running_engine{nullptr};

void OnStopSignal(int, siginfo_t*, void*) {
  // The flag is cleared before the wake-up, so an engine that wakes and polls it already sees the
  // stop.
  g_service_running.store(false);
  if (ServiceEngine* engine = g_running_engine.load()) engine->Wake();
}

void InstallStopSignals() {
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_sigaction = OnStopSignal;
  // The three-argument handler needs SA_SIGINFO. SA_RESTART is left out, so a blocking read can
  // return EINTR, which the read loops below retry.
  stop.sa_flags = SA_SIGINFO;
  sigemptyset(&stop.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGABRT}) sigaction(sig, &stop, nullptr);

  struct sigaction ignore;
  memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  sigaction(SIGPIPE, &ignore, nullptr);
  // Spawned children are never waited for: the system reaps them.
  ignore.sa_flags = SA_NOCLDWAIT;
  sigaction(SIGCHLD, &ignore, nullptr);
}

void InitOpenSsl() {
  static bool started = false;
  if (started) return;
  started = true;
  OPENSSL_init_ssl(0, nullptr);
  // No TLS compression: it leaks secrets through the compressed length.
  STACK_OF(SSL_COMP)* methods = SSL_COMP_get_compression_methods();
  // The pointer is OpenSSL's own list, not a copy, so emptying it here takes effect for the whole
  // process.
  if (methods != nullptr) sk_SSL_COMP_zero(methods);
}

// Uid 0 means there is no account to give the path to. A failed chown is only printed, and the
// callers carry on.
void GiveToAccount(const char* path, uid_t uid, gid_t gid) {
  if (uid != 0 && chown(path, uid, gid) != 0)
    fprintf(stderr, "Failed to change owner of \"%s\" (%d)...\n", path, errno);
}

// Returns -1 when no status can be collected, as with the stop hook: by then SIGCHLD is set so
// that the system discards child statuses. Both callers ignore the result and need only the wait.
int WaitChild(pid_t pid) {
  int status = 0;
  if (Env::Current()->WaitPid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace

uint16_t ParsePortArgument(const char* text) {
  // At most five characters keeps the value at 99999 or less, so the sum below cannot overflow.
  // "70000" passes this test and falls back to 9446 at the end, while "00080" gives 80.
  if (text == nullptr || *text == '\0' || strlen(text) > 5) return kDefaultServicePort;
  unsigned long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return kDefaultServicePort;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
  }
  return value > 65535 ? kDefaultServicePort : static_cast<uint16_t>(value);
}

namespace {

bool IsHelpArgument(const char* text) {
  return strcmp(text, "-h") == 0 || strcmp(text, "--help") == 0 || strcmp(text, "-help") == 0 ||
         strcmp(text, "-?") == 0;
}

bool IsKnownOption(const char* text) {
  return strcmp(text, "-v") == 0 || strcmp(text, "-c") == 0 || strcmp(text, "-r") == 0 ||
         strcmp(text, "-d") == 0 || strcmp(text, "-b") == 0;
}

// Reads the arguments by the grammar; passwordAt receives the index of the
// password after "-b" (0: none), the one argument that may look like anything.
ServiceOptions ParseGrammar(int argc, const char* const* argv, int* passwordAt) {
  ServiceOptions opts;
  int pos = 1;
  // Gives null past the end, so the checks below can look ahead without testing argc themselves.
  auto arg = [&](int i) -> const char* { return i < argc ? argv[i] : nullptr; };
  auto is = [&](int i, const char* text) { return arg(i) != nullptr && strcmp(arg(i), text) == 0; };

  if (is(1, "-v")) {
    opts.action = ServiceOptions::kVersion;
    return opts;
  }
  if (is(1, "-c")) {
    opts.action = ServiceOptions::kCheckCertificate;
    opts.certificate = arg(2) != nullptr ? arg(2) : kCertificateFile;
    return opts;
  }
  if (is(1, "-r")) {
    opts.serviceAccount = false;
    pos = 2;
  }
  if (is(pos, "-d")) {
    opts.daemon = false;
    ++pos;
  }
  if (is(pos, "-b")) {
    opts.action = ServiceOptions::kKeyBind;
    if (arg(pos + 1) != nullptr) {
      opts.hasPassword = true;
      opts.password = arg(pos + 1);
      *passwordAt = pos + 1;
    }
    return opts;
  }
  if (arg(pos) == nullptr) return opts;
  // The first argument left is taken as the port whatever it looks like. For "-r -d 9000 /a /b",
  // pos is 3 here, so argv[3] is the port, argv[4] the start hook and argv[5] the stop hook.
  opts.port = ParsePortArgument(arg(pos));
  if (arg(pos + 1) != nullptr) opts.startHook = arg(pos + 1);
  if (arg(pos + 1) != nullptr && arg(pos + 2) != nullptr) opts.stopHook = arg(pos + 2);
  return opts;
}

}  // namespace

ServiceOptions ParseServiceOptions(int argc, const char* const* argv) {
  int passwordAt = 0;
  ServiceOptions opts = ParseGrammar(argc, argv, &passwordAt);
  // A help or unknown option anywhere (a port or hook position included) must
  // not start the service: "-r -d -h" would otherwise run "-h" as a hook.
  for (int i = 1; i < argc; ++i) {
    const char* text = argv[i];
    // The password may begin with a dash: "-b -x" is accepted, but "-b -x -y" asks for the usage
    // because of "-y". Without a password passwordAt is 0, which i never equals.
    if (text == nullptr || i == passwordAt) continue;
    if (IsHelpArgument(text) || (text[0] == '-' && !IsKnownOption(text))) {
      ServiceOptions usage;
      usage.action = ServiceOptions::kUsage;
      return usage;
    }
  }
  return opts;
}

std::string ServiceUsage(const char* program) {
  std::string name = program != nullptr ? program : "qmsvc";
  return "Usage: " + name +
         " -v | -c [CERTIFICATE] | [-r] [-d] (-b [PASSWORD] | [PORT [START_HOOK [STOP_HOOK]]])\n";
}

void RaiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= kWantedOpenFiles || lim.rlim_cur >= lim.rlim_max) return;
  // A soft limit of 1024 becomes 4096 under a hard limit of 65536, but 2048 under a hard limit of
  // 2048. A failure to set it is ignored, and the start goes on with the old limit.
  lim.rlim_cur = lim.rlim_max < kWantedOpenFiles ? lim.rlim_max : kWantedOpenFiles;
  setrlimit(RLIMIT_NOFILE, &lim);
}

bool LookupServiceAccount(const char* name, uid_t* uid, gid_t* gid) {
  *uid = 0;
  *gid = 0;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size, so a fixed size is used instead.
  if (size <= 0) size = 4096;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size)]);
  if (!buffer) {
    fprintf(stderr, "Memory allocation error (%d)...\n", ENOMEM);
    return false;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwnam_r also returns 0 when the account does not exist and then leaves `found` null, so
  // both must be tested. Otherwise the ids stay 0, which GiveToAccount and DropPrivileges take as
  // nothing to do.
  if (getpwnam_r(name, &pw, buffer.get(), static_cast<size_t>(size), &found) == 0 &&
      found != nullptr) {
    *uid = found->pw_uid;
    *gid = found->pw_gid;
  }
  // The entry may hold a password hash.
  memset(buffer.get(), 0, static_cast<size_t>(size));
  return true;
}

// The data folders, certificate and log have relative paths, so this must succeed before they are
// touched. A bare "qmsvc", as typed when the shell finds it through PATH, has no slash and is
// refused.
bool EnterProgramFolder(const char* programPath) {
  const char* slash = programPath != nullptr ? strrchr(programPath, '/') : nullptr;
  if (slash == nullptr) {
    fprintf(stderr, "Full path required: \"%s\"...\n", programPath != nullptr ? programPath : "");
    return false;
  }
  std::string folder(programPath, static_cast<size_t>(slash - programPath));
  // "/opt/qm/qmsvc" gives "/opt/qm", but "/qmsvc" gives an empty text, which chdir would reject.
  if (folder.empty()) folder = "/";
  if (chdir(folder.c_str()) != 0) {
    fprintf(stderr, "Failed to switch working directory (%d)...\n", errno);
    return false;
  }
  return true;
}

bool EnsureFolder(const char* path, uid_t uid, gid_t gid) {
  bool created = false;
  int err = platform::EnsureFolder(path, kServiceFolderMode, &created);
  if (err != 0) {
    fprintf(stderr, "Failed to create directory \"%s\" (%d)...\n", path, err);
    return false;
  }
  if (created) GiveToAccount(path, uid, gid);
  return true;
}

// Handles each build on its own, so a missing or failing one does not hold up the others. For
// "vddk60" it makes "vddk60/qm-vddk" with both configuration files in it. WriteVddkConfig puts the
// current directory into their text, so the program folder must have been entered before.
void PrepareVddkFolders(uid_t uid, gid_t gid) {
  for (const char* build : kVddkBuildFolders) {
    struct stat st;
    if (StatRetry(build, &st, true, false) != 0) continue;
    std::string work = std::string(build) + "/" + kVddkWorkFolder;
    if (!EnsureFolder(work.c_str(), uid, gid)) continue;
    WriteVddkConfig((work + "/" + kVddkConfigName).c_str(), build, false, gid);
    WriteVddkConfig((work + "/" + kVddkDebugConfigName).c_str(), build, true, gid);
  }
}

int EnsureServiceCertificate(const char* lang, uid_t uid, gid_t gid) {
  int test = TestCertificateFile(kCertificateFile);
  if (test == 0) return 0;
  // Only a file that cannot be opened is replaced. Any other error code stops the start and leaves
  // the existing file as it is.
  if (test != kCertFileUnreadable) {
    fprintf(stderr, "Invalid certificate file \"%s\" (%d)...\n", kCertificateFile, test);
    return kStartupFailureExit;
  }
  std::string country = CountryFromLang(lang);
  // Masks out all but 0660, so the new file has no wider access even before its owner changes. The
  // mask applies to the whole process and is therefore restored right after.
  mode_t old = umask(0117);
  int made = GenerateCertificate(kCertificateFile, kCertificateCommonName, country.c_str());
  umask(old);
  if (made != 0) {
    fprintf(stderr, "Failed to generate certificate \"%s\" (%d)...\n", kCertificateFile, made);
    return kStartupFailureExit;
  }
  GiveToAccount(kCertificateFile, uid, gid);
  return 0;
}

// The whole text is the program path, so "/bin/x -a" would name a file with a space in it. The
// output is read to its end before waiting, since a hook that fills the pipe would otherwise block
// and never exit. A background process that keeps the hook's stdout open prolongs this call.
void RunHookCommand(const std::string& command) {
  if (command.empty()) return;
  int out = -1;
  pid_t pid = SpawnWithPipe({command}, true, &out, nullptr);
  if (pid < 0) return;
  char buf[kHookReadChunk];
  while (true) {
    ssize_t n = read(out, buf, sizeof buf);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  close(out);
  WaitChild(pid);
}

void LogProgramOutput(Logger* logger, const std::vector<std::string>& argv) {
  int out = -1;
  pid_t pid = SpawnWithPipe(argv, true, &out, nullptr);
  if (pid < 0) return;
  // One byte more than a read can return, for the terminator.
  char buf[kUnameReadChunk + 1];
  while (true) {
    ssize_t n = read(out, buf, kUnameReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // n is at least 1 here. Only one trailing newline is removed, so inner ones stay in the entry,
    // and output longer than 255 bytes is spread over several entries.
    if (buf[n - 1] == '\n') --n;
    buf[n] = '\0';
    LOGGER_LOG(logger, LogSource::General, "%s", buf);
  }
  close(out);
  WaitChild(pid);
}

std::string KeyBindHex(const uint8_t* key, size_t length) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < length; ++i) {
    // Two digits and the terminator fill `pair`. The bytes 0x0a and 0xff give "0aff", with the
    // leading zero kept.
    snprintf(pair, sizeof pair, "%02hhx", key[i]);
    text += pair;
  }
  return text;
}

bool Daemonize() {
  pid_t pid = Env::Current()->DetachFork();
  // _exit skips the exit handlers and the stdio flush, so buffered output that the daemon also
  // holds is not written twice.
  if (pid != 0) _exit(pid < 0 ? kStartupFailureExit : 0);
  return true;
}

bool DetachStreams() { return Env::Current()->EnterDetachedState() == 0; }

bool DropPrivileges(uid_t uid, gid_t gid) {
  if (uid == 0) return true;
  // The group must change first: once the effective uid is no longer root, the process may not
  // take the new gid.
  if (setegid(gid) != 0) return false;
  return seteuid(uid) == 0;
}

int ServiceMain(int argc, char** argv) {
  ServiceOptions opts = ParseServiceOptions(argc, argv);
  if (opts.action == ServiceOptions::kVersion) {
    printf("%s (version %s)\n", kCertificateCommonName, kBuildVersionText);
    return 0;
  }
  if (opts.action == ServiceOptions::kUsage) {
    fputs(ServiceUsage(argc > 0 ? argv[0] : nullptr).c_str(), stderr);
    return kUsageExit;
  }
  InitOpenSsl();
  // Runs before EnterProgramFolder, so a relative certificate path counts from the caller's
  // directory.
  if (opts.action == ServiceOptions::kCheckCertificate)
    return CheckCertificateFile(opts.certificate.c_str());

  RaiseOpenFileLimit();
  uid_t uid = 0;
  gid_t gid = 0;
  // With "-r" the lookup is skipped and both ids stay 0, so no ownership is changed and no
  // privileges are dropped.
  if (opts.serviceAccount && !LookupServiceAccount(kServiceAccountName, &uid, &gid))
    return kStartupFailureExit;
  if (!EnterProgramFolder(argc > 0 ? argv[0] : nullptr)) return kStartupFailureExit;

  if (opts.action == ServiceOptions::kKeyBind) {
    // "-b -": the password comes on standard input, out of sight of the process list.
    if (opts.hasPassword && opts.password == kPasswordFromInput &&
        !ReadPasswordLine(stdin, &opts.password)) {
      fprintf(stderr, "Failed to read password...\n");
      return kKeyBindFailureExit;
    }
    std::string uuid;
    std::unique_ptr<KeyBind> key = GenerateKeyBind(
        &uuid, reinterpret_cast<const uint8_t*>(opts.password.data()), opts.password.size());
    // The password is a secret too.
    std::fill(opts.password.begin(), opts.password.end(), '\0');
    if (!key) {
      fprintf(stderr, "Failed to generate key bind...\n");
      return kKeyBindFailureExit;
    }
    std::string hex = KeyBindHex(key->Data(), KeyBind::Length());
    printf("%s\n%s\n", uuid.c_str(), hex.c_str());
    fflush(stdout);
    std::fill(hex.begin(), hex.end(), '\0');
    return 0;
  }

  for (const char* folder : kServiceDataFolders)
    if (!EnsureFolder(folder, uid, gid)) return kStartupFailureExit;
  PrepareVddkFolders(uid, gid);
  if (EnsureServiceCertificate(getenv("LANG"), uid, gid) != 0) return kStartupFailureExit;

  std::string serviceId;
  std::unique_ptr<KeyBind> key;
  // Read before the fork, so the starter still gets exit code 255 when this fails.
  if (!ReadIdsFile(&serviceId, &key)) return kStartupFailureExit;

  RunHookCommand(opts.startHook);

  // In daemon mode the starter has its exit code 0 after this line. A step whose failure it must
  // learn of belongs above.
  if (opts.daemon) Daemonize();
  std::string hostId = ReadHostId();
  if (opts.daemon && !DetachStreams()) return kStartupFailureExit;
  if (opts.daemon && !DropPrivileges(uid, gid)) {
    fprintf(stderr, "Failed to drop privileges (%d)...\n", errno);
    return kStartupFailureExit;  // the key wipes itself
  }

  // Must follow DetachStreams, which resets the signal state and would undo the ignored SIGPIPE.
  InstallStopSignals();
  LoadSettingsFile(kServiceSettingsPath);
  // The flavour the service runs in: "flavour=windows" in the section "service" starts
  // the Windows one over the stand-ins.
  std::string badFlavour;
  if (!BuildFlavour::SelectFromSettings(&badFlavour)) {
    fprintf(stderr, "Unknown build flavour \"%s\"...\n", badFlavour.c_str());
    return kStartupFailureExit;
  }
  // Opened after DetachStreams, which would close its descriptor, and after the change of ids, so
  // a daemon's log file is created under the service account.
  Logger* logger = CreateProcessLogger(kServiceLogPath, false, kServiceLogChunkMiB, false);
  LOGGER_LOG(logger, LogSource::General, "Version %s", kBuildVersionText);
  LogProgramOutput(logger, {kUnameProgram, "-a"});

  uint32_t result;
  {
    ServiceEngine engine(logger, serviceId, hostId);
    result = engine.Init(opts.port, std::move(key));
    if (result != 0) {
      fprintf(stderr, "Failed to initialize engine (%u)...\n", result);
    } else {
      // Published only after Init succeeded and withdrawn before the engine is destroyed, so the
      // handler does not pick up a dead engine. A stop signal that arrives earlier just clears the
      // flag, which Run is given to poll.
      g_running_engine.store(&engine);
      engine.Run(&g_service_running);
      g_running_engine.store(nullptr);
    }
    // The engine and its threads end here, before the log they write to.
  }
  DestroyProcessLogger();
  // Also runs when Init failed. The real ids are still root, which lets the child take root back
  // after the drop.
  RunHookCommand(opts.stopHook);
  return static_cast<int>(result);
}
