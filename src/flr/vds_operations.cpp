/*
 * Drives the host's disk service by walking its objects from the top down: software providers,
 * their packs, then the disks or volumes of a pack. The functions that search or list hand
 * callbacks to shared walkers, where true ends the walk and false passes on to the next object.
 * Objects are released as the walk moves on unless a callback moves them out, so ImportForeignPack
 * and CleanDynamicPack first take hold of their packs and change them afterwards. Nothing is
 * remembered here between calls; what has to last is in the lists the caller holds.
 */
#include "flr/vds_operations.h"

#include <algorithm>
#include <functional>
#include <new>

#include "common/logger.h"
#include "flr_rules.h"
#include "platform/env.h"

using platform::DiskProperties;
using platform::DiskService;
using platform::DiskServiceDisk;
using platform::DiskServiceEnum;
using platform::DiskServiceId;
using platform::DiskServicePack;
using platform::DiskServiceProvider;
using platform::DiskServiceVolume;
using platform::DiskServiceVolumeNames;
using platform::PackProperties;
using platform::VolumeProperties;
namespace Result = platform::DiskServiceResult;

namespace {

constexpr uint32_t kSrc = LogSource::Flr;
// Printed in log lines for a pack or disk that has no name.
constexpr char kMissingName[] = "MISSING";
// Length of the "\\?\" prefix of a disk's device name.
constexpr size_t kDevicePrefixLength = 4;
// Longest single sleep of a wait, so that a cleared running flag ends it soon.
constexpr uint32_t kSleepSliceMs = 100;

// A null flag means the caller cannot cancel, so it counts as running for good.
bool IsRunning(const std::atomic<bool>* running) { return running == nullptr || running->load(); }

// The pointer belongs to `name` and lasts only as long as it does, so use it within the log call
// and do not keep it.
const char* NameOrMissing(const std::string& name) {
  return name.empty() ? kMissingName : name.c_str();
}

bool Contains(const std::vector<DiskServiceId>& ids, const DiskServiceId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Reads every object of an enumerator; `visit` returns true to stop. A failed object is
// handed to `failed` and passed.
template <class T>
bool EnumerateAll(DiskServiceEnum<T>* items, const std::function<void(uint32_t)>& failed,
                  const std::function<bool(std::unique_ptr<T>&)>& visit) {
  // Only kNoMore or a visitor's true ends the loop, and the result tells them apart: false for a
  // finished list, true for a stop.
  for (;;) {
    // A fresh owner each round, so a visitor may move the object out to keep it; otherwise it is
    // released before the next one is read.
    std::unique_ptr<T> item;
    const uint32_t rc = items->Next(&item);
    if (rc == Result::kNoMore) return false;
    // A success code without an object counts as a failure too, so `visit` can rely on a non-null
    // item.
    if (rc != Result::kOk || !item) {
      failed(rc);
      continue;
    }
    if (visit(item)) return true;
  }
}

using PackVisit = std::function<bool(const std::shared_ptr<DiskServiceProvider>&,
                                     std::unique_ptr<DiskServicePack>&)>;

// The packs of every software provider. False when the providers cannot be listed; *stopped
// when `visit` asked to stop.
bool WalkPacks(DiskService* service, Logger* logger, const PackVisit& visit,
               bool* stopped = nullptr, const std::function<void()>& onProvider = nullptr) {
  // Set before the query, so that a failed listing also reports that no visitor stopped it.
  if (stopped) *stopped = false;
  std::unique_ptr<DiskServiceEnum<DiskServiceProvider>> providers;
  uint32_t rc = service->QuerySoftwareProviders(&providers);
  if (rc != Result::kOk || !providers) {
    LOGGER_LOG(logger, kSrc, "Failed to query software VDS providers (0x%08x)...", rc);
    return false;
  }
  const bool stop = EnumerateAll<DiskServiceProvider>(
      providers.get(),
      [&](uint32_t rc) { LOGGER_LOG(logger, kSrc, "Failed to get VDS provider (0x%08x)...", rc); },
      [&](std::unique_ptr<DiskServiceProvider>& owned) {
        // Called before the packs are queried, so a provider whose pack query fails is still
        // reported.
        if (onProvider) onProvider();
        // Shared ownership lets a visitor keep the provider after the walk, as ImportForeignPack
        // does to create a pack with it.
        std::shared_ptr<DiskServiceProvider> provider(std::move(owned));
        std::unique_ptr<DiskServiceEnum<DiskServicePack>> packs;
        const uint32_t prc = provider->QueryPacks(&packs);
        // A provider that cannot list its packs is logged and passed; WalkPacks still returns
        // true, because only the provider list decides its result.
        if (prc != Result::kOk || !packs) {
          LOGGER_LOG(logger, kSrc, "Failed to get VDS packs (0x%08x)...", prc);
          return false;
        }
        // Handing the inner result outward makes a stop inside one pack list end the provider loop
        // as well.
        return EnumerateAll<DiskServicePack>(
            packs.get(),
            [&](uint32_t rc) {
              LOGGER_LOG(logger, kSrc, "Failed to get VDS pack (0x%08x)...", rc);
            },
            [&](std::unique_ptr<DiskServicePack>& pack) { return visit(provider, pack); });
      });
  if (stopped) *stopped = stop;
  return true;
}

using DiskVisit = std::function<bool(std::unique_ptr<DiskServiceDisk>&, const DiskProperties&)>;

// The disks of a pack with their properties; true when `visit` asked to stop.
bool WalkDisks(DiskServicePack* pack, Logger* logger, uint32_t src, const DiskVisit& visit) {
  std::unique_ptr<DiskServiceEnum<DiskServiceDisk>> disks;
  const uint32_t rc = pack->QueryDisks(&disks);
  // A failed query gives the same false as a walk that ran to its end, so callers simply carry on
  // with the next pack.
  if (rc != Result::kOk || !disks) {
    LOGGER_LOG(logger, src, "Failed to get VDS disks (0x%08x)...", rc);
    return false;
  }
  return EnumerateAll<DiskServiceDisk>(
      disks.get(),
      [&](uint32_t rc) { LOGGER_LOG(logger, src, "Failed to get VDS disk (0x%08x)...", rc); },
      [&](std::unique_ptr<DiskServiceDisk>& disk) {
        DiskProperties props;
        const uint32_t drc = disk->Properties(&props);
        // A disk whose properties cannot be read never reaches `visit`, so the callbacks need no
        // check of their own.
        if (drc != Result::kOk) {
          LOGGER_LOG(logger, src, "Failed to get VDS disk properties (0x%08x)...", drc);
          return false;
        }
        return visit(disk, props);
      });
}

// The volumes of a pack; true when `visit` asked to stop.
bool WalkVolumes(DiskServicePack* pack, Logger* logger,
                 const std::function<bool(std::unique_ptr<DiskServiceVolume>&)>& visit) {
  std::unique_ptr<DiskServiceEnum<DiskServiceVolume>> volumes;
  const uint32_t rc = pack->QueryVolumes(&volumes);
  if (rc != Result::kOk || !volumes) {
    LOGGER_LOG(logger, kSrc, "Failed to get VDS volumes (0x%08x)...", rc);
    return false;
  }
  // Unlike in WalkDisks, the volume arrives without its properties, and callbacks read what they
  // need; CollectHostVolumes, for one, wants only the names.
  return EnumerateAll<DiskServiceVolume>(
      volumes.get(),
      [&](uint32_t rc) { LOGGER_LOG(logger, kSrc, "Failed to get VDS volume (0x%08x)...", rc); },
      visit);
}

// The GUID path names of a volume; false (logged) when they cannot be read.
bool VolumeNames(DiskServiceVolume* volume, Logger* logger, std::vector<std::string>* names) {
  std::unique_ptr<DiskServiceVolumeNames> folders;
  uint32_t rc = volume->MountFolders(&folders);
  if (rc != Result::kOk || !folders) {
    LOGGER_LOG(logger, kSrc, "Failed to get VDS mf3 (0x%08x)...", rc);
    return false;
  }
  rc = folders->GuidPathNames(names);
  if (rc != Result::kOk) {
    LOGGER_LOG(logger, kSrc, "Failed to get VDS volume names (0x%08x)...", rc);
    return false;
  }
  return true;
}

// Logs a failure itself, so callers only decide whether to pass the volume; `props` is meant to be
// read only after true.
bool VolumeProps(DiskServiceVolume* volume, Logger* logger, VolumeProperties* props) {
  const uint32_t rc = volume->Properties(props);
  if (rc == Result::kOk) return true;
  LOGGER_LOG(logger, kSrc, "Failed to get VDS volume properties (0x%08x)...", rc);
  return false;
}

bool PackProps(DiskServicePack* pack, Logger* logger, PackProperties* props) {
  const uint32_t rc = pack->Properties(props);
  if (rc == Result::kOk) return true;
  LOGGER_LOG(logger, kSrc, "Failed to get VDS pack properties (0x%08x)...", rc);
  return false;
}

// A device name "\\?\NAME" names the disk `wanted` ("NAME").
bool DiskNameMatches(const std::string& device, const std::string& wanted) {
  // Only the length of the prefix counts, not its characters. For "\\?\PhysicalDrive10" the
  // comparison starts at index 4 and covers the whole rest, so "PhysicalDrive1" does not match it.
  // The size test keeps the start position inside the string and stops an empty `wanted` from
  // matching a bare prefix.
  return device.size() > kDevicePrefixLength &&
         device.compare(kDevicePrefixLength, std::string::npos, wanted) == 0;
}

// The read-only flag is cleared before the disk goes online, so that it does not come up write
// protected. Whether the flag is set is taken from `props`, which therefore has to be freshly
// read.
void BringOnline(DiskServiceDisk* disk, const DiskProperties& props) {
  if (props.flags & platform::DiskFlag::kReadOnly) disk->ClearFlags(platform::DiskFlag::kReadOnly);
  disk->Online();
}

// Step of SetDiskOnline over the disks of no pack: brings the wanted one online when offline.
void KickUnallocated(DiskService* service, const std::string& name, Logger* logger) {
  // Disks in no pack are not reached by WalkPacks, so they need this list of their own.
  std::unique_ptr<DiskServiceEnum<DiskServiceDisk>> disks;
  const uint32_t rc = service->QueryUnallocatedDisks(&disks);
  if (rc != Result::kOk || !disks) {
    LOGGER_LOG(logger, kSrc, "Failed to get list of unallocated disk (0x%08x)...", rc);
    return;
  }
  EnumerateAll<DiskServiceDisk>(
      disks.get(),
      [&](uint32_t rc) { LOGGER_LOG(logger, kSrc, "Fail to get disk interface (0x%08x)...", rc); },
      [&](std::unique_ptr<DiskServiceDisk>& disk) {
        DiskProperties props;
        const uint32_t drc = disk->Properties(&props);
        if (drc != Result::kOk) {
          LOGGER_LOG(logger, kSrc, "Failed to get disk properties (0x%08x)...", drc);
          return false;
        }
        if (!DiskNameMatches(props.name, name)) return false;
        // The first match ends the search, whether or not it was offline.
        if (props.status == platform::DiskStatus::kOffline) BringOnline(disk.get(), props);
        return true;
      });
}

// Sleeps in slices so that a cleared flag is noticed after about one slice: 250 ms becomes sleeps
// of 100, 100 and 50. The end is fixed up front on the monotonic clock, so slices that overrun do
// not add up.
void SleepWhileRunning(uint32_t ms, const std::atomic<bool>* running) {
  Env* env = Env::Current();
  const uint64_t end = env->MonotonicMillis() + ms;
  while (IsRunning(running)) {
    const uint64_t now = env->MonotonicMillis();
    if (now >= end) break;
    env->SleepMillis(static_cast<uint32_t>(std::min<uint64_t>(end - now, kSleepSliceMs)));
  }
}

}  // namespace

// Goes from platform to loader to service. Each failure is logged and gives null, so the caller
// must test the pointer, which it then owns.
std::unique_ptr<DiskService> LoadVdsService(platform::DiskServicePlatform* platform,
                                            Logger* logger) {
  std::unique_ptr<platform::DiskServiceLoader> loader;
  // A null platform becomes kFailed and shares the error path of a loader that cannot be created.
  uint32_t rc = platform ? platform->CreateLoader(&loader) : Result::kFailed;
  if (rc != Result::kOk || !loader) {
    LOGGER_ERROR(logger, kSrc, "Failed to get VDS service loader (0x%08x)...", rc);
    return nullptr;
  }
  std::unique_ptr<DiskService> service;
  rc = loader->LoadService(std::string(), &service);
  loader.reset();
  if (rc != Result::kOk || !service) {
    LOGGER_ERROR(logger, kSrc, "Failed to load VDS service (0x%08x)...", rc);
    return nullptr;
  }
  // The service may still be starting when it is loaded, so the wait comes before it is handed out
  // for queries.
  service->WaitForReady();
  return service;
}

// Looks for the disk in rounds until a pack holds it, the time limit passes or the flag is
// cleared. Nothing is returned, so the caller is not told whether the disk was found. With the
// default waits of 60000 and 2000 ms there are at most 30 rounds, since each unsuccessful one ends
// in a pause.
void SetDiskOnline(DiskService* service, const std::string& name, bool online, Logger* logger,
                   const std::atomic<bool>* running, const VdsWaits& waits) {
  if (!IsRunning(running)) return;
  Env* env = Env::Current();
  const uint64_t start = env->MonotonicMillis();
  for (;;) {
    // Comes before the pack walk, so that a disk which joins a pack once it is online can be found
    // there in this round or a later one. A match in this step alone does not count as found.
    if (online) KickUnallocated(service, name, logger);
    bool found = false;
    const bool listed = WalkPacks(
        service, logger,
        [&](const std::shared_ptr<DiskServiceProvider>&, std::unique_ptr<DiskServicePack>& pack) {
          return WalkDisks(
              pack.get(), logger, kSrc,
              [&](std::unique_ptr<DiskServiceDisk>& disk, const DiskProperties& props) {
                if (!DiskNameMatches(props.name, name)) return false;
                // Offline is requested whatever the status, while online is requested only for a
                // disk that is offline now.
                if (!online)
                  disk->Offline();
                else if (props.status == platform::DiskStatus::kOffline)
                  BringOnline(disk.get(), props);
                // Found means seen in a pack, even when the disk was online already and nothing
                // had to be done.
                found = true;
                return true;
              });
        });
    // A failed provider listing ends the call at once; only a disk that is not reported yet is
    // waited for.
    if (!listed || found) return;
    LOGGER_DEBUG(logger, kSrc, "Kick missed disk...");
    SleepWhileRunning(waits.kickMs, running);
    // The limit is tested after the pause, so there is one look even with a limit of 0, and the
    // last pause may run past the limit.
    if (!IsRunning(running) || env->MonotonicMillis() - start >= waits.diskLimitMs) return;
  }
}

// Acts on the first volume that has `path` among its names, then ends the walk. There is no retry
// as in SetDiskOnline: a volume not reported now is left alone.
void SetVolumeOnline(DiskService* service, const std::string& path, bool online, Logger* logger) {
  WalkPacks(
      service, logger,
      [&](const std::shared_ptr<DiskServiceProvider>&, std::unique_ptr<DiskServicePack>& pack) {
        return WalkVolumes(pack.get(), logger, [&](std::unique_ptr<DiskServiceVolume>& volume) {
          std::vector<std::string> names;
          if (!VolumeNames(volume.get(), logger, &names)) return false;
          if (std::find(names.begin(), names.end(), path) == names.end()) return false;
          if (online) {
            VolumeProperties props;
            // Mounts only a volume known to be offline; when its properties cannot be read it is
            // left as it is, and the walk still ends.
            if (VolumeProps(volume.get(), logger, &props) &&
                props.status == platform::VolumeStatus::kOffline)
              volume->Mount();
          } else {
            volume->Dismount(true, true);
          }
          return true;
        });
      });
}

// The callbacks return false throughout, so that the walk covers all packs and disks. `ids` is not
// cleared first, and it has the form that ImportForeignPack takes as `before`.
void CollectForeignPacks(DiskService* service, std::vector<DiskServiceId>* ids, Logger* logger) {
  constexpr uint32_t kTrace = LogSource::VdsTrace;
  WalkPacks(
      service, logger,
      [&](const std::shared_ptr<DiskServiceProvider>&, std::unique_ptr<DiskServicePack>& pack) {
        PackProperties props;
        if (!PackProps(pack.get(), logger, &props)) return false;
        if (props.flags & platform::PackFlag::kForeign) ids->push_back(props.id);
        LOGGER_LOG(logger, kTrace, "Pack %s [%s]: %u %lu",
                   platform::DiskServiceIdText(props.id).c_str(), NameOrMissing(props.name),
                   props.status, static_cast<unsigned long>(props.flags));
        WalkDisks(pack.get(), logger, kTrace,
                  [&](std::unique_ptr<DiskServiceDisk>&, const DiskProperties& disk) {
                    LOGGER_LOG(logger, kTrace, "Disk %s [%s]: %u %lu",
                               platform::DiskServiceIdText(disk.id).c_str(),
                               NameOrMissing(disk.name), disk.status,
                               static_cast<unsigned long>(disk.flags));
                    return false;
                  });
        return false;
      },
      nullptr, [&] { LOGGER_LOG(logger, kSrc, "Provider"); });
}

// One walk picks the target pack, the foreign pack and its dynamic disks; then the disks are
// migrated by id. `name` is set as soon as the foreign pack is picked, so each later failure has
// to clear it. When no foreign pack is found it is left untouched.
bool ImportForeignPack(DiskService* service, const std::vector<DiskServiceId>& before,
                       std::string* name, Logger* logger) {
  std::unique_ptr<DiskServicePack> onlinePack, foreignPack;
  PackProperties onlineProps;
  std::shared_ptr<DiskServiceProvider> foreignProvider;
  std::vector<DiskServiceId> dynamicDisks;
  WalkPacks(
      service, logger,
      [&](const std::shared_ptr<DiskServiceProvider>& provider,
          std::unique_ptr<DiskServicePack>& pack) {
        PackProperties props;
        if (!PackProps(pack.get(), logger, &props)) return false;
        // The first online pack with a name becomes the target. It has to be moved out, because
        // `pack` is released after the callback; later packs then fall through to the foreign
        // test.
        if (!onlinePack && props.status == platform::PackStatus::kOnline && !props.name.empty()) {
          onlinePack = std::move(pack);
          onlineProps = props;
        } else if (!foreignPack && (props.flags & platform::PackFlag::kForeign) &&
                   !Contains(before, props.id)) {
          // Collected apart from `dynamicDisks`, so a foreign pack without dynamic disks leaves
          // nothing behind and a later one can still be chosen.
          std::vector<DiskServiceId> dynamic;
          WalkDisks(pack.get(), logger, kSrc,
                    [&](std::unique_ptr<DiskServiceDisk>&, const DiskProperties& disk) {
                      if (disk.flags & platform::DiskFlag::kDynamic) dynamic.push_back(disk.id);
                      return false;
                    });
          if (!dynamic.empty()) {
            foreignPack = std::move(pack);
            // Kept so that, without an online pack, the target can be created by the provider that
            // holds the foreign one.
            foreignProvider = provider;
            dynamicDisks.swap(dynamic);
            LOGGER_DEBUG(logger, kSrc, "Found foreign pack: %s...", NameOrMissing(props.name));
            *name = std::string(kTargetNamePrefix) + kDynamicGroupMarker +
                    (props.name.empty() ? platform::DiskServiceIdText(props.id) : props.name);
          }
        }
        // A foreign pack met first does not end the walk, since an online one may still follow.
        return onlinePack && foreignPack;
      });
  if (!foreignPack) return false;

  if (!onlinePack) {
    const uint32_t rc = foreignProvider->CreatePack(&onlinePack);
    if (rc != Result::kOk || !onlinePack) {
      LOGGER_ERROR(logger, kSrc, "Failed to get to allocate empty online VDS pack (0x%08x)...", rc);
      name->clear();
      return false;
    }
    // The id of a new pack is known only from its properties, and the migration needs it as its
    // target.
    const uint32_t prc = onlinePack->Properties(&onlineProps);
    if (prc != Result::kOk) {
      LOGGER_ERROR(logger, kSrc, "Failed to get online VDS pack properties (0x%08x)...", prc);
      name->clear();
      return false;
    }
  }

  const size_t count = dynamicDisks.size();
  // `count` is at least 1, since a foreign pack is picked only with dynamic disks. The nothrow
  // arrays turn a lack of memory into kOutOfMemory, which takes the same failure path as a refused
  // migration.
  std::unique_ptr<DiskServiceId[]> disks(new (std::nothrow) DiskServiceId[count]);
  std::unique_ptr<uint32_t[]> results(new (std::nothrow) uint32_t[count]);
  bool reboot = false;
  uint32_t rc = Result::kOutOfMemory;
  if (disks && results) {
    std::copy(dynamicDisks.begin(), dynamicDisks.end(), disks.get());
    rc = foreignPack->MigrateDisks(disks.get(), count, onlineProps.id, true, false, results.get(),
                                   &reboot);
  }
  // A migration that asks for a reboot counts as failed even when its code is kOk.
  if (rc != Result::kOk || reboot) {
    LOGGER_LOG(logger, kSrc, "Failed to import foreign group (0x%08x, %s)...", rc,
               reboot ? "reboot" : "no reboot");
    name->clear();
    return false;
  }
  service->Reenumerate();
  return true;
}

// Works as a pair of calls on the same lists, first with `record` true and later with false, so
// that only what went missing in between is removed. If disk A was recorded and A and B are
// missing now, only B is removed. Both lists must be non-null in either mode, as clean mode reads
// them.
bool CleanDynamicPack(DiskService* service, std::vector<DiskServiceId>* missingDisks,
                      std::vector<DiskServiceId>* failedVolumes, bool record, Logger* logger) {
  std::unique_ptr<DiskServicePack> dynamicPack;
  const bool listed = WalkPacks(
      service, logger,
      [&](const std::shared_ptr<DiskServiceProvider>&, std::unique_ptr<DiskServicePack>& pack) {
        PackProperties props;
        if (!PackProps(pack.get(), logger, &props)) return false;
        if (props.status != platform::PackStatus::kOnline || props.name.empty()) return false;
        LOGGER_DEBUG(logger, kSrc, "Found dynamic pack: %s...", props.name.c_str());
        dynamicPack = std::move(pack);
        return true;
      });
  if (!listed) return false;
  // Without an online named pack there is nothing to record or clean, which counts as success.
  if (!dynamicPack) return true;

  // Removal waits until both walks are over, so the disk list is not changed while it is read, and
  // failed volumes, which may lie on a missing disk, are deleted first.
  std::vector<DiskServiceId> removals;
  WalkDisks(dynamicPack.get(), logger, kSrc,
            [&](std::unique_ptr<DiskServiceDisk>&, const DiskProperties& disk) {
              if (disk.status != platform::DiskStatus::kMissing) return false;
              LOGGER_LOG(logger, kSrc, "Missing disk %s...",
                         platform::DiskServiceIdText(disk.id).c_str());
              if (record)
                missingDisks->push_back(disk.id);
              else if (!Contains(*missingDisks, disk.id))
                removals.push_back(disk.id);
              return false;
            });
  WalkVolumes(dynamicPack.get(), logger, [&](std::unique_ptr<DiskServiceVolume>& volume) {
    VolumeProperties props;
    // A volume with unreadable properties is passed, so nothing is deleted without a known failed
    // status.
    if (!VolumeProps(volume.get(), logger, &props) ||
        props.status != platform::VolumeStatus::kFailed)
      return false;
    LOGGER_LOG(logger, kSrc, "Failed volume %s...", platform::DiskServiceIdText(props.id).c_str());
    if (record)
      failedVolumes->push_back(props.id);
    else if (!Contains(*failedVolumes, props.id))
      volume->Delete(true);
    return false;
  });
  if (!record) {
    for (const DiskServiceId& id : removals) {
      // A refused removal is only logged; the remaining disks are still tried and the result stays
      // true.
      const uint32_t rc = dynamicPack->RemoveMissingDisk(id);
      if (rc != Result::kOk)
        LOGGER_WARN(logger, kSrc, "Failed to remove missing disk (0x%08x)...", rc);
    }
  }
  return true;
}

void CollectHostVolumes(DiskService* service, std::vector<std::string>* names, Logger* logger) {
  WalkPacks(
      service, logger,
      [&](const std::shared_ptr<DiskServiceProvider>&, std::unique_ptr<DiskServicePack>& pack) {
        PackProperties props;
        // A pack with unreadable properties is left out too, as it cannot be told whether it is
        // foreign.
        if (!PackProps(pack.get(), logger, &props) || (props.flags & platform::PackFlag::kForeign))
          return false;
        WalkVolumes(pack.get(), logger, [&](std::unique_ptr<DiskServiceVolume>& volume) {
          std::vector<std::string> found;
          // A volume with several names adds them all; one whose names cannot be read adds none.
          if (VolumeNames(volume.get(), logger, &found))
            names->insert(names->end(), found.begin(), found.end());
          return false;
        });
        return false;
      });
}
