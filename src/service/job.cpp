#include "service/job.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "progress_record.h"
#include "service/job_io.h"
#include "service/relay_util.h"

using jobio::MakeReader;
using jobio::PollChannels;

namespace {

constexpr uint32_t kSrc = LogSource::HandlerRelayJob;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

// A closed channel waits this long for its peer to close too: long enough for
// a worker to notice, short enough that a cancel waiting for the job is not
// held up by a management connection that stays open.
constexpr int kCloseDrainSeconds = 2;

template <typename T>
T Load(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace jobio {

int PollChannels(DataChannel* const* channels, short* revents, size_t count, int timeoutMs, int abortFd) {
  pollfd fds[kMaxPolledChannels + 1];
  bool pending = false;
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = channels[i] ? channels[i]->NativeSocket() : -1;
    fds[i].events = POLLIN;
    fds[i].revents = 0;
    if (channels[i] && channels[i]->HasPending()) pending = true;
  }
  fds[count] = pollfd{abortFd, POLLIN, 0};
  int n = net::Poll(fds, count + 1, pending ? 0 : timeoutMs);
  for (size_t i = 0; i < count; ++i) {
    revents[i] = n < 0 ? 0 : fds[i].revents;
    if (channels[i] && channels[i]->HasPending()) revents[i] |= POLLIN;
  }
  return n;
}

std::unique_ptr<MessageReader> MakeReader(DataChannel* channel, size_t capacity) {
  std::unique_ptr<MessageReader> reader(new (std::nothrow) MessageReader(channel, capacity));
  NoWait(reader.get());
  return reader;
}

}  // namespace jobio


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

uint32_t MarkRemoteCode(uint32_t code) { return (code & 0xF000) == 0 ? code | 0x1000 : code; }

// ---------------------------------------------------------------- Job

Job::Job(Logger* logger, const std::string& jobId, uint16_t servicePort, const JobTimings& timings)
    : RequestHandler(logger, kWorkBufferSize), jobId_(jobId), servicePort_(servicePort), timings_(timings) {
  if (Env::Current()->Pipe(abortPipe_) == 0) {
    net::SetNonBlocking(abortPipe_[0]);
    net::SetNonBlocking(abortPipe_[1]);
  } else {
    // Without it the job still ends, only at the end of each wait.
    abortPipe_[0] = abortPipe_[1] = -1;
    LOGGER_ERROR(logger_, kSrc, "Failed to create job abort pipe (%d)...", errno);
  }
}

Job::~Job() {
  Join(true);
  masterReader_.reset();
  handedReader_.reset();
  DeleteChannel(master_, CloseDrain());
  DeleteChannel(worker_, CloseDrain());
  for (DataChannel* c : retired_) DeleteChannel(c, CloseDrain());
  for (int& fd : abortPipe_) {
    if (fd >= 0) Env::Current()->Close(fd);
    fd = -1;
  }
}

void Job::Stop() {
  RequestHandler::Stop();
  WakeJobThread();
}

void Job::WakeJobThread() {
  // One byte is enough: it is never read, so every later wait ends at once too.
  // A full pipe (a byte is there already) is as good as written.
  const uint8_t byte = 1;
  if (abortPipe_[1] >= 0) Env::Current()->Write(abortPipe_[1], &byte, 1);
}

int Job::CloseDrain() {
  // A job ended from outside closes at once: whoever ended it waits for the thread.
  return aborted_.load() ? 0 : kCloseDrainSeconds;
}

void Job::EndForOtherSide() {
  {
    MutexLock hold(lock_);
    running_ = false;
    aborted_ = true;
    otherSideFailed_ = true;
    wakeup_->SignalAll();
  }
  WakeJobThread();
}

uint32_t Job::FinalState() {
  MutexLock hold(lock_);
  return finalState_;
}

bool Job::ReadySent() {
  MutexLock hold(lock_);
  return readySent_;
}

bool Job::OtherSideFailed() {
  MutexLock hold(lock_);
  return otherSideFailed_;
}

bool Job::StartWithMaster(DataChannel* master) {
  {
    MutexLock hold(lock_);
    master_ = master;
    if (masterReader_ && readerChannel_ == nullptr) readerChannel_ = master;
  }
  if (Start()) return true;
  MutexLock hold(lock_);
  master_ = nullptr;
  return false;
}

void Job::SetRequest(const Request& request, std::unique_ptr<MessageReader> reader) {
  request_ = request;
  haveRequest_ = true;
  proxySide_ = (request.flags() & kFlagProxySide) != 0;
  if (reader && reader->Stream()) {
    NoWait(reader.get());
    masterReader_ = std::move(reader);
    readerChannel_ = master_;
  }
}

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

bool Job::ReplaceMaster(DataChannel* master, std::unique_ptr<MessageReader>* reader, const Status& status,
                        uint32_t stallMs) {
  MutexLock hold(lock_);
  if (thread_ == nullptr || finishing_) return false;
  // Before the job can write on it: the figures come first, the final status after them.
  uint32_t rc = ::SendStatus(master, status, nullptr, 0, stallMs);
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to send status (%u)...", rc);
  if (master_) retired_.push_back(master_);
  // A reader handed over with an earlier replacement belongs to a channel retired now.
  handedReader_.reset();
  handedReaderChannel_ = nullptr;
  if (reader != nullptr && *reader && (*reader)->Stream()) {
    handedReader_ = std::move(*reader);
    handedReaderChannel_ = master;
  }
  master_ = master;
  wakeup_->SignalAll();
  return true;
}

void Job::SendFinal(const Status& status) {
  DataChannel* master;
  {
    MutexLock hold(lock_);
    finishing_ = true;
    finalState_ = static_cast<uint32_t>(status.state());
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

void Job::SyncMasterReader() {
  DataChannel* master;
  std::unique_ptr<MessageReader> handed;
  {
    MutexLock hold(lock_);
    master = master_;
    if (handedReader_ && handedReaderChannel_ == master) {
      handed = std::move(handedReader_);
      handedReaderChannel_ = nullptr;
    }
  }
  if (master == nullptr) return;
  if (handed) {
    // Bytes the server sent behind its re-sent request are read before any later ones.
    NoWait(handed.get());
    masterReader_ = std::move(handed);
    readerChannel_ = master;
    return;
  }
  if (master != readerChannel_ || !masterReader_) {
    // A partial message of an earlier master is of no use for the new one.
    masterReader_ = MakeReader(master);
    readerChannel_ = master;
  }
}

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

bool Job::MasterBuffered() {
  SyncMasterReader();
  return masterReader_ && readerChannel_ != nullptr && readerChannel_ == Master() &&
         masterReader_->HasBufferedData();
}

bool Job::Runs() {
  MutexLock hold(lock_);
  return thread_ != nullptr && running_;
}

uint64_t Job::NowSeconds() const { return MonotonicSeconds(); }

void Job::DropRetired() {
  std::vector<DataChannel*> old;
  {
    MutexLock hold(lock_);
    old.swap(retired_);
  }
  for (DataChannel* c : old) {
    if (c == readerChannel_) {
      masterReader_.reset();
      readerChannel_ = nullptr;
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
  if (channel == readerChannel_) {
    masterReader_.reset();
    readerChannel_ = nullptr;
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

uint32_t Job::ReadMasterMessage(Request* request, int waitMs) {
  DropRetired();
  SyncMasterReader();
  DataChannel* master = Master();
  if (master == nullptr) return kChannelNotOpen;
  if (!masterReader_ || readerChannel_ != master) return 12;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  uint32_t rc;
  for (;;) {
    rc = ReceiveRequest(masterReader_.get(), request);
    if (rc == 0) {
      masterReader_->Reset();
      return 0;
    }
    if (rc != 11 && rc != 4) break;
    if (waitMs <= 0 || std::chrono::steady_clock::now() >= deadline || !IsRunning()) return 11;
    short rev = 0;
    net::PollOne(master->NativeSocket(), POLLIN, 200, &rev);
  }
  LOGGER_ERROR(logger_, kSrc, "Failed to read message on master channel (%u)...", rc);
  CloseMaster(master);
  return rc;
}

bool Job::AcceptRequest(Status* status, bool checkSource) {
  if (!haveRequest_ && ReadMasterMessage(&request_, static_cast<int>(timings_.firstRequestSeconds * 1000)) != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to read full request...");
    status->set_code(JobCode::kReadFailed);
    SendFinal(*status);
    return false;
  }
  if (checkSource && request_.source().has_vmware() && !net::CanResolve(request_.source().vmware().text_1())) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve source host name \"%s\"...",
                 request_.source().vmware().text_1().c_str());
    status->set_code(JobCode::kSourceUnresolved);
    SendFinal(*status);
    return false;
  }
  // A target behind a proxy is resolved there, not here.
  if ((!checkSource || request_.proxies_size() == 0) && request_.target().has_vmware() &&
      !net::CanResolve(request_.target().vmware().text_1())) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve target host name \"%s\"...",
                 request_.target().vmware().text_1().c_str());
    status->set_code(JobCode::kTargetUnresolved);
    SendFinal(*status);
    return false;
  }
  status->set_state(PrimaryProtocol::STATE_ACCEPTED);
  SendStatus(*status);
  status->set_state(PrimaryProtocol::STATE_FAILED);
  return true;
}

bool Job::WaitForWorker() {
  MutexLock hold(lock_);
  WaitForChannel(wakeup_, running_, worker_, timings_.connectBackSeconds);
  return running_ && worker_ != nullptr;
}

void Job::CloseAll() {
  masterReader_.reset();
  readerChannel_ = nullptr;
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
    handed = std::move(handedReader_);
    handedReaderChannel_ = nullptr;
  }
  handed.reset();
  // Closing the worker's connection is what stops a worker that still runs.
  DeleteChannel(worker, CloseDrain());
  DeleteChannel(master, CloseDrain());
  for (DataChannel* c : old) DeleteChannel(c, CloseDrain());
}

void Job::OnFinished() {
  // Run closed the channels already; a channel handed over since then goes here.
  handedReader_.reset();
  handedReaderChannel_ = nullptr;
  DeleteChannel(master_, CloseDrain());
  DeleteChannel(worker_, CloseDrain());
  for (DataChannel* c : retired_) DeleteChannel(c, CloseDrain());
  master_ = nullptr;
  worker_ = nullptr;
  retired_.clear();
}

// ---------------------------------------------------------------- NormalJob

NormalJob::NormalJob(Logger* logger, const std::string& jobId, uint16_t servicePort, const JobTimings& timings)
    : Job(logger, jobId, servicePort, timings) {}

NormalJob::~NormalJob() {
  Join(true);
  WipeSecret(&cipherParams_);
}

ProgressMap NormalJob::Progress() {
  MutexLock hold(lock_);
  return progress_;
}

bool NormalJob::PrepareStatus(Status* status) {
  if (!FillFromProgress(status)) status->set_state(PrimaryProtocol::STATE_FAILED);
  return true;
}

bool NormalJob::FillFromProgress(Status* status) {
  MutexLock hold(lock_);
  if (progress_.empty()) return false;
  status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  status->clear_proxy_hints();
  status->clear_execution_stats();
  auto* stats = status->mutable_execution_stats();
  for (const auto& item : progress_) {
    const ProgressEntry& e = item.second;
    auto* disk = stats->add_disks();
    disk->set_disk_id(item.first);
    disk->set_total(e.total);
    disk->set_done(e.done);
    disk->set_processed(e.transferred);
    disk->set_number_9(e.reserved);
    if (e.wireBytes != 0) disk->mutable_performance()->set_transferred(e.wireBytes);
    disk->set_position(e.position);
    if (e.status != 0) disk->set_code(e.status);
    if (PrimaryProtocol::DisksProgressKind_IsValid(e.state))
      disk->set_kind_8(static_cast<PrimaryProtocol::DisksProgressKind>(e.state));
  }
  return true;
}

bool NormalJob::FillProxyHints(Status* status, size_t expected) {
  MutexLock hold(lock_);
  for (const auto& item : progress_) {
    if (item.second.status != 0) {
      status->set_state(PrimaryProtocol::STATE_FAILED);
      status->set_code(item.second.status);
      status->clear_proxy_hints();
      status->clear_execution_stats();
      return true;
    }
  }
  size_t ported = 0;
  for (const auto& item : progress_)
    if (item.second.dataPort != 0) ++ported;
  if (ported < expected) return false;
  status->set_state(PrimaryProtocol::STATE_READY);
  status->clear_execution_stats();
  status->clear_proxy_hints();
  for (const auto& item : progress_) {
    auto* hint = status->mutable_proxy_hints()->add_disks();
    hint->set_disk_id(item.first);
    hint->set_port(item.second.dataPort);
  }
  return true;
}

void NormalJob::ReadProgress() {
  DataChannel* worker = Worker();
  if (worker == nullptr) return;
  uint8_t* buf = buffer_;
  const size_t cap = static_cast<size_t>(bufferSize_) - static_cast<size_t>(bufferSize_) % progress_record::kSize;
  size_t have = 0;
  int waits = 0;
  for (;;) {
    int64_t n = worker->Read(buf + have, cap - have);
    if (n < 0) {
      uint32_t err = worker->LastError(n);
      if (err == kChannelInterrupted) continue;
      if (err == kChannelWouldBlock) {
        if (have == 0) return;
        if (++waits > timings_.partialWaits) {
          LOGGER_ERROR(logger_, kSrc, "Failed to read progress from the handler channel (timeout)...");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timings_.partialWaitMs));
        if (!IsRunning()) break;
        continue;
      }
      LOGGER_ERROR(logger_, kSrc, "Failed to read progress from the handler channel (%u)...", err);
      CloseWorker();
      Stop();
      break;
    }
    if (n == 0) {
      LOGGER_DEBUG(logger_, kSrc, "Handler channel has been closed...");
      CloseWorker();
      Stop();
      break;
    }
    have += static_cast<size_t>(n);
    bool filled = have == cap;
    size_t at = 0;
    {
      MutexLock hold(lock_);
      for (; at + progress_record::kSize <= have; at += progress_record::kSize) {
        const uint8_t* p = buf + at;
        ProgressEntry& e = progress_[Load<uint32_t>(p + progress_record::kDiskId)];
        e.total = Load<uint64_t>(p + progress_record::kTotal);
        e.done = Load<uint64_t>(p + progress_record::kDone);
        e.transferred = Load<uint64_t>(p + progress_record::kTransferred);
        e.reserved = Load<uint64_t>(p + progress_record::kReserved);
        e.wireBytes = Load<uint64_t>(p + progress_record::kWireBytes);
        e.position = Load<uint64_t>(p + progress_record::kPosition);
        e.dataPort = Load<uint16_t>(p + progress_record::kDataPort);
        e.status = Load<uint16_t>(p + progress_record::kFirstStatus);
        e.state = p[progress_record::kState];
      }
    }
    memmove(buf, buf + at, have - at);
    have -= at;
    if (!(filled || have > 0) || !IsRunning()) break;
  }
  if (have > 0) LOGGER_DEBUG(logger_, kSrc, "Loosing some data from handler channel (%zu)...", have);
}

void NormalJob::ApplyStoredCipherParams() {
  if (cipherParams_.empty()) return;
  PrimaryProtocol::Request_Endpoint* endpoint = nullptr;
  if (request_.has_source() && !request_.source().has_cipher_params())
    endpoint = request_.mutable_source();
  else if (request_.has_target() && !request_.target().has_cipher_params())
    endpoint = request_.mutable_target();
  if (endpoint != nullptr && !RestoreCipherParams(cipherParams_, endpoint)) endpoint->clear_cipher_params();
  // The job keeps no copy of the kept parameters: only the request on its way to the worker.
  WipeSecret(&cipherParams_);
}

uint32_t NormalJob::RunThroughProxy(Request* request) {
  return InitiateOtherSide(request, false, nullptr, nullptr);
}

uint32_t NormalJob::Run() {
  uint32_t rc = RunJob();
  EndFinal();
  Stop();
  CloseAll();
  return rc;
}

uint32_t NormalJob::RunJob() {
  Status status;
  status.set_id(jobId_);
  status.set_state(PrimaryProtocol::STATE_FAILED);
  const char* id = jobId_.c_str();
  if (!AcceptRequest(&status, true)) return 1;

  const uint32_t flags = request_.flags();
  const uint32_t type = request_.type();
  bool proxied = request_.proxies_size() > 0;
  if (!proxied) {
    bool variants = type == kJobCommand16 && request_.source().has_vmware() && request_.target().has_vmware() &&
                    (request_.source().vmware().vmware_flags() & kVmwareLibraryMask) !=
                        (request_.target().vmware().vmware_flags() & kVmwareLibraryMask);
    bool twoSided = (type >= kJobCommand17 && type <= kJobCommand19) || variants;
    if (twoSided && !(flags & kFlagProxySide) && !(flags & kFlagReversed) &&
        (flags & kBackupModeMask) != kBackupModeDigestOnly) {
      // The target side becomes a second job of this very service.
      auto* self = request_.add_proxies();
      self->set_host("127.0.0.1");
      self->set_port(servicePort_);
      if (request_.has_data_ports()) *self->mutable_data_ports() = request_.data_ports();
      if (request_.has_token()) self->set_token(request_.token());
      proxied = true;
    }
  }
  if (proxied) {
    uint32_t code = RunThroughProxy(&request_);
    if (code != 0) {
      LOGGER_ERROR(logger_, kSrc, "Job \"%s\" failed to initiate proxy mode...", id);
      status.set_code(code);
      SendFinal(status);
      return code;
    }
  }
  uint64_t lastPeriodic = NowSeconds();
  bool attached = WaitForWorker();
  ApplyStoredCipherParams();
  if (!IsRunning()) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" canceled...", id);
    status.set_code(JobCode::kCancelledEarly);
    SendFinal(status);
    return 3;
  }
  if (!attached) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" handler wait timeout...", id);
    status.set_code(JobCode::kNoWorker);
    SendFinal(status);
    return 2;
  }
  uint32_t rc = SendRequest(Worker(), request_);
  // The worker has the secrets now; the relay needs them no more.
  WipeCipherParams(&request_);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to forward job \"%s\" request to handler (%u)...", id, rc);
    status.set_code(JobCode::kNoWorker);
    SendFinal(status);
    return 2;
  }

  // Relay loop.
  bool hintsExpected = (flags & kFlagProxySide) && (flags & kBackupModeMask) != kBackupModeCleanup;
  const size_t expected = static_cast<size_t>(request_.disks_size() + request_.folders_size());
  while (IsRunning()) {
    DropRetired();
    DataChannel* channels[2] = {Master(), Worker()};
    short rev[2] = {0, 0};
    const bool masterBuffered = MasterBuffered();
    int n = PollChannels(channels, rev, 2, masterBuffered ? 0 : timings_.pollMs, abortPipe_[0]);
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
      Stop();
      break;
    }
    if (channels[0] && (Ready(rev[0]) || masterBuffered)) {
      Request message;
      uint32_t mrc = ReadMasterMessage(&message, 0);
      if (mrc == 0) {
        if (message.type() == kCancelCommand && message.id() == jobId_) {
          LOGGER_LOG(logger_, kSrc, "NormalJob \"%s\" has been canceled...", id);
          SendRequest(Worker(), message, 2000);
          MutexLock hold(lock_);
          cancelled_ = true;
        } else {
          LOGGER_ERROR(logger_, kSrc, "Unexpected message on master channel...");
        }
      }
    }
    if (channels[1] && Ready(rev[1])) {
      ReadProgress();
      if (hintsExpected) {
        Status hints;
        hints.set_id(jobId_);
        if (FillProxyHints(&hints, expected)) {
          DataChannel* told = SendStatus(hints);
          hintsExpected = false;
          if (hints.state() == PrimaryProtocol::STATE_READY) {
            MutexLock hold(lock_);
            readySent_ = true;
          }
          if (!(flags & kFlagReversed) || hints.state() != PrimaryProtocol::STATE_READY) CloseMaster(told);
          if (hints.state() != PrimaryProtocol::STATE_READY) {
            LOGGER_ERROR(logger_, kSrc, "Proxy job \"%s\" has failed to start (%u)...", id, hints.code());
            Stop();
          }
        }
      }
    }
    if (!hintsExpected && Master() != nullptr && NowSeconds() - lastPeriodic > timings_.progressSeconds) {
      lastPeriodic = NowSeconds();
      Status periodic;
      periodic.set_id(jobId_);
      if (FillFromProgress(&periodic)) SendStatus(periodic);
    }
  }
  // A proxy side that ends before its ports were known served nothing.
  hintsOutstanding_ = hintsExpected;
  SendFinalStatus(&status);
  return 0;
}

void NormalJob::SendFinalStatus(Status* status) {
  const uint32_t flags = request_.flags();
  bool cancelled = Cancelled();
  status->clear_code();
  bool cleanup = IsCleanupJob(flags);
  if (!FillFromProgress(status)) {
    // Nothing reported: a job is never taken as done without word from its worker. A cleanup
    // has nothing to report where it only drops files (a source's bases, a target's disks).
    const auto ended = cleanup ? PrimaryProtocol::STATE_DONE : PrimaryProtocol::STATE_FAILED;
    status->set_state(cancelled ? PrimaryProtocol::STATE_CANCELED : ended);
    SendFinal(*status);
    return;
  }
  ProgressMap progress = Progress();
  const ProgressEntry* stopped = nullptr;
  for (const auto& item : progress) {
    const ProgressEntry& e = item.second;
    // A target side that was given no size has no total to measure its progress against:
    // its status, and the source side's count, say whether it is whole.
    const bool noTotal = ProxySide() && e.total == 0;
    bool complete = cleanup || noTotal || e.total == e.done || (flags & kFlagIgnoreErrors);
    if (!complete)
      LOGGER_DEBUG(logger_, kSrc, "Progress job \"%s\" has failed [%u:%llu:%llu]...", jobId_.c_str(),
                   e.status != 0 ? 1u : 0u, static_cast<unsigned long long>(e.total),
                   static_cast<unsigned long long>(e.done));
    if (e.status != 0 || !complete) {
      stopped = &e;
      break;
    }
  }
  if (stopped == nullptr && hintsOutstanding_ && !cancelled) {
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(JobCode::kReadFailed);
  } else if (stopped == nullptr && OtherSideFailed() && !cancelled) {
    // This side may have sent everything, but the side that writes it failed.
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(JobCode::kDiskIncomplete);
  } else if (stopped == nullptr) {
    status->set_state(cancelled ? PrimaryProtocol::STATE_CANCELED : PrimaryProtocol::STATE_DONE);
  } else if (cancelled) {
    status->set_state(PrimaryProtocol::STATE_CANCELED);
  } else {
    status->set_state(PrimaryProtocol::STATE_FAILED);
    if (stopped->status == 0) status->set_code(JobCode::kDiskIncomplete);
  }
  SendFinal(*status);
}

void NormalJob::OnFinished() {
  progress_.clear();
  Job::OnFinished();
}
