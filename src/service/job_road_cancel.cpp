// A cancel from the server: the job ends at once, the managers that run it are told,
// and the answer waits (on a thread of its own) until both are done.
#include "service/job_road.h"

#include <new>

#include "common/logger.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/cancel_wait.h"
#include "service/dispatch.h"
#include "service/service_engine.h"

namespace {

constexpr uint32_t kSrc = LogSource::General;

}  // namespace

void JobRoad::ForwardCancel(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  const std::string key = JobKey(ctx.request);
  std::vector<Manager*> takers;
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
  if (ctx.status.state() != PrimaryProtocol::STATE_CANCELED ||
      (takers.empty() && job && job->IsFinished())) {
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
  CancelWait* raw = wait.get();
  cancel_waits_.push_back(std::move(wait));
  raw->thread.reset(new (std::nothrow) Thread());
  if (!raw->thread || !raw->thread->Start([raw] { raw->Run(); })) {
    raw->thread.reset();
    std::unique_ptr<CancelWait> back = std::move(cancel_waits_.back());
    cancel_waits_.pop_back();
    ctx.channel = back->channel;
    back->channel = nullptr;
    RetireJob(std::move(back->job));
    engine_->SendStatusAndClose(ctx);
  }
}
