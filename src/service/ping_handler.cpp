/*
 * Measures ICMP round trips to the hosts of queued ping requests and answers with the averages.
 * The resolution thread turns a request's texts into addresses and links it to one shared entry
 * per address. The request thread sends each address one echo at a time, while the ping thread
 * stores the times and wakes it for the next. Once its last address is done, a request leaves the
 * table and is answered. queue_lock_ guards the queue, table_lock_ the host entries, active
 * requests and wake flag; replies are written with neither held.
 */
#include "service/ping_handler.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "PrimaryProtocol.pb.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "platform/env.h"
#include "service/dispatch.h"
#include "service/icmp_echo.h"
#include "service/icmp_format.h"
#include "service/service_engine.h"

struct PingHandler::HostEntry {
  uint32_t address = 0;
  uint64_t sendTime = 0;  // 0: no echo outstanding
  uint32_t sequence = 0;  // echoes sent
  // UINT32_MAX marks an echo without a reply; SendPingReply skips such slots.
  uint32_t rtt[kMaxEchoes];
  std::vector<RequestPtr> waiting;
  HostEntry() { std::fill(rtt, rtt + kMaxEchoes, UINT32_MAX); }
};

struct PingHandler::RequestEntry {
  std::string id;
  DataChannel* channel = nullptr;
  std::vector<std::string> texts;  // host texts as the request gave them
  std::map<std::string, std::vector<HostPtr>> hosts;
  // Counts pairs of text and address. If "a" resolves to X and Y and "b" to X, it starts at 3, and
  // the request stands twice in X's waiting list and once in Y's.
  int pending = 0;
  bool limited = false;
  std::function<void(DataChannel*)>* close = nullptr;
  // Runs when the last reference goes. `close` points into the handler, so no entry may outlive
  // it.
  ~RequestEntry() {
    if (channel == nullptr) return;
    if (close != nullptr && *close) {
      (*close)(channel);
    } else {
      channel->Close();
      delete channel;
    }
  }
};

namespace {

std::string AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = "?";
  in_addr a;
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

}  // namespace

PingHandler::PingHandler(Logger* logger, std::function<void(DataChannel*)> closeChannel)
    : logger_(logger), close_channel_(std::move(closeChannel)) {
  start_nanos_ = Env::Current()->MonotonicNanos();
}

PingHandler::~PingHandler() { Stop(); }

uint64_t PingHandler::Now() const {
  // Ticks of 10 µs since construction, the unit of PingLimits: 5 s is 500000.
  return (Env::Current()->MonotonicNanos() - start_nanos_) / 10000;
}

bool PingHandler::Start(const PingFacts& facts) {
  if (running_.load() || resolution_.Joinable() || requests_.Joinable() || ping_.Joinable()) {
    LOGGER_ERROR(logger_, LogSource::Ping, "Invalid ping handler instance...");
    return false;
  }
  facts_ = facts;
  int rc = socket_.Open();
  if (rc == EPERM && !socket_.IsOpen()) {
    LOGGER_ERROR(logger_, LogSource::Ping, "Failed to reduce privileges (%d)...", rc);
    return false;
  }
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Ping, "Failed to create ICMP socket (%d)...", rc);
    return false;
  }
  // Must precede the thread starts, because each thread's loop ends as soon as it sees false.
  running_.store(true);
  const char* failed = nullptr;
  if (!ping_.Start([this] { RunPing(); })) {
    failed = "Failed to run ping handler thread...";
  } else if (!requests_.Start([this] { RunRequests(); })) {
    failed = "Failed to run requests handler thread...";
  } else if (!resolution_.Start([this] { RunResolution(); })) {
    failed = "Failed to run resolution handler thread...";
  }
  if (failed != nullptr) {
    LOGGER_ERROR(logger_, LogSource::Ping, "%s", failed);
    // Also undoes a partial start: threads already running see the cleared flag, and the socket is
    // closed.
    Stop();
    return false;
  }
  return true;
}

void PingHandler::Stop() {
  running_.store(false);
  {
    // Signalling under the lock reaches a thread that has just checked running_ and is about to
    // wait.
    MutexLock hold(&table_lock_);
    reply_flag_ = true;
    table_cv_.SignalAll();
  }
  {
    MutexLock hold(&queue_lock_);
    queue_cv_.SignalAll();
  }
  resolution_.Join();
  requests_.Join();
  ping_.Join();
  // What is left gets no answer; host entries and requests name each other.
  std::vector<RequestPtr> drop;
  {
    MutexLock hold(&table_lock_);
    for (auto& h : hosts_) h.second->waiting.clear();
    hosts_.clear();
    drop.swap(active_);
  }
  {
    MutexLock hold(&queue_lock_);
    for (auto& r : queued_) drop.push_back(r);
    queued_.clear();
  }
  // With both directions of the links emptied, drop.clear() can run the destructors and their
  // close callback with no lock held.
  for (auto& r : drop) r->hosts.clear();
  drop.clear();
  socket_.Close();
}

bool PingHandler::QueueRequest(DispatchContext& ctx) {
  if (!running_.load()) return false;
  RequestPtr entry = std::make_shared<RequestEntry>();
  entry->id = ctx.request.id();
  entry->limited = ctx.limited;
  entry->texts.assign(ctx.request.hosts().begin(), ctx.request.hosts().end());
  entry->close = &close_channel_;
  entry->channel = ctx.channel;
  // The entry owns the channel from here on.
  ctx.channel = nullptr;
  MutexLock hold(&queue_lock_);
  queued_.push_back(std::move(entry));
  queue_cv_.Signal();
  return true;
}

void PingHandler::SendReply(RequestEntry& entry, const PrimaryProtocol::Status& status) {
  uint32_t rc = WriteDelimitedMessage(entry.channel, status, limits_.replyStallMs);
  if (rc != 0) LOGGER_ERROR(logger_, LogSource::Ping, "Failed to send ping reply (%u)...", rc);
}

void PingHandler::RunResolution() {
  PrimaryProtocol::Status reply;
  while (running_.load()) {
    RequestPtr entry;
    {
      MutexLock hold(&queue_lock_);
      while (running_.load() && queued_.empty()) queue_cv_.WaitForMillis(limits_.queueWaitMs);
      if (!running_.load()) break;
      entry = queued_.front();
      queued_.erase(queued_.begin());
    }
    // A limited request is answered without any lookup, even if it lists hosts.
    if (entry->limited) {
      BuildLimitedPingReply(entry->id, facts_, &reply);
      SendReply(*entry, reply);
      continue;
    }
    std::map<uint32_t, std::vector<std::string>> found;
    for (const std::string& text : entry->texts) {
      std::vector<uint32_t> v4;
      size_t v6 = 0;
      int rc = ResolveHostAddresses(text, &v4, &v6);
      if (rc != 0) {
        LOGGER_ERROR(logger_, LogSource::Ping, "Failed to resolve address \"%s\" (%d)...",
                     text.c_str(), rc);
        continue;
      }
      if (v6 > 0)
        LOGGER_DEBUG(logger_, LogSource::Ping, "Skipping IPv6 address \"%s\"...", text.c_str());
      for (uint32_t a : v4) {
        std::vector<std::string>& texts = found[a];
        // A text listed twice counts once per address, which keeps pending equal to the request's
        // places in the waiting lists.
        if (std::find(texts.begin(), texts.end(), text) != texts.end()) continue;
        texts.push_back(text);
        ++entry->pending;
      }
    }
    if (found.empty()) {
      BuildFullPingReply(entry->id, facts_, &reply);
      SendReply(*entry, reply);
      continue;
    }
    // Lookups ran without this lock. Linking hosts and request under a single hold keeps the
    // request thread from seeing half of it.
    MutexLock hold(&table_lock_);
    for (const auto& f : found) {
      HostPtr& host = hosts_[f.first];
      // An address already being measured is shared: the request joins its remaining echoes and
      // also gets the times stored so far.
      if (!host) {
        host = std::make_shared<HostEntry>();
        host->address = f.first;
      }
      for (const std::string& text : f.second) {
        host->waiting.push_back(entry);
        entry->hosts[text].push_back(host);
      }
    }
    active_.push_back(entry);
    reply_flag_ = true;
    table_cv_.SignalAll();
  }
}

void PingHandler::RunRequests() {
  uint8_t echo[kIcmpEchoLength];
  while (running_.load()) {
    {
      MutexLock hold(&table_lock_);
      while (running_.load() && active_.empty()) table_cv_.WaitForMillis(limits_.queueWaitMs);
    }
    // One pass picks the due echoes and finished requests under the lock, then sends and answers
    // without it.
    while (running_.load()) {
      const uint64_t now = Now();
      uint64_t wait = limits_.echoTimeout;
      std::vector<std::pair<HostPtr, uint16_t>> toSend;
      std::vector<RequestPtr> finished;
      {
        MutexLock hold(&table_lock_);
        if (active_.empty()) break;
        for (auto it = hosts_.begin(); it != hosts_.end();) {
          HostEntry& h = *it->second;
          if (h.sendTime != 0 && now - h.sendTime <= limits_.echoTimeout) {
            // Sleeps no longer than the earliest timeout. An echo sent at 100000 and seen at
            // 400000 leaves 200000 ticks, so 2000 ms.
            wait =
                std::max(limits_.minWait, std::min(wait, limits_.echoTimeout - (now - h.sendTime)));
            ++it;
            continue;
          }
          // Reached after a reply, a failure or a timeout; the latter two leave the slot in rtt
          // empty.
          h.sendTime = 0;
          if (h.sequence >= limits_.echoes) {
            for (RequestPtr& r : h.waiting) {
              if (--r->pending == 0) {
                active_.erase(std::remove(active_.begin(), active_.end(), r), active_.end());
                finished.push_back(r);
              }
            }
            h.waiting.clear();
            // The finished request still holds the host entry through its own map, so the times
            // survive until SendPingReply reads them.
            it = hosts_.erase(it);
            continue;
          }
          // The echo goes out below; it counts as sent from now on.
          toSend.emplace_back(it->second, static_cast<uint16_t>(h.sequence));
          h.sequence++;
          // Zero means no echo outstanding, so a clock reading of 0 is stored as 1.
          h.sendTime = now == 0 ? 1 : now;
          ++it;
        }
      }
      for (auto& s : toSend) {
        BuildEchoRequest(kIcmpIdentifier, s.second, echo);
        int rc = socket_.Send(s.first->address, echo, sizeof(echo));
        if (rc != 0) {
          LOGGER_ERROR(logger_, LogSource::Ping, "Failed to send ping request (%d)...", rc);
          MutexLock hold(&table_lock_);
          // A failed send is not waited for; a later pass goes on to the next echo.
          s.first->sendTime = 0;
        }
      }
      for (RequestPtr& r : finished) {
        // Called without table_lock_, which SendPingReply takes itself.
        SendPingReply(*r);
        MutexLock hold(&table_lock_);
        r->hosts.clear();
      }
      // Released before the lock is taken again, so a channel closed here does not hold up the
      // other threads.
      finished.clear();
      MutexLock hold(&table_lock_);
      // The flag catches a signal sent while this thread was busy and not waiting. Rounding up
      // turns the minimum of 50 ticks into 1 ms, not 0.
      if (!reply_flag_ && running_.load()) table_cv_.WaitForMillis((wait + 99) / 100);
      reply_flag_ = false;
    }
  }
}

void PingHandler::SendPingReply(RequestEntry& entry) {
  PrimaryProtocol::Status reply;
  BuildLimitedPingReply(entry.id, facts_, &reply);
  PrimaryProtocol::Status_PingStats* stats = reply.mutable_ping_stats();
  {
    MutexLock hold(&table_lock_);
    for (const auto& h : entry.hosts) {
      uint64_t sum = 0, count = 0;
      for (const HostPtr& host : h.second) {
        uint64_t filled = 0, total = 0;
        for (uint32_t i = 0; i < kMaxEchoes; ++i) {
          if (host->rtt[i] == UINT32_MAX) continue;
          total += host->rtt[i];
          ++filled;
        }
        if (filled == 0) continue;
        // Ticks times 10 give microseconds. An address with replies of 100 and 104 ticks averages
        // 1020; with a second address at 3000, the text reports 2010.
        sum += total * 10 / filled;
        ++count;
      }
      // A text whose addresses all stayed silent is left out of the reply.
      if (count == 0) continue;
      PrimaryProtocol::Status_PingStats_HostStat* stat = stats->add_hosts();
      stat->set_host(h.first);
      stat->set_rtt(static_cast<uint32_t>(sum / count));
    }
  }
  SendReply(entry, reply);
}

void PingHandler::RunPing() {
  uint8_t buffer[kIcmpReadMax];
  while (running_.load()) {
    // Stop has no signal for this thread, which notices the cleared flag only after the wait
    // returns.
    int ready = socket_.Wait(1000);
    if (ready > 0 && running_.load()) ReadEchoReply(buffer);
  }
}

void PingHandler::ReadEchoReply(uint8_t* buffer) {
  uint32_t from = 0;
  bool fromIPv4 = false;
  int64_t n = socket_.Receive(buffer, kIcmpReadMax, &from, &fromIPv4);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      LOGGER_ERROR(logger_, LogSource::Ping, "Failed to read ping reply (%lld %d)...",
                   static_cast<long long>(n), errno);
    return;
  }
  IcmpMessage m;
  IcmpParse kind = fromIPv4
                       ? ParseIcmpDatagram(buffer, static_cast<size_t>(n), socket_.Raw(), from, &m)
                       : IcmpParse::kBad;
  if (kind == IcmpParse::kBad) {
    LOGGER_ERROR(logger_, LogSource::Ping, "Failed to read full/correct reply...");
    return;
  }
  if (kind == IcmpParse::kUnexpected) {
    LOGGER_DEBUG(logger_, LogSource::Ping, "Unexpected icmp reply (%hhu)...", m.type);
    return;
  }
  if (kind == IcmpParse::kUnreachable) {
    LOGGER_DEBUG(logger_, LogSource::Ping, "Host \"%s\" is unreachable (%hhu)...",
                 AddressText(m.address).c_str(), m.type);
  }
  const uint64_t now = Now();
  MutexLock hold(&table_lock_);
  auto it = hosts_.find(m.address);
  if (it == hosts_.end()) {
    if (!hosts_.empty()) LOGGER_DEBUG(logger_, LogSource::Ping, "Reply from unknown host...");
    return;
  }
  HostEntry& h = *it->second;
  if (kind == IcmpParse::kUnreachable) {
    // Ends the wait without storing a time, so the next echo need not wait for the timeout.
    h.sendTime = 0;
  } else {
    // A datagram socket's identifier is the kernel's, which already filtered the replies.
    const uint16_t latest = static_cast<uint16_t>(h.sequence - 1);
    // Only the newest echo counts. If echo 0 timed out and echo 1 is under way, sequence is 2 and
    // latest is 1, so a late reply to echo 0 is dropped instead of being timed against the wrong
    // start. A zero sendTime rejects duplicates.
    if ((socket_.Raw() && m.identifier != kIcmpIdentifier) || h.sequence == 0 ||
        m.sequence != latest || h.sendTime == 0) {
      LOGGER_DEBUG(logger_, LogSource::Ping, "Wrong echo reply id: 0x%04hx seq: %hu vs. %hu...",
                   m.identifier, m.sequence, latest);
      return;
    }
    // The clock was read before the lock was taken, so sendTime can be slightly later; that counts
    // as 0.
    const uint64_t rtt = now >= h.sendTime ? now - h.sendTime : 0;
    // The cap keeps a measured time distinct from the empty mark UINT32_MAX.
    h.rtt[h.sequence - 1] = static_cast<uint32_t>(std::min<uint64_t>(rtt, UINT32_MAX - 1));
    h.sendTime = 0;
    echo_replies_.fetch_add(1);
    LOGGER_DEBUG(logger_, LogSource::Ping, "RTT: %u", h.rtt[h.sequence - 1]);
  }
  reply_flag_ = true;
  table_cv_.SignalAll();
}

void ServePingRequest(ServiceEngine& engine, DispatchContext& ctx) {
  PingHandler* ping = engine.Ping();
  // Once queued, the channel belongs to the handler, so nothing may be sent through ctx.
  if (ping != nullptr && ping->QueueRequest(ctx)) return;
  // Without the handler a ping gets the reply of a ping whose hosts did not resolve.
  if (ctx.limited) {
    BuildLimitedPingReply(ctx.request.id(), engine.Facts(), &ctx.status);
  } else {
    BuildFullPingReply(ctx.request.id(), engine.Facts(), &ctx.status);
  }
  engine.SendStatusAndClose(ctx);
}
