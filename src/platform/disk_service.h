#pragma once
// The host's disk service: the software providers, their packs (disk groups), the disks and
// volumes of each pack and the disks that belong to no pack, with the calls that bring disks
// and volumes online or offline, import a foreign group and clean up what went missing.
// Every call answers a 32-bit result: 0 success, 1 "no more objects" from an enumerator,
// anything else a failure (values with the top bit set, as the platform gives them).
// Objects handed out are owned by the caller and released when dropped; the object that
// created them (the platform, the loader, the service) outlives them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Disk, pack and volume ids: 16 bytes, the first three groups little-endian as the
// platform stores them.
using DiskServiceId = std::array<uint8_t, 16>;

namespace DiskServiceResult {
constexpr uint32_t kOk = 0;
constexpr uint32_t kNoMore = 1;           // an enumerator has nothing left
constexpr uint32_t kFailed = 0x80004005;  // unspecified failure
constexpr uint32_t kOutOfMemory = 0x8007000E;
constexpr uint32_t kNotFound = 0x80070002;
constexpr uint32_t kErrnoBase = 0x80070000;  // or-ed with an errno of the Linux form
}  // namespace DiskServiceResult

// The result that stands for a system error number.
uint32_t DiskServiceResultFromErrno(int err);

// GUID text of an id as logs and group names show it: 36 lower-case characters, the first
// three groups read little-endian. Parsing takes either case.
std::string DiskServiceIdText(const DiskServiceId& id);
bool ParseDiskServiceId(const std::string& text, DiskServiceId* id);

namespace DiskStatus {
constexpr uint32_t kOnline = 1;
constexpr uint32_t kOffline = 4;
constexpr uint32_t kMissing = 6;
}  // namespace DiskStatus
namespace DiskFlag {
constexpr uint32_t kReadOnly = 0x40;
constexpr uint32_t kDynamic = 0x2000;
}  // namespace DiskFlag
namespace PackStatus {
constexpr uint32_t kOnline = 1;
constexpr uint32_t kOffline = 4;
}  // namespace PackStatus
namespace PackFlag {
constexpr uint32_t kForeign = 0x1;
}  // namespace PackFlag
namespace VolumeStatus {
constexpr uint32_t kOnline = 1;
constexpr uint32_t kOffline = 4;
constexpr uint32_t kFailed = 5;
}  // namespace VolumeStatus

struct DiskProperties {
  DiskServiceId id{};
  std::string name;  // device name with its "\\?\" prefix; empty when the service has none
  uint32_t status = 0;
  uint32_t flags = 0;
};

struct PackProperties {
  DiskServiceId id{};
  std::string name;  // empty when the pack has none
  uint32_t status = 0;
  uint32_t flags = 0;
};

struct VolumeProperties {
  DiskServiceId id{};
  uint32_t status = 0;
};

// Reads objects one at a time. Next: 0 with the next object; kNoMore at the end; a failure
// for the object in turn, which is then passed (the next call goes on after it).
template <class T>
class DiskServiceEnum {
 public:
  virtual ~DiskServiceEnum() = default;
  virtual uint32_t Next(std::unique_ptr<T>* object) = 0;
};

class DiskServiceDisk {
 public:
  virtual ~DiskServiceDisk() = default;
  virtual uint32_t Properties(DiskProperties* properties) = 0;
  virtual uint32_t ClearFlags(uint32_t flags) = 0;
  virtual uint32_t Online() = 0;
  virtual uint32_t Offline() = 0;
};

// The GUID path names of one volume ("\\?\Volume{...}\" on the platform).
class DiskServiceVolumeNames {
 public:
  virtual ~DiskServiceVolumeNames() = default;
  virtual uint32_t GuidPathNames(std::vector<std::string>* names) = 0;
};

class DiskServiceVolume {
 public:
  virtual ~DiskServiceVolume() = default;
  virtual uint32_t Properties(VolumeProperties* properties) = 0;
  virtual uint32_t MountFolders(std::unique_ptr<DiskServiceVolumeNames>* names) = 0;
  virtual uint32_t Mount() = 0;
  virtual uint32_t Dismount(bool force, bool permanent) = 0;
  virtual uint32_t Delete(bool force) = 0;
};

class DiskServicePack {
 public:
  virtual ~DiskServicePack() = default;
  virtual uint32_t Properties(PackProperties* properties) = 0;
  virtual uint32_t QueryDisks(std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* disks) = 0;
  virtual uint32_t QueryVolumes(std::unique_ptr<DiskServiceEnum<DiskServiceVolume>>* volumes) = 0;
  // Moves `count` disks of this pack into the pack `target`; results[i] is the result of
  // disks[i]. With queryOnly nothing moves.
  virtual uint32_t MigrateDisks(const DiskServiceId* disks, size_t count,
                                const DiskServiceId& target, bool force, bool queryOnly,
                                uint32_t* results, bool* rebootNeeded) = 0;
  virtual uint32_t RemoveMissingDisk(const DiskServiceId& disk) = 0;
};

// A software provider: the packs it manages, and a new empty pack.
class DiskServiceProvider {
 public:
  virtual ~DiskServiceProvider() = default;
  virtual uint32_t QueryPacks(std::unique_ptr<DiskServiceEnum<DiskServicePack>>* packs) = 0;
  virtual uint32_t CreatePack(std::unique_ptr<DiskServicePack>* pack) = 0;
};

class DiskService {
 public:
  virtual ~DiskService() = default;
  virtual uint32_t WaitForReady() = 0;
  virtual uint32_t QuerySoftwareProviders(
      std::unique_ptr<DiskServiceEnum<DiskServiceProvider>>* providers) = 0;
  // Disks that belong to no pack.
  virtual uint32_t QueryUnallocatedDisks(
      std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* disks) = 0;
  virtual uint32_t Reenumerate() = 0;
};

class DiskServiceLoader {
 public:
  virtual ~DiskServiceLoader() = default;
  // The service of `machine` (empty: this one).
  virtual uint32_t LoadService(const std::string& machine,
                               std::unique_ptr<DiskService>* service) = 0;
};

// Where a process gets its loader from.
class DiskServicePlatform {
 public:
  virtual ~DiskServicePlatform() = default;
  virtual uint32_t CreateLoader(std::unique_ptr<DiskServiceLoader>* loader) = 0;
};

// An enumerator over objects made up front.
template <class T>
class DiskServiceListEnum : public DiskServiceEnum<T> {
 public:
  void Add(std::unique_ptr<T> object, uint32_t result = DiskServiceResult::kOk) {
    items_.push_back(Item{std::move(object), result});
  }
  uint32_t Next(std::unique_ptr<T>* object) override {
    object->reset();
    if (at_ >= items_.size()) return DiskServiceResult::kNoMore;
    Item& item = items_[at_++];
    if (item.result != DiskServiceResult::kOk) return item.result;
    *object = std::move(item.object);
    return DiskServiceResult::kOk;
  }

 private:
  struct Item {
    std::unique_ptr<T> object;
    uint32_t result;
  };
  std::vector<Item> items_;
  size_t at_ = 0;
};

}  // namespace platform
