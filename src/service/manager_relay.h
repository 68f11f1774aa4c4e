// Manager relay: one long-lived endpoint process (a backup repository, a tape,
// the Java side or the iSCSI proxy) serves any number of requests, each from
// its own master channel. Requests are forwarded as messages over the
// process's connection back to the service, or tunnelled raw through a fresh
// loopback connection to the port the process reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "service/relay_util.h"
#include "service/service_handler.h"

class DataChannel;
class MessageReader;

// Time limits of a manager relay; tests shorten them.
struct ManagerTimings {
  uint32_t attachSeconds = 120;        // wait for the process to connect back
  uint32_t cancelExpirySeconds = 240;  // a forwarded cancel without final status
  int pollMs = 2000;                   // one poll
  int busyPollMs = 100;                // one poll while buffered data or a read request waits
  int connectMs = 10000;               // a tunnel connection to the process
  uint32_t cancelWriteMs = 200;        // one try of a cancel on a blocked process channel
  uint32_t forwardStallMs = 10000;     // a framed write that makes no progress for this long
};

// Code of a framed write that stalled after part of its frame went out: the
// stream on that channel is no longer framed and must not be written again.
constexpr uint32_t kFrameCut = 0xC07;

// Writes one frame. 11 only when nothing of it went out within startMs (the
// caller may try again later); once the first byte is out the rest gets up to
// stallMs without progress, else kFrameCut.
uint32_t WriteFrameWhole(DataChannel* channel, const google::protobuf::MessageLite& message,
                         uint32_t startMs, uint32_t stallMs);

// One relayed request.
struct ForwardEntry {
  enum State : uint8_t {
    kUnread = 0,
    kRead = 1,
    kForwarded = 2,
    kTunnelled = 3,
    kDetachForwarded = 4
  };

  std::string id;
  DataChannel* master = nullptr;  // owned
  DataChannel* tunnel = nullptr;  // owned, null until opened
  std::unique_ptr<MessageReader> reader;
  PrimaryProtocol::Request request;
  State state = kUnread;
  bool loopback = false;  // the master's peer is 127.0.0.1

  ~ForwardEntry();
};

class Manager : public ServiceHandler {
 public:
  static constexpr size_t kWorkBufferSize = 4096;
  static constexpr size_t kEntryReaderSize = 512;
  static constexpr int kTunnelReads = 4;
  static constexpr int kCancelRetryWarning = 4;

  Manager(Logger* logger, const std::string& key, const std::string& subkey, bool renameOnContent,
          const ManagerTimings& timings = ManagerTimings());
  ~Manager() override;

  // Every request the relay reads from a master channel itself must pass this
  // (without one, none passes). Set before Start.
  void SetAuthorizer(RequestAuthorizer authorizer) { authorizer_ = std::move(authorizer); }
  // Adds a request whose bytes are still in the channel; takes the channel
  // only when it returns true.
  bool ForwardRequest(DataChannel* channel, const std::string& id, bool loopback = false);
  // Adds a request that was read and authorised already; `reader` holds any later
  // bytes of the channel (may be null). Takes both only when it returns true.
  bool ForwardRequest(DataChannel* channel, const PrimaryProtocol::Request& request,
                      std::unique_ptr<MessageReader>* reader, bool loopback = false);
  // Records a cancel for the process; false unless the manager runs with its
  // process attached. A second cancel for an id only refreshes its time.
  bool QueueCancel(const std::string& id);
  // True while a cancel for the id waits for its final status.
  bool HasPendingCancel(const std::string& id);
  // Hands over the process's connection and port; false when one is set already.
  bool AttachProcess(DataChannel* channel, uint16_t port);
  bool HasProcess();
  // A plain loopback connection to the process's port, or null.
  DataChannel* ConnectTunnel();

  std::string Key();
  std::string Subkey();
  size_t EntryCount();

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  using EntryMap = std::map<std::string, std::unique_ptr<ForwardEntry>>;

  // Takes an entry out of the map (under the lock) and frees it.
  void DropEntry(ForwardEntry* entry, bool answerFailure);
  void ExpireCancels(uint64_t now);
  // Reads and routes the process's statuses; false when the manager must end.
  bool ProcessStatuses(MessageReader* reader, bool* stopAfterPass);
  void ServeRead(ForwardEntry* entry);
  void ServeTunnel(ForwardEntry* entry, short masterEvents, short tunnelEvents);
  void SendCancels();
  void CloseAll();
  static bool IsTunnelled(const PrimaryProtocol::Request& request);

  std::string key_;
  std::string subkey_;
  bool rename_on_content_;
  ManagerTimings timings_;
  uint16_t handler_port_ = 0;
  DataChannel* process_channel_ = nullptr;
  EntryMap entries_;
  std::deque<std::string> pending_cancels_;
  std::map<std::string, uint64_t> cancel_times_;
  std::map<std::string, int> cancel_retries_;
  RequestAuthorizer authorizer_;
};
