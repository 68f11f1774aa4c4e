#pragma once
// The disk service played from a fixture (disk_service_fixture_format.h): its providers,
// packs, disks and volumes, the calls that fail and with what. Calls change the model as
// the service would (online, offline, mount, migration, removal) and are recorded in order,
// so that tests see what was asked. One thread at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_service.h"

namespace platform {

struct ScriptedDisk {
  DiskServiceId id{};
  std::string name;
  uint32_t status = 0;
  uint32_t flags = 0;
};

struct ScriptedVolume {
  DiskServiceId id{};
  uint32_t status = 0;
  std::vector<std::string> paths;
};

struct ScriptedPack {
  DiskServiceId id{};
  std::string name;
  uint32_t status = 0;
  uint32_t flags = 0;
  std::vector<ScriptedDisk> disks;
  std::vector<ScriptedVolume> volumes;
};

struct ScriptedProvider {
  std::string name;
  std::vector<ScriptedPack> packs;
};

struct ScriptedFailure {
  std::string call;  // one of kScriptedCalls
  uint32_t result = 0;
  std::string key;  // id text or provider name; empty: every object
};

struct DiskServiceModel {
  std::vector<ScriptedProvider> providers;
  std::vector<ScriptedDisk> unallocated;
  std::vector<ScriptedPack> newPacks;  // taken in order by pack creations
  std::vector<ScriptedFailure> failures;
  bool rebootNeeded = false;
};

// The calls a fixture can make fail; each is recorded as "CALL" or "CALL KEY".
extern const char* const kScriptedCalls[];
extern const size_t kScriptedCallCount;

// Parses fixture text; false with the 1-based number of the first bad line.
bool ParseDiskServiceFixture(const std::string& text, DiskServiceModel* model, size_t* badLine);

class ScriptedDiskService : public DiskServicePlatform {
 public:
  ScriptedDiskService();
  ~ScriptedDiskService() override;
  ScriptedDiskService(const ScriptedDiskService&) = delete;
  ScriptedDiskService& operator=(const ScriptedDiskService&) = delete;

  // Replaces the model; false (model unchanged) when the file cannot be read or a line is bad.
  bool LoadFixture(const std::string& path, size_t* badLine = nullptr);
  bool LoadText(const std::string& text, size_t* badLine = nullptr);

  // Every call so far, in order.
  const std::vector<std::string>& Calls() const;
  size_t CountCalls(const std::string& call) const;
  // Runs after a call is recorded and before it acts (tests stop a wait from here).
  void SetCallHook(std::function<void(const std::string& call)> hook);
  // The model as the calls left it.
  const DiskServiceModel& Model() const;

  uint32_t CreateLoader(std::unique_ptr<DiskServiceLoader>* loader) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform
