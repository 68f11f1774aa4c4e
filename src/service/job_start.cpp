/*
 * Decides what runs for each request the engine hands over, and keeps the resulting jobs,
 * managers, actions and cancel waits until they have ended. A job gets either a worker spawned for
 * it alone or a tunnel to the process a manager runs for its endpoint; while that process is
 * starting, the request is parked and a later sweep delivers it. Spawned workers connect back and
 * are matched by id to what waits for them. Whoever takes over a connection leaves ctx.channel
 * null; otherwise it is still there to be answered on. Sweep has to run regularly to deliver
 * parked requests and free what has ended.
 */
#include "service/job_start.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <new>
#include <thread>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "name_rules.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/dispatch.h"
#include "service/farlink_channel.h"
#include "service/job_reverse.h"
#include "service/relay_util.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

constexpr uint32_t kSrc = LogSource::General;
constexpr uint32_t kRelaySrc = LogSource::HandlerRelay;
// A request without a usable endpoint, or with a name that cannot be one.
constexpr uint32_t kCodeBadRequest = 4;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

// A channel closed here waits this long for its peer to close too: a
// management server that keeps its end open must not hold up a cancel wait
// or the service's stop.
constexpr int kCloseDrainSeconds = 2;

// Read when a process is spawned, so a manager's process keeps the setting of the request that
// started it, whatever later requests for the same endpoint carry.
bool UpperCase(const Request& request) { return (request.flags() & kFlagDebugWorkers) != 0; }

// VDDK variant of a VMware endpoint as a worker kind.
uint32_t VddkKind(const PrimaryProtocol::Request_VMwareEndpoint& vmware) {
  // Only the masked bits decide, so unrelated flags have no effect, and a value that matches
  // neither case gets the plain kHandlerVddk.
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

// The thread works on this object through a raw pointer, so it is joined before the job and the
// channel are released. Destroying a wait therefore blocks until its thread has returned.
CancelWait::~CancelWait() {
  if (thread) thread->Join();
  job.reset();
  DeleteChannel(channel, kCloseDrainSeconds);
}

// The reader is released before the channel it came with. SweepPostponed sets channel to null
// before it erases a record, otherwise the connection would be closed here while the request is
// still being served.
PostponedRequest::~PostponedRequest() {
  reader.reset();
  DeleteChannel(channel, kCloseDrainSeconds);
}

// Maps an endpoint to the pair of keys its manager is found by and to the worker kind to spawn.
// Tape is tested before repository. On false the outputs are untouched, so the caller's initial
// values stay in place.
bool EndpointManagerKeys(const PrimaryProtocol::Request_Endpoint& endpoint, std::string* key, std::string* subkey,
                         uint32_t* kind) {
  if (endpoint.has_tape()) {
    *key = endpoint.tape().endpoint_id();
    *subkey = endpoint.tape().text_2();
    *kind = kHandlerTape;
    return true;
  }
  if (endpoint.has_repository()) {
    *key = endpoint.repository().repository_id();
    *subkey = endpoint.repository().text_3();
    *kind = kHandlerRepository;
    return true;
  }
  return false;
}

JobRoad::JobRoad(ServiceEngine* engine) : engine_(engine), logger_(engine ? engine->GetLogger() : nullptr) {}

// Shutdown may have run already; by then the containers are empty and proxyManager_ is null, so
// the second pass has nothing left to do.
JobRoad::~JobRoad() { Shutdown(); }

// A code already in the status is kept, so the first cause recorded is the one reported, and 0
// sets none. The request is over after this call.
void JobRoad::Answer(DispatchContext& ctx, uint32_t code) {
  if (code != 0 && !ctx.status.has_code()) ctx.status.set_code(code);
  engine_->SendStatusAndClose(ctx);
}

// The returned function captures the engine and not the road. Managers and actions keep it for
// later requests, so the engine has to outlive them.
RequestAuthorizer JobRoad::Authorizer() const {
  const ServiceEngine* engine = engine_;
  return [engine](const Request& request, bool loopback) { return engine->AuthorizeRequest(request, loopback); };
}

// A cancel wait holds raw manager pointers that its thread dereferences. Code that erases a single
// manager from managers_ must ask here first, or that thread would touch freed memory.
bool JobRoad::NamedByCancelWait(const Manager* manager) const {
  for (const auto& wait : cancelWaits_)
    for (const Manager* m : wait->managers)
      if (m == manager) return true;
  return false;
}

// Returns a running manager whether or not its process has attached yet; the caller tests
// HasProcess itself. Unlike the loops in StartJob and DispatchManagerRequest, this one erases
// nothing.
Manager* JobRoad::FindManager(const std::string& key, const std::string& subkey) {
  // A finished manager that a cancel wait still keeps is no home for a job:
  // the one started after it is.
  for (auto it = managers_.begin(); it != managers_.end(); ++it) {
    Manager* m = it->get();
    if (m->Key() == key && m->Subkey() == subkey && m->Runs()) return m;
  }
  return nullptr;
}

// Takes ownership of the job, and an empty pointer is accepted. The caller must then erase the map
// entry it moved the job out of, because the sweep dereferences every entry of jobs_.
void JobRoad::RetireJob(std::unique_ptr<Job> job) {
  if (!job) return;
  // A job whose thread still ends is freed by a later sweep, never waited for here.
  if (job->IsFinished())
    job.reset();
  else
    retiring_.push_back(std::move(job));
}

// Ends the partner of a job that failed or was canceled. It finds the partner through jobs_, so
// callers run it before they take entries out of the map.
void JobRoad::EndOtherSide(Job* ended) {
  const uint32_t state = ended->FinalState();
  // A side that succeeded leaves the other to finish (and commit) what it writes.
  if (state != PrimaryProtocol::STATE_FAILED && state != PrimaryProtocol::STATE_CANCELED) return;
  // Before its ports were given, the target side's failure reached the source side itself.
  if (ended->ProxySide() && !ended->ReadySent()) return;
  // The source side is stored under the bare job id and the target side under the id plus
  // kProxyJobSuffix, so each side can work out the other's key.
  const std::string otherKey = ended->ProxySide() ? ended->JobId() : ended->JobId() + kProxyJobSuffix;
  auto it = jobs_.find(otherKey);
  // The serials tie together two sides of the same run. Say source 7 was paired with target 8 and
  // the source was then started again as 9: target 8 still names 7 as its partner, 9 does not
  // match, and the new run is left alone. A partner serial of 0 means the job was never paired.
  if (it == jobs_.end() || it->second.get() == ended || it->second->ProxySide() == ended->ProxySide() ||
      it->second->IsStopped() || ended->PartnerSerial() == 0 || it->second->Serial() != ended->PartnerSerial())
    return;
  LOGGER_ERROR(logger_, kSrc, "Job \"%s\" ends with its other side (%u)...", otherKey.c_str(), state);
  it->second->EndForOtherSide();
}

// ---------------------------------------------------------------- job start

void JobRoad::ServeJob(DispatchContext& ctx) {
  // The two sides of one job have different keys, so a request only ever meets an earlier job of
  // its own side here.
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
      // The figures go into a copy, so ctx.status stays as it was for the case where ReplaceMaster
      // refuses and the request is served from the start.
      figures.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
      job->PrepareStatus(&figures);
      // Set after PrepareStatus so that the reply carries the id of this request, whatever the job
      // filled in.
      figures.set_id(ctx.request.id());
      if (job->ReplaceMaster(ctx.channel, &ctx.reader, figures, static_cast<uint32_t>(timings_.answerStallMs))) {
        ctx.channel = nullptr;
        return;
      }
      // It has just ended: the request is served as for a stopped job.
    }
    // A retry of a failed job never finds the other side of the failed run waiting for it.
    EndOtherSide(job);
    // From here the raw pointer job must not be used, as RetireJob may free it at once. That is
    // why EndOtherSide comes first.
    RetireJob(std::move(it->second));
    jobs_.erase(it);
  }
  // True means the request is dealt with, either by a job that took it or by an answer. False
  // means a manager's process is still starting and ctx still holds the channel, so the request is
  // parked below.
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
  // StartJob returns false only on the manager way, and there this shorter test picks the same
  // endpoint: kJobCommand18 gets that far only when p equals r, which gives the source in both
  // places. If one choice changes, the other must follow, or the sweep looks for the wrong
  // manager.
  EndpointManagerKeys(p != r ? ctx.request.target() : ctx.request.source(), &record->key, &record->subkey, &kind);
  record->request = ctx.request;
  record->channel = ctx.channel;
  record->reader = std::move(ctx.reader);
  // Postponement is timed on the monotonic clock, so setting the system time neither expires a
  // request nor keeps it alive.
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
  // On a request without a repository this is protobuf's default instance, not a null reference;
  // has_repository is tested before its value counts.
  const auto& repo = request.source().repository();
  // These cases run on the process of an endpoint's manager: kJobCommand19 unless the target is a
  // folder, kJobCommand17 when exactly one of p and r is set, kJobCommand18 when both or neither
  // are, and kJobCommand17 from a repository with one of the two marks whatever the flags.
  // Everything else gets a worker of its own.
  bool managerWay = (type == kJobCommand19 && !folderTarget) || (type == kJobCommand17 && p != r) ||
                    (type == kJobCommand18 && p == r) ||
                    (type == kJobCommand17 && request.source().has_repository() &&
                     (repo.number_2() == kRepositoryManagerMark1 || repo.number_2() == kRepositoryManagerMark2));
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
    // The worker is spawned under the job's key because it reports back with that name, and
    // AttachHandler looks it up in jobs_ by exactly that string.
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
  // With kJobCommand17 or kJobCommand19, p set and r clear selects the target, while both set
  // selects the source. kJobCommand18 takes the source every time.
  const auto& endpoint = ((type == kJobCommand17 || type == kJobCommand19) && r != p) ? request.target()
                                                                                      : request.source();
  // An endpoint that is neither tape nor repository has no manager to run on and is refused here,
  // before any process is started.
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
    // Finished managers for these keys are cleared on the way, so that a dead entry does not hide
    // a live one behind it. One that a cancel wait names has to stay.
    if (!m->Runs() && !NamedByCancelWait(m) && m->IsFinished()) {
      it = managers_.erase(it);
      continue;
    }
    found = m;
    break;
  }
  if (found != nullptr && found->HasProcess()) {
    // The job gets a channel of its own to the running process, so the manager's process can serve
    // several jobs at once.
    DataChannel* worker = found->ConnectTunnel();
    if (worker == nullptr) {
      LOGGER_ERROR(logger_, kSrc, "Failed to connect to backup repository handler (%d)...", errno);
      Answer(ctx, 1);
      return true;
    }
    return CreateJob(ctx, key, worker);
  }
  // One process per endpoint: while one is starting the request waits for it.
  if (found != nullptr && found->Runs()) return false;
  // The new process has yet to connect, so even a successful spawn returns false and the job is
  // created later from the postponed list.
  if (SpawnManager(managerKey, subkey, kind, nullptr, UpperCase(request)) != nullptr) return false;
  Answer(ctx, 1);
  return true;
}

// Builds the job and gives it its connections. A null worker means the process spawned for this
// job will connect later; otherwise worker is an open tunnel that this method owns and must either
// attach or delete on every path.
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
    const bool second = (flags & kFlagReencryptOnTarget) != 0;
    // This branch is reached only with r clear or with both flags set, so r stands for both here.
    // For example, kJobCommand19 with p set and r clear takes the stored parameters only if
    // kFlagReencryptOnTarget is set, while with both flags set it takes them only if that flag is
    // clear.
    bool take = (flags & kFlagSourceEncryption) &&
                ((type == kJobCommand17 && r) || (type == kJobCommand18 && !r && p) ||
                 (type == kJobCommand19 && r && !second) || (type == kJobCommand19 && !r && p && second));
    std::string serialized;
    // The lookup comes last in the condition because it removes the stored parameters; a job that
    // has no use for them must leave them for the one that does.
    if (normal != nullptr && take && engine_->TakeCipherParams(CipherStoreKey(request.id()), &serialized)) {
      LOGGER_DEBUG(logger_, LogSource::RequestCheck, "Found and extracted stored CipherParams on %s-side. id: %s...",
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
  // The request and its reader are handed over before the thread starts, so the job has them from
  // its first step.
  job->SetRequest(request, std::move(ctx.reader));
  if (!job->StartWithMaster(ctx.channel)) {
    LOGGER_ERROR(logger_, kSrc, "Failed to start job thread...");
    job.reset();
    DeleteChannel(worker, kCloseDrainSeconds);
    Answer(ctx, 1);
    return true;
  }
  ctx.channel = nullptr;
  // A refused tunnel is deleted here, as nobody else holds it. The job itself has already started
  // and is kept.
  if (worker != nullptr && !job->AttachWorker(worker)) DeleteChannel(worker, kCloseDrainSeconds);
  // Each job gets a fresh number, so a later run under the same key can be told from this one when
  // sides are paired.
  job->SetSerial(++jobSerial_);
  if (job->ProxySide()) {
    // The source side sends this request when it starts: the one running now is its run.
    auto source = jobs_.find(job->JobId());
    if (source != jobs_.end() && !source->second->ProxySide() && !source->second->IsStopped()) {
      // Both sides record each other, so whichever fails first can find and end its partner.
      job->SetPartnerSerial(source->second->Serial());
      source->second->SetPartnerSerial(job->Serial());
    }
  }
  jobs_[key] = std::move(job);
  return true;
}

// ---------------------------------------------------------------- cancel

void JobRoad::ForwardCancel(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  const std::string key = JobKey(ctx.request);
  std::vector<Manager*> takers;
  // A request for the target side is not passed to the managers; it concerns only the job found
  // under its own key.
  if (!(ctx.request.flags() & kFlagProxySide)) {
    for (auto& m : managers_) {
      if (m->HasProcess() && m->Runs() && m->QueueCancel(id)) {
        LOGGER_DEBUG(logger_, kSrc, "Forwarded cancel for \"%s\" to handler...", id.c_str());
        takers.push_back(m.get());
      }
    }
  }
  std::unique_ptr<Job> job;
  auto it = jobs_.find(key);
  // Without a job the status keeps its state and gets code 1. It is then answered at once below,
  // even if a manager took the cancel.
  if (it == jobs_.end()) {
    ctx.status.set_code(1);
  } else {
    job = std::move(it->second);
    jobs_.erase(it);
    job->Cancel();
    // The target side that this service runs for the job goes with it.
    auto other = job->ProxySide() ? jobs_.end() : jobs_.find(key + kProxyJobSuffix);
    if (other != jobs_.end() && other->second->ProxySide()) {
      other->second->Cancel();
      RetireJob(std::move(other->second));
      jobs_.erase(other);
    }
    LOGGER_DEBUG(logger_, kSrc, "Waiting for job \"%s\" to complete cancellation...", key.c_str());
    ctx.status.set_state(PrimaryProtocol::STATE_CANCELED);
  }
  // Nothing is left to wait for if no job was found, or if the job has already finished and no
  // manager took the id.
  if (ctx.status.state() != PrimaryProtocol::STATE_CANCELED || (takers.empty() && job && job->IsFinished())) {
    job.reset();
    engine_->SendStatusAndClose(ctx);
    return;
  }
  // The answer waits for the job to end and the managers to drop the id, on a
  // thread of its own: the listener never waits for either.
  std::unique_ptr<CancelWait> wait(new (std::nothrow) CancelWait());
  if (!wait) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    RetireJob(std::move(job));
    engine_->SendStatusAndClose(ctx);
    return;
  }
  wait->managers = takers;
  wait->job = std::move(job);
  wait->id = id;
  wait->channel = ctx.channel;
  wait->status = ctx.status;
  wait->logger = logger_;
  wait->waitSeconds = timings_.cancelWaitSeconds;
  wait->stepMs = timings_.cancelWaitStepMs;
  ctx.channel = nullptr;
  LOGGER_DEBUG(logger_, kSrc, "Waiting for handler \"%s\" to complete...", id.c_str());
  // The wait is in the list before its thread starts, so the managers it names are protected from
  // the start. The raw pointer stays good when the list changes, because the list holds the wait
  // through a unique_ptr.
  CancelWait* raw = wait.get();
  cancelWaits_.push_back(std::move(wait));
  raw->thread.reset(new (std::nothrow) Thread());
  if (!raw->thread || !raw->thread->Start([raw] { HandlerWaitThread(raw); })) {
    // Without a thread nobody would ever answer, so the wait is undone. It is still the last
    // entry, its channel returns to ctx and is cleared in the wait so that the destructor does not
    // close it, and the answer goes out without waiting.
    raw->thread.reset();
    std::unique_ptr<CancelWait> back = std::move(cancelWaits_.back());
    cancelWaits_.pop_back();
    ctx.channel = back->channel;
    back->channel = nullptr;
    RetireJob(std::move(back->job));
    engine_->SendStatusAndClose(ctx);
  }
}

void JobRoad::HandlerWaitThread(CancelWait* wait) {
  auto start = std::chrono::steady_clock::now();
  // The deadline is fixed before the join, so time spent on the job counts against the managers.
  // With waitSeconds at 60 and a job that needs 65, the managers are checked once and the wait
  // then gives up. The join itself is not cut short by the deadline.
  auto deadline = start + std::chrono::seconds(wait->waitSeconds);
  if (wait->job) wait->job->Join(false);
  for (;;) {
    bool holding = false;
    // A manager holds up the answer only while it runs and still has this id pending; one that
    // stops is no longer waited for.
    for (Manager* m : wait->managers)
      if (m->HasPendingCancel(wait->id) && m->Runs()) holding = true;
    if (!holding) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      LOGGER_WARN(wait->logger, kSrc, "Handler \"%s\" wait timeout...", wait->id.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait->stepMs));
  }
  uint32_t rc = SendStatus(wait->channel, wait->status, nullptr, 0, 10000);
  if (rc != 0) LOGGER_ERROR(wait->logger, kSrc, "Failed to send status (%u)...", rc);
  DeleteChannel(wait->channel, kCloseDrainSeconds);
  wait->channel = nullptr;
  // Set as the last step, since Sweep erases a wait marked done and joins its thread there. The
  // join is then short.
  wait->done = true;
}

// ---------------------------------------------------------------- attach

void JobRoad::AttachHandler(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  // The port travels in the low 16 bits of the flags: 0x00021F90 gives 0x1F90, which is 8080.
  const uint16_t port = static_cast<uint16_t>(ctx.request.flags() & 0xFFFF);
  auto job = jobs_.find(id);
  if (job != jobs_.end()) {
    if (job->second->AttachWorker(ctx.channel)) {
      ctx.channel = nullptr;
    } else {
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for job (%s)...", id.c_str());
    }
    // An id that matches a job is never tried elsewhere. When the job refuses, the channel stays
    // in ctx, and the caller sees from the non-null field that nobody took it.
    return;
  }
  for (auto& m : managers_) {
    // Managers that already have a process are passed over, so a new process reaches the one still
    // waiting under the same key.
    if (m->Key() != id || m->HasProcess()) continue;
    if (m->AttachProcess(ctx.channel, port))
      ctx.channel = nullptr;
    else
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for manager (%s)...", id.c_str());
    return;
  }
  for (auto& a : actions_) {
    // An action that has its worker or has stopped is skipped, and the search goes on to the proxy
    // manager and the Farlink channel.
    if (a->Id() != id || a->HasWorker() || !a->Runs()) continue;
    if (a->AttachWorker(ctx.channel))
      ctx.channel = nullptr;
    else
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for action (%s)...", id.c_str());
    return;
  }
  if (proxyManager_ && proxyManager_->Key() == id) {
    if (proxyManager_->AttachProcess(ctx.channel, port))
      ctx.channel = nullptr;
    else
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for proxy (%s)...", id.c_str());
    return;
  }
  FarlinkChannel* link = engine_->Farlink();
  // The channel is passed by address so that the link can take it over; only a connection that
  // nothing claims gets the warning.
  if (link != nullptr && link->AttachWorker(id, &ctx.channel)) return;
  LOGGER_WARN(logger_, kSrc, "Unexpected handler connection (%s)...", id.c_str());
}

// ---------------------------------------------------------------- actions

void JobRoad::StartAction(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  if (!IsPlainName(id)) {
    Answer(ctx, kCodeBadRequest);
    return;
  }
  for (auto it = actions_.begin(); it != actions_.end(); ++it) {
    if ((*it)->Id() != id) continue;
    // One still closing its channels after its final status holds the id too.
    if ((*it)->Runs() || !(*it)->IsFinished()) {
      LOGGER_ERROR(logger_, LogSource::Action, "Action \"%s\" already in progress..", id.c_str());
      Answer(ctx, 1);
      return;
    }
    actions_.erase(it);
    break;
  }
  // Spawned only once no unfinished action holds the id, so two workers of one name are not
  // started for the same action.
  pid_t pid = engine_->LockSpawn(id, kHandlerAction, false, UpperCase(ctx.request));
  if (pid < 0) {
    LOGGER_ERROR(logger_, LogSource::Action, "Failed to spawn action handler \"%s\" (%d)...", id.c_str(), pid);
    Answer(ctx, 1);
    return;
  }
  std::unique_ptr<Action> action(new (std::nothrow) Action(logger_, id, ctx.channel, &ctx.request,
                                                          std::move(ctx.reader), timings_.action));
  if (!action) {
    LOGGER_ERROR(logger_, LogSource::Action, "Memory allocation failure...");
    Answer(ctx, 1);
    return;
  }
  ctx.channel = nullptr;
  action->SetAuthorizer(Authorizer(), ctx.loopback);
  // A failed start must not lose the requester's connection: TakeMaster returns it, and only then
  // is the action destroyed.
  if (!action->Start()) {
    LOGGER_ERROR(logger_, LogSource::Action, "Failed to start action manager...");
    ctx.channel = action->TakeMaster();
    action.reset();
    Answer(ctx, 1);
    return;
  }
  actions_.push_back(std::move(action));
}

// ---------------------------------------------------------------- managers

Manager* JobRoad::SpawnManager(const std::string& id, const std::string& secondKey, uint32_t kind,
                               const google::protobuf::RepeatedPtrField<std::string>* options, bool upperCase) {
  if (kind == kHandlerJava) {
    if (engine_->SpawnJvm(id, options, secondKey) != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to spawn java (%s)...", id.c_str());
      return nullptr;
    }
  } else if (engine_->LockSpawn(id, kind, false, upperCase) < 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to spawn manager (%s)...", id.c_str());
    return nullptr;
  }
  std::unique_ptr<Manager> manager(
      new (std::nothrow) Manager(logger_, id, secondKey, kind == kHandlerRepository, timings_.manager));
  if (!manager) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    return nullptr;
  }
  // The manager gets its authorizer before Start, so that it is in place when the first request is
  // forwarded.
  manager->SetAuthorizer(Authorizer());
  if (!manager->Start()) {
    LOGGER_ERROR(logger_, kSrc, "Failed to start manager (%s)...", id.c_str());
    return nullptr;
  }
  managers_.push_back(std::move(manager));
  return managers_.back().get();
}

void JobRoad::DispatchManagerRequest(DispatchContext& ctx) {
  const Request& request = ctx.request;
  std::string key;
  std::string subkey;
  uint32_t kind = 0;
  const google::protobuf::RepeatedPtrField<std::string>* options = nullptr;
  if (request.source().has_java()) {
    const auto& java = request.source().java();
    uint16_t code = 0;
    if (!engine_->CheckJvmOptions(java, &code)) {
      Answer(ctx, code != 0 ? code : 1);
      return;
    }
    // A required amount of 0 means no demand was made, and the free memory is then not looked at.
    if (java.number_4() != 0) {
      struct sysinfo info;
      if (sysinfo(&info) == 0) {
        unsigned long long freeBytes = static_cast<unsigned long long>(info.freeram) * info.mem_unit;
        if (freeBytes < java.number_4()) {
          LOGGER_ERROR(logger_, kSrc, "Memory requirement failure (%llu)...", freeBytes);
          Answer(ctx, 2);
          return;
        }
      }
    }
    key = java.endpoint_id();
    subkey = java.jar();
    kind = kHandlerJava;
    options = &java.jvm_options();
  } else if (request.source().has_tape()) {
    EndpointManagerKeys(request.source(), &key, &subkey, &kind);
  } else if (request.target().has_repository()) {
    // A target repository is preferred to a source one, so a request that names both goes to the
    // manager of its target.
    EndpointManagerKeys(request.target(), &key, &subkey, &kind);
  } else if (request.source().has_repository()) {
    EndpointManagerKeys(request.source(), &key, &subkey, &kind);
  }
  if (!IsPlainName(key)) {
    Answer(ctx, kCodeBadRequest);
    return;
  }
  Manager* manager = nullptr;
  for (auto it = managers_.begin(); it != managers_.end(); ++it) {
    Manager* m = it->get();
    if (m->Key() != key || m->Subkey() != subkey) continue;
    if (m->Runs() || NamedByCancelWait(m) || !m->IsFinished()) {
      manager = m;
    } else {
      // The erase leaves the iterator unusable, and the break below keeps the loop from advancing
      // it.
      managers_.erase(it);
    }
    break;
  }
  if (manager == nullptr) {
    if (request.type() == kDetachEndpointCommand) {
      // Nothing runs for the endpoint: detaching it is done already.
      ctx.status.set_state(PrimaryProtocol::STATE_DONE);
      engine_->SendStatusAndClose(ctx);
      return;
    }
    // The manager returned may still be without its process; the request is handed to it all the
    // same and not put on the postponed list, which is for jobs.
    manager = SpawnManager(key, subkey, kind, options, UpperCase(request));
  }
  if (manager != nullptr && manager->ForwardRequest(ctx.channel, request, &ctx.reader, ctx.loopback)) {
    ctx.channel = nullptr;
    return;
  }
  Answer(ctx, 1);
}

void JobRoad::StartProxyManager(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  // Checked here as well as in Sweep, so a request that arrives between two sweeps is not given to
  // a manager that has ended.
  if (proxyManager_ && !proxyManager_->Runs() && proxyManager_->IsFinished()) proxyManager_.reset();
  if (!proxyManager_) {
    // The id names the proxy worker: one plain name only.
    if (!IsPlainName(id)) {
      Answer(ctx, kCodeBadRequest);
      return;
    }
    if (engine_->LockSpawn(id, kHandlerProxy, false, UpperCase(ctx.request)) < 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to spawn proxy manager (%s)...", id.c_str());
      Answer(ctx, 1);
      return;
    }
    std::unique_ptr<Manager> manager(new (std::nothrow) Manager(logger_, id, std::string(), false, timings_.manager));
    if (!manager) {
      LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
      Answer(ctx, 1);
      return;
    }
    manager->SetAuthorizer(Authorizer());
    if (!manager->Start()) {
      LOGGER_ERROR(logger_, kSrc, "Failed to start proxy manager...");
      Answer(ctx, 1);
      return;
    }
    proxyManager_ = std::move(manager);
  }
  if (proxyManager_->ForwardRequest(ctx.channel, ctx.request, &ctx.reader, ctx.loopback)) {
    ctx.channel = nullptr;
    return;
  }
  Answer(ctx, 1);
}

// ---------------------------------------------------------------- sweeps

void JobRoad::SweepPostponed() {
  const uint64_t now = MonotonicSeconds();
  for (auto it = postponed_.begin(); it != postponed_.end();) {
    PostponedRequest* record = it->get();
    // With postponeSeconds at 60 and a request parked at 100, the record is still kept at 159 and
    // expires at 160. A manager that is no longer running expires it at once.
    bool expired = now - record->since >= timings_.postponeSeconds;
    Manager* m = FindManager(record->key, record->subkey);
    if (m == nullptr) expired = true;
    DispatchContext ctx;
    ctx.request = record->request;
    ctx.status.set_id(record->request.id());
    // The state is failed from the outset, so the refusals below need to add only a code.
    ctx.status.set_state(PrimaryProtocol::STATE_FAILED);
    // Tested before expiry, so a request whose time has just run out is still delivered if its
    // process is there.
    if (m != nullptr && m->HasProcess()) {
      LOGGER_DEBUG(logger_, kSrc, "Delivering postponed request \"%s\"...", record->request.id().c_str());
      ctx.channel = record->channel;
      ctx.reader = std::move(record->reader);
      ctx.loopback = false;
      record->channel = nullptr;
      // The record is freed here, so its request, channel and reader must have been moved to ctx
      // already. StartJob is called directly and not through ServeJob, so the request is not
      // parked a second time.
      it = postponed_.erase(it);
      if (!StartJob(ctx)) {
        // Its manager went away between the check and the start.
        Answer(ctx, 1);
      }
      continue;
    }
    if (expired) {
      LOGGER_ERROR(logger_, kSrc, "Failed to deliver postponed request \"%s\"...", record->request.id().c_str());
      ctx.channel = record->channel;
      record->channel = nullptr;
      it = postponed_.erase(it);
      Answer(ctx, 1);
      continue;
    }
    ++it;
  }
}

void JobRoad::Sweep() {
  // Waits go first: a manager named only by a wait that is done can then be freed later in this
  // same pass.
  for (auto it = cancelWaits_.begin(); it != cancelWaits_.end();) {
    if ((*it)->done)
      it = cancelWaits_.erase(it);
    else
      ++it;
  }
  // One side of a job that has failed ends the other; a stopped job leaves once its
  // final state is known, so that this is never missed.
  for (auto& item : jobs_) EndOtherSide(item.second.get());
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // A stopped job may not know its final state yet. It stays in the map until the state is
    // non-zero or its thread has finished, so that EndOtherSide sees the outcome in the loop
    // above.
    if (it->second->IsStopped() && (it->second->FinalState() != 0 || it->second->IsFinished())) {
      RetireJob(std::move(it->second));
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = retiring_.begin(); it != retiring_.end();) {
    if ((*it)->IsFinished())
      it = retiring_.erase(it);
    else
      ++it;
  }
  for (auto it = managers_.begin(); it != managers_.end();) {
    Manager* m = it->get();
    if (!m->Runs() && !NamedByCancelWait(m) && m->IsFinished())
      it = managers_.erase(it);
    else
      ++it;
  }
  if (proxyManager_ && !proxyManager_->Runs() && proxyManager_->IsFinished()) proxyManager_.reset();
  // Runs after the managers are cleared. Requests parked for one that has stopped are answered now
  // instead of waiting out their time.
  SweepPostponed();
  for (auto it = actions_.begin(); it != actions_.end();) {
    if (!(*it)->Runs() && (*it)->IsFinished())
      it = actions_.erase(it);
    else
      ++it;
  }
}

void JobRoad::Shutdown() {
  // Parked requests go first, and their connections are closed without an answer.
  postponed_.clear();
  // All jobs are told to cancel before the first one is destroyed, so they can wind down side by
  // side and not one after another.
  for (auto& item : jobs_) item.second->Cancel();
  jobs_.clear();
  retiring_.clear();
  // Stopped managers hold no cancel any more: their waits end at once instead
  // of after their full time. The managers go only after the waits that name them.
  for (auto& m : managers_) m->Stop();
  if (proxyManager_) proxyManager_->Stop();
  // Clearing the waits joins their threads, which still read the managers; freeing the managers
  // first would pull them away from under those threads.
  cancelWaits_.clear();
  managers_.clear();
  proxyManager_.reset();
  actions_.clear();
}

// ---------------------------------------------------------------- the engine's entries

bool ServiceEngine::StartJob(DispatchContext& ctx) { return road_->StartJob(ctx); }
// These entries pass straight through to the road, so what is said there about ctx.channel holds
// for callers of the engine too.
void ServiceEngine::ForwardCancel(DispatchContext& ctx) { road_->ForwardCancel(ctx); }
void ServiceEngine::AttachHandler(DispatchContext& ctx) { road_->AttachHandler(ctx); }
void ServiceEngine::StartAction(DispatchContext& ctx) { road_->StartAction(ctx); }
void ServiceEngine::DispatchManagerRequest(DispatchContext& ctx) { road_->DispatchManagerRequest(ctx); }
void ServiceEngine::StartProxyManager(DispatchContext& ctx) { road_->StartProxyManager(ctx); }

// The returned manager belongs to the road's list; the caller must neither delete it nor keep the
// pointer past a sweep.
Manager* ServiceEngine::SpawnManager(const std::string& id, const std::string& secondKey, uint32_t kind,
                                     const google::protobuf::RepeatedPtrField<std::string>* options,
                                     bool upperCase) {
  return road_->SpawnManager(id, secondKey, kind, options, upperCase);
}
