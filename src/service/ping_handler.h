// PingHandler: answers pings (type 0). A ping that lists hosts is answered with the
// average ICMP echo round trip from this host to each of them. Three threads: one
// resolves the queued requests' hosts, one sends the echoes and finishes requests,
// one reads the replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/icmp_socket.h"
#include "platform/threads.h"
#include "service/ping_reply.h"

class DataChannel;
class Logger;
class ServiceEngine;
struct DispatchContext;

namespace PrimaryProtocol {
class Status;
}

// Echo timing in units of 10 µs (tests shorten them).
struct PingLimits {
  uint64_t echoTimeout = 500000;  // 5 s per echo
  uint64_t minWait = 50;          // 0.5 ms
  uint32_t echoes = 5;            // per address
  uint32_t queueWaitMs = 60000;
  uint32_t replyStallMs = 10000;  // a reply written to a peer that reads nothing
};

class PingHandler {
 public:
  static constexpr uint32_t kMaxEchoes = 5;

  // closeChannel frees a finished request's channel (null: closed at once).
  PingHandler(Logger* logger, std::function<void(DataChannel*)> closeChannel);
  ~PingHandler();
  PingHandler(const PingHandler&) = delete;
  PingHandler& operator=(const PingHandler&) = delete;

  void SetLimits(const PingLimits& limits) { limits_ = limits; }
  // Opens the ICMP socket and starts the threads; the replies describe `facts`.
  bool Start(const PingFacts& facts);
  void Stop();
  bool Running() const { return running_.load(); }
  // Takes the context's channel and request; false (context untouched) when not running.
  bool QueueRequest(DispatchContext& ctx);

  // Counters for tests: echo replies matched, replies sent.
  uint64_t EchoRepliesSeen() const { return echo_replies_.load(); }

 private:
  struct RequestEntry;
  struct HostEntry;
  using RequestPtr = std::shared_ptr<RequestEntry>;
  using HostPtr = std::shared_ptr<HostEntry>;

  void RunResolution();
  void RunRequests();
  void RunPing();
  void ReadEchoReply(uint8_t* buffer);
  void SendPingReply(RequestEntry& entry);
  void SendReply(RequestEntry& entry, const PrimaryProtocol::Status& status);
  uint64_t Now() const;

  Logger* logger_;
  std::function<void(DataChannel*)> close_channel_;
  PingLimits limits_;
  PingFacts facts_;
  std::atomic<bool> running_{false};
  IcmpSocket socket_;
  Thread resolution_, requests_, ping_;

  Mutex queue_lock_;
  CondVar queue_cv_{&queue_lock_};
  std::vector<RequestPtr> queued_;

  Mutex table_lock_;
  CondVar table_cv_{&table_lock_};
  std::map<uint32_t, HostPtr> hosts_;
  std::vector<RequestPtr> active_;
  bool reply_flag_ = false;

  uint64_t start_nanos_ = 0;
  std::atomic<uint64_t> echo_replies_{0};
};
