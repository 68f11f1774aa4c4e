// The relays the road starts besides jobs: actions, the managers of endpoints
// (tape, backup repository, java) and the proxy manager.
#include "service/job_road.h"

#include <sys/sysinfo.h>
#include <sys/types.h>

#include <new>

#include "common/logger.h"
#include "message_fields.h"
#include "name_rules.h"
#include "primary_constants.h"
#include "service/dispatch.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

// Log source of the manager and proxy lines here; the action lines name LogSource::Action
// themselves.
constexpr uint32_t kSrc = LogSource::General;

using PrimaryProtocol::Request;

}  // namespace

// ---------------------------------------------------------------- actions

void JobRoad::StartAction(DispatchContext& ctx) {
  // The id names the spawned worker and is also what a second request for the same action is
  // matched by, so it is checked before anything is looked up or started.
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
    // This action has stopped and finished, so its place is free for the new run. The erase
    // invalidates the iterator, which is why the loop must end here.
    actions_.erase(it);
    break;
  }
  pid_t pid = engine_->LockSpawn(id, kHandlerAction, false, UpperCase(ctx.request));
  if (pid < 0) {
    LOGGER_ERROR(logger_, LogSource::Action, "Failed to spawn action handler \"%s\" (%d)...",
                 id.c_str(), pid);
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
  // From here the action holds the channel and ctx must let go of it. The exits above keep it in
  // ctx, because Answer replies through ctx.
  ctx.channel = nullptr;
  action->SetAuthorizer(Authorizer(), ctx.loopback);
  if (!action->Start()) {
    LOGGER_ERROR(logger_, LogSource::Action, "Failed to start action manager...");
    // The channel has to be taken back before the action is destroyed, or Answer would have
    // nothing to reply on.
    ctx.channel = action->TakeMaster();
    action.reset();
    Answer(ctx, 1);
    return;
  }
  actions_.push_back(std::move(action));
}

// ---------------------------------------------------------------- managers

Manager* JobRoad::SpawnManager(const std::string& id, const std::string& secondKey, uint32_t kind,
                               const google::protobuf::RepeatedPtrField<std::string>* options,
                               bool upperCase) {
  // The two spawn calls report failure differently: SpawnJvm by any non-zero value, LockSpawn by a
  // negative one. Only java uses options and passes secondKey to its process; for the other kinds
  // secondKey just tells managers apart.
  if (kind == kHandlerJava) {
    if (engine_->SpawnJvm(id, options, secondKey) != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to spawn java (%s)...", id.c_str());
      return nullptr;
    }
  } else if (engine_->LockSpawn(id, kind, false, upperCase) < 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to spawn manager (%s)...", id.c_str());
    return nullptr;
  }
  std::unique_ptr<Manager> manager(new (std::nothrow) Manager(
      logger_, id, secondKey, kind == kHandlerRepository, timings_.manager));
  if (!manager) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    return nullptr;
  }
  manager->SetAuthorizer(Authorizer());
  if (!manager->Start()) {
    LOGGER_ERROR(logger_, kSrc, "Failed to start manager (%s)...", id.c_str());
    return nullptr;
  }
  // The list owns the manager and the caller gets a borrowed pointer, good only until an entry
  // that has stopped and finished is erased.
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
      // A refusal that brings no code is answered with 1, since Answer leaves the code unset when
      // it is given 0.
      Answer(ctx, code != 0 ? code : 1);
      return;
    }
    if (JavaRequiredMemory(java) != 0) {
      struct sysinfo info;
      if (sysinfo(&info) == 0) {
        // freeram is counted in units of mem_unit bytes, so 262144 units of 4096 bytes make
        // 1073741824 bytes free. The cast comes first so that the product is computed in 64 bits.
        // If sysinfo fails, the request goes on unchecked.
        unsigned long long freeBytes =
            static_cast<unsigned long long>(info.freeram) * info.mem_unit;
        if (freeBytes < JavaRequiredMemory(java)) {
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
    EndpointManagerKeys(request.target(), &key, &subkey, &kind);
  } else if (request.source().has_repository()) {
    EndpointManagerKeys(request.source(), &key, &subkey, &kind);
  }
  // One check serves all the branches above, and also a request that matched none of them and left
  // key unset.
  if (!IsPlainName(key)) {
    Answer(ctx, kCodeBadRequest);
    return;
  }
  Manager* manager = nullptr;
  for (auto it = managers_.begin(); it != managers_.end(); ++it) {
    Manager* m = it->get();
    if (m->Key() != key || m->Subkey() != subkey) continue;
    // A manager is replaced only when it has stopped, has finished and is named by no cancel wait.
    // In any other state it is kept and offered the request, and a refusal ends in code 1 below.
    if (m->Runs() || NamedByCancelWait(m) || !m->IsFinished()) {
      manager = m;
    } else {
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
    manager = SpawnManager(key, subkey, kind, options, UpperCase(request));
  }
  // ForwardRequest returning true means the manager now holds the channel. On false ctx still has
  // it, so the failure can be answered.
  if (manager != nullptr &&
      manager->ForwardRequest(ctx.channel, request, &ctx.reader, ctx.loopback)) {
    ctx.channel = nullptr;
    return;
  }
  Answer(ctx, 1);
}

void JobRoad::StartProxyManager(DispatchContext& ctx) {
  const std::string& id = ctx.request.id();
  // There is a single proxy manager, not one per id. A stopped and finished one is dropped first
  // so that this request can start a new one; otherwise the request goes to the one at hand.
  if (proxy_manager_ && !proxy_manager_->Runs() && proxy_manager_->IsFinished())
    proxy_manager_.reset();
  if (!proxy_manager_) {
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
    std::unique_ptr<Manager> manager(
        new (std::nothrow) Manager(logger_, id, std::string(), false, timings_.manager));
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
    // Stored only after Start has succeeded, so a failed attempt leaves the pointer empty and the
    // next request tries again from the beginning.
    proxy_manager_ = std::move(manager);
  }
  if (proxy_manager_->ForwardRequest(ctx.channel, ctx.request, &ctx.reader, ctx.loopback)) {
    ctx.channel = nullptr;
    return;
  }
  Answer(ctx, 1);
}
