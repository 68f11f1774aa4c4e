// Starting a job: on a worker of its own, or on the process a manager runs for the
// job's endpoint (which may still be starting: the request then waits for it).
#include "service/job_road.h"

#include <sys/types.h>

#include <cerrno>
#include <new>

#include "common/logger.h"
#include "message_fields.h"
#include "name_rules.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/dispatch.h"
#include "service/job_normal.h"
#include "service/job_reverse.h"
#include "service/relay_util.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

constexpr uint32_t kSrc = LogSource::General;

using PrimaryProtocol::Request;

// VDDK variant of a VMware endpoint as a worker kind.
uint32_t VddkKind(const PrimaryProtocol::Request_VMwareEndpoint& vmware) {
  switch (vmware.vmware_flags() & kVmwareLibraryMask) {
    case kVmwareLibrary67:
      return kHandlerVddk67;
    case kVmwareLibrary60:
      return kHandlerVddk60;
    default:
      return kHandlerVddk;
  }
}

bool IsSan(const PrimaryProtocol::Request_VMwareEndpoint& vmware) {
  return (vmware.vmware_flags() & kVmwareSanMask) == kVmwareSan;
}

}  // namespace

void JobRoad::ServeJob(DispatchContext& ctx) {
  const std::string key = JobKey(ctx.request);
  auto it = jobs_.find(key);
  if (it != jobs_.end()) {
    Job* job = it->second.get();
    if (!job->IsStopped() && job->ProxySide()) {
      // The source side sends the target side's request only when it starts: one still
      // running here belongs to an earlier run of the job and serves nobody any more.
      LOGGER_ERROR(logger_, kSrc, "Job \"%s\" is replaced by a new run...", key.c_str());
      job->EndForOtherSide();
    } else if (!job->IsStopped()) {
      // The server came back on a new connection: it gets the job's figures and becomes its master.
      PrimaryProtocol::Status figures(ctx.status);
      figures.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
      job->PrepareStatus(&figures);
      figures.set_id(ctx.request.id());
      if (job->ReplaceMaster(ctx.channel, &ctx.reader, figures,
                             static_cast<uint32_t>(timings_.answerStallMs))) {
        ctx.channel = nullptr;
        return;
      }
      // It has just ended: the request is served as for a stopped job.
    }
    // A retry of a failed job never finds the other side of the failed run waiting for it.
    EndOtherSide(job);
    RetireJob(std::move(it->second));
    jobs_.erase(it);
  }
  if (StartJob(ctx)) return;
  std::unique_ptr<PostponedRequest> record(new (std::nothrow) PostponedRequest());
  if (!record) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    Answer(ctx, 2);
    return;
  }
  const uint32_t flags = ctx.request.flags();
  const bool p = (flags & kFlagProxySide) != 0;
  const bool r = (flags & kFlagReversed) != 0;
  uint32_t kind = 0;
  EndpointManagerKeys(p != r ? ctx.request.target() : ctx.request.source(), &record->key,
                      &record->subkey, &kind);
  record->request = ctx.request;
  record->channel = ctx.channel;
  record->reader = std::move(ctx.reader);
  record->since = MonotonicSeconds();
  ctx.channel = nullptr;
  postponed_.push_back(std::move(record));
}

bool JobRoad::StartJob(DispatchContext& ctx) {
  const Request& request = ctx.request;
  const std::string key = JobKey(request);
  // The key names the worker's command line and its log: one plain name only.
  if (!IsPlainName(key)) {
    Answer(ctx, kCodeBadRequest);
    return true;
  }
  const uint32_t type = request.type();
  const uint32_t flags = request.flags();
  const bool p = (flags & kFlagProxySide) != 0;
  const bool r = (flags & kFlagReversed) != 0;
  const bool folderTarget = IsFolderTarget(request.target());
  const auto& repo = request.source().repository();
  bool managerWay = (type == kJobCommand19 && !folderTarget) || (type == kJobCommand17 && p != r) ||
                    (type == kJobCommand18 && p == r) ||
                    (type == kJobCommand17 && request.source().has_repository() &&
                     (RepositoryFormatWord(repo) == kRepositoryManagerMark1 ||
                      RepositoryFormatWord(repo) == kRepositoryManagerMark2));
  if (!managerWay) {
    uint32_t kind = kHandlerDirect;
    bool san = false;
    // The library variant may come from either side; SAN transport is the source's alone.
    if (request.source().has_vmware()) {
      kind = VddkKind(request.source().vmware());
      san = IsSan(request.source().vmware());
    } else if (request.target().has_vmware()) {
      kind = VddkKind(request.target().vmware());
    }
    pid_t pid = engine_->LockSpawn(key, kind, san, UpperCase(request));
    if (pid < 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to spawn job handler (%d)...", errno);
      Answer(ctx, 1);
      return true;
    }
    return CreateJob(ctx, key, nullptr);
  }
  std::string managerKey;
  std::string subkey;
  uint32_t kind = 0;
  const auto& endpoint = ((type == kJobCommand17 || type == kJobCommand19) && r != p)
                             ? request.target()
                             : request.source();
  if (!EndpointManagerKeys(endpoint, &managerKey, &subkey, &kind) || !IsPlainName(managerKey)) {
    Answer(ctx, kCodeBadRequest);
    return true;
  }
  Manager* found = nullptr;
  for (auto it = managers_.begin(); it != managers_.end();) {
    Manager* m = it->get();
    if (m->Key() != managerKey || m->Subkey() != subkey) {
      ++it;
      continue;
    }
    if (!m->Runs() && !NamedByCancelWait(m) && m->IsFinished()) {
      it = managers_.erase(it);
      continue;
    }
    found = m;
    break;
  }
  if (found != nullptr && found->HasProcess()) {
    DataChannel* worker = found->ConnectTunnel();
    if (worker == nullptr) {
      LOGGER_ERROR(logger_, kSrc, "Failed to connect to backup repository handler (%d)...", errno);
      Answer(ctx, 1);
      return true;
    }
    return CreateJob(ctx, key, worker);
  }
  // None with its process attached, even one that is still starting: a manager of its own for
  // the same keys, and the request waits for the first of them to attach.
  if (SpawnManager(managerKey, subkey, kind, nullptr, UpperCase(request)) != nullptr) return false;
  Answer(ctx, 1);
  return true;
}

bool JobRoad::CreateJob(DispatchContext& ctx, const std::string& key, DataChannel* worker) {
  const Request& request = ctx.request;
  const uint32_t type = request.type();
  const uint32_t flags = request.flags();
  const bool p = (flags & kFlagProxySide) != 0;
  const bool r = (flags & kFlagReversed) != 0;
  const uint16_t port = engine_->Port();
  std::unique_ptr<Job> job;
  if (r && !p) {
    job.reset(new (std::nothrow) ReverseJob(logger_, request.id(), port, timings_.job));
  } else {
    NormalJob* normal = new (std::nothrow) NormalJob(logger_, request.id(), port, timings_.job);
    job.reset(normal);
    // A worker spawned for this job is this system's own; an endpoint's process may be another's.
    if (normal != nullptr && worker == nullptr) normal->ExpectEndRecord();
    const bool second = (flags & kFlagReencryptOnTarget) != 0;
    bool take =
        (flags & kFlagSourceEncryption) &&
        ((type == kJobCommand17 && r) || (type == kJobCommand18 && !r && p) ||
         (type == kJobCommand19 && r && !second) || (type == kJobCommand19 && !r && p && second));
    std::string serialized;
    if (normal != nullptr && take &&
        engine_->TakeCipherParams(CipherStoreKey(request.id()), &serialized)) {
      LOGGER_DEBUG(logger_, LogSource::RequestCheck,
                   "Found and extracted stored CipherParams on %s-side. id: %s...",
                   r ? "source" : "target", request.id().c_str());
      normal->SetStoredCipherParams(&serialized);
    }
  }
  if (!job) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    DeleteChannel(worker, kCloseDrainSeconds);
    Answer(ctx, 1);
    return true;
  }
  job->SetRequest(request, std::move(ctx.reader));
  if (!job->StartWithMaster(ctx.channel)) {
    LOGGER_ERROR(logger_, kSrc, "Failed to start job thread...");
    job.reset();
    DeleteChannel(worker, kCloseDrainSeconds);
    Answer(ctx, 1);
    return true;
  }
  ctx.channel = nullptr;
  if (worker != nullptr && !job->AttachWorker(worker)) DeleteChannel(worker, kCloseDrainSeconds);
  job->SetSerial(++job_serial_);
  if (job->ProxySide()) {
    // The source side sends this request when it starts: the one running now is its run.
    auto source = jobs_.find(job->JobId());
    if (source != jobs_.end() && !source->second->ProxySide() && !source->second->IsStopped()) {
      job->SetPartnerSerial(source->second->Serial());
      source->second->SetPartnerSerial(job->Serial());
    }
  }
  jobs_[key] = std::move(job);
  return true;
}
