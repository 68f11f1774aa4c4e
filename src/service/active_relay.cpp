/*
 * Runs a thread that waits for one worker channel, reads a single status from it and keeps that
 * status for other threads to query. AttachWorker hands the channel over under lock_ and signals
 * wakeup_; Run then calls ReadReport, takes the channel back out of worker_ and closes it.
 * ReadReport uses worker_ without the lock, so the channel must stay alive until that call has
 * returned.
 */
#include "service/active_relay.h"

#include <poll.h>

#include <cerrno>
#include <memory>
#include <new>

#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/message_framing.h"
#include "platform/net.h"
#include "service/relay_util.h"

namespace {

constexpr uint32_t kSrc = LogSource::Farlink;

}  // namespace

Active::Active(Logger* logger, const std::string& id, const ActiveRelayTimings& timings)
    : ServiceHandler(logger, kBufferSize), id_(id), timings_(timings) {}

Active::~Active() {
  Join(true);
  // The thread has ended by now, so nothing reads worker_ any more. It is still set when Run
  // returned before taking the channel, for example when a stop came just after the attach.
  DeleteChannel(worker_, kKeepDrainLimit);
  worker_ = nullptr;
}

bool Active::AttachWorker(DataChannel* worker) {
  MutexLock hold(lock_);
  // The thread must have been started before a worker can attach.
  if (worker_ != nullptr || thread_ == nullptr || !running_) {
    // A second connection still wakes the handler, as a first one would.
    wakeup_->SignalAll();
    return false;
  }
  worker_ = worker;
  wakeup_->SignalAll();
  return true;
}

bool Active::HasWorker() {
  MutexLock hold(lock_);
  return worker_ != nullptr;
}

PrimaryProtocol::Status Active::Report() {
  MutexLock hold(lock_);
  return report_;
}

uint32_t Active::Run() {
  {
    MutexLock hold(lock_);
    WaitForChannel(wakeup_, running_, worker_, timings_.attachSeconds);
    // A stop is tested before a missing worker, so it gives kActiveAborted even when a worker has
    // attached.
    if (!running_) {
      LOGGER_ERROR(logger_, kSrc, "Active aborted...");
      return kActiveAborted;
    }
    if (worker_ == nullptr) return kActiveNoWorker;
  }
  // Called without lock_, so that HasWorker and Report can answer while the loop polls.
  uint32_t result = ReadReport();
  // The channel goes here, not under the lock, since closing it may wait for the peer.
  DataChannel* worker;
  {
    MutexLock hold(lock_);
    worker = worker_;
    worker_ = nullptr;
  }
  // worker_ was cleared under the lock first, so no other thread can pick up the dying channel and
  // the destructor does not delete it again.
  DeleteChannel(worker, kKeepDrainLimit);
  return result;
}

uint32_t Active::ReadReport() {
  std::unique_ptr<MessageReader> reader(
      new (std::nothrow) MessageReader(worker_, buffer_, static_cast<size_t>(buffer_size_)));
  if (!reader || reader->Stream() == nullptr) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    return 12;
  }
  NoWait(reader.get());
  PrimaryProtocol::Status status;
  while (IsRunning()) {
    // Bytes already taken off the socket do not wake a poll. With some held back, the wait is
    // short (100 ms instead of 1000 by default) and a read is tried even when the socket is not
    // ready.
    const bool buffered = reader->HasBufferedData() || worker_->HasPending();
    short revents = 0;
    int n = net::PollOne(worker_->NativeSocket(), POLLIN,
                         buffered ? timings_.busyPollMs : timings_.pollMs, &revents);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "Active Socket(s) poll error (%d)...", errno);
      return static_cast<uint32_t>(errno);
    }
    if (!buffered && !Ready(revents)) continue;
    uint32_t rc = ReceiveStatus(reader.get(), &status);
    // No complete status yet is not an error; the loop goes round and tests for a stop again.
    if (rc == kChannelWouldBlock || rc == kChannelInterrupted) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to consume Active status \"%s\" (%d)...", id_.c_str(),
                   static_cast<int>(rc));
      return rc;
    }
    // A bad state is only logged. The result tells whether a report was read, not what it says, so
    // the report is stored and 0 returned here too.
    if (status.state() == PrimaryProtocol::STATE_FAILED ||
        status.state() == PrimaryProtocol::STATE_CANCELED) {
      LOGGER_ERROR(logger_, kSrc, "Active \"%s\" reported state %d, error %u...", id_.c_str(),
                   static_cast<int>(status.state()), status.code());
    } else if (status.state() != PrimaryProtocol::STATE_DONE) {
      LOGGER_ERROR(logger_, kSrc, "Active \"%s\" reported unexpected state %d, error %u...",
                   id_.c_str(), static_cast<int>(status.state()), status.code());
    }
    MutexLock hold(lock_);
    report_ = status;
    return 0;
  }
  // A stop without a report also gives 0; report_ then keeps its initial state.
  return 0;
}

void Active::OnFinished() {}
