// The engine's spawning operations over the spawner of this build.
#include <errno.h>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "platform/threads.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

// The settings hold a pointer to the engine's key, not a copy, so the engine must outlive them;
// here they last for one call on a temporary Spawner.
SpawnSettings EngineSpawnSettings(const ServiceEngine& engine) {
  SpawnSettings settings;
  settings.baseFolder = engine.BaseFolder();
  settings.portText = engine.PortText();
  settings.key = &engine.HandlerKey();
  return settings;
}

}  // namespace

pid_t ServiceEngine::SpawnHandler(const std::string& id, uint32_t kind, bool san, bool upperCase) {
  return Spawner(logger_, EngineSpawnSettings(*this), Flavour())
      .SpawnHandler(id, kind, san, upperCase);
}

// Holds spawn_lock_ until SpawnHandler returns, so two callers of this method spawn one after the
// other; SpawnHandler itself takes no lock here. When the lock does not exist it returns -1 and
// spawns nothing.
pid_t ServiceEngine::LockSpawn(const std::string& id, uint32_t kind, bool san, bool upperCase) {
  if (spawn_lock_ == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Spawn lock unavailable...");
    return -1;
  }
  MutexLock hold(spawn_lock_);
  return SpawnHandler(id, kind, san, upperCase);
}

int ServiceEngine::SpawnJvm(const std::string& id,
                            const google::protobuf::RepeatedPtrField<std::string>* options,
                            const std::string& jar) {
  std::vector<std::string> list;
  if (options != nullptr) list.assign(options->begin(), options->end());
  pid_t pid = Spawner(logger_, EngineSpawnSettings(*this), Flavour()).SpawnJvm(id, jar, list);
  // 0 is the success result, so a failed spawn that left errno at 0 is reported as EINVAL.
  if (pid < 0) return errno != 0 ? errno : EINVAL;
  return 0;
}

bool ServiceEngine::CheckJvmOptions(const PrimaryProtocol::Request_JavaEndpoint& java,
                                    uint16_t* code) {
  return Spawner(logger_, EngineSpawnSettings(*this), Flavour()).CheckJvmOptions(java, code);
}
