/*
 * Relays recovery requests to one worker from a single thread. ForwardRequest and AttachWorker
 * only store channels under the lock; the thread waits for the worker's connection, then polls it
 * together with the channels of the open requests. A new request gets its own loopback connection,
 * which carries the request message first and then the bytes pumped between both ends. When the
 * thread stops, it closes the channels it still owns.
 */
#include "service/flr_manager.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <vector>

#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "name_rules.h"
#include "platform/env.h"
#include "platform/net.h"
#include "service/manager_relay.h"
#include "service/pump_channel.h"
#include "service/relay_util.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

constexpr uint32_t kSrc = LogSource::Flr;
constexpr int kStatusWaitMs = 100;

}  // namespace

// ---------------------------------------------------------------- FlrManager

FlrManager::FlrManager(Logger* logger, const std::string& key, const FlrRelayTimings& timings)
    : ServiceHandler(logger, kWorkBufferSize), key_(key), timings_(timings) {}

// The thread uses this class's members, so it is joined here: by the time the base destructor
// runs, they are already gone.
FlrManager::~FlrManager() {
  Stop();
  Join(false);
  CloseAll();
}

uint32_t FlrManager::Result() {
  MutexLock hold(lock_);
  return result_;
}

// On false the caller keeps the channel and the reader, as both are taken only after the last
// check. Requests may queue here before the worker attaches.
bool FlrManager::ForwardRequest(DataChannel* channel, const PrimaryProtocol::Request& request,
                                std::unique_ptr<MessageReader>* reader) {
  MutexLock hold(lock_);
  if (!running_ || thread_ == nullptr) return false;
  // The id is the map key: storing a second request under it would destroy the open entry and lose
  // its channel pointers.
  if (entries_.count(request.id())) {
    LOGGER_ERROR(logger_, kSrc, "Attempt to forward request with matching id \"%s\"...",
                 request.id().c_str());
    return false;
  }
  std::unique_ptr<Entry> entry(new (std::nothrow) Entry());
  if (!entry) return false;
  entry->master = channel;
  entry->request = request;
  if (reader) entry->reader = std::move(*reader);
  entries_[request.id()] = std::move(entry);
  wakeup_->SignalAll();
  return true;
}

bool FlrManager::AttachWorker(DataChannel* channel, uint16_t port) {
  MutexLock hold(lock_);
  if (worker_ != nullptr || !running_) return false;
  worker_ = channel;
  handler_port_ = port;
  wakeup_->SignalAll();
  return true;
}

void FlrManager::DropEntry(const std::string& id) {
  std::unique_ptr<Entry> entry;
  {
    MutexLock hold(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  DeleteChannel(entry->master, 0);
  DeleteChannel(entry->tunnel, 0);
}

// Swapping the map out leaves the member empty, so the destructor's call after Run's finds no
// entry left to delete.
void FlrManager::CloseAll() {
  std::map<std::string, std::unique_ptr<Entry>> entries;
  DataChannel* worker;
  {
    MutexLock hold(lock_);
    entries.swap(entries_);
    worker = worker_;
    worker_ = nullptr;
  }
  for (auto& e : entries) {
    DeleteChannel(e.second->master, 0);
    DeleteChannel(e.second->tunnel, 0);
  }
  DeleteChannel(worker, 0);
}

void FlrManager::OnFinished() {}

// On false a tunnel already created stays in the entry, and the caller's DropEntry closes it along
// with the master channel.
bool FlrManager::OpenTunnel(Entry* entry, uint16_t port) {
  int fd = -1;
  int rc = net::ConnectTcp("127.0.0.1", port, timings_.connectMs, &fd);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc,
                 "Failed to establish connection to the flr handler \"127.0.0.1:%hu\" (%d)...",
                 port, rc);
    return false;
  }
  entry->tunnel = new (std::nothrow) SocketChannel(fd);
  if (entry->tunnel == nullptr) {
    net::CloseSocket(fd);
    return false;
  }
  net::SetNonBlocking(fd);
  // The listener read the request whole: it goes first, then what the master sent after it.
  if (WriteFrameWhole(entry->tunnel, entry->request, timings_.connectMs, timings_.connectMs) != 0)
    return false;
  entry->request.Clear();
  const void* data = nullptr;
  int size = 0;
  // Poll cannot report bytes the listener's reader already took from the master, so they are sent
  // from its buffer before the reader is released.
  if (entry->reader && entry->reader->PeekBuffered(&data, &size) && size > 0 &&
      WriteAllBytes(entry->tunnel, static_cast<const uint8_t*>(data), static_cast<size_t>(size)) !=
          0)
    return false;
  entry->reader.reset();
  return true;
}

// Loops until the reader's buffer is empty, since poll does not report bytes already read. Codes 4
// and 11 keep the relay going; other read errors become the result, and a state other than idle
// gives 22.
bool FlrManager::ReadWorker(MessageReader* reader, uint32_t* result) {
  do {
    PrimaryProtocol::Status status;
    uint32_t rc = ReadDelimitedMessage(reader, &status);
    if (rc == 4 || rc == 11) return true;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to consume status from handler (%d)...",
                   static_cast<int>(rc));
      *result = rc;
      return false;
    }
    reader->Reset();
    if (status.state() != PrimaryProtocol::STATE_IDLE) {
      LOGGER_DEBUG(logger_, kSrc, "Unexpected FLR status \"%s\" (state %d)...", status.id().c_str(),
                   static_cast<int>(status.state()));
      *result = 22;
      return false;
    }
    bool open;
    {
      MutexLock hold(lock_);
      // Idle counts only with no request open: one may have been forwarded after the worker sent
      // the status.
      open = !entries_.empty();
    }
    if (open) {
      LOGGER_DEBUG(logger_, kSrc, "Ignoring idle timeout...");
    } else {
      LOGGER_LOG(logger_, kSrc, "Idle timeout...");
      *result = 0;
      return false;
    }
  } while (reader->HasBufferedData());
  return true;
}

uint32_t FlrManager::Run() {
  const uint32_t result = Relay();
  {
    MutexLock hold(lock_);
    // Clearing running_ under the lock makes ForwardRequest and AttachWorker refuse from here on,
    // so CloseAll misses no late channel.
    result_ = result;
    running_ = false;
  }
  CloseAll();
  return result;
}

uint32_t FlrManager::Relay() {
  const uint64_t deadline = MonotonicSeconds() + timings_.attachSeconds;
  DataChannel* worker = nullptr;
  uint16_t port = 0;
  {
    MutexLock hold(lock_);
    // Waits in steps of at most a second, so the deadline is noticed even without a signal.
    while (running_ && worker_ == nullptr && MonotonicSeconds() < deadline)
      wakeup_->WaitForMillis(1000);
    if (!running_) {
      LOGGER_LOG(logger_, kSrc, "FLR manager canceled...");
      return 4;
    }
    worker = worker_;
    port = handler_port_;
  }
  if (worker == nullptr) {
    LOGGER_ERROR(logger_, kSrc, "Invalid handler socket...");
    return 14;
  }
  MessageReader reader(worker, buffer_, static_cast<size_t>(buffer_size_));
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(1, kStatusWaitMs);
  std::vector<uint8_t> pump(kWorkBufferSize);
  uint32_t result = 0;
  while (IsRunning()) {
    struct Slot {
      std::string id;
      Entry* entry;
      int master = -1;
      int tunnel = -1;
    };
    // The entry pointers are used after the lock is released. They stay valid because only this
    // thread removes entries during the relay, and inserting into the map does not move the
    // others. Index 0 of fds is the worker: with one connected request followed by a new one, the
    // first gets 1 and 2, the second 3 and tunnel -1.
    std::vector<Slot> slots;
    std::vector<pollfd> fds;
    fds.push_back({worker->NativeSocket(), POLLIN, 0});
    bool buffered = reader.HasBufferedData();
    {
      MutexLock hold(lock_);
      for (auto& e : entries_) {
        Slot s{e.first, e.second.get()};
        s.master = static_cast<int>(fds.size());
        fds.push_back({e.second->master->NativeSocket(), POLLIN, 0});
        if (e.second->tunnel) {
          s.tunnel = static_cast<int>(fds.size());
          fds.push_back({e.second->tunnel->NativeSocket(), POLLIN, 0});
          buffered = buffered || e.second->tunnel->HasPending();
        }
        // Neither bytes held inside a channel nor an entry without a tunnel wakes poll, so either
        // one shortens the wait, by default from 2000 to 100 ms.
        buffered = buffered || e.second->master->HasPending() || !e.second->tunnel;
        slots.push_back(s);
      }
    }
    int n = poll(fds.data(), fds.size(), buffered ? timings_.busyPollMs : timings_.pollMs);
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
      result = 1;
      break;
    }
    if (n < 0) continue;
    if (Ready(fds[0].revents) || reader.HasBufferedData()) {
      if (!ReadWorker(&reader, &result)) break;
    }
    for (Slot& s : slots) {
      Entry* e = s.entry;
      // A tunnel opened now has no place in this pass's fds, so its pumping starts on the next
      // pass.
      if (!e->tunnel) {
        if (!OpenTunnel(e, port)) DropEntry(s.id);
        continue;
      }
      uint32_t rc = 0;
      if (Ready(fds[s.master].revents) || e->master->HasPending())
        rc = PumpChannel(e->master, e->tunnel, pump.data(), pump.size(), kTunnelReads);
      else if (Ready(fds[s.tunnel].revents) || e->tunnel->HasPending())
        rc = PumpChannel(e->tunnel, e->master, pump.data(), pump.size(), kTunnelReads);
      if (rc != 0) DropEntry(s.id);
    }
  }
  return result;
}
