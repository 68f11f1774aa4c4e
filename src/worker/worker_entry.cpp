/*
 * Runs one worker process from its command line to its exit code. WorkerMain checks the arguments,
 * installs the stop handlers, opens the log and connects back to the service, in plain form over
 * loopback and through TLS otherwise. RunMode then sends the prepared attach request and runs the
 * engine of the chosen mode on that channel. Engines that offer a port are initialised before the
 * attach, because its flags field carries the port number. The stop signals reach the engines
 * through g_worker_running, which they are given by pointer.
 */
#include "worker/worker_entry.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/ssl.h>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "common/secure_channel.h"
#include "common/settings.h"
#include "common/socket_channel.h"
#include "flr/flr_engine.h"
#include "flr/flr_replay.h"
#include "flr/flr_settings.h"
#include "name_rules.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "tape/tape_engine.h"
#include "tape/virtual_library_setup.h"
#include "worker/action_engine.h"
#include "worker/active_engine.h"
#include "worker/direct_engine.h"
#include "worker/proxy_engine.h"

RunFlag g_worker_running{1};

namespace {

struct OptionEntry {
  const char* text;
  WorkerMode mode;
  bool debug;
};

// Options are compared as whole strings, so "-F" and "-FX" do not clash and the order of entries
// is free. In "-FX" debug is on as well; it has no quiet form.
constexpr OptionEntry kOptions[] = {
    {"-v", kModeVddk, false},   {"-V", kModeVddk, true},        {"-r", kModeDirect, false},
    {"-R", kModeDirect, true},  {"-b", kModeRepository, false}, {"-B", kModeRepository, true},
    {"-t", kModeTape, false},   {"-T", kModeTape, true},        {"-f", kModeFlr, false},
    {"-F", kModeFlr, true},     {"-FX", kModeFlrCleanup, true}, {"-p", kModeProxy, false},
    {"-P", kModeProxy, true},   {"-a", kModeAction, false},     {"-A", kModeAction, true},
    {"-d", kModeActive, false}, {"-D", kModeActive, true},
};

// The letters the usage line offers.
constexpr const char* kUsageLetters[] = {"r", "t", "a", "fp"};
constexpr uint32_t kLogChunkMiB = 5;
constexpr uint32_t kRepositoryLogChunkMiB = 20;
constexpr char kTapeCertificateFile[] = "certificate.pem";
// The outward-link worker lingers before it exits, so its report is read first.
constexpr uint32_t kActiveExitPauseMs = 5000;

// The pieces join to "rtafp". The options v, b and d are still parsed but not offered.
void PrintUsage(const char* program) {
  std::string letters;
  for (const char* piece : kUsageLetters) letters += piece;
  fprintf(stderr, "Usage: %s -[%s] ADDRESS PORT UUID [TOKEN]\n", program, letters.c_str());
}

// Set with the running flag by the stop signals only: a job stopped so did not end by itself.
RunFlag g_worker_stop_signal{0};

void OnStopSignal(int) {
  // Stored before the running flag is cleared, so code that sees the worker stopping can already
  // tell that a signal was the cause. The handler does nothing else, since logging or locking is
  // not allowed in a signal handler.
  g_worker_stop_signal.store(1);
  g_worker_running.store(0);
}

void InstallStopHandlers() {
  struct sigaction sa;
  // Zeroed flags mean no SA_RESTART: a blocking system call interrupted by a stop signal can
  // return with EINTR instead of resuming.
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) sigaction(sig, &sa, nullptr);
  // With SIGPIPE ignored, a write to a closed connection returns an error instead of ending the
  // process.
  net::IgnoreSigpipe();
}

bool ParsePort(const char* text, uint16_t* port) {
  // An empty port passes BadPortChar, which finds no bad character in it, so it is caught here.
  if (!*text) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text, &end, 10);
  // The whole text has to be used up and the value has to fit 16 bits: 65535 passes, 65536 does
  // not. The errno test catches numbers too long for strtoul, which is why errno is cleared first.
  if (errno != 0 || *end != '\0' || value > 0xFFFF) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Resolves the service address, numeric first; 0 or the resolver's code.
int ResolveService(const char* address, addrinfo** list) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The first try accepts only a literal address, so no name lookup is made for one. Only if that
  // fails is the text treated as a host name.
  hints.ai_flags = AI_NUMERICHOST;
  *list = nullptr;
  int rc = getaddrinfo(address, nullptr, &hints, list);
  if (rc != 0) {
    hints.ai_flags = 0;
    rc = getaddrinfo(address, nullptr, &hints, list);
  }
  // A success without any address is turned into an error, so on a return of 0 the caller has a
  // list to walk and free.
  if (rc == 0 && !*list) rc = EAI_NONAME;
  if (rc != 0 && *list) {
    freeaddrinfo(*list);
    *list = nullptr;
  }
  return rc;
}

// Connects to the first IPv4 address that accepts; -1 when none does.
int ConnectToService(const addrinfo* list, uint16_t port) {
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // Only IPv4 is spoken to the service; other families are passed over.
    if (ai->ai_family != AF_INET) continue;
    // SOCK_CLOEXEC keeps programs started by the worker from inheriting the connection.
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    sockaddr_in sin;
    // Copied because the list is const and was resolved without a port; the port is put in network
    // byte order into the copy.
    memcpy(&sin, ai->ai_addr, sizeof sin);
    sin.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return s;
    shutdown(s, SHUT_RDWR);
    close(s);
  }
  return -1;
}

void InitTls() {
  static bool done = false;
  if (done) return;
  done = true;
  OPENSSL_init_ssl(0, nullptr);
  // This list is shared by the whole library. Emptying it keeps TLS compression from being offered
  // on later connections; the pointer can be null when OpenSSL has no such list.
  STACK_OF(SSL_COMP)* methods = SSL_COMP_get_compression_methods();
  if (methods) sk_SSL_COMP_zero(methods);
}

// Mode t: the tape engine over the virtual library of the settings.
int RunTapeEngine(PrimaryProtocol::Request* attach, DataChannel* master) {
  int error = 0;
  // Declared outside the engine's block, so the library outlives the engine that works on it.
  std::unique_ptr<tapeos::VirtualTapeLibrary> library =
      MakeVirtualLibrary(SettingsSectionOrEmpty(kTapeSection), &error);
  if (error != 0) LOG_ERROR(LogSource::Tape, "Tape library settings cannot be used (%d)...", error);
  if (library) tapeos::TapeSystem::SetCurrent(library.get());
  int code = 0;
  {
    TapeEngine engine(kTapeCertificateFile, kWorkerLogFolder, g_logger, &g_worker_running);
    // A settings error ends the run even though the engine object exists; Init is then not called,
    // but Cleanup still is.
    if (error != 0 || !engine.Init()) {
      LOG_ERROR(LogSource::Tape, "Failed to initialize tape engine...");
      engine.Cleanup();
      code = kWorkerExitEngineInit;
    } else {
      // Init has to come first, as the attach tells the service which port the proxy listens on.
      attach->set_flags(engine.ProxyPort());
      uint32_t rc = SendRequest(master, *attach);
      if (rc != 0) {
        LOG_ERROR(LogSource::Tape, "Failed to send master attach callback (%d)...",
                  static_cast<int>(rc));
        engine.Cleanup();
        code = kWorkerExitNotAttached;
      } else {
        code = engine.Run(master);
        engine.Cleanup();
      }
    }
  }
  // Done after the engine is destroyed and before the library is freed on return, so the current
  // pointer never refers to a dead library.
  tapeos::TapeSystem::SetCurrent(nullptr);
  return code;
}

// Returns the exit code of the process: a kWorkerExit value if the engine could not start or
// attach, else the engine's own result. Each engine lives inside its case, so it is destroyed
// before WorkerMain deletes the channel.
int RunMode(WorkerMode mode, const std::string& id, PrimaryProtocol::Request* attach,
            DataChannel* master) {
  switch (mode) {
    case kModeVddk:
      LOG_ERROR(LogSource::Vddk, "Vmware VDDK is not supported...");
      return kWorkerExitNotAttached;
    case kModeRepository:
      LOG_ERROR(LogSource::RequestCheck, "Backup repository is not supported...");
      return kWorkerExitNotAttached;
    case kModeDirect: {
      uint32_t rc = SendRequest(master, *attach);
      if (rc != 0) {
        LOG_ERROR(LogSource::WorkerStart, "Failed to send master attach callback (%d)...",
                  static_cast<int>(rc));
        return kWorkerExitNotAttached;
      }
      DirectEngine engine(g_logger, &g_worker_running);
      // Lets the engine tell a stop by signal from other ways the running flag is cleared.
      engine.stop_signal = &g_worker_stop_signal;
      return engine.Run(master);
    }
    case kModeTape:
      return RunTapeEngine(attach, master);
    case kModeFlr: {
      FlrEngine engine(g_logger, MakeLinuxIscsiHost(FlrInitiatorName()), &g_worker_running,
                       FlrMounterConfig(), FlrTimingsFromSettings());
      if (!engine.Init()) {
        LOG_ERROR(LogSource::Flr, "Failed to initialize flr engine...");
        return kWorkerExitEngineInit;
      }
      // The port is known only after Init, and the attach must carry it.
      attach->set_flags(engine.Port());
      uint32_t rc = SendRequest(master, *attach);
      if (rc != 0) {
        LOG_ERROR(LogSource::Flr, "Failed to send master attach callback (%d)...",
                  static_cast<int>(rc));
        return kWorkerExitNotAttached;
      }
      return engine.Run(master);
    }
    case kModeProxy: {
      ISCSI::PortalConfig config;
      const bool configured = ISCSI::LoadPortalConfig(ISCSI::kPortalSettingsPath, &config);
      ProxyEngine engine(g_logger, &g_worker_running, config);
      // The short circuit keeps Init from running on a portal configuration that could not be
      // loaded.
      if (!configured || !engine.Init()) {
        LOG_ERROR(LogSource::Flr, "Failed to initialize proxy engine...");
        return kWorkerExitEngineInit;
      }
      attach->set_flags(engine.Port());
      uint32_t rc = SendRequest(master, *attach);
      if (rc != 0) {
        LOG_ERROR(LogSource::Flr, "Failed to send master attach callback (%d)...",
                  static_cast<int>(rc));
        return kWorkerExitNotAttached;
      }
      const int code = engine.Run(master);
      // The engine's socket is closed once Run has returned, while its result is kept for the exit
      // code.
      engine.CloseSocket();
      return code;
    }
    case kModeAction: {
      // Allocation failure is not fatal here: the engine then receives a null buffer together with
      // size 0. The buffer is declared before the engine, so it is freed after it.
      std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kActionBufferSize]);
      uint32_t rc = SendRequest(master, *attach);
      if (rc != 0) {
        LOG_ERROR(LogSource::Action, "Failed to send master attach callback (%d)...",
                  static_cast<int>(rc));
        return kWorkerExitNotAttached;
      }
      ActionEngine engine(id, buffer.get(), buffer ? kActionBufferSize : 0, &g_worker_running);
      return engine.Run(master);
    }
    case kModeActive: {
      ActiveEngine engine(g_logger, id);
      uint32_t rc = SendRequest(master, *attach);
      if (rc != 0) {
        LOG_ERROR(LogSource::Farlink, "Failed to send master attach callback (%d)...",
                  static_cast<int>(rc));
        return kWorkerExitNotAttached;
      }
      int code = engine.Run(master, &g_worker_running);
      // The pause follows every finished run, whatever its result, and holds the channel open for
      // those 5 seconds because WorkerMain deletes it only after this return.
      Env::Current()->SleepMillis(kActiveExitPauseMs);
      return code;
    }
    case kModeFlrCleanup: {
      uint32_t rc = SendRequest(master, *attach);
      if (rc != 0) {
        LOG_ERROR(LogSource::Flr, "Failed to send eFlrCleanup master attach callback (%d)...",
                  static_cast<int>(rc));
        return kWorkerExitNotAttached;
      }
      std::unique_ptr<IscsiHost> host = MakeLinuxIscsiHost(FlrInitiatorName());
      uint32_t code =
          host ? static_cast<uint32_t>(ReplayJournalFile(g_logger, host.get(), id)) : 12u;
      PrimaryProtocol::Status status;
      status.set_id(id);
      if (code == 0) {
        status.set_state(PrimaryProtocol::STATE_DONE);
        LOG_LOG(LogSource::Flr, "eFlrCleanup \"%s\" replay succeeded.", id.c_str());
      } else {
        status.set_state(PrimaryProtocol::STATE_FAILED);
        status.set_code(code);
        LOG_WARN(LogSource::Flr, "eFlrCleanup \"%s\" replay failed (%d).", id.c_str(),
                 static_cast<int>(code));
      }
      rc = SendStatus(master, status);
      // A status that cannot be sent is only logged; the exit code still tells how the replay
      // went.
      if (rc != 0)
        LOG_WARN(LogSource::Flr, "eFlrCleanup \"%s\" failed to send status (%d).", id.c_str(),
                 static_cast<int>(rc));
      return static_cast<int>(code);
    }
  }
  return kWorkerExitUsage;
}

}  // namespace

// Leaves mode and debug untouched when no entry matches, so they may be used only after true.
bool ParseWorkerOption(const char* text, WorkerMode* mode, bool* debug) {
  for (const OptionEntry& e : kOptions) {
    if (strcmp(text, e.text) == 0) {
      *mode = e.mode;
      *debug = e.debug;
      return true;
    }
  }
  return false;
}

char BadAddressChar(const char* address) {
  for (const char* p = address; *p; ++p) {
    // Lower-casing serves the comparison alone; the character is returned as typed, for the error
    // message. An empty address has no bad character and is left to the resolver.
    char c = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '.')) return *p;
  }
  return 0;
}

char BadPortChar(const char* port) {
  for (const char* p = port; *p; ++p)
    if (*p < '0' || *p > '9') return *p;
  return 0;
}

// Reads pairs split by colons: "0a:ff" gives the bytes 10 and 255, while "0aff" is refused because
// a third digit follows the first pair. An empty text gives true and no bytes, and one colon at
// the end is accepted. After false, bytes may hold the pairs decoded so far.
bool ParseHandlerToken(const char* text, std::string* bytes) {
  bytes->clear();
  const char* p = text;
  while (*p) {
    // Tested before each pair, so 64 bytes pass and a 65th is refused.
    if (bytes->size() >= kMaxTokenBytes) return false;
    // The order matters: with a single digit left, p[1] is the terminator and the test fails
    // before p[2] would be read past the end.
    if (!isxdigit(static_cast<unsigned char>(p[0])) || !isxdigit(static_cast<unsigned char>(p[1])))
      return false;
    // Exactly two digits per byte: a longer run would exceed 255.
    if (p[2] != '\0' && p[2] != ':') return false;
    char pair[3] = {p[0], p[1], '\0'};
    bytes->push_back(static_cast<char>(strtoul(pair, nullptr, 16)));
    p += 2;
    if (*p == ':') ++p;
  }
  return true;
}

// Workers of mode f share one log name and those of mode p another, whatever their id; the cleanup
// mode -FX logs under its id. The id goes into the path unchanged, which is why WorkerMain checks
// it first.
std::string WorkerLogPath(WorkerMode mode, const std::string& id) {
  if (mode == kModeFlr) return std::string(kWorkerLogFolder) + "flr.log";
  if (mode == kModeProxy) return std::string(kWorkerLogFolder) + "proxy.log";
  return std::string(kWorkerLogFolder) + id + ".log";
}

// Arguments are checked before anything is set up, so those errors go to stderr; once the log
// exists, errors go there. Each later exit undoes what has been acquired so far, ending with
// DestroyProcessLogger.
int WorkerMain(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "qm";
  // Five entries are the program name, option, address, port and id; the token is optional.
  if (argc < 5) {
    PrintUsage(program);
    return kWorkerExitUsage;
  }
  WorkerMode mode;
  bool debug = false;
  if (!ParseWorkerOption(argv[1], &mode, &debug)) {
    PrintUsage(program);
    return kWorkerExitUsage;
  }
  const char* address = argv[2];
  const char* port_text = argv[3];
  const std::string id = argv[4];
  if (char c = BadAddressChar(address)) {
    fprintf(stderr, "Invalid character \"%c\" in host address argument...", c);
    return kWorkerExitBadArgument;
  }
  if (char c = BadPortChar(port_text)) {
    fprintf(stderr, "Invalid character \"%c\" in port argument...", c);
    return kWorkerExitBadArgument;
  }
  // The id names the log file: one plain name, nothing that reaches elsewhere.
  if (!IsPlainName(id)) {
    fprintf(stderr, "Invalid id argument...");
    return kWorkerExitBadArgument;
  }
  // The token comes from the environment (not visible to other users) or,
  // when given, the last argument.
  const char* token_text = (argc > 5 && argv[5][0]) ? argv[5] : getenv(kHandlerTokenEnv);
  std::string token;
  if (token_text && *token_text && !ParseHandlerToken(token_text, &token)) {
    // The text may be close to a secret: it is not echoed.
    fprintf(stderr, "Invalid token argument \"%s\"...", "***");
    return kWorkerExitBadArgument;
  }
  // Comes after decoding because token_text may point into the environment itself. Removing the
  // variable keeps it from programs the worker starts.
  unsetenv(kHandlerTokenEnv);

  InstallStopHandlers();
  InitTls();

  const bool lazy = mode == kModeAction || mode == kModeActive;
  LoadSettingsFile(kWorkerSettingsPath);
  Logger* logger =
      CreateProcessLogger(WorkerLogPath(mode, id).c_str(), false,
                          mode == kModeRepository ? kRepositoryLogChunkMiB : kLogChunkMiB, lazy);
  if (logger && debug) logger->SetDebug(true);
  // The version line is left out for mode d, and for mode a unless debug is on: "-r" and "-A"
  // write it, "-a" and "-D" do not.
  if (mode < kModeActive && (debug || !lazy))
    LOG_LOG(LogSource::General, "Version %s", kWorkerVersion);

  addrinfo* list = nullptr;
  int resolve_error = ResolveService(address, &list);
  if (resolve_error != 0) {
    LOG_ERROR(LogSource::General, "Invalid host address argument \"%s\" (%d)...", address,
              resolve_error);
    DestroyProcessLogger();
    return kWorkerExitBadArgument;
  }
  uint16_t port = 0;
  // The port is parsed only after the lookup, so the address list has to be freed on this path as
  // well.
  if (!ParsePort(port_text, &port)) {
    freeaddrinfo(list);
    LOG_ERROR(LogSource::General, "Invalid port argument \"%s\"...", port_text);
    DestroyProcessLogger();
    return kWorkerExitBadArgument;
  }
  int fd = ConnectToService(list, port);
  freeaddrinfo(list);
  if (fd < 0) {
    LOG_ERROR(LogSource::General, "Failed to connect to master service...");
    DestroyProcessLogger();
    return kWorkerExitStartup;
  }
  sockaddr_in local;
  socklen_t len = sizeof local;
  // Asks for the local end of the connection, which shows whether it stays on this machine.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    close(fd);
    LOG_ERROR(LogSource::General, "Failed to resolve source address...");
    DestroyProcessLogger();
    return kWorkerExitStartup;
  }
  DataChannel* master = nullptr;
  if (local.sin_family == AF_INET && local.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    master = new (std::nothrow) SocketChannel(fd);
  } else {
    SecureChannel* secure = new (std::nothrow) SecureChannel(fd, nullptr);
    if (secure) {
      // The name is set before Connect, since it is needed during the handshake; it is the address
      // as given on the command line.
      secure->SetServerName(address);
      if (!secure->HasContext() || !secure->Connect()) {
        LOG_ERROR(LogSource::General, "Failed to create secure channel...");
        delete secure;
        DestroyProcessLogger();
        return kWorkerExitStartup;
      }
    }
    master = secure;
  }
  // Both allocations above end here when they fail. No channel object exists then, so the socket
  // is closed directly.
  if (!master) {
    LOG_ERROR(LogSource::General, "Memory allocation failure...");
    close(fd);
    DestroyProcessLogger();
    return kWorkerExitStartup;
  }

  PrimaryProtocol::Request attach;
  attach.set_id(id);
  attach.set_type(kAttachCommand);
  // The field stays unset without a token, which differs from sending an empty one.
  if (!token.empty()) attach.set_token(token);

  int code = RunMode(mode, id, &attach, master);

  // RunMode has returned, so no engine still uses the channel. The logger goes last, after
  // everything that might write to it.
  delete master;
  DestroyProcessLogger();
  return code;
}
