/*
 * Runs the service program from one entry point, Main, where the first argument picks a one-shot
 * command or the service itself. The version and certificate commands return early; the rest first
 * move to the program's folder, since the data folders and the log have relative paths. In the
 * service form the dispatcher calls ServiceMain, which runs the pre-start hook, the engine and the
 * post-stop hook in that order, while ControlHandler takes the stop controls. These two share the
 * status record and the engine pointer under status_lock_, and running_ carries the stop to the
 * engine.
 */
#include "service/windows_service.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "common/file_ops.h"
#include "common/logger.h"
#include "common/settings.h"
#include "platform/ensure_folder.h"
#include "platform/env.h"
#include "service/certificate.h"
#include "service/password_input.h"
#include "service/ping_reply.h"
#include "service/service_engine.h"

namespace {

constexpr const char* kDataFolders[] = {"qm-base", "qm-logs", "qm-mount", "qm-meta"};
// Full access for owner and group, none for others.
constexpr mode_t kDataFolderMode = 0770;
// The one result of TestCertificateFile that makes Main generate a certificate; other non-zero
// results end the start, so a file rejected for another reason is not replaced.
constexpr int kCertificateUnreadable = 2;
constexpr size_t kHookReadChunk = 4096;
// Limit on the wait for the exit of a hook whose output has already ended.
constexpr uint32_t kHookReapMs = 2000;
// Failure code of GenerateKey, distinct from the kWindowsFailureExit of the install, uninstall and
// service paths.
constexpr int kKeyFailureExit = 1;

// Letter case is ignored, so "-V" works like "-v"; a missing argument matches nothing.
bool Is(const char* arg, const char* text) { return arg != nullptr && strcasecmp(arg, text) == 0; }

// At most 5 decimal digits that fit a port; false otherwise.
bool ParsePort(const char* text, uint16_t* port) {
  if (text == nullptr) return false;
  size_t n = std::strlen(text);
  // The length limit keeps value at 99999 or less, so the sum below cannot overflow; "65536"
  // passes here and fails the range check.
  if (n == 0 || n > 5) return false;
  unsigned long value = 0;
  for (size_t i = 0; i < n; ++i) {
    // The cast keeps isdigit defined for bytes above 127. Signs and blanks are refused as well:
    // "+80" fails.
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Two lower-case digits per byte, high half first: 0xA7 becomes "a7".
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 15]);
  }
  return s;
}

}  // namespace

WindowsService::WindowsService(ServiceControl* scm, const WindowsEntryOptions& options)
    : scm_(scm), options_(options) {}

WindowsService::~WindowsService() = default;

// A later field counts only when the earlier ones are equal: 10.0 is at least 6.3 because 10 > 6
// decides before the minors are compared.
bool WindowsService::VersionAtLeast(const OsVersion& v, uint32_t major, uint32_t minor,
                                    uint32_t servicePack) {
  if (v.major != major) return v.major > major;
  if (v.minor != minor) return v.minor > minor;
  return v.servicePack >= servicePack;
}

const char* WindowsService::Edition(const OsVersion& v) {
  struct Row {
    uint32_t major, minor, sp;
    const char* workstation;
    const char* server;
  };
  // Rows run from newest to oldest and the first one the version reaches wins, so a new row must
  // stand above the older ones. A server at 6.2 fails the 10.0 and 6.3 rows and gets "Server
  // 2012".
  static const Row kRows[] = {
      {10, 0, 1, "10 SP1+", "Server 2019 SP1+"}, {10, 0, 0, "10", "Server 2016/2019"},
      {6, 3, 0, "8.1", "Server 2012 R2"},        {6, 2, 0, "8.0", "Server 2012"},
      {6, 1, 0, "7", "Server 2008 R2"},          {6, 0, 0, "Vista", "Server 2008"},
      {5, 2, 0, nullptr, "Server 2003 R2"},
  };
  for (const Row& r : kRows) {
    // The 5.2 row has no workstation text, so a workstation of that version falls through to "XP
    // or older".
    const char* text = v.workstation ? r.workstation : r.server;
    if (text != nullptr && VersionAtLeast(v, r.major, r.minor, r.sp)) return text;
  }
  return v.workstation ? "XP or older" : "Server 2003 or older";
}

int WindowsService::Main(int argc, const char* const* argv) {
  const char* a1 = argc > 1 ? argv[1] : nullptr;
  const char* a2 = argc > 2 ? argv[2] : nullptr;
  if (Is(a1, "-v")) {
    std::fprintf(options_.out, "%s (version %s)\n", kCertificateCommonName, kBuildVersionText);
    return 0;
  }
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  if (Is(a1, "-c")) return CheckCertificateFile(a2 != nullptr ? a2 : kCertificateFile);

  std::string path;
  int rc = scm_->ProgramPath(&path);
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to get service path (%d)\n", rc);
    return kWindowsFailureExit;
  }
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    std::fprintf(options_.err, "Failed to switch working directory...\n");
    return kWindowsFailureExit;
  }
  // A program directly under the root leaves an empty prefix before the slash, so "/" is passed
  // instead.
  rc = ChangeWorkingFolder(slash == 0 ? "/" : path.substr(0, slash));
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to switch working directory (%d)...\n", rc);
    return kWindowsFailureExit;
  }
  // Handled before the folder and certificate setup, so a key can be made where no data folders
  // exist yet.
  if (Is(a1, "-b")) return GenerateKey(a2);

  // Uninstall skips this setup, so a bad certificate or ids file cannot keep the service from
  // being removed. Install and update go through it, which brings such problems up before the
  // service is registered.
  if (!Is(a1, "uninstall")) {
    for (const char* folder : kDataFolders) {
      // An entry of that name, whatever its kind, is taken as the folder.
      bool created = false;
      int err = platform::EnsureFolder(folder, kDataFolderMode, &created);
      if (err != 0 && err != EEXIST) {
        // A folder made but not opened failed its open check, not its creation.
        if (created)
          std::fprintf(options_.err, "Failed to open directory \"%s\" (%ld)...\n", folder,
                       long(err));
        else
          std::fprintf(options_.err, "Failed to create directory \"%s\" (%ld)...\n", folder,
                       long(err));
        return kWindowsFailureExit;
      }
    }
    int test = TestCertificateFile(kCertificateFile);
    // test then takes the result of the generation, so the check below covers both a rejected file
    // and a failed generation.
    if (test == kCertificateUnreadable)
      test = GenerateCertificate(kCertificateFile, kCertificateCommonName,
                                 CountryFromLang(getenv("LANG")).c_str());
    if (test != 0) {
      std::fprintf(options_.err, "Invalid certificate file \"%s\" (%d)...\n", kCertificateFile,
                   test);
      return kWindowsFailureExit;
    }
    if (!ReadIdsFile(&service_id_, &key_)) return kWindowsFailureExit;
  }
  if (Is(a1, "install") || Is(a1, "update")) {
    // Registration needs the ids file to be readable but has no use for the key, so it is dropped
    // at once.
    key_.reset();
    uint16_t port = 0;
    // The parsed port is only a check; Install gets the text as typed. With no port given the
    // service is registered without one and falls back to 9446 when it starts.
    if (a2 != nullptr && !ParsePort(a2, &port)) return kWindowsFailureExit;
    return Install(a2 != nullptr ? a2 : std::string(), Is(a1, "update")) ? 0 : kWindowsFailureExit;
  }
  if (Is(a1, "uninstall")) {
    key_.reset();
    return Uninstall() ? 0 : kWindowsFailureExit;
  }

  // The service form: [port [pre-start command [post-stop command]]].
  if (!ParsePort(a1, &port_)) port_ = 9446;
  // The hooks are positional, so something must stand in the port's place before them; a first
  // argument that is no valid port gives 9446 and the hooks are still taken.
  if (a1 != nullptr && a2 != nullptr) pre_start_ = a2;
  if (a1 != nullptr && a2 != nullptr && argc > 3) post_stop_ = argv[3];
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    status_ = ServiceStatusRecord();
    check_point_ = 0;
  }
  // Set before the dispatcher starts and not in ServiceMain: a stop that arrives during startup
  // clears it, and a later set would lose that stop.
  running_.store(true);
  rc = scm_->StartDispatcher(kWindowsServiceName, [this] { ServiceMain(); });
  // Drops the key in case ServiceMain never ran and so did not hand it on.
  key_.reset();
  if (rc != 0) {
    ReportServiceEvent("StartServiceCtrlDispatcher", static_cast<uint32_t>(rc));
    return kWindowsFailureExit;
  }
  return 0;
}

// Prints a new id and its key in hex, one per line. The password is the argument itself, a line of
// the input stream for kPasswordFromInput, or empty when no argument is given.
int WindowsService::GenerateKey(const char* password) {
  std::string secret;
  if (password != nullptr && std::strcmp(password, kPasswordFromInput) == 0) {
    if (!ReadPasswordLine(options_.in, &secret)) {
      std::fprintf(options_.err, "Failed to read password...\n");
      return kKeyFailureExit;
    }
  } else if (password != nullptr) {
    secret = password;
  }
  std::string uuid;
  std::unique_ptr<KeyBind> key =
      GenerateKeyBind(&uuid, reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  // Wiped before the result is checked, so a failed generation leaves no password behind either. A
  // plain clear could be optimised away, as the memory is not read again.
  if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
  if (!key) {
    std::fprintf(options_.err, "Failed to generate key bind...\n");
    return kKeyFailureExit;
  }
  std::string hex = Hex(key->Data(), KeyBind::Length());
  std::fprintf(options_.out, "%s\n%s\n", uuid.c_str(), hex.c_str());
  std::fflush(options_.out);
  OPENSSL_cleanse(&hex[0], hex.size());
  return 0;
}

// Check points count only through pending states. From the 0 set in Main, start pending reports 0,
// running reports 0 and restarts the counter at 1, and stop pending then reports 1.
void WindowsService::Report(uint32_t state, uint32_t waitHint, bool nextCheckPoint,
                            bool restartCounter) {
  ServiceStatusRecord copy;
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    status_.state = state;
    status_.win32ExitCode = 0;
    status_.waitHint = waitHint;
    if (nextCheckPoint) {
      status_.checkPoint = check_point_++;
    } else {
      status_.checkPoint = 0;
    }
    if (restartCounter) check_point_ = 1;
    copy = status_;
  }
  // Sent from a copy after the lock is released, so a SetStatus that is slow or leads back into
  // ControlHandler cannot hang on status_lock_.
  scm_->SetStatus(copy);
}

// Controls other than stop and shutdown change nothing and just report the current record again.
void WindowsService::ControlHandler(uint32_t control) {
  ServiceStatusRecord copy;
  {
    std::lock_guard<std::mutex> hold(status_lock_);
    if (control == kControlStop || control == kControlShutdown) {
      status_.state = kServiceStopPending;
      // Cleared before Wake, so the woken engine finds the flag already down. The pointer is read
      // under the lock that ServiceMain takes to clear it, so the engine cannot be destroyed
      // during the call.
      running_.store(false);
      if (ServiceEngine* engine = engine_.load()) engine->Wake();
    }
    copy = status_;
  }
  scm_->SetStatus(copy);
}

// One service life from start to stop. Once the handler is registered, both a failed and a normal
// run end with a kServiceStopped report.
void WindowsService::ServiceMain() {
  int rc = scm_->RegisterHandler(kWindowsServiceName, [this](uint32_t c) { ControlHandler(c); });
  if (rc != 0) {
    ReportServiceEvent("RegisterServiceCtrlHandler", static_cast<uint32_t>(rc));
    return;
  }
  Report(kServiceStartPending, kServiceStartWaitHintMs, true, false);
  // Runs before the settings are loaded and the log is opened, so the hook can still prepare what
  // they use. The wait hint just reported covers its time.
  RunHookCommand(pre_start_);
  LoadSettingsFile(kServiceSettingsPath);
  Logger* logger =
      CreateProcessLogger(kWindowsServiceLog, false, kWindowsServiceLogChunkMiB, false);
  LogVersionBanner(logger);
  const std::string hostId = ReadHostId();

  bool ran = false;
  {
    std::unique_ptr<ServiceEngine> engine(new (std::nothrow)
                                              ServiceEngine(logger, service_id_, hostId));
    // Starts as a failure, so an engine that could not be allocated takes the same path as a
    // failed Init.
    uint32_t init = EINVAL;
    if (engine) {
      engine->SetFlavour(BuildFlavour::Windows());
      engine->SetServiceManager(scm_);
      if (options_.tuneEngine) options_.tuneEngine(*engine);
      init = engine->Init(port_, std::move(key_));
    }
    // Drops the key when there was no engine to take it.
    key_.reset();
    if (init != 0) {
      ReportServiceEvent("InitializeEngine", 1);
    } else {
      {
        // The accepted controls and the pointer change in one hold, so the report that first
        // announces stops already has an engine to wake.
        std::lock_guard<std::mutex> hold(status_lock_);
        status_.controlsAccepted = kAcceptStop | kAcceptShutdown;
        engine_.store(engine.get());
      }
      // A stop that came before the engine existed is honoured at once.
      Report(kServiceRunning, 0, false, true);
      engine->Run(&running_);
      {
        // The engine dies at the end of this scope; a control handled after this point finds null
        // and skips Wake.
        std::lock_guard<std::mutex> hold(status_lock_);
        engine_.store(nullptr);
      }
      ran = true;
    }
    // The engine and every thread of its handlers end here, before the log they write to.
  }
  DestroyProcessLogger();
  // A failed start skips the post-stop hook and the stop pending report.
  if (ran) {
    RunHookCommand(post_stop_);
    Report(kServiceStopPending, 0, true, false);
    std::lock_guard<std::mutex> hold(status_lock_);
    status_.controlsAccepted = 0;
  }
  Report(kServiceStopped, 0, false, true);
}

bool WindowsService::Install(const std::string& portText, bool update) {
  int rc = scm_->OpenManager();
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to open SCM database (%d)\n", rc);
    return false;
  }
  std::string path;
  rc = scm_->ProgramPath(&path);
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to get service path (%d)\n", rc);
    return false;
  }
  ServiceConfig config;
  config.name = kWindowsServiceName;
  config.displayName = kCertificateCommonName;
  config.description = kWindowsServiceDescription;
  // The quotes keep a path with blanks in one piece. Path /opt/q m/svc with port 9500 gives
  // "/opt/q m/svc" 9500; without a port the command ends at the closing quote.
  config.command = "\"" + path + "\"" + (portText.empty() ? std::string() : " " + portText);
  config.dependencies = kWindowsServiceDependencies;
  config.account = kWindowsServiceAccount;
  config.failureResetSeconds = kServiceFailureResetSeconds;
  config.restartDelayMs = kServiceRestartDelayMs;
  rc = update ? scm_->ChangeConfig(config) : scm_->CreateService(config);
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to get service (%d)\n", rc);
    return false;
  }
  return true;
}

// Stops the service if needed, waits for it to reach stopped, then deletes it. When the wait runs
// out, the registration stays.
bool WindowsService::Uninstall() {
  int rc = scm_->OpenManager();
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to open SCM database (%d)\n", rc);
    return false;
  }
  ServiceStatusRecord st;
  rc = scm_->QueryStatus(kWindowsServiceName, &st);
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to uninstall service (%d)\n", rc);
    return false;
  }
  // A service already on its way down gets no second stop, only the wait.
  if (st.state != kServiceStopped && st.state != kServiceStopPending) {
    rc = scm_->Control(kWindowsServiceName, kControlStop);
    // Not final: the service may have ended by itself since the query, and the polling below
    // settles it.
    if (rc != 0) std::fprintf(options_.err, "Failed to stop service (%d)\n", rc);
  }
  Env* env = Env::Current();
  // The default options allow about 60 polls, one a second; a monotonic clock keeps time
  // adjustments from changing the limit.
  const uint64_t deadline = env->MonotonicMillis() + options_.uninstallWaitMs;
  while (st.state != kServiceStopped) {
    if (env->MonotonicMillis() >= deadline) {
      std::fprintf(options_.err, "Failed to uninstall service (%d)\n", ETIMEDOUT);
      return false;
    }
    env->SleepMillis(options_.uninstallPollMs);
    rc = scm_->QueryStatus(kWindowsServiceName, &st);
    if (rc != 0) {
      std::fprintf(options_.err, "Failed to uninstall service (%d)\n", rc);
      return false;
    }
  }
  rc = scm_->DeleteService(kWindowsServiceName);
  if (rc != 0) {
    std::fprintf(options_.err, "Failed to uninstall service (%d)\n", rc);
    return false;
  }
  return true;
}

void WindowsService::ReportServiceEvent(const char* what, uint32_t error) {
  char text[kServiceEventTextMax + 1];
  // snprintf cuts the text at kServiceEventTextMax characters and still ends it with a null.
  std::snprintf(text, sizeof(text), "%s failed with %u", what, error);
  ServiceEvent event;
  event.source = kWindowsServiceName;
  event.id = kServiceEventId;
  event.strings = {kWindowsServiceName, text};
  int rc = scm_->ReportEvent(event);
  if (rc != 0) std::fprintf(options_.err, "Failed to send service event (%d)\n", rc);
}

void WindowsService::RunHookCommand(const std::string& command) {
  if (command.empty()) return;
  // One program path, no arguments, no shell; its output is read and dropped.
  SpawnOptions opts;
  opts.argv = {command};
  opts.want_stdout_pipe = true;
  Env* env = Env::Current();
  int out = -1;
  pid_t pid = env->Spawn(opts, &out, nullptr);
  // A hook that cannot be started is skipped without a message, and the caller goes on.
  if (pid < 0) return;
  char buf[kHookReadChunk];
  // Draining the pipe keeps the hook from blocking on a full one. It also means that the service
  // waits here for as long as the hook holds its output open.
  while (out >= 0) {
    ssize_t n = env->Read(out, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  if (out >= 0) env->Close(out);
  // The hook is not waited for beyond the end of its output; one that ended is reaped.
  const uint64_t deadline = env->MonotonicMillis() + kHookReapMs;
  int status = 0;
  // WNOHANG gives 0 while the child still runs; its pid or an error ends the loop.
  while (env->WaitPid(pid, &status, WNOHANG) == 0 && env->MonotonicMillis() < deadline)
    env->SleepMillis(10);
}

void WindowsService::LogVersionBanner(Logger* logger) {
  LOGGER_LOG(logger, LogSource::General, "Version %s", kBuildVersionText);
  LOGGER_LOG(logger, LogSource::General, "Windows %s", Edition(scm_->Version()));
}
