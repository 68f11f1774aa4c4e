/*
 * Relays one action between a master channel, where requests arrive, and a worker channel, which
 * answers with statuses. Run waits for AttachWorker to supply the worker, then Relay passes framed
 * messages both ways. A done status ends the action, unless the last request was a connect
 * command; then RawForward copies plain bytes until a side closes or fails. lock_ guards the
 * handover of the channel pointers between threads, and whoever takes a pointer out must delete
 * it.
 */
#include "service/action_relay.h"

#include <cerrno>

#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "primary_constants.h"
#include "service/pump_channel.h"
#include "service/relay_util.h"

namespace {

constexpr uint32_t kSrc = LogSource::Action;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

}  // namespace

// Takes ownership of master and of the reader, and copies first, so the caller's request need not
// outlive the call. The request type picks the buffer size, and a null first gets the ordinary
// one.
Action::Action(Logger* logger, const std::string& id, DataChannel* master, const Request* first,
               std::unique_ptr<MessageReader> reader, const ActionTimings& timings)
    : ServiceHandler(logger, (first != nullptr && first->type() == kExecuteCommand)
                                 ? kScriptBufferSize
                                 : kBufferSize),
      id_(id),
      master_(master),
      master_reader_(std::move(reader)),
      timings_(timings) {
  if (first != nullptr) {
    first_ = *first;
    have_first_ = true;
  }
}

// Joins the thread before freeing what it uses, and drops the reader before the channel it reads
// from. Both channel pointers are already null if Run has finished.
Action::~Action() {
  Join(true);
  master_reader_.reset();
  DeleteChannel(master_, kKeepDrainLimit);
  DeleteChannel(worker_, kKeepDrainLimit);
}

// On true the action owns the worker; on false the caller still does. A second worker is refused,
// as is one offered before the thread exists or after it stopped running. The signal wakes the
// wait in Run.
bool Action::AttachWorker(DataChannel* worker) {
  MutexLock hold(lock_);
  if (worker_ != nullptr || thread_ == nullptr || !running_) return false;
  worker_ = worker;
  wakeup_->SignalAll();
  return true;
}

// Passes ownership to the caller. The null left behind tells Run that there is no master to answer
// or delete.
DataChannel* Action::TakeMaster() {
  MutexLock hold(lock_);
  DataChannel* master = master_;
  master_ = nullptr;
  return master;
}

bool Action::HasWorker() {
  MutexLock hold(lock_);
  return worker_ != nullptr;
}

bool Action::RawMode() {
  MutexLock hold(lock_);
  return raw_;
}

// Also keeps Run from sending its closing status, since master_ is null afterwards.
void Action::CloseMaster() {
  master_reader_.reset();
  DeleteChannel(TakeMaster(), kKeepDrainLimit);
}

// Thread body: waits for a worker, relays, answers the master if that is still possible, then
// frees both channels. It gives 4 when stopped while waiting, 14 when no worker came in time, and
// otherwise Relay's result.
uint32_t Action::Run() {
  Status reply;
  reply.set_id(id_);
  // Failure with code 1 is the default answer. Relay overwrites the code for its own errors and
  // the whole message when the worker reports failure.
  reply.set_state(PrimaryProtocol::STATE_FAILED);
  reply.set_code(1);
  uint32_t result = 0;
  bool raw = false;
  {
    MutexLock hold(lock_);
    WaitForChannel(wakeup_, running_, worker_, timings_.attachSeconds);
    if (!running_) {
      LOGGER_ERROR(logger_, kSrc, "Action aborted...");
      reply.set_code(3);
      result = 4;
    } else if (worker_ == nullptr) {
      result = 14;
    }
  }
  if (result == 0) result = Relay(&reply, &raw);
  // Once raw forwarding has begun the peer no longer expects framed messages, so a status would
  // land in the middle of its data.
  if (!raw && master_ != nullptr) SendStatus(master_, reply, nullptr, 0, 10000);
  Stop();
  master_reader_.reset();
  DataChannel* master;
  DataChannel* worker;
  {
    // The pointers are moved out under the lock but deleted after it is released, so HasWorker and
    // AttachWorker need not wait for the channels to close.
    MutexLock hold(lock_);
    master = master_;
    worker = worker_;
    master_ = nullptr;
    worker_ = nullptr;
  }
  DeleteChannel(worker, kKeepDrainLimit);
  DeleteChannel(master, kKeepDrainLimit);
  return result;
}

// Returns 0 for a finished action and also for one the worker reported as failed or canceled; that
// outcome travels in reply. Other results are error codes.
uint32_t Action::Relay(Status* reply, bool* raw) {
  // A reader handed to the constructor is kept because it may already hold bytes taken from the
  // channel, which a new reader would miss.
  if (!master_reader_) master_reader_.reset(new (std::nothrow) MessageReader(master_));
  std::unique_ptr<MessageReader> workerReader(
      new (std::nothrow) MessageReader(worker_, buffer_, static_cast<size_t>(buffer_size_)));
  if (!master_reader_ || !workerReader) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation error...");
    reply->set_code(2);
    return 12;
  }
  NoWait(master_reader_.get());
  NoWait(workerReader.get());
  Request request;
  bool held = false;
  // This request goes out without the authorizer_ call below, so whoever creates the Action must
  // have checked it already.
  if (have_first_) {
    request = first_;
    held = true;
  }
  bool lastWasConnect = false;
  while (IsRunning()) {
    DataChannel* const channels[2] = {master_, worker_};
    short rev[2] = {0, 0};
    if (!held) {
      // Bytes already read into a buffer do not make poll report the socket as readable. They are
      // checked separately, and the wait is then busyPollMs instead of pollMs.
      bool buffered = master_reader_->HasBufferedData() || master_->HasPending();
      int n = PollChannels(channels, rev, 2, buffered ? timings_.busyPollMs : timings_.pollMs);
      if (n < 0 && errno != EINTR) {
        LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
        return errno;
      }
      if (Ready(rev[0]) || buffered) {
        // Results 4 and 11 are not errors here: the reader is left as it is and the loop tries
        // again on a later pass.
        uint32_t rc = ReceiveRequest(master_reader_.get(), &request, kFramePreAuthMaxLength);
        if (rc == 0) {
          // Each request on the channel shows its own token, as the first one did.
          const uint32_t auth = authorizer_ ? authorizer_(request, loopback_) : kNoAuthorizer;
          // A refusal closes the master at once, so no status follows, and the code becomes the
          // result of Run.
          if (auth != 0) {
            LOGGER_ERROR(logger_, kSrc, "Unauthorized request on master channel (%u)...", auth);
            CloseMaster();
            return auth;
          }
          held = true;
        } else if (rc != 4 && rc != 11) {
          LOGGER_ERROR(logger_, kSrc, "Failed to consume action request \"%s\" (%u)...",
                       id_.c_str(), rc);
          return rc;
        }
      }
    }
    if (held) {
      // The master stays open here, so Run still sends it the failure with code 4.
      if (request.id() != id_) {
        LOGGER_ERROR(logger_, kSrc, "Invalid action request id \"%s\"...", request.id().c_str());
        reply->set_code(4);
        return 4;
      }
      uint32_t rc = SendRequest(worker_, request);
      if (rc != 0) {
        LOGGER_ERROR(logger_, kSrc, "Failed to forward request \"%s\" to handler (%u)...",
                     id_.c_str(), rc);
        return rc;
      }
      // Must be read before Clear wipes the type. It reflects only the latest request, so an
      // ordinary request after a connect turns the raw switch off again.
      lastWasConnect = request.type() == kProxyConnectCommand;
      request.Clear();
      held = false;
      master_reader_->Reset();
    }
    if (!(Ready(rev[1]) || workerReader->HasBufferedData() || worker_->HasPending())) continue;
    Status status;
    uint32_t rc = ReceiveStatus(workerReader.get(), &status);
    if (rc == 4 || rc == 11) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to consume action status \"%s\" (%u)...", id_.c_str(),
                   rc);
      return rc;
    }
    workerReader->Reset();
    // Done and intermediate states are passed on at once. Only an intermediate one keeps the loop
    // going.
    switch (status.state()) {
      case PrimaryProtocol::STATE_DONE: {
        rc = SendStatus(master_, status, nullptr, 0, 10000);
        if (rc != 0) {
          LOGGER_ERROR(logger_, kSrc, "Failed to forward action %s status (%u)...", id_.c_str(),
                       rc);
          CloseMaster();
          return rc;
        }
        if (!lastWasConnect) {
          // The action is complete.
          CloseMaster();
          return 0;
        }
        LOGGER_DEBUG(logger_, kSrc, "Switching action %s to raw data forward...", id_.c_str());
        // Bytes either side sent right behind the last message go first, in order.
        const void* data = nullptr;
        int size = 0;
        // What the reader has buffered will not show up in a later poll, so it must be written out
        // before the reader is dropped.
        if (master_reader_->PeekBuffered(&data, &size) && size > 0 &&
            WriteAllBytes(worker_, static_cast<const uint8_t*>(data), static_cast<size_t>(size)) !=
                0)
          return 1;
        if (workerReader->PeekBuffered(&data, &size) && size > 0 &&
            WriteAllBytes(master_, static_cast<const uint8_t*>(data), static_cast<size_t>(size)) !=
                0)
          return 1;
        // The worker's reader was built over buffer_, which RawForward reuses for copying, so it
        // has to go before the first pump.
        master_reader_.reset();
        workerReader.reset();
        *raw = true;
        {
          // raw_ is read by other threads through RawMode, hence the lock; the raw argument only
          // informs Run.
          MutexLock hold(lock_);
          raw_ = true;
        }
        return RawForward();
      }
      // Not forwarded here: Run sends the copied status as its closing reply, so the master gets
      // it once.
      case PrimaryProtocol::STATE_FAILED:
      case PrimaryProtocol::STATE_CANCELED:
        *reply = status;
        LOGGER_DEBUG(logger_, kSrc, "Action %s failed...", id_.c_str());
        return 0;
      default:
        rc = SendStatus(master_, status, nullptr, 0, 10000);
        if (rc != 0) {
          LOGGER_ERROR(logger_, kSrc, "Failed to forward action status \"%s\" (%u)...", id_.c_str(),
                       rc);
          CloseMaster();
          return rc;
        }
        break;
    }
  }
  return 0;
}

// Copies bytes both ways on this one thread. The directions take turns, which lets them share
// buffer_.
uint32_t Action::RawForward() {
  while (IsRunning()) {
    DataChannel* const channels[2] = {master_, worker_};
    short rev[2] = {0, 0};
    int n = PollChannels(channels, rev, 2, timings_.pollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
      return errno;
    }
    // A pump gives 11 only when a side took nothing for the whole stall limit:
    // the bytes it read are lost then, so the path ends instead of going on with a gap.
    uint32_t rc = 0;
    if (Ready(rev[0]))
      rc = PumpChannel(master_, worker_, buffer_, static_cast<size_t>(buffer_size_), kRawReads,
                       timings_.rawStallMs);
    // Skipped when the first direction ended with an error or a close, so that result is not
    // overwritten. As in Relay, pending worker data is checked besides poll.
    if ((rc == 0 || rc == 4) && (Ready(rev[1]) || worker_->HasPending()))
      rc = PumpChannel(worker_, master_, buffer_, static_cast<size_t>(buffer_size_), kRawReads,
                       timings_.rawStallMs);
    if (rc == 0 || rc == 4) continue;
    if (rc != kPumpPeerClosed)
      LOGGER_ERROR(logger_, kSrc, "Failed to forward %s raw data (%u)...", id_.c_str(), rc);
    // A closed peer is the normal end of a raw stream and counts as success.
    return rc == kPumpPeerClosed ? 0 : rc;
  }
  return 0;
}

// The pointers are cleared after deletion because the destructor deletes them again.
void Action::OnFinished() {
  // Run closed both channels; a worker handed over since is dropped here.
  master_reader_.reset();
  DeleteChannel(master_, kKeepDrainLimit);
  DeleteChannel(worker_, kKeepDrainLimit);
  master_ = nullptr;
  worker_ = nullptr;
}
