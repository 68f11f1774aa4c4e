/*
 * Relays requests from many master channels to one handler process on a single thread. Other
 * threads hand over channels and cancels through ForwardRequest, AttachProcess and QueueCancel,
 * which change shared state under lock_. Run waits for the process channel, then repeats one pass:
 * poll the sockets, route statuses back to masters by request id, forward or tunnel requests, pump
 * the tunnels, send cancels. While the loop runs, entries leave the map on the relay thread alone,
 * which lets that thread use an entry pointer after releasing lock_. CloseAll answers and closes
 * whatever is left.
 */
#include "service/manager_relay.h"

#include <poll.h>

#include <cerrno>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "service/pump_channel.h"
#include "service/relay_util.h"

namespace {

constexpr uint32_t kSrc = LogSource::HandlerRelay;
// A status or refusal written by the relay thread waits at most this long.
constexpr uint32_t kAnswerStallMs = 2000;
// Entry channels are closed by the one relay thread of every entry: a peer
// that does not close its end must not hold the others up for long.
constexpr int kEntryDrainSeconds = 1;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

// Bytes already taken off the socket no longer make poll report it readable, so the loop has to
// ask for them separately or they could sit unserved.
bool Buffered(DataChannel* channel, MessageReader* reader) {
  return (channel && channel->HasPending()) || (reader && reader->HasBufferedData());
}

}  // namespace

// Sends one length-prefixed message and tells two kinds of blocking apart. kChannelWouldBlock
// means that no byte went out, so the caller may send the whole frame again later; kFrameCut means
// that part of it did, so nothing more can be framed correctly on this channel.
uint32_t WriteFrameWhole(DataChannel* channel, const google::protobuf::MessageLite& message,
                         uint32_t startMs, uint32_t stallMs) {
  if (channel == nullptr) return kChannelNotOpen;
  const size_t body = message.ByteSizeLong();
  if (body == 0 || body > kFrameMaxLength) return EINVAL;
  // The length prefix is a varint and its size depends on the body: a body of 300 bytes needs 2
  // prefix bytes, which makes a frame of 302.
  const size_t header =
      google::protobuf::io::CodedOutputStream::VarintSize32(static_cast<uint32_t>(body));
  std::vector<uint8_t> frame(header + body);
  google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(body),
                                                                frame.data());
  if (!message.SerializePartialToArray(frame.data() + header, static_cast<int>(body)))
    return ENOMEM;
  // The first byte: nothing is lost by trying again later.
  uint32_t waited = 0;
  int64_t n;
  for (;;) {
    n = channel->Write(frame.data(), frame.size());
    if (n > 0) break;
    uint32_t err = channel->LastError(n);
    if (err == kChannelInterrupted) continue;
    // An error code of 0 is turned into EIO, so that a failed write cannot be taken for success.
    if (err != kChannelWouldBlock) return err != 0 ? err : EIO;
    // The wait is counted in poll periods and not by a clock: each blocked try adds the full
    // kPumpWritePollMs even if the poll returned sooner. A startMs of 0 means one try without
    // waiting.
    if (waited >= startMs) return kChannelWouldBlock;
    short rev = 0;
    net::PollOne(channel->NativeSocket(), POLLOUT, kPumpWritePollMs, &rev);
    waited += kPumpWritePollMs;
  }
  if (static_cast<size_t>(n) == frame.size()) return 0;
  uint32_t rc =
      WriteAllBytes(channel, frame.data() + n, frame.size() - static_cast<size_t>(n), stallMs);
  // The frame has already begun, so a stall here must not look like the harmless one above.
  if (rc == kChannelWouldBlock) return kFrameCut;
  return rc;
}

// The entry owns both channels. The reader goes first because it was built on the master channel.
ForwardEntry::~ForwardEntry() {
  reader.reset();
  DeleteChannel(tunnel, kEntryDrainSeconds);
  DeleteChannel(master, kEntryDrainSeconds);
}

Manager::Manager(Logger* logger, const std::string& key, const std::string& subkey,
                 bool renameOnContent, const ManagerTimings& timings)
    : ServiceHandler(logger, kWorkBufferSize),
      key_(key),
      subkey_(subkey),
      rename_on_content_(renameOnContent),
      timings_(timings) {}

Manager::~Manager() {
  // The relay thread must have ended before the entries it works on are destroyed; for the same
  // reason no lock is taken below.
  Join(true);
  entries_.clear();
  DeleteChannel(process_channel_, kEntryDrainSeconds);
}

std::string Manager::Key() {
  // The key can change while the relay runs, when ProcessStatuses renames it, so callers get a
  // copy made under the lock.
  MutexLock hold(lock_);
  return key_;
}

std::string Manager::Subkey() {
  MutexLock hold(lock_);
  return subkey_;
}

size_t Manager::EntryCount() {
  MutexLock hold(lock_);
  return entries_.size();
}

bool Manager::HasProcess() {
  MutexLock hold(lock_);
  return process_channel_ != nullptr;
}

// Hands over a channel whose request is still to be read by ServeRead. On true the manager owns
// the channel; master is set only after the last possible failure, so on false it stays with the
// caller.
bool Manager::ForwardRequest(DataChannel* channel, const std::string& id, bool loopback) {
  MutexLock hold(lock_);
  if (thread_ == nullptr || !running_) return false;
  // Statuses find their master by id alone, so two live entries cannot share one.
  if (entries_.count(id) != 0) {
    LOGGER_DEBUG(logger_, kSrc, "Attempt to forward request with matching id \"%s\"...",
                 id.c_str());
    return false;
  }
  std::unique_ptr<ForwardEntry> entry(new (std::nothrow) ForwardEntry());
  if (entry) entry->reader.reset(new (std::nothrow) MessageReader(channel, kEntryReaderSize));
  if (!entry || !entry->reader) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    return false;
  }
  // One thread serves every entry, so a reader that waited for its peer would hold up all the
  // others.
  NoWait(entry->reader.get());
  entry->id = id;
  entry->master = channel;
  entry->loopback = loopback;
  entries_[id] = std::move(entry);
  wakeup_->SignalAll();
  return true;
}

// Hands over a channel whose first request was already read. The entry starts in kRead, and
// ServeRead forwards such a request without calling authorizer_, so the caller must have
// authorized it.
bool Manager::ForwardRequest(DataChannel* channel, const Request& request,
                             std::unique_ptr<MessageReader>* reader, bool loopback) {
  MutexLock hold(lock_);
  if (thread_ == nullptr || !running_) return false;
  if (entries_.count(request.id()) != 0) {
    LOGGER_DEBUG(logger_, kSrc, "Attempt to forward request with matching id \"%s\"...",
                 request.id().c_str());
    return false;
  }
  std::unique_ptr<ForwardEntry> entry(new (std::nothrow) ForwardEntry());
  if (!entry) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    return false;
  }
  // The caller's reader is kept because it may hold bytes that followed the request; a new reader
  // on the channel would miss them.
  if (reader != nullptr && *reader)
    entry->reader = std::move(*reader);
  else
    entry->reader.reset(new (std::nothrow) MessageReader(channel, kEntryReaderSize));
  if (!entry->reader) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    return false;
  }
  NoWait(entry->reader.get());
  entry->id = request.id();
  entry->master = channel;
  entry->request = request;
  entry->state = ForwardEntry::kRead;
  entry->loopback = loopback;
  entries_[request.id()] = std::move(entry);
  // This wakes a Run that still waits for its process. The poll in the main loop does not watch
  // wakeup_, so there a new entry is noticed when the current poll ends.
  wakeup_->SignalAll();
  return true;
}

bool Manager::QueueCancel(const std::string& id) {
  MutexLock hold(lock_);
  if (thread_ == nullptr || !running_ || process_channel_ == nullptr) return false;
  auto it = cancel_times_.find(id);
  // A repeated cancel only renews the time stamp; the id is not queued twice.
  if (it != cancel_times_.end()) {
    it->second = MonotonicSeconds();
    return true;
  }
  cancel_times_[id] = MonotonicSeconds();
  pending_cancels_.push_back(id);
  wakeup_->SignalAll();
  return true;
}

// Stays true after the cancel has been sent, until a final status, the end of the entry or the
// expiry removes the mark.
bool Manager::HasPendingCancel(const std::string& id) {
  MutexLock hold(lock_);
  return cancel_times_.count(id) != 0;
}

// Takes over the channel on true; a second process is refused and its channel stays with the
// caller. The port is kept for ConnectTunnel, which opens a separate connection for each tunnel.
bool Manager::AttachProcess(DataChannel* channel, uint16_t port) {
  MutexLock hold(lock_);
  if (process_channel_ != nullptr) return false;
  process_channel_ = channel;
  handler_port_ = port;
  wakeup_->SignalAll();
  return true;
}

DataChannel* Manager::ConnectTunnel() {
  uint16_t port;
  {
    // Only the port is copied under the lock, so that a slow connect does not block the threads
    // that hand over requests.
    MutexLock hold(lock_);
    port = process_channel_ != nullptr ? handler_port_ : 0;
  }
  if (port == 0) {
    LOGGER_ERROR(logger_, kSrc, "Invalid manager...");
    return nullptr;
  }
  int fd = -1;
  int rc = net::ConnectTcp("127.0.0.1", port, timings_.connectMs, &fd);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc,
                 "Failed to establish connection to handler \"127.0.0.1:%hu\" (%d)...", port, rc);
    return nullptr;
  }
  DataChannel* channel = new (std::nothrow) SocketChannel(fd);
  if (channel == nullptr) {
    net::CloseSocket(fd);
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
  }
  return channel;
}

// Decides whether a request gets its own raw connection to the handler or goes as a frame on the
// shared process channel. The order matters: a java source rules tunnelling out before the tape
// source and the type are looked at.
bool Manager::IsTunnelled(const Request& request) {
  if (request.source().has_java()) return false;
  const uint32_t type = request.type();
  // Detach is exempt from the tape rule: only the process-channel path sets kDetachForwarded, the
  // state that lets ProcessStatuses end the manager.
  if (request.source().has_tape() && type != kDetachEndpointCommand) return true;
  switch (type) {
    case 33:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 89:
    case 90:
    case 94:
      return true;
    default:
      break;
  }
  // The flag widens the choice: type 80 is tunnelled with flags 0x8 and forwarded with flags 0x4.
  if (request.flags() & 0x8) {
    switch (type) {
      case 80:
      case 81:
      case 89:
      case 90:
      case 94:
        return true;
      default:
        break;
    }
  }
  return false;
}

// Removes the entry and closes its channels; the caller must not touch `entry` afterwards. It is
// moved out under the lock but answered and destroyed after it, since both steps can wait on the
// peer.
void Manager::DropEntry(ForwardEntry* entry, bool answerFailure) {
  std::unique_ptr<ForwardEntry> owned;
  {
    MutexLock hold(lock_);
    auto it = entries_.find(entry->id);
    // Comparing the pointer as well as the id keeps a different entry under the same id from being
    // removed.
    if (it == entries_.end() || it->second.get() != entry) return;
    owned = std::move(it->second);
    entries_.erase(it);
    cancel_times_.erase(owned->id);
    cancel_retries_.erase(owned->id);
  }
  // A request still spoken in frames gets an answer instead of a silent close.
  if (answerFailure && owned->state != ForwardEntry::kTunnelled)
    SendStatusReport(owned->master, owned->id, PrimaryProtocol::STATE_FAILED, 1, kAnswerStallMs);
}

// The caller must hold lock_. With an expiry of 60 seconds, a cancel stamped 100 is still kept at
// 160 and removed at 161.
void Manager::ExpireCancels(uint64_t now) {
  for (auto it = cancel_times_.begin(); it != cancel_times_.end();) {
    if (it->second + timings_.cancelExpirySeconds < now) {
      cancel_retries_.erase(it->first);
      it = cancel_times_.erase(it);
    } else {
      ++it;
    }
  }
}

// Handles statuses until the reader has no complete one left. False means that the manager is
// stopping and Run must leave its loop.
bool Manager::ProcessStatuses(MessageReader* reader, bool* stopAfterPass) {
  for (;;) {
    Status status;
    uint32_t rc = ReceiveStatus(reader, &status);
    if (rc == 11 || rc == 4) return true;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to consume status from handler (%u)...", rc);
      Stop();
      return false;
    }
    reader->Reset();
    if (status.state() == PrimaryProtocol::STATE_IDLE) {
      MutexLock hold(lock_);
      // The check and the clearing of running_ share one lock, so a ForwardRequest either adds its
      // entry first and keeps the manager alive, or finds it stopped and returns false.
      if (entries_.empty() && cancel_times_.empty()) {
        LOGGER_LOG(logger_, kSrc, "Idle timeout...");
        running_ = false;
        return false;
      }
      LOGGER_DEBUG(logger_, kSrc, "Ignoring idle timeout...");
      continue;
    }
    const bool final = IsFinalState(status.state());
    std::unique_ptr<ForwardEntry> finished;
    ForwardEntry* entry = nullptr;
    {
      MutexLock hold(lock_);
      if (rename_on_content_ && status.has_repository_content()) {
        key_ = status.repository_content().repository_id();
        rename_on_content_ = false;
      }
      auto it = entries_.find(status.id());
      // The master may have gone before the handler finished. Its status has no receiver, but a
      // final one still ends the cancel mark.
      if (it == entries_.end()) {
        if (final) cancel_times_.erase(status.id());
        continue;
      }
      entry = it->second.get();
      if (entry->state == ForwardEntry::kDetachForwarded &&
          status.state() == PrimaryProtocol::STATE_DONE)
        *stopAfterPass = true;
      if (final) {
        // Takes the entry out of the map but keeps it alive in `finished`, because the status is
        // sent through its master channel after the lock is released.
        finished = std::move(it->second);
        entries_.erase(it);
        cancel_times_.erase(status.id());
        cancel_retries_.erase(status.id());
      }
    }
    rc = SendStatus(entry->master, status, nullptr, 0, timings_.forwardStallMs);
    if (rc != 0) {
      LOGGER_DEBUG(logger_, kSrc, "Failed to send status for request \"%s\" (%u)...",
                   status.id().c_str(), rc);
      // A finished entry has already left the map, so only an unfinished one has to be dropped.
      if (!final) DropEntry(entry, false);
    }
    finished.reset();
  }
}

// Works in two steps, reading a request and then passing it on. kRead marks the point between
// them: when the write would block, the entry stays in that state and the next pass repeats the
// write without reading or authorizing again.
void Manager::ServeRead(ForwardEntry* entry) {
  if (entry->state != ForwardEntry::kRead) {
    uint32_t rc = ReceiveRequest(entry->reader.get(), &entry->request, kFramePreAuthMaxLength);
    if (rc == 11 || rc == 4) return;
    if (rc != 0) {
      // This is how a master that hangs up before its final status goes.
      LOGGER_ERROR(logger_, kSrc, "Failed to consume forward request \"%s\" (%u)...",
                   entry->id.c_str(), rc);
      DropEntry(entry, false);
      return;
    }
    entry->reader->Reset();
    if (entry->request.id().empty()) {
      LOGGER_ERROR(logger_, kSrc, "Invalid request received...");
      DropEntry(entry, true);
      return;
    }
    // One signed request opens no door: each one on the channel shows its own token.
    const uint32_t auth =
        authorizer_ ? authorizer_(entry->request, entry->loopback) : kNoAuthorizer;
    if (auth != 0) {
      LOGGER_ERROR(logger_, kSrc, "Unauthorized request on master channel (%u)...", auth);
      DropEntry(entry, false);
      return;
    }
    entry->state = ForwardEntry::kRead;
  }
  const char* id = entry->id.c_str();
  if (IsTunnelled(entry->request)) {
    // A tunnel opened on an earlier pass is reused when its first write would have blocked.
    if (entry->tunnel == nullptr) entry->tunnel = ConnectTunnel();
    if (entry->tunnel == nullptr) {
      LOGGER_ERROR(logger_, kSrc, "Failed to tunnel initial request \"%s\" (connect)...", id);
      DropEntry(entry, true);
      return;
    }
    uint32_t rc = WriteFrameWhole(entry->tunnel, entry->request, timings_.forwardStallMs,
                                  timings_.forwardStallMs);
    if (rc == kChannelWouldBlock) return;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to tunnel initial request \"%s\" (%u)...", id, rc);
      DropEntry(entry, true);
      return;
    }
    entry->state = ForwardEntry::kTunnelled;
    entry->request.Clear();
    // Bytes the master sent after its request go first, as they came.
    const void* data = nullptr;
    int size = 0;
    if (entry->reader->PeekBuffered(&data, &size) && size > 0) {
      rc = WriteAllBytes(entry->tunnel, static_cast<const uint8_t*>(data),
                         static_cast<size_t>(size), timings_.forwardStallMs);
      if (rc != 0) {
        LOGGER_ERROR(logger_, kSrc, "Failed to tunnel request leftovers \"%s\" (%u)...", id, rc);
        DropEntry(entry, false);
        return;
      }
    }
    // From here on the master's bytes are passed on unparsed by ServeTunnel, so a reader that took
    // some of them into its own buffer would lose them.
    entry->reader.reset();
    return;
  }
  DataChannel* process;
  {
    MutexLock hold(lock_);
    process = process_channel_;
  }
  uint32_t rc =
      WriteFrameWhole(process, entry->request, timings_.forwardStallMs, timings_.forwardStallMs);
  // Nothing was sent, so the request stays in kRead; Run then polls with the shorter busyPollMs
  // and tries again.
  if (rc == kChannelWouldBlock) return;
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to forward request \"%s\" (%u)...", id, rc);
    DropEntry(entry, true);
    // Half a frame on the process channel: nothing after it could be read as sent.
    if (rc == kFrameCut) Stop();
    return;
  }
  entry->state = entry->request.type() == kDetachEndpointCommand ? ForwardEntry::kDetachForwarded
                                                                 : ForwardEntry::kForwarded;
  // The reader is kept, so the master can send further requests on the same channel, each read and
  // authorized anew.
  entry->reader->Reset();
  entry->request.Clear();
}

void Manager::ServeTunnel(ForwardEntry* entry, short masterEvents, short tunnelEvents) {
  // buffer_ cannot be used here: the status reader in Run works in it and may hold part of a
  // frame.
  std::vector<uint8_t> buffer(kWorkBufferSize);
  uint32_t rc = 0;
  if (Ready(masterEvents) || entry->master->HasPending())
    rc = PumpChannel(entry->master, entry->tunnel, buffer.data(), buffer.size(), kTunnelReads);
  if (rc == 0 && (Ready(tunnelEvents) || entry->tunnel->HasPending()))
    rc = PumpChannel(entry->tunnel, entry->master, buffer.data(), buffer.size(), kTunnelReads);
  if (rc != 0) {
    // A closed peer is the normal end of a tunnel and is not logged; either way both channels go,
    // and `entry` is gone with them.
    if (rc != kPumpPeerClosed)
      LOGGER_ERROR(logger_, kSrc, "Failed to tunnel request \"%s\" (%u)...", entry->id.c_str(), rc);
    DropEntry(entry, false);
  }
}

void Manager::SendCancels() {
  std::deque<std::string> ids;
  DataChannel* process;
  {
    MutexLock hold(lock_);
    // Taking the whole queue allows writing without the lock. Blocked ids are put back in
    // pending_cancels_ and not in this list, so they wait for the next pass instead of being
    // retried in this one.
    ids.swap(pending_cancels_);
    process = process_channel_;
  }
  for (const std::string& id : ids) {
    if (!IsRunning()) break;
    Request cancel;
    cancel.set_id(id);
    cancel.set_type(kCancelCommand);
    uint32_t rc = WriteFrameWhole(process, cancel, timings_.cancelWriteMs, timings_.forwardStallMs);
    // Part of a cancel is on the channel that all forwarded requests share, so the whole manager
    // stops and not just this cancel.
    if (rc == kFrameCut) {
      LOGGER_ERROR(logger_, kSrc, "Failed to forward cancel for \"%s\" (%u)...", id.c_str(), rc);
      Stop();
      break;
    }
    MutexLock hold(lock_);
    if (rc == 0) {
      cancel_retries_.erase(id);
    } else if (rc == 11) {
      int count = ++cancel_retries_[id];
      pending_cancels_.push_back(id);
      // Testing for equality gives one warning per run of retries instead of one on every later
      // try.
      if (count == kCancelRetryWarning)
        LOGGER_WARN(logger_, kSrc,
                    "Cancel forwarding for \"%s\" still write-blocked after %d retries...",
                    id.c_str(), kCancelRetryWarning);
    } else {
      LOGGER_ERROR(logger_, kSrc, "Failed to forward cancel for \"%s\" (%u)...", id.c_str(), rc);
      cancel_times_.erase(id);
      cancel_retries_.erase(id);
    }
  }
}

uint32_t Manager::Run() {
  uint32_t result = 0;
  {
    MutexLock hold(lock_);
    // Requests can be queued before the process attaches; they wait in entries_ until this
    // returns.
    WaitForChannel(wakeup_, running_, process_channel_, timings_.attachSeconds);
    if (!running_) {
      LOGGER_LOG(logger_, kSrc, "Manager canceled...");
      result = 4;
    } else if (process_channel_ == nullptr) {
      LOGGER_ERROR(logger_, kSrc, "Invalid handler socket...");
      running_ = false;
      result = 14;
    }
  }
  if (result != 0) {
    CloseAll();
    return result;
  }
  DataChannel* process = process_channel_;
  MessageReader statuses(process, buffer_, static_cast<size_t>(buffer_size_));
  NoWait(&statuses);
  std::vector<pollfd> fds;
  while (IsRunning()) {
    fds.clear();
    bool busy = statuses.HasBufferedData();
    {
      MutexLock hold(lock_);
      ExpireCancels(MonotonicSeconds());
      fds.push_back({process->NativeSocket(), POLLIN, 0});
      for (auto& item : entries_) {
        ForwardEntry* e = item.second.get();
        fds.push_back({e->master->NativeSocket(), POLLIN, 0});
        if (e->tunnel) fds.push_back({e->tunnel->NativeSocket(), POLLIN, 0});
        // The poll watches for input only, so it cannot report that a blocked write may go on. A
        // request waiting in kRead, like buffered bytes, therefore shortens the timeout.
        if (e->state == ForwardEntry::kRead || Buffered(e->master, e->reader.get()) ||
            (e->tunnel && e->tunnel->HasPending()))
          busy = true;
      }
    }
    int n = net::Poll(fds.data(), fds.size(), busy ? timings_.busyPollMs : timings_.pollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll failure (%d)...", errno);
      Stop();
      break;
    }
    std::map<int, short> events;
    // Events are kept by descriptor and not by position, since entries may be added while the poll
    // waits and shift the order of the map.
    for (const pollfd& p : fds) events[p.fd] |= p.revents;
    bool stopAfterPass = false;
    if (Ready(events[process->NativeSocket()]) || statuses.HasBufferedData() ||
        process->HasPending()) {
      if (!ProcessStatuses(&statuses, &stopAfterPass)) break;
    }
    // Collected after ProcessStatuses, which can destroy entries. Each entry goes into one list
    // only, so dropping it while serving leaves no stale pointer in the other.
    std::vector<ForwardEntry*> reads;
    std::vector<ForwardEntry*> tunnels;
    {
      MutexLock hold(lock_);
      for (auto& item : entries_) {
        ForwardEntry* e = item.second.get();
        // An entry added during the poll has no events yet and counts as not ready, though its
        // buffered data is still served.
        short mev = events.count(e->master->NativeSocket()) ? events[e->master->NativeSocket()] : 0;
        if (e->state == ForwardEntry::kTunnelled) {
          short tev =
              events.count(e->tunnel->NativeSocket()) ? events[e->tunnel->NativeSocket()] : 0;
          if (Ready(mev) || Ready(tev) || e->master->HasPending() || e->tunnel->HasPending())
            tunnels.push_back(e);
        } else if (Ready(mev) || Buffered(e->master, e->reader.get()) ||
                   e->state == ForwardEntry::kRead) {
          reads.push_back(e);
        }
      }
    }
    for (ForwardEntry* e : reads) ServeRead(e);
    for (ForwardEntry* e : tunnels)
      ServeTunnel(e, events[e->master->NativeSocket()], events[e->tunnel->NativeSocket()]);
    SendCancels();
    if (stopAfterPass) Stop();
  }
  CloseAll();
  return result;
}

void Manager::CloseAll() {
  EntryMap entries;
  DataChannel* process;
  {
    MutexLock hold(lock_);
    // Emptying the shared state under the lock first allows the slow answers and closes below to
    // run without it.
    entries.swap(entries_);
    process = process_channel_;
    process_channel_ = nullptr;
    pending_cancels_.clear();
    cancel_times_.clear();
    cancel_retries_.clear();
  }
  for (auto& item : entries) {
    ForwardEntry* e = item.second.get();
    // Requests still spoken in frames learn that nobody will answer them.
    if (e->state != ForwardEntry::kTunnelled)
      SendStatusReport(e->master, e->id, PrimaryProtocol::STATE_FAILED, 1, kAnswerStallMs);
  }
  entries.clear();
  DeleteChannel(process, kEntryDrainSeconds);
}

// Unlike CloseAll it sends no failure status: clearing the map just closes the channels.
void Manager::OnFinished() {
  // Run closed everything; what was handed over since is dropped here.
  entries_.clear();
  DeleteChannel(process_channel_, kEntryDrainSeconds);
  process_channel_ = nullptr;
  pending_cancels_.clear();
  cancel_times_.clear();
  cancel_retries_.clear();
}
