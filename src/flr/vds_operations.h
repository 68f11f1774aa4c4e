#pragma once
// Disk and volume work of the recovery mounter through the host's disk service: bring a
// disk or volume online or offline, list and import foreign dynamic groups, and clean the
// dynamic group of what went missing when one of its disks was detached. Failures of the
// service are logged and skipped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_service.h"

class Logger;

// Waits of SetDiskOnline: how long a disk the service does not report is waited for, and
// the pause between two looks.
struct VdsWaits {
  uint32_t diskLimitMs = 60000;
  uint32_t kickMs = 2000;
};

// The service of this host, ready; none when it cannot be loaded.
std::unique_ptr<platform::DiskService> LoadVdsService(platform::DiskServicePlatform* platform,
                                                      Logger* logger);

// `name` is the device name without its "\\.\" prefix. Waits (up to waits.diskLimitMs)
// for a disk the service does not report yet; returns at once when running is clear.
void SetDiskOnline(platform::DiskService* service, const std::string& name, bool online,
                   Logger* logger, const std::atomic<bool>* running,
                   const VdsWaits& waits = VdsWaits());

// `path` is a volume GUID path with its trailing separator.
void SetVolumeOnline(platform::DiskService* service, const std::string& path, bool online,
                     Logger* logger);

// Appends the ids of the foreign packs to `ids` and traces every pack and disk.
void CollectForeignPacks(platform::DiskService* service, std::vector<platform::DiskServiceId>* ids,
                         Logger* logger);

// Imports the first foreign pack with dynamic disks that is not in `before` into the host's
// online dynamic pack (made when there is none). True with the group's name in `name`.
bool ImportForeignPack(platform::DiskService* service,
                       const std::vector<platform::DiskServiceId>& before, std::string* name,
                       Logger* logger);

// Record mode appends the missing disks and failed volumes of the online dynamic pack to the
// lists; clean mode removes those not in the lists. False only when the providers cannot be
// listed.
bool CleanDynamicPack(platform::DiskService* service,
                      std::vector<platform::DiskServiceId>* missingDisks,
                      std::vector<platform::DiskServiceId>* failedVolumes, bool record,
                      Logger* logger);

// The GUID path names of the volumes of every pack that is not foreign: the volumes the host
// can mount.
void CollectHostVolumes(platform::DiskService* service, std::vector<std::string>* names,
                        Logger* logger);
