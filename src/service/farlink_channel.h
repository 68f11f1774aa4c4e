// The outward link of the service: when "activefl.conf" names a management
// server, the service connects to it itself (pinned TLS), says hello and serves
// the requests that arrive on that connection: pings, acceptance, rejection,
// a new certificate pin, and new channels, each served by a worker in mode "d"
// whose report an Active relay reads. One thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/active_helper.h"
#include "platform/threads.h"
#include "service/active_relay.h"

class DataChannel;
class Logger;
class MessageReader;
class ServiceEngine;

// Time limits of the link; tests shorten them.
struct FarlinkTimings {
  uint32_t networkRetrySeconds = 30;  // after a network failure to connect
  uint32_t retrySeconds = 5;          // after a refused hello or a lost link
  uint32_t idleSeconds = 300;         // without a served request the link is made again
  uint32_t awaitSeconds = 300;        // waiting for the answer to the hello
  uint32_t pinSwitchSeconds = 5;      // from the answer to a new pin until the link closes
  int pollMs = 2000;                  // one wait on the link
  uint32_t replyStallMs = 30000;      // writing one reply
  ActiveConnectLimits connect;
  ActiveRelayTimings active;
};

// The settings section that shortens the link's waits of a running service (whole
// seconds, 1 to 86400): for tests and for those who write a management server.
constexpr char kFarlinkSection[] = "farlink";
constexpr char kFarlinkRetrySecondsKey[] = "retry_seconds";
constexpr char kFarlinkNetworkRetrySecondsKey[] = "network_retry_seconds";
constexpr char kFarlinkIdleSecondsKey[] = "idle_seconds";
constexpr char kFarlinkPinSwitchSecondsKey[] = "pin_switch_seconds";

// The default timings with what the process settings' section "farlink" changes.
FarlinkTimings FarlinkTimingsFromSettings();

// Results of SendAndAwait besides 0 (accepted) and the refusal code of state 4.
constexpr int kAwaitNotSent = 30;
constexpr int kAwaitCancelled = 3;
constexpr int kAwaitUnexpected = 1;
constexpr int kAwaitFailed = -1;

// Status codes the link answers with.
constexpr uint32_t kFarlinkCodeNoFingerprint = 12;
constexpr uint32_t kFarlinkCodeBadRequest = 4;
constexpr uint32_t kFarlinkCodeNotAccepted = 8196;  // a new channel while not accepted
constexpr uint32_t kFarlinkWrongPassword = 31;

class FarlinkChannel {
 public:
  // The configuration file is read and rewritten at configPath.
  FarlinkChannel(ServiceEngine* engine, Logger* logger, const FarlinkTimings& timings,
                 const std::string& configPath = kFarlinkConfigFile);
  // Stops the thread, then every Active.
  ~FarlinkChannel();
  FarlinkChannel(const FarlinkChannel&) = delete;
  FarlinkChannel& operator=(const FarlinkChannel&) = delete;

  bool Start();
  // Ends the thread (bounded by the waits of one connect) and joins it.
  void Stop();

  // A worker's attach with `id`: true when an Active of that id runs and waits;
  // it then takes *channel (set to null) unless it had one already.
  bool AttachWorker(const std::string& id, DataChannel** channel);

  // Observers for tests and the listener.
  bool Ended() const { return ended_.load(); }
  bool Connected() const { return connected_.load(); }
  uint32_t HellosAccepted() const { return hellos_.load(); }
  size_t ActiveCount();
  // The report the worker of channel id sent, once its Active has read one.
  bool ReportOf(const std::string& id, PrimaryProtocol::Status* report);

  // Sends request on channel and reads statuses through reader until one
  // decides, for at most awaitSeconds while *running. 0 accepted; the code of a
  // refusal; kAwaitCancelled; kAwaitUnexpected; kAwaitNotSent; kAwaitFailed.
  static int SendAndAwait(Logger* logger, DataChannel* channel, MessageReader* reader,
                          const PrimaryProtocol::Request& request, const std::atomic<bool>* running,
                          const FarlinkTimings& timings);

 private:
  void Run();
  bool Connect();
  void Serve();
  void ServeRequest(const PrimaryProtocol::Request& request);
  void NewChannel(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* reply,
                  bool* answer);
  // Replaces the file (temporary file, flushed, renamed over it; 0600): 0 or errno.
  int WriteConfig(bool enable);
  void CloseLink();
  // Frees the Actives whose thread has ended.
  void SweepActives();
  // Waits seconds or until Stop.
  void Pause(uint32_t seconds);
  std::string HelloText() const;

  ServiceEngine* engine_;
  Logger* logger_;
  FarlinkTimings timings_;
  std::string config_path_;
  ActiveHelper helper_;
  FarlinkConfig config_;
  DataChannel* link_ = nullptr;
  std::unique_ptr<MessageReader> reader_;
  uint64_t last_activity_ = 0;
  bool connected_once_ = false;
  bool keep_going_ = true;

  std::atomic<bool> running_{true};
  std::atomic<bool> ended_{false};
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> hellos_{0};
  Mutex stop_lock_;
  CondVar stop_wake_{&stop_lock_};
  Thread thread_;

  Mutex actives_lock_;  // the list; each Active guards itself
  std::list<std::unique_ptr<Active>> actives_;
};
