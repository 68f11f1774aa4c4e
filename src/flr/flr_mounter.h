#pragma once
// Attaches recovery targets to this host through its iSCSI initiator, mounts their data
// volumes read-only and journals every attachment so that a later worker can undo it.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FlrProtocol.pb.h"
#include "flr/flr_disk_service_host.h"
#include "flr/vds_operations.h"
#include "platform/disk_service.h"
#include "platform/threads.h"

class IscsiHost;
class Logger;
struct FlrGroup;
class Storage;

using RunFlag_t = std::atomic<bool>;

// Where journals and mount points live, and the waits (tests shorten them).
struct FlrMounterConfig {
  std::string journalRoot = "qm-base";
  std::string mountRoot = "qm-flr";
  uint32_t logoutTries = 60;  // logouts repeated while the session is busy
  uint32_t logoutRetryMs = 1000;
  uint32_t lockWaitMs = 1000;  // one wait for the mounter lock
  uint32_t settleMs = 0;       // after dismounting, before logging out
  VdsWaits vdsWaits;           // for a disk the disk service does not report yet
  // The disk service (not owned); none: the Linux form over the mounter's own sessions.
  platform::DiskServicePlatform* diskService = nullptr;
};

struct FlrPartitionRecord {
  std::string id;  // "c:", "d:", ... once mounted; empty before
  std::string fileSystem = "unknown";
  uint64_t size = 0;
  uint64_t startOffset = 0;
  std::string volumePath;  // the mount point; empty while not mounted
  // The disk service's name of the volume (a group's volume); empty for a partition, which
  // the mounter attaches itself.
  std::string volumeName;
  // Names in the volume's root that its driver shows but that are no files or folders
  // (a FAT volume's label entries).
  std::vector<std::string> rootHidden;
};

struct FlrTargetEntry {
  uint32_t useCount = 0;  // 0 attached only; n mounted for n requests
  std::string device;
  std::vector<FlrPartitionRecord> partitions;
  bool hasSession = false;
  uint64_t session = 0;
  std::string journalName;
  std::vector<std::string> members;  // of a group: the targets whose disks hold it
};

// Status codes of the mounter.
namespace FlrCode {
constexpr uint32_t kNoMemory = 12;
constexpr uint32_t kUnavailable = 14;  // stopped, or no target could be attached
constexpr uint32_t kInvalid = 22;
constexpr uint32_t kSessionsUnknown = 5;
constexpr uint32_t kStopped = 105;
constexpr uint32_t kUnmountFailed = 16;  // a volume could not be unmounted (busy)
}  // namespace FlrCode

class FlrIscsiMounter {
 public:
  // host is not owned and outlives the mounter.
  FlrIscsiMounter(Logger* logger, IscsiHost* host,
                  const FlrMounterConfig& config = FlrMounterConfig());
  // Undoes every attachment (deleting their journals) unless the running flag was cleared.
  ~FlrIscsiMounter();
  FlrIscsiMounter(const FlrIscsiMounter&) = delete;
  FlrIscsiMounter& operator=(const FlrIscsiMounter&) = delete;

  uint32_t Lock(const RunFlag_t* running);
  uint32_t Unlock();
  // Cleared once when the engine stops: waits end, per-target steps give 105, and the
  // destructor leaves attachments (and journals) for a replay.
  void SetRunning(bool on) { running_ = on; }
  bool Running() const { return running_; }

  uint32_t ConnectTargets(const std::string& journal, const FlrProtocol::IscsiHint& hint,
                          FlrProtocol::IscsiMount* mount, const RunFlag_t* running);
  uint32_t MountTargets(const std::string& journal, const FlrProtocol::IscsiHint& hint,
                        FlrProtocol::IscsiMount* mount, const RunFlag_t* running);
  uint32_t UnmountTargets(const FlrProtocol::IscsiHint& hint, const RunFlag_t* running);
  // Mount point of the partition, empty when target or partition is unknown.
  std::string BuildPath(const std::string& target, const std::string& partition,
                        const RunFlag_t* running, bool* ntfs = nullptr,
                        std::vector<std::string>* rootHidden = nullptr);
  // Tears everything down regardless of use counts; OR of the failed steps' codes.
  int Cleanup(bool sessionListUnknown, bool deleteJournals);

  // Called with the lock held (engine idle check), or before any handler runs (replay).
  size_t TargetCount() const { return targets_.size(); }
  std::map<std::string, FlrTargetEntry>& Targets() { return targets_; }
  // Mount point of a partition of a target: mountRoot/target/letter.
  std::string MountPathFor(const std::string& target, const std::string& id) const;
  Storage* JournalStorage() { return journal_.get(); }

 private:
  // Lock, logging a failure.
  uint32_t LockLogged(const RunFlag_t* running);
  uint32_t ConnectTarget(const std::string& portal, const std::string& name, FlrTargetEntry* entry);
  uint32_t DisconnectTarget(const std::string& name, FlrTargetEntry* entry);
  // Journals each volume before mounting it; *journalFailed when a journal append failed
  // (the mount request then ends with its code).
  uint32_t MountDevice(const std::string& name, FlrTargetEntry* entry,
                       platform::DiskService* service, bool* journalFailed);
  // Journals the target, logs in, journals it again with its device; on success the entry
  // is in the map. *journalFailed when an append failed (the request ends with its code).
  uint32_t AttachJournalled(const std::string& portal, const std::string& name,
                            FlrTargetEntry* entry, bool* journalFailed);
  // Takes the disk's volumes (their service names) offline and unmounts them, then the disk
  // offline. `service` may be none.
  uint32_t UnmountDevice(const std::string& name, FlrTargetEntry* entry,
                         platform::DiskService* service);
  // Mounts the volume at `offset` of `device` on the mount point of `id`; true once mounted,
  // with the record's id, mount point and file system set.
  bool MountRecord(const std::string& name, const std::string& device, uint64_t offset,
                   const std::string& id, FlrPartitionRecord* record);
  // The LVM2 groups on the attached disks that a disk of `handled` belongs to: a group
  // mounted already counts one more use, a new one gets an entry with its volumes (journalled
  // like a target). *journalFailed when an append failed.
  uint32_t MountGroupsLocked(const std::string& journal, const std::vector<std::string>& handled,
                             FlrProtocol::IscsiMount* mount, const RunFlag_t* running,
                             bool* journalFailed);
  uint32_t MountGroupVolumes(const std::string& name, const FlrGroup& group, FlrTargetEntry* entry,
                             bool* journalFailed);
  // Imports the first new foreign dynamic group and mounts its new volumes; true with an
  // entry under *name. *journalResult is set when a journal append failed.
  bool MountForeignGroup(const std::string& journal, std::string* name,
                         const std::vector<platform::DiskServiceId>& before,
                         platform::DiskService* service, uint32_t* journalResult);
  // Unmounts a group's volumes, then stops serving their files (which keep its disks busy).
  uint32_t ReleaseGroup(const std::string& name, FlrTargetEntry* entry,
                        platform::DiskService* service);
  std::unique_ptr<platform::DiskService> LoadService();
  // Drops the service and what its queries probed (which holds disks open).
  void ReleaseService(std::unique_ptr<platform::DiskService>* service);
  // The targets whose disks are `devices`.
  std::vector<std::string> TargetsOf(const std::vector<std::string>& devices) const;
  uint32_t LogoutBusy(FlrTargetEntry* entry);
  uint32_t AppendTargetJournalLocked(const std::string& journal, const std::string& name,
                                     const FlrTargetEntry& entry);
  uint32_t AppendPartitionsJournalLocked(const std::string& journal, const std::string& name,
                                         const FlrTargetEntry& entry);
  // One volume about to be mounted at `path`.
  uint32_t AppendVolumeJournalLocked(const std::string& journal, const std::string& name,
                                     const std::string& id, uint64_t size, const std::string& path);
  void CollectLiveJournals(std::set<std::string>* names) const;
  void DeleteUnusedJournals(const std::set<std::string>& names);
  void AddTargetHint(const std::string& name, const FlrTargetEntry& entry, bool partitions,
                     FlrProtocol::IscsiMount* mount) const;
  void SleepWhileRunning(uint32_t ms);

  Logger* logger_;
  IscsiHost* host_;
  FlrMounterConfig config_;
  Mutex lock_;
  Mutex wait_lock_;
  CondVar wake_{&wait_lock_};
  std::atomic<bool> running_{true};
  std::unique_ptr<Storage> journal_;
  std::map<std::string, FlrTargetEntry> targets_;
  FlrDiskServiceHost disk_host_;
  std::unique_ptr<platform::DiskServicePlatform> linux_service_;
  platform::DiskServicePlatform* disk_service_ = nullptr;
};

// A target name that can name a folder: the project's prefix, then only letters, digits
// and ". _ - :".
bool IsMountableTargetName(const std::string& name);
// A name of the entry of an LVM2 or dynamic disk group: the prefix, "devmapper:" or "ldm:",
// and at least two more characters.
bool IsGroupName(const std::string& name);
// A group name of the "ldm:" form (an imported dynamic disk group).
bool IsDynamicGroupName(const std::string& name);
