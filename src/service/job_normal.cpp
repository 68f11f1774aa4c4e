/*
 * Relays a job between the management server and the worker that carries it out. On the job
 * thread, Run takes the request, sets up the other side through a proxy where one is needed, waits
 * for the worker and forwards the request to it. The relay loop then collects the worker's records
 * in progress_, which the lock guards because other threads ask for the figures too. Periodic,
 * ready and final statuses are all built from that map. Whatever way the job ends, Run bars new
 * master channels before it closes those it holds.
 */
#include "service/job_normal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "message_fields.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "progress_record.h"
#include "service/relay_util.h"

namespace {

constexpr uint32_t kSrc = LogSource::HandlerRelayJob;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

// Copies the bytes because a field in a record need not be aligned for its type. The value is
// taken in the byte order of this host, so the worker has to write it the same way.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

NormalJob::NormalJob(Logger* logger, const std::string& jobId, uint16_t servicePort,
                     const JobTimings& timings)
    : Job(logger, jobId, servicePort, timings) {}

// The join has to happen here and not just in the base destructor: by then the progress map and
// the cipher parameters, which the job thread uses, would be gone.
NormalJob::~NormalJob() {
  Join(true);
  WipeSecret(&cipher_params_);
}

// Returns a copy, so the caller can walk it without the lock while new records come in.
ProgressMap NormalJob::Progress() {
  MutexLock hold(lock_);
  return progress_;
}

bool NormalJob::PrepareStatus(Status* status) {
  if (!FillFromProgress(status)) status->set_state(PrimaryProtocol::STATE_FAILED);
  return true;
}

// Returns false and leaves the status untouched while no record has come in. Otherwise the state
// becomes in progress, which SendFinalStatus afterwards replaces with its verdict.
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
    SetDiskProgressReserved(disk, e.reserved);
    if (e.wireBytes != 0) disk->mutable_performance()->set_transferred(e.wireBytes);
    disk->set_position(e.position);
    if (e.status != 0) disk->set_code(e.status);
    // The state byte comes from the worker as a plain number; one that the enum does not know is
    // left out of the status.
    if (PrimaryProtocol::DisksProgressKind_IsValid(e.state))
      disk->set_kind_8(static_cast<PrimaryProtocol::DisksProgressKind>(e.state));
  }
  return true;
}

// Failures are looked for first, since a disk that failed may never get a port. With 3 expected
// and ports known for 2, the result is false and the caller tries again after the next records;
// with all 3 the status becomes ready and lists them.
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
  // Rounds the buffer down to whole records. If a record took 60 bytes, 4096 would become 4080, so
  // a full buffer ends on a record boundary and leaves no tail.
  const size_t cap = static_cast<size_t>(buffer_size_) -
                     static_cast<size_t>(buffer_size_) % progress_record::kSize;
  size_t have = 0;
  int waits = 0;
  for (;;) {
    int64_t n = worker->Read(buf + have, cap - have);
    if (n < 0) {
      uint32_t err = worker->LastError(n);
      if (err == kChannelInterrupted) continue;
      if (err == kChannelWouldBlock) {
        // No partial record is pending, so there is nothing to wait for and the relay loop can go
        // back to its poll.
        if (have == 0) return;
        // The count runs over the whole call and is not reset when bytes arrive. By default 150
        // waits of 200 ms allow about 30 seconds for the rest of a record.
        if (++waits > timings_.partialWaits) {
          LOGGER_ERROR(logger_, kSrc,
                       "Failed to read progress from the handler channel (timeout)...");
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
      // The end of the connection ends the job: Stop makes the relay loop leave, and the final
      // status is then worked out from what was received.
      Stop();
      break;
    }
    have += static_cast<size_t>(n);
    // Noted before have shrinks below: a read that filled the buffer suggests more data is
    // waiting.
    bool filled = have == cap;
    size_t at = 0;
    {
      MutexLock hold(lock_);
      for (; at + progress_record::kSize <= have; at += progress_record::kSize) {
        const uint8_t* p = buf + at;
        // The end record carries no disk figures. It shows that the worker finished in an orderly
        // way, which SendFinalStatus checks when it looks for a worker that died.
        if (progress_record::IsEnd(p)) {
          worker_ended_ = true;
          continue;
        }
        // The first record of a disk creates its entry and later ones overwrite it, so the numbers
        // are totals so far and not increments.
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
    // Moves an incomplete last record to the front, where the next read continues it. With 60-byte
    // records and 150 bytes read, 120 are used up and 30 are moved. The ranges may overlap, hence
    // memmove.
    memmove(buf, buf + at, have - at);
    have -= at;
    if (!(filled || have > 0) || !IsRunning()) break;
  }
  if (have > 0)
    LOGGER_DEBUG(logger_, kSrc, "Loosing some data from handler channel (%zu)...", have);
}

// Fills one endpoint at most: the source if it lacks parameters, otherwise the target. If
// restoring fails, the field is cleared so that no half-filled parameters reach the worker.
void NormalJob::ApplyStoredCipherParams() {
  if (cipher_params_.empty()) return;
  PrimaryProtocol::Request_Endpoint* endpoint = nullptr;
  if (request_.has_source() && !request_.source().has_cipher_params())
    endpoint = request_.mutable_source();
  else if (request_.has_target() && !request_.target().has_cipher_params())
    endpoint = request_.mutable_target();
  if (endpoint != nullptr && !RestoreCipherParams(cipher_params_, endpoint))
    endpoint->clear_cipher_params();
  // The job keeps no copy of the kept parameters: only the request on its way to the worker.
  WipeSecret(&cipher_params_);
}

uint32_t NormalJob::RunThroughProxy(Request* request) {
  return InitiateOtherSide(request, false, nullptr, nullptr);
}

uint32_t NormalJob::Run() {
  uint32_t rc = RunJob();
  // New masters are refused before the channels are closed; otherwise one could be attached after
  // CloseAll had emptied the fields.
  EndFinal();
  Stop();
  CloseAll();
  return rc;
}

uint32_t NormalJob::RunJob() {
  Status status;
  status.set_id(job_id_);
  status.set_state(PrimaryProtocol::STATE_FAILED);
  const char* id = job_id_.c_str();
  if (!AcceptRequest(&status, true)) return 1;

  const uint32_t flags = request_.flags();
  const uint32_t type = request_.type();
  bool proxied = request_.proxies_size() > 0;
  if (!proxied) {
    bool variants = type == kJobCommand16 && request_.source().has_vmware() &&
                    request_.target().has_vmware() &&
                    (request_.source().vmware().vmware_flags() & kVmwareLibraryMask) !=
                        (request_.target().vmware().vmware_flags() & kVmwareLibraryMask);
    bool twoSided = (type >= kJobCommand17 && type <= kJobCommand19) || variants;
    // A request that already is the proxy side must not get this service as its proxy again, or
    // each job would start another one. Reversed and digest-only jobs are left out as well.
    if (twoSided && !(flags & kFlagProxySide) && !(flags & kFlagReversed) &&
        (flags & kBackupModeMask) != kBackupModeDigestOnly) {
      // The target side becomes a second job of this very service.
      auto* self = request_.add_proxies();
      self->set_host("127.0.0.1");
      self->set_port(service_port_);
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
  // Comes after the proxy step, so the stored parameters were not yet in the request used for the
  // other side.
  ApplyStoredCipherParams();
  // Tested before attached, because a stop also ends the wait without a worker and would otherwise
  // be reported as a missing one.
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
  // One port is expected for each disk and each folder: 2 disks and 1 folder make 3.
  const size_t expected = static_cast<size_t>(request_.disks_size() + request_.folders_size());
  while (IsRunning()) {
    DropRetired();
    DataChannel* channels[2] = {Master(), Worker()};
    short rev[2] = {0, 0};
    const bool masterBuffered = MasterBuffered();
    // Bytes already buffered make this poll return at once, while sockets that are ready are still
    // noticed. Otherwise pollMs limits how late a periodic status can be.
    int n = PollChannels(channels, rev, 2, masterBuffered ? 0 : timings_.pollMs, abort_pipe_[0]);
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
      Stop();
      break;
    }
    if (channels[0] && (Ready(rev[0]) || masterBuffered)) ServeMasterMessage("NormalJob", Worker());
    if (channels[1] && Ready(rev[1])) {
      ReadProgress();
      if (hintsExpected) {
        Status hints;
        hints.set_id(job_id_);
        if (FillProxyHints(&hints, expected)) {
          DataChannel* told = SendStatus(hints);
          hintsExpected = false;
          if (hints.state() == PrimaryProtocol::STATE_READY) {
            MutexLock hold(lock_);
            ready_sent_ = true;
          }
          // After ready, a reversed job keeps its master for further statuses; in the other cases
          // the channel has served its purpose. CloseMaster gets the channel that was written to,
          // so a newer master survives.
          if (!(flags & kFlagReversed) || hints.state() != PrimaryProtocol::STATE_READY)
            CloseMaster(told);
          if (hints.state() != PrimaryProtocol::STATE_READY) {
            LOGGER_ERROR(logger_, kSrc, "Proxy job \"%s\" has failed to start (%u)...", id,
                         hints.code());
            Stop();
          }
        }
      }
    }
    // The comparison is strict and counts whole seconds: with a limit of 15, a status goes out
    // once the difference is 16.
    if (!hintsExpected && Master() != nullptr &&
        NowSeconds() - lastPeriodic > timings_.progressSeconds) {
      lastPeriodic = NowSeconds();
      Status periodic;
      periodic.set_id(job_id_);
      if (FillFromProgress(&periodic)) SendStatus(periodic);
    }
  }
  // A proxy side that ends before its ports were known served nothing.
  hints_outstanding_ = hintsExpected;
  // The return value just says that the relay ran to its end; whether the job succeeded is told by
  // the final status.
  SendFinalStatus(&status);
  return 0;
}

// Works out the verdict from the entries, the cancel flag and the way the worker ended. A cancel
// takes precedence over failures, so a disk left incomplete by it does not turn the job into a
// failed one.
void NormalJob::SendFinalStatus(Status* status) {
  const uint32_t flags = request_.flags();
  bool cancelled = Cancelled();
  status->clear_code();
  bool cleanup = IsCleanupJob(flags);
  bool died;
  {
    MutexLock hold(lock_);
    died = expect_end_ && !worker_ended_;
  }
  if (died && !cancelled)
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" handler has gone before the job ended...",
                 job_id_.c_str());
  if (!FillFromProgress(status)) {
    if (died && !cancelled) {
      // Its worker died before it said a word (a cleanup's has left what it was to drop).
      status->set_state(PrimaryProtocol::STATE_FAILED);
      status->set_code(JobCode::kDiskIncomplete);
      SendFinal(*status);
      return;
    }
    // Nothing reported: a job is never taken as done without word from its worker. A cleanup
    // has nothing to report where it only drops files (a source's bases, a target's disks).
    const auto ended = cleanup ? PrimaryProtocol::STATE_DONE : PrimaryProtocol::STATE_FAILED;
    status->set_state(cancelled ? PrimaryProtocol::STATE_CANCELED : ended);
    SendFinal(*status);
    return;
  }
  // The loop works on a copy, so the pointer to the stopping entry stays valid without holding the
  // lock.
  ProgressMap progress = Progress();
  const ProgressEntry* stopped = nullptr;
  for (const auto& item : progress) {
    const ProgressEntry& e = item.second;
    // A target side that was given no size has no total to measure its progress against:
    // its status, and the source side's count, say whether it is whole.
    const bool noTotal = ProxySide() && e.total == 0;
    // A disk with total 1000 and done 900 is incomplete unless the job is a cleanup or ignores
    // errors. A nonzero status stops the job below even when the counts match.
    bool complete = cleanup || noTotal || e.total == e.done || (flags & kFlagIgnoreErrors);
    if (!complete)
      LOGGER_DEBUG(logger_, kSrc, "Progress job \"%s\" has failed [%u:%llu:%llu]...",
                   job_id_.c_str(), e.status != 0 ? 1u : 0u,
                   static_cast<unsigned long long>(e.total),
                   static_cast<unsigned long long>(e.done));
    if (e.status != 0 || !complete) {
      stopped = &e;
      break;
    }
  }
  // Every entry looks whole here, yet the ports were never reported, so the counts alone must not
  // make the job done.
  if (stopped == nullptr && hints_outstanding_ && !cancelled) {
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(JobCode::kReadFailed);
  } else if (stopped == nullptr && (OtherSideFailed() || died) && !cancelled) {
    // This side may have sent everything, but the side that writes it failed; or the counts
    // are a worker's last word before it died, not the end of its job.
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(JobCode::kDiskIncomplete);
  } else if (stopped == nullptr) {
    status->set_state(cancelled ? PrimaryProtocol::STATE_CANCELED : PrimaryProtocol::STATE_DONE);
  } else if (cancelled) {
    status->set_state(PrimaryProtocol::STATE_CANCELED);
  } else {
    status->set_state(PrimaryProtocol::STATE_FAILED);
    // An entry with its own status already carries that code in its disk figures; the general code
    // is for one that merely fell short.
    if (stopped->status == 0) status->set_code(JobCode::kDiskIncomplete);
  }
  SendFinal(*status);
}

// From here on Progress returns an empty map, so figures of the finished run are no longer handed
// out.
void NormalJob::OnFinished() {
  progress_.clear();
  Job::OnFinished();
}
