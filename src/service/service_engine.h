// ServiceEngine: the listener of qmsvc. It accepts the management server's connections
// (plain TCP from 127.0.0.1, TLS from everyone else) and those of spawned processes,
// reads each connection's first request whole, authorises it and dispatches it by type.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/build_flavour.h"
#include "service/key_bind.h"
#include "service/waiting_table.h"

class DataChannel;
class Logger;
class Mutex;
class PingHandler;
class FileEngine;
class LogEngine;
class Manager;
class JobRoad;
class FlrRoad;
class ChannelCloser;
class HandshakePool;
class TapeDiscoverEngine;
class FarlinkChannel;
class ServiceControl;
struct FarlinkTimings;
struct DispatchContext;
struct PendingConnection;
struct PingFacts;

namespace PrimaryProtocol {
class Request;
class Request_JavaEndpoint;
class Status;
}  // namespace PrimaryProtocol
namespace google {
namespace protobuf {
template <typename T>
class RepeatedPtrField;
}
}  // namespace google

// Results of ServiceEngine::AuthorizeRequest.
constexpr uint32_t kAuthOk = 0;
constexpr uint32_t kAuthNoMac = 2;
constexpr uint32_t kAuthIncomplete = 4;
constexpr uint32_t kAuthRefused = 31;

// Settings file switch that lets a keyless installation serve every request.
constexpr char kSecuritySection[] = "security";
constexpr char kAllowUnauthenticatedKey[] = "allow_unauthenticated";

// Time and size limits of the listener; tests shorten them, and so does the settings
// section "listener" (keys below, in milliseconds).
struct ServiceLimits {
  int pollTimeoutMs = 10000;   // one poll of the main loop
  int handshakeMs = 30000;     // a whole TLS handshake, from the accept, on a handshake thread
  int firstByteMs = 5000;      // a TLS peer starts its hello within this time
  int firstRequestMs = 60000;  // from accept until the first request is whole, however it trickles
  int statusWriteMs = 10000;   // a status written by the listener
  int closeDrainSeconds = 5;   // draining a connection the listener closes
  int acceptPauseMs = 250;     // the listening socket rests this long when descriptors run out
  size_t maxHandshakes = 64;   // TLS handshakes running at once
  size_t maxHandshakesPerPeer = 8;    // ... from one address
  size_t maxWaiting = 1024;           // connections without a whole first request, in total
  size_t maxWaitingPerPeer = 64;      // ... from one remote address
  uint32_t maxFirstRequest = 262144;  // frame cap before authorisation
  uint32_t postponeSeconds = 300;     // a postponed request waits at most this long
};

constexpr char kListenerSection[] = "listener";
constexpr char kFirstRequestMsKey[] = "first_request_ms";
constexpr char kHandshakeMsKey[] = "handshake_ms";
constexpr char kFirstByteMsKey[] = "first_byte_ms";

// How many connections may wait for their first request under the descriptor limit: a
// quarter of it (and 16 more) stays free for jobs, relays, files and logs. Of the
// table, a quarter is kept for 127.0.0.1 and one remote address holds at most an
// eighth of the rest (WaitingTable says who gives way when it is full).
WaitingCaps ComputeWaitingCaps(const ServiceLimits& limits, uint64_t descriptorLimit);

// A stored CipherParams entry (first half of a two-sided encrypted job).
struct StoredCipherParams {
  uint64_t storedAt = 0;  // seconds since 1970
  std::string serialized;
};

class ServiceEngine {
 public:
  static constexpr size_t kWorkBufferSize = 16384;
  static constexpr size_t kInitialPollSlots = 128;
  static constexpr int kListenBacklog = 100;
  // Connections accepted in one pass at most, so that the rest of the pass still runs.
  static constexpr size_t kMaxAcceptsPerPass = 256;

  // logger may be null (no lines). serviceId is the uuid text, hostId may be empty.
  ServiceEngine(Logger* logger, const std::string& serviceId, const std::string& hostId);
  ~ServiceEngine();
  ServiceEngine(const ServiceEngine&) = delete;
  ServiceEngine& operator=(const ServiceEngine&) = delete;

  // Takes the key (none: keyless installation), records the working folder, checks the
  // message library and listens on all IPv4 addresses at port (0: any free port).
  // 0, 22 for an unusable instance, or the errno of the failing step.
  uint32_t Init(uint16_t port, std::unique_ptr<KeyBind> key);
  // Serves until *running is false or polling fails. Wake() makes a cleared flag noticed at once.
  void Run(std::atomic<bool>* running);
  // Async-signal-safe: interrupts the current poll of Run.
  void Wake();

  // 0 authorised, 31 refused, 4 incomplete, 2 no MAC available. Thread-safe; keeps no state.
  // `loopback` tells whether the request came from 127.0.0.1 (attach requests must).
  uint32_t AuthorizeRequest(const PrimaryProtocol::Request& request, bool loopback) const;

  // What the spawning code needs.
  uint16_t Port() const { return port_; }
  const std::string& PortText() const { return port_text_; }
  const std::string& BaseFolder() const { return base_folder_; }
  const std::string& ServiceId() const { return service_id_; }
  const std::string& HostId() const { return host_id_; }
  const char* CertificatePath() const { return certificate_path_.c_str(); }
  Logger* GetLogger() const { return logger_; }
  // The install key, or null on a keyless installation.
  const KeyBind* InstallKey() const { return key_.get(); }
  // Key of handler tokens: the install key, or a random key made for this run when
  // there is none, so that every spawned process gets a token that only it can show.
  const KeyBind& HandlerKey() const;
  // Handler token of the process spawned for `id` (always made; see HandlerKey).
  bool MakeHandlerTokenFor(const std::string& id, HandlerToken* out) const;
  Mutex* SpawnLock() const { return spawn_lock_; }

  // Spawning (defined with the platform's spawning code): kinds follow the build's
  // HandlerKind numbering. Process id or -1.
  pid_t SpawnHandler(const std::string& id, uint32_t kind, bool san, bool upperCase);
  pid_t LockSpawn(const std::string& id, uint32_t kind, bool san, bool upperCase);
  // 0 or the errno of the failed start.
  int SpawnJvm(const std::string& id,
               const google::protobuf::RepeatedPtrField<std::string>* options,
               const std::string& jar);
  bool CheckJvmOptions(const PrimaryProtocol::Request_JavaEndpoint& java, uint16_t* code);
  // Defined with the manager relay.
  Manager* SpawnManager(const std::string& id, const std::string& secondKey, uint32_t kind,
                        const google::protobuf::RepeatedPtrField<std::string>* options,
                        bool upperCase);

  // The job road: job relays, cancels, attaches, manager and action relays
  // (defined with them).
  bool StartJob(DispatchContext& ctx);
  void ForwardCancel(DispatchContext& ctx);
  void AttachHandler(DispatchContext& ctx);
  void StartAction(DispatchContext& ctx);
  void DispatchManagerRequest(DispatchContext& ctx);
  void StartProxyManager(DispatchContext& ctx);
  JobRoad* Road() const { return road_; }
  // The engines the listener queues requests into (null when they could not be made).
  PingHandler* Ping() const { return ping_.get(); }
  FileEngine* Files() const { return files_.get(); }
  LogEngine* Logs() const { return logs_.get(); }
  // File-level recovery: the FLR manager, the journal cleanup and their attaches.
  FlrRoad* Flr() const { return flr_; }

  // Tests and start-up tuning.
  void SetLimits(const ServiceLimits& limits) { limits_ = limits; }
  const ServiceLimits& Limits() const { return limits_; }
  // Overrides the settings switch allow_unauthenticated (section "security").
  void SetAllowUnauthenticated(bool on) { allow_unauthenticated_ = on; }
  bool AllowUnauthenticated() const { return allow_unauthenticated_; }
  void SetCertificatePath(const std::string& path) { certificate_path_ = path; }
  // Observers for tests, read after Run returned or from the listener thread.
  size_t PollSlots() const { return poll_slots_seen_.load(); }
  size_t PendingCount() const { return pending_seen_.load(); }
  // Passes of the listener loop so far.
  uint64_t Passes() const { return passes_.load(); }
  size_t CipherParamsCount() const { return cipher_params_seen_.load(); }

  // ---- What the dispatch handlers use (listener thread only).
  // CipherParams storing of types 17, 18, 19, 149: true when one side applied.
  bool StoreCipherParams(const PrimaryProtocol::Request& request);
  // Takes the stored entry for the key (first 36 characters of an id); false when none.
  bool TakeCipherParams(const std::string& key, std::string* serialized);
  // Writes ctx.status (bounded wait) and closes ctx.channel.
  void SendStatusAndClose(DispatchContext& ctx);
  // Closes and frees a channel off the listener thread.
  void CloseChannel(DataChannel* channel);
  const PingFacts& Facts() const { return *facts_; }
  // The build whose behaviour the engine follows, in dispatch and in spawning alike
  // (this build's unless told otherwise).
  const BuildFlavour& Flavour() const { return *flavour_; }
  void SetFlavour(const BuildFlavour& flavour) { flavour_ = &flavour; }
  // The service control manager of the Windows service entry (not owned); null when the
  // service runs without one.
  ServiceControl* ServiceManager() const { return service_manager_; }
  void SetServiceManager(ServiceControl* scm) { service_manager_ = scm; }
  // The tape discovery engine, made by the first type-42 request.
  std::unique_ptr<TapeDiscoverEngine>& TapeDiscovery() { return tape_discovery_; }
  // Seconds since 1970 from the current Env (tests inject a clock).
  static uint64_t NowSeconds();

  // The outward link (defined with it): Run starts it when "activefl.conf" exists
  // and the build keeps one; the destructor stops it.
  void StartFarlink();
  void StopFarlink();
  FarlinkChannel* Farlink() const { return farlink_.load(); }
  void SetFarlinkTimings(const FarlinkTimings& timings);

 private:
  // Accepts every connection that is ready (up to a bound per pass); where the caps
  // leave no room, the connection that WaitingTable names is closed for the newcomer.
  // Pauses the listening socket when descriptors run out.
  void AcceptReady(const WaitingCaps& caps);
  // Closes a waiting connection at once, without lingering: it gave way to a newcomer.
  void EvictWaiting(const WaitingEntry& entry);
  // Pending channel (127.0.0.1) or TLS handshake for an accepted socket, told in
  // *entry; false when it could not be set up (the socket is closed then).
  bool TakeConnection(int fd, const std::string& peer, const WaitingCaps& caps,
                      WaitingEntry* entry);
  // True when the connection left the pending list.
  bool ReadFirstRequest(PendingConnection* pending);
  void Dispatch(std::unique_ptr<DispatchContext> ctx);
  void SweepCipherParams();
  void ShutdownRun();
  // Starts the ping handler, the file engine and the log engine; false (logged) on failure.
  bool StartEngines();

  Logger* logger_;
  std::string certificate_path_;
  std::unique_ptr<KeyBind> key_;
  std::unique_ptr<KeyBind> run_key_;
  std::map<std::string, StoredCipherParams> cipher_params_;
  std::string service_id_;
  std::string host_id_;
  std::string base_folder_;
  int listen_socket_ = -1;
  uint16_t port_ = 0;
  std::string port_text_;
  uint8_t* work_buffer_ = nullptr;
  size_t work_buffer_size_ = 0;
  Mutex* spawn_lock_ = nullptr;
  int wake_pipe_[2] = {-1, -1};
  ServiceLimits limits_;
  bool allow_unauthenticated_ = false;
  const BuildFlavour* flavour_ = &BuildFlavour::Current();
  ServiceControl* service_manager_ = nullptr;
  std::unique_ptr<PingFacts> facts_;
  std::unique_ptr<PingHandler> ping_;
  std::unique_ptr<FileEngine> files_;
  std::unique_ptr<LogEngine> logs_;
  ChannelCloser* closer_ = nullptr;
  JobRoad* road_ = nullptr;
  FlrRoad* flr_ = nullptr;
  HandshakePool* handshakes_ = nullptr;
  std::vector<std::unique_ptr<PendingConnection>> pending_;
  std::atomic<size_t> poll_slots_seen_{0};
  std::atomic<size_t> pending_seen_{0};
  std::atomic<size_t> cipher_params_seen_{0};
  std::atomic<uint64_t> passes_{0};
  uint64_t accept_resume_ms_ = 0;  // the listening socket is not polled before this time
  int last_accept_error_ = 0;      // errno of the last accept when it failed, else 0
  std::atomic<FarlinkChannel*> farlink_{nullptr};  // set by the service thread, read by others
  FarlinkTimings* farlink_timings_ = nullptr;
  std::unique_ptr<TapeDiscoverEngine> tape_discovery_;  // last: goes first
};
