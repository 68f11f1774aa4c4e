/*
 * Decides whether a recovery request is relayed, refused or held, and which handler an attaching
 * worker belongs to. A manager and a cleanup never exist together: each is created only while the
 * other's slot is empty. Serve tries to hand the request to the manager, starting one if needed,
 * and holds it while journals are replayed; Sweep frees finished handlers and tries held requests
 * again. The class takes no lock, so its calls must not overlap.
 */
#include "service/flr_road.h"

#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "name_rules.h"
#include "platform/env.h"
#include "platform/service_control.h"
#include "primary_constants.h"
#include "service/relay_util.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {
constexpr uint32_t kSrc = LogSource::General;
constexpr uint32_t kBadRequest = 4;
}  // namespace

FlrRoad::FlrRoad(ServiceEngine* engine) : engine_(engine) {}

FlrRoad::~FlrRoad() { Shutdown(); }

std::string FlrRoad::Folder() const { return engine_->BaseFolder() + "/" + kFlrJournalFolder; }

// A code set earlier, such as kBadRequest, is kept; otherwise the status gets code 1.
void FlrRoad::Refuse(DispatchContext& ctx) {
  if (!ctx.status.has_code()) ctx.status.set_code(1);
  ctx.status.set_state(PrimaryProtocol::STATE_FAILED);
  engine_->SendStatusAndClose(ctx);
}

// Joins a handler only once it reports both not running and finished, so a live relay or replay is
// left alone. The emptied slot is what lets the other kind of handler start.
void FlrRoad::Reap() {
  if (manager_ && !manager_->Runs() && manager_->IsFinished()) {
    manager_->Join(true);
    manager_.reset();
  }
  if (cleanup_ && !cleanup_->Runs() && cleanup_->IsFinished()) {
    cleanup_->Join(true);
    cleanup_.reset();
  }
}

// True does not mean that a cleanup runs: a manager may exist, or the listing may have deleted the
// only journals because they were empty. StartFlrManager therefore tests cleanup_ again
// afterwards.
bool FlrRoad::StartCleanupObserver() {
  if (manager_ || cleanup_) return true;
  const std::string folder = Folder();
  if (!FlrJournalsPending(folder)) return true;
  Logger* logger = engine_->GetLogger();
  std::deque<std::string> journals;
  ListFlrJournals(folder, logger, &journals);
  if (journals.empty()) return true;
  // Taken before the move below, as the log lines still need the count.
  const size_t count = journals.size();
  cleanup_.reset(new (std::nothrow)
                     FlrCleanup(logger, engine_, folder, std::move(journals), timings_));
  if (!cleanup_ || !cleanup_->Start()) {
    cleanup_.reset();
    LOGGER_ERROR(logger, LogSource::Flr,
                 "Failed to start the FLR cleanup observer (%lu journals pending).",
                 static_cast<unsigned long>(count));
    return false;
  }
  LOGGER_LOG(logger, LogSource::Flr, "FLR cleanup observer draining %lu pending journal(s).",
             static_cast<unsigned long>(count));
  return true;
}

// Returns false only while a cleanup exists, with ctx untouched. True means the request is
// settled, either forwarded or refused, so the caller must not hold it.
bool FlrRoad::StartFlrManager(DispatchContext& ctx) {
  Logger* logger = engine_->GetLogger();
  Reap();
  if (!manager_) {
    if (cleanup_) return false;
    if (FlrJournalsPending(Folder())) {
      if (!StartCleanupObserver()) {
        Refuse(ctx);
        return true;
      }
      if (cleanup_) return false;
    }
    const std::string& id = ctx.request.id();
    if (!IsPlainName(id)) {
      ctx.status.set_code(kBadRequest);
      Refuse(ctx);
      return true;
    }
    // The Windows build's mounts need the host's initiator service. Without a service manager
    // (the Linux program running that flavour) the initiator is the worker's own.
    ServiceControl* scm = engine_->ServiceManager();
    if (engine_->Flavour().iscsiInitiatorCheck && scm != nullptr &&
        !CheckIscsiInitiatorService(scm, logger, timings_.iscsiServiceWaitMs,
                                    timings_.iscsiServicePollMs)) {
      LOGGER_ERROR(logger, kSrc, "Flr support check failed (%s)...", id.c_str());
      Refuse(ctx);
      return true;
    }
    const bool upper = (ctx.request.flags() & kFlagDebugWorkers) != 0;
    // The id of the request that starts the manager becomes its key, which Attach compares with
    // the worker's id. Later requests with other ids share the same manager and worker.
    if (engine_->LockSpawn(id, kHandlerFlr, false, upper) < 0) {
      LOGGER_ERROR(logger, kSrc, "Failed to spawn flr manager (%s)...", id.c_str());
      Refuse(ctx);
      return true;
    }
    manager_.reset(new (std::nothrow) FlrManager(logger, id, timings_));
    if (!manager_) {
      LOGGER_ERROR(logger, kSrc, "Memory allocation failure...");
      Refuse(ctx);
      return true;
    }
    if (!manager_->Start()) {
      LOGGER_ERROR(logger, kSrc, "Failed to start flr manager...");
      manager_.reset();
      Refuse(ctx);
      return true;
    }
  }
  // On success the manager owns the channel, so the pointer in ctx is cleared. A duplicate id or a
  // manager that has just ended leads to a refusal instead.
  if (manager_->ForwardRequest(ctx.channel, ctx.request, &ctx.reader)) {
    ctx.channel = nullptr;
    return true;
  }
  Refuse(ctx);
  return true;
}

void FlrRoad::Serve(DispatchContext& ctx) {
  if (StartFlrManager(ctx)) return;
  std::unique_ptr<DispatchContext> held(new (std::nothrow) DispatchContext());
  if (!held) {
    Refuse(ctx);
    return;
  }
  held->channel = ctx.channel;
  ctx.channel = nullptr;
  held->reader = std::move(ctx.reader);
  held->request = ctx.request;
  held->status = ctx.status;
  held->loopback = ctx.loopback;
  held->peer = ctx.peer;
  held_.push_back(Held{std::move(held), MonotonicSeconds()});
}

bool FlrRoad::Attach(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  // The port is the low 16 bits of the flags: 0x1C350 gives 0xC350, port 50000.
  const uint16_t port = static_cast<uint16_t>(ctx.request.flags() & 0xFFFF);
  // The id alone does not tell whose worker attaches: a job may reuse a recovery request's
  // id. The recovery worker always names its engine's port, the replay worker never does,
  // and each takes only the one worker it still waits for; any other attach goes on to the
  // jobs.
  if (manager_ && manager_->Key() == id && port != 0) {
    if (manager_->AttachWorker(ctx.channel, port)) {
      ctx.channel = nullptr;
      return true;
    }
    LOGGER_DEBUG(engine_->GetLogger(), kSrc, "Attempt to reset handler for flr (%s)...",
                 id.c_str());
  }
  if (cleanup_ && port == 0 && cleanup_->Runs() && cleanup_->WaitsFor(id)) {
    // Its wait may have ended meanwhile: then the connection is closed.
    if (cleanup_->AttachWorker(ctx.channel, id))
      ctx.channel = nullptr;
    else
      LOGGER_DEBUG(engine_->GetLogger(), kSrc, "Attempt to reset handler for flr-cleanup (%s)...",
                   id.c_str());
    return true;
  }
  return false;
}

void FlrRoad::Sweep() {
  const bool hadManager = manager_ != nullptr;
  Reap();
  // A manager that has just ended may have left journals, so their replay starts before held
  // requests are tried.
  if (hadManager && !manager_) StartCleanupObserver();
  const uint64_t now = MonotonicSeconds();
  for (auto it = held_.begin(); it != held_.end();) {
    if (cleanup_ == nullptr) {
      LOGGER_DEBUG(engine_->GetLogger(), kSrc, "Delivering postponed request \"%s\"...",
                   it->ctx->request.id().c_str());
      // A refused request is erased too. The first delivery may start a manager that takes the
      // rest, or a cleanup, which makes the rest wait again.
      if (StartFlrManager(*it->ctx)) {
        it = held_.erase(it);
        continue;
      }
    }
    // The age counts from the first hold and is not renewed by retries: with the default 300, a
    // request held at second 1000 expires at the first sweep from 1300 on.
    if (now - it->since >= timings_.heldSeconds) {
      LOGGER_ERROR(engine_->GetLogger(), kSrc, "Failed to deliver postponed request \"%s\"...",
                   it->ctx->request.id().c_str());
      Refuse(*it->ctx);
      it = held_.erase(it);
      continue;
    }
    ++it;
  }
}

// Held requests are closed without a status. The destructor calls this again, and after an
// explicit call it finds nothing left to do.
void FlrRoad::Shutdown() {
  for (Held& h : held_) engine_->CloseChannel(h.ctx->channel);
  held_.clear();
  if (manager_) manager_->Join(true);
  if (cleanup_) cleanup_->Join(true);
  manager_.reset();
  cleanup_.reset();
}
