// The job base: the master channel (taken over when the server comes back), the
// worker's connect-back, the job request and the statuses the server is sent.
#include "service/job.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "message_fields.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/relay_util.h"

namespace {

constexpr uint32_t kSrc = LogSource::HandlerRelayJob;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

}  // namespace

// The result is nonzero for any input, even for an unlisted error or 0, so a caller can report it
// as a failure code as it stands.
uint32_t MapConnectionError(uint32_t error) {
  switch (error) {
    case EINTR:
    case EIO:
    case EAGAIN:
    case EBUSY:
      return 30;
    case EBADF:
    case ENOMEM:
      return 2;
    case EPIPE:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
      return 33;
    default:
      return 1;
  }
}

// Looks at bits 12 to 15 alone. Code 34 (0x0022) becomes 4130 (0x1022), while 8222 (0x201E) has a
// bit set there and stays as it is. A 0 would become 0x1000, so success must be sorted out before
// the call.
uint32_t MarkRemoteCode(uint32_t code) { return (code & 0xF000) == 0 ? code | 0x1000 : code; }

// ---------------------------------------------------------------- Job

Job::Job(Logger* logger, const std::string& jobId, uint16_t servicePort, const JobTimings& timings)
    : ServiceHandler(logger, kWorkBufferSize),
      job_id_(jobId),
      service_port_(servicePort),
      timings_(timings) {
  if (Env::Current()->Pipe(abort_pipe_) == 0) {
    // Neither end may block: a wake-up written to a full pipe has to return at once, since Stop
    // and Cancel run on threads that must not hang here.
    net::SetNonBlocking(abort_pipe_[0]);
    net::SetNonBlocking(abort_pipe_[1]);
  } else {
    // Without it the job still ends, only at the end of each wait.
    abort_pipe_[0] = abort_pipe_[1] = -1;
    LOGGER_ERROR(logger_, kSrc, "Failed to create job abort pipe (%d)...", errno);
  }
}

// The join comes first because the job thread uses the readers and channels without the lock. The
// readers then go before the channels they were made on.
Job::~Job() {
  Join(true);
  master_reader_.reset();
  handed_reader_.reset();
  DeleteChannel(master_, CloseDrain());
  DeleteChannel(worker_, CloseDrain());
  for (DataChannel* c : retired_) DeleteChannel(c, CloseDrain());
  for (int& fd : abort_pipe_) {
    if (fd >= 0) Env::Current()->Close(fd);
    fd = -1;
  }
}

// The base class ends the running state first, so the job thread finds it cleared when the pipe
// wakes it from a poll. A condition variable signal alone would not end a poll.
void Job::Stop() {
  RequestHandler::Stop();
  WakeJobThread();
}

void Job::WakeJobThread() {
  // One byte is enough: it is never read, so every later wait ends at once too.
  // A full pipe (a byte is there already) is as good as written.
  const uint8_t byte = 1;
  if (abort_pipe_[1] >= 0) Env::Current()->Write(abort_pipe_[1], &byte, 1);
}

int Job::CloseDrain() {
  // A job ended from outside closes at once: whoever ended it waits for the thread.
  return aborted_.load() ? 0 : kCloseDrainSeconds;
}

// Leaves cancelled_ unset, unlike Cancel: the final status then reports a failure caused by the
// other side and not a cancellation. The flags are set before the pipe is written, so a thread
// woken by it already sees them.
void Job::EndForOtherSide() {
  {
    MutexLock hold(lock_);
    running_ = false;
    aborted_ = true;
    other_side_failed_ = true;
    wakeup_->SignalAll();
  }
  WakeJobThread();
}

uint32_t Job::FinalState() {
  MutexLock hold(lock_);
  return final_state_;
}

bool Job::ReadySent() {
  MutexLock hold(lock_);
  return ready_sent_;
}

bool Job::OtherSideFailed() {
  MutexLock hold(lock_);
  return other_side_failed_;
}

// The channel is stored before the start because the new thread may ask for it right away. When
// SetRequest ran earlier, master_ was still null and its reader had no channel, so the reader is
// bound to the channel here.
bool Job::StartWithMaster(DataChannel* master) {
  {
    MutexLock hold(lock_);
    master_ = master;
    if (master_reader_ && reader_channel_ == nullptr) reader_channel_ = master;
  }
  if (Start()) return true;
  MutexLock hold(lock_);
  master_ = nullptr;
  return false;
}

// Takes no lock and touches fields of the job thread, so it has to be called before the thread
// starts. A reader without a stream is dropped, and SyncMasterReader makes a new one later.
void Job::SetRequest(const Request& request, std::unique_ptr<MessageReader> reader) {
  request_ = request;
  have_request_ = true;
  proxy_side_ = (request.flags() & kFlagProxySide) != 0;
  if (reader && reader->Stream()) {
    NoWait(reader.get());
    master_reader_ = std::move(reader);
    reader_channel_ = master_;
  }
}

// Setting aborted_ also turns the close wait of CloseDrain to 0, so the channels of a cancelled
// job do not hold up whoever cancelled it.
void Job::Cancel() {
  {
    MutexLock hold(lock_);
    running_ = false;
    cancelled_ = true;
    aborted_ = true;
    wakeup_->SignalAll();
  }
  WakeJobThread();
}

bool Job::IsStopped() { return !Runs(); }

bool Job::Cancelled() {
  MutexLock hold(lock_);
  return cancelled_;
}

bool Job::ReplaceMaster(DataChannel* master, std::unique_ptr<MessageReader>* reader,
                        const Status& status, uint32_t stallMs) {
  MutexLock hold(lock_);
  // SendFinal sets finishing_ and picks its channel under this same lock, so a replacement comes
  // either wholly before the final status or is refused here.
  if (thread_ == nullptr || finishing_) return false;
  // Before the job can write on it: the figures come first, the final status after them.
  uint32_t rc = ::SendStatus(master, status, nullptr, 0, stallMs);
  // A failed write does not refuse the channel: it still becomes the master and the call returns
  // true. The lock is held during the write, so stallMs also bounds how long other users of the
  // lock wait.
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to send status (%u)...", rc);
  // The old channel is parked and not deleted, because the job thread may be polling or writing on
  // it right now. DropRetired closes it from that thread.
  if (master_) retired_.push_back(master_);
  // A reader handed over with an earlier replacement belongs to a channel retired now.
  handed_reader_.reset();
  handed_reader_channel_ = nullptr;
  if (reader != nullptr && *reader && (*reader)->Stream()) {
    handed_reader_ = std::move(*reader);
    handed_reader_channel_ = master;
  }
  master_ = master;
  wakeup_->SignalAll();
  return true;
}

// The flag is set and the channel picked in one locked step, so no replacement can slip in
// between. The write itself runs without the lock; the pointer stays good because the job thread,
// which runs this, is also the one that deletes replaced channels.
void Job::SendFinal(const Status& status) {
  DataChannel* master;
  {
    MutexLock hold(lock_);
    finishing_ = true;
    final_state_ = static_cast<uint32_t>(status.state());
    master = master_;
  }
  if (master == nullptr) {
    LOGGER_DEBUG(logger_, kSrc, "No master to receive status...");
    return;
  }
  uint32_t rc = ::SendStatus(master, status);
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to send status (%u)...", rc);
}

void Job::EndFinal() {
  MutexLock hold(lock_);
  finishing_ = true;
}

// A reader handed over for the current master wins over a new one, as it may hold bytes already
// taken off the socket. Without one, a new reader is made when the master has changed or no reader
// exists.
void Job::SyncMasterReader() {
  DataChannel* master;
  std::unique_ptr<MessageReader> handed;
  {
    MutexLock hold(lock_);
    master = master_;
    if (handed_reader_ && handed_reader_channel_ == master) {
      handed = std::move(handed_reader_);
      handed_reader_channel_ = nullptr;
    }
  }
  if (master == nullptr) return;
  if (handed) {
    // Bytes the server sent behind its re-sent request are read before any later ones.
    NoWait(handed.get());
    master_reader_ = std::move(handed);
    reader_channel_ = master;
    return;
  }
  if (master != reader_channel_ || !master_reader_) {
    // A partial message of an earlier master is of no use for the new one.
    master_reader_ = MakeReader(master);
    reader_channel_ = master;
  }
}

// The signal wakes WaitForWorker. When a second connection comes in, worker_ is already set, the
// result is false and the first one stays in use.
bool Job::AttachWorker(DataChannel* worker) {
  MutexLock hold(lock_);
  bool taken = false;
  if (worker_ == nullptr) {
    worker_ = worker;
    taken = true;
  }
  wakeup_->SignalAll();
  return taken;
}

bool Job::PrepareStatus(Status* status) {
  status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  return true;
}

DataChannel* Job::Master() {
  MutexLock hold(lock_);
  return master_;
}

DataChannel* Job::Worker() {
  MutexLock hold(lock_);
  return worker_;
}

// Bytes already in the reader no longer make the socket readable, so a poll would miss them. A
// cancel that arrived together with the request would otherwise lie there until the server sent
// more.
bool Job::MasterBuffered() {
  SyncMasterReader();
  return master_reader_ && reader_channel_ != nullptr && reader_channel_ == Master() &&
         master_reader_->HasBufferedData();
}

uint64_t Job::NowSeconds() const { return MonotonicSeconds(); }

// The list is emptied under the lock and closed outside it, since a close may wait seconds for its
// peer. Clearing reader_channel_ along with the channel keeps a later channel at the same address
// from being taken for the old one.
void Job::DropRetired() {
  std::vector<DataChannel*> old;
  {
    MutexLock hold(lock_);
    old.swap(retired_);
  }
  for (DataChannel* c : old) {
    if (c == reader_channel_) {
      master_reader_.reset();
      reader_channel_ = nullptr;
    }
    DeleteChannel(c, CloseDrain());
  }
}

void Job::CloseMaster(DataChannel* channel) {
  if (channel == nullptr) return;
  {
    MutexLock hold(lock_);
    // A master replaced since the caller took it is retired already and closed with
    // the others; the new one, which will get the final status, stays.
    if (master_ != channel) return;
    master_ = nullptr;
  }
  if (channel == reader_channel_) {
    master_reader_.reset();
    reader_channel_ = nullptr;
  }
  DeleteChannel(channel, CloseDrain());
}

void Job::CloseWorker() {
  DataChannel* old;
  {
    MutexLock hold(lock_);
    old = worker_;
    worker_ = nullptr;
  }
  DeleteChannel(old, CloseDrain());
}

// Hands back the channel even when the write failed, so a caller can pass it to CloseMaster, which
// leaves a master that came in meanwhile alone.
DataChannel* Job::SendStatus(const Status& status) {
  DataChannel* master = Master();
  if (master == nullptr) {
    LOGGER_DEBUG(logger_, kSrc, "No master to receive status...");
    return nullptr;
  }
  uint32_t rc = ::SendStatus(master, status);
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to send status (%u)...", rc);
  return master;
}

// Returns 0 with a message, 11 when none was complete in time or the job stopped, and 12 when the
// master was replaced between the two looks at it. Other read errors close the master; the job
// itself goes on and may be given a new one.
uint32_t Job::ReadMasterMessage(Request* request, int waitMs) {
  DropRetired();
  SyncMasterReader();
  DataChannel* master = Master();
  if (master == nullptr) return kChannelNotOpen;
  if (!master_reader_ || reader_channel_ != master) return 12;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  uint32_t rc;
  for (;;) {
    rc = ReceiveRequest(master_reader_.get(), request);
    if (rc == 0) {
      master_reader_->Reset();
      return 0;
    }
    if (rc != 11 && rc != 4) break;
    // The test follows a read attempt, so waitMs 0 means one try without waiting. The poll below
    // lasts at most 200 ms, which brings the loop back to the deadline and the running state.
    if (waitMs <= 0 || std::chrono::steady_clock::now() >= deadline || !IsRunning()) return 11;
    short rev = 0;
    net::PollOne(master->NativeSocket(), POLLIN, 200, &rev);
  }
  LOGGER_ERROR(logger_, kSrc, "Failed to read message on master channel (%u)...", rc);
  CloseMaster(master);
  return rc;
}

// Relies on the caller having set the state to failed: the failure paths here add just a code and
// send the status as the final one.
bool Job::AcceptRequest(Status* status, bool checkSource) {
  if (!have_request_ &&
      ReadMasterMessage(&request_, static_cast<int>(timings_.firstRequestSeconds * 1000)) != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to read full request...");
    status->set_code(JobCode::kReadFailed);
    SendFinal(*status);
    return false;
  }
  if (checkSource && request_.source().has_vmware() &&
      !net::CanResolve(VmwareHostName(request_.source().vmware()))) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve source host name \"%s\"...",
                 VmwareHostName(request_.source().vmware()).c_str());
    status->set_code(JobCode::kSourceUnresolved);
    SendFinal(*status);
    return false;
  }
  // A target behind a proxy is resolved there, not here.
  if ((!checkSource || request_.proxies_size() == 0) && request_.target().has_vmware() &&
      !net::CanResolve(VmwareHostName(request_.target().vmware()))) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve target host name \"%s\"...",
                 VmwareHostName(request_.target().vmware()).c_str());
    status->set_code(JobCode::kTargetUnresolved);
    SendFinal(*status);
    return false;
  }
  status->set_state(PrimaryProtocol::STATE_ACCEPTED);
  SendStatus(*status);
  // Back to failed once the acceptance is out, so that later error paths need to set no more than
  // a code.
  status->set_state(PrimaryProtocol::STATE_FAILED);
  return true;
}

// A cancel does not stop the job here. It is passed on, and the relay loop keeps running until the
// worker ends; cancelled_ then decides the final state. A message that is still incomplete stays
// in the reader for the next call.
void Job::ServeMasterMessage(const char* kind, DataChannel* onward) {
  Request message;
  if (ReadMasterMessage(&message, 0) != 0) return;
  if (message.type() != kCancelCommand || message.id() != job_id_) {
    LOGGER_ERROR(logger_, kSrc, "Unexpected message on master channel...");
    return;
  }
  LOGGER_LOG(logger_, kSrc, "%s \"%s\" has been canceled...", kind, job_id_.c_str());
  if (onward != nullptr) SendRequest(onward, message, 2000);
  MutexLock hold(lock_);
  cancelled_ = true;
}

// False covers both a timeout and a stop, so the caller has to look at the running state to tell
// them apart.
bool Job::WaitForWorker() {
  MutexLock hold(lock_);
  WaitForChannel(wakeup_, running_, worker_, timings_.connectBackSeconds);
  return running_ && worker_ != nullptr;
}

void Job::CloseAll() {
  master_reader_.reset();
  reader_channel_ = nullptr;
  DataChannel* master;
  DataChannel* worker;
  std::vector<DataChannel*> old;
  std::unique_ptr<MessageReader> handed;
  {
    MutexLock hold(lock_);
    master = master_;
    worker = worker_;
    master_ = nullptr;
    worker_ = nullptr;
    old.swap(retired_);
    // Taken out under the lock like the channels and dropped before they are deleted, so no reader
    // outlives the channel it reads from.
    handed = std::move(handed_reader_);
    handed_reader_channel_ = nullptr;
  }
  handed.reset();
  // Closing the worker's connection is what stops a worker that still runs.
  DeleteChannel(worker, CloseDrain());
  DeleteChannel(master, CloseDrain());
  for (DataChannel* c : old) DeleteChannel(c, CloseDrain());
}

void Job::OnFinished() {
  // Run closed the channels already; a channel handed over since then goes here.
  handed_reader_.reset();
  handed_reader_channel_ = nullptr;
  DeleteChannel(master_, CloseDrain());
  DeleteChannel(worker_, CloseDrain());
  for (DataChannel* c : retired_) DeleteChannel(c, CloseDrain());
  // Emptying the fields keeps the destructor from deleting the same channels again.
  master_ = nullptr;
  worker_ = nullptr;
  retired_.clear();
}
