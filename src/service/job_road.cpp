// The road's table of jobs, managers, actions and waiting requests: the worker
// connections that attach to them, and the listener's sweeps that free what ended.
#include "service/job_road.h"

#include <new>

#include "common/logger.h"
#include "message_fields.h"
#include "name_rules.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/dispatch.h"
#include "service/farlink_channel.h"
#include "service/relay_util.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

// Keeps the tables of running work and moves entries out as they end. AttachHandler offers a new
// worker connection to the jobs, then the managers, actions, proxy manager and far link; whoever
// takes the channel leaves ctx.channel null. Sweep pairs off failed job sides, retires stopped
// jobs, frees finished managers and actions, and retries postponed requests. The tables have no
// lock, so these calls must stay on the listener thread.
constexpr uint32_t kSrc = LogSource::General;

using PrimaryProtocol::Request;

}  // namespace

PostponedRequest::~PostponedRequest() {
  // The reader goes before the channel it reads from. Whoever takes the channel over must set it
  // to null here first, or it would be closed under the new owner.
  reader.reset();
  DeleteChannel(channel, kCloseDrainSeconds);
}

bool EndpointManagerKeys(const PrimaryProtocol::Request_Endpoint& endpoint, std::string* key,
                         std::string* subkey, uint32_t* kind) {
  // A tape wins if both are present. On false the outputs are left untouched, so callers must not
  // read them.
  if (endpoint.has_tape()) {
    *key = endpoint.tape().endpoint_id();
    *subkey = TapeDevicePath(endpoint.tape());
    *kind = kHandlerTape;
    return true;
  }
  if (endpoint.has_repository()) {
    *key = endpoint.repository().repository_id();
    *subkey = RepositoryManagerSubkey(endpoint.repository());
    *kind = kHandlerRepository;
    return true;
  }
  return false;
}

JobRoad::JobRoad(ServiceEngine* engine)
    : engine_(engine), logger_(engine ? engine->GetLogger() : nullptr) {}

// Shutdown empties every table, so running it again after an explicit call finds nothing left to
// stop.
JobRoad::~JobRoad() { Shutdown(); }

bool JobRoad::UpperCase(const Request& request) {
  return (request.flags() & kFlagDebugWorkers) != 0;
}

void JobRoad::Answer(DispatchContext& ctx, uint32_t code) {
  // A code set earlier is kept: with 4 already in the status, Answer(ctx, 1) still sends 4. A code
  // of 0 adds none.
  if (code != 0 && !ctx.status.has_code()) ctx.status.set_code(code);
  engine_->SendStatusAndClose(ctx);
}

RequestAuthorizer JobRoad::Authorizer() const {
  const ServiceEngine* engine = engine_;
  // Captures the engine pointer and not the road, so the function depends only on the engine
  // outliving it.
  return [engine](const Request& request, bool loopback) {
    return engine->AuthorizeRequest(request, loopback);
  };
}

bool JobRoad::NamedByCancelWait(const Manager* manager) const {
  // A wait holds plain pointers to its managers, so a manager found here must not be freed yet.
  for (const auto& wait : cancel_waits_)
    for (const Manager* m : wait->managers)
      if (m == manager) return true;
  return false;
}

Manager* JobRoad::FindManager(const std::string& key, const std::string& subkey) {
  // A finished manager that a cancel wait still keeps is no home for a job:
  // the one started after it is.
  for (auto it = managers_.begin(); it != managers_.end(); ++it) {
    Manager* m = it->get();
    if (m->Key() == key && m->Subkey() == subkey && m->Runs()) return m;
  }
  return nullptr;
}

void JobRoad::RetireJob(std::unique_ptr<Job> job) {
  if (!job) return;
  // A job whose thread still ends is freed by a later sweep, never waited for here.
  if (job->IsFinished())
    job.reset();
  else
    retiring_.push_back(std::move(job));
}

void JobRoad::EndOtherSide(Job* ended) {
  const uint32_t state = ended->FinalState();
  // A side that succeeded leaves the other to finish (and commit) what it writes.
  if (state != PrimaryProtocol::STATE_FAILED && state != PrimaryProtocol::STATE_CANCELED) return;
  // Before its ports were given, the target side's failure reached the source side itself.
  if (ended->ProxySide() && !ended->ReadySent()) return;
  // The proxy side carries the plain id and is stored under the suffixed key. So the proxy side of
  // "42" looks for "42", and the other side looks for "42" plus the suffix.
  const std::string otherKey =
      ended->ProxySide() ? ended->JobId() : ended->JobId() + kProxyJobSuffix;
  // An id can be used again by a later run. If the partner serial is 5 but the job now under the
  // key has serial 8, that job belongs to another run and is left alone; a partner serial of 0
  // means no pair.
  auto it = jobs_.find(otherKey);
  if (it == jobs_.end() || it->second.get() == ended ||
      it->second->ProxySide() == ended->ProxySide() || it->second->IsStopped() ||
      ended->PartnerSerial() == 0 || it->second->Serial() != ended->PartnerSerial())
    return;
  LOGGER_ERROR(logger_, kSrc, "Job \"%s\" ends with its other side (%u)...", otherKey.c_str(),
               state);
  // The entry is only told to end, not erased, because Sweep is walking jobs_ while it calls this.
  it->second->EndForOtherSide();
}

// ---------------------------------------------------------------- attach

void JobRoad::AttachHandler(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  // The port is the low 16 bits of the flags: 0x11F90 gives 0x1F90, which is 8080.
  const uint16_t port = static_cast<uint16_t>(ctx.request.flags() & 0xFFFF);
  auto job = jobs_.find(id);
  // A matching job ends the search even if it refuses the worker; the channel then stays with the
  // caller.
  if (job != jobs_.end()) {
    if (job->second->AttachWorker(ctx.channel)) {
      ctx.channel = nullptr;
    } else {
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for job (%s)...", id.c_str());
    }
    return;
  }
  for (auto& m : managers_) {
    // Managers can share a key and differ in subkey, but the connection brings only the id.
    // Skipping those that have a process lets it reach one that still waits.
    if (m->Key() != id || m->HasProcess()) continue;
    if (m->AttachProcess(ctx.channel, port))
      ctx.channel = nullptr;
    else
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for manager (%s)...", id.c_str());
    return;
  }
  for (auto& a : actions_) {
    if (a->Id() != id || a->HasWorker() || !a->Runs()) continue;
    if (a->AttachWorker(ctx.channel))
      ctx.channel = nullptr;
    else
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for action (%s)...", id.c_str());
    return;
  }
  if (proxy_manager_ && proxy_manager_->Key() == id) {
    if (proxy_manager_->AttachProcess(ctx.channel, port))
      ctx.channel = nullptr;
    else
      LOGGER_DEBUG(logger_, kSrc, "Attempt to reset handler for proxy (%s)...", id.c_str());
    return;
  }
  FarlinkChannel* link = engine_->Farlink();
  // Gets the address of the channel pointer, so that it can take the channel over itself.
  if (link != nullptr && link->AttachWorker(id, &ctx.channel)) return;
  LOGGER_WARN(logger_, kSrc, "Unexpected handler connection (%s)...", id.c_str());
}

// ---------------------------------------------------------------- sweeps

void JobRoad::SweepPostponed() {
  const uint64_t now = MonotonicSeconds();
  for (auto it = postponed_.begin(); it != postponed_.end();) {
    PostponedRequest* record = it->get();
    // With the default of 300 seconds, a request queued at 1000 expires at 1300. Without a running
    // manager it fails at once, as nothing is left to wait for.
    bool expired = now - record->since >= timings_.postponeSeconds;
    Manager* m = FindManager(record->key, record->subkey);
    if (m == nullptr) expired = true;
    DispatchContext ctx;
    ctx.request = record->request;
    ctx.status.set_id(record->request.id());
    ctx.status.set_state(PrimaryProtocol::STATE_FAILED);
    // Tested before expiry, so a request whose manager has attached is still started on the pass
    // in which its time runs out.
    if (m != nullptr && m->HasProcess()) {
      LOGGER_DEBUG(logger_, kSrc, "Delivering postponed request \"%s\"...",
                   record->request.id().c_str());
      // Channel and reader must leave the record before the erase, whose destructor would close
      // them. The record is gone after it, so only ctx may be used.
      ctx.channel = record->channel;
      ctx.reader = std::move(record->reader);
      ctx.loopback = false;
      record->channel = nullptr;
      it = postponed_.erase(it);
      if (!StartJob(ctx)) {
        // Its manager went away between the check and the start.
        Answer(ctx, 1);
      }
      continue;
    }
    if (expired) {
      LOGGER_ERROR(logger_, kSrc, "Failed to deliver postponed request \"%s\"...",
                   record->request.id().c_str());
      // Only the channel is needed for the answer; the reader is destroyed with the record.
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
  // Finished waits go first, so that the managers they named can be freed in this same pass.
  for (auto it = cancel_waits_.begin(); it != cancel_waits_.end();) {
    if ((*it)->done)
      it = cancel_waits_.erase(it);
    else
      ++it;
  }
  // One side of a job that has failed ends the other; a stopped job leaves once its
  // final state is known, so that this is never missed.
  for (auto& item : jobs_) EndOtherSide(item.second.get());
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    // A final state of 0 means not yet known. Such a job stays in the table until its thread has
    // finished, which gives EndOtherSide the chance to see how it ended.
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
  // Needs no check against the cancel waits, because ForwardCancel picks its managers from
  // managers_ only.
  if (proxy_manager_ && !proxy_manager_->Runs() && proxy_manager_->IsFinished())
    proxy_manager_.reset();
  SweepPostponed();
  for (auto it = actions_.begin(); it != actions_.end();) {
    if (!(*it)->Runs() && (*it)->IsFinished())
      it = actions_.erase(it);
    else
      ++it;
  }
}

void JobRoad::Shutdown() {
  // Requests still waiting get no status; their channels are just closed.
  postponed_.clear();
  // All jobs are cancelled before the first is destroyed, so their threads wind down side by side
  // while the destructors join them one after another.
  for (auto& item : jobs_) item.second->Cancel();
  jobs_.clear();
  retiring_.clear();
  // Stopped managers hold no cancel any more: their waits end at once instead
  // of after their full time. The managers go only after the waits that name them.
  for (auto& m : managers_) m->Stop();
  if (proxy_manager_) proxy_manager_->Stop();
  cancel_waits_.clear();
  managers_.clear();
  proxy_manager_.reset();
  actions_.clear();
}

// ---------------------------------------------------------------- the engine's entries

bool ServiceEngine::StartJob(DispatchContext& ctx) { return road_->StartJob(ctx); }
// These entries use road_ unchecked, so the road must exist for as long as the engine dispatches
// requests.
void ServiceEngine::ForwardCancel(DispatchContext& ctx) { road_->ForwardCancel(ctx); }
void ServiceEngine::AttachHandler(DispatchContext& ctx) { road_->AttachHandler(ctx); }
void ServiceEngine::StartAction(DispatchContext& ctx) { road_->StartAction(ctx); }
void ServiceEngine::DispatchManagerRequest(DispatchContext& ctx) {
  road_->DispatchManagerRequest(ctx);
}
void ServiceEngine::StartProxyManager(DispatchContext& ctx) { road_->StartProxyManager(ctx); }

Manager* ServiceEngine::SpawnManager(const std::string& id, const std::string& secondKey,
                                     uint32_t kind,
                                     const google::protobuf::RepeatedPtrField<std::string>* options,
                                     bool upperCase) {
  return road_->SpawnManager(id, secondKey, kind, options, upperCase);
}
