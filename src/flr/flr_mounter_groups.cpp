// The volume groups of the mounter: LVM2 groups assembled over the attached disks and the
// foreign dynamic group a mount imports, each mounted and journalled like one more target.
#include "flr/flr_mounter.h"

#include <algorithm>

#include "common/logger.h"
#include "flr/flr_group_assembly.h"
#include "flr_rules.h"
#include "platform/iscsi_host.h"

namespace {

constexpr uint32_t kSrc = LogSource::Flr;

// A null flag means there is nothing to stop the work with, so it counts as running.
bool IsRunning(const RunFlag_t* running) { return running == nullptr || running->load(); }

}  // namespace

// The name must start with one of the two group markers and go on for at least two more
// characters; a bare marker, or a marker plus one character, is no group name.
bool IsGroupName(const std::string& name) {
  const std::string ldm = std::string(kTargetNamePrefix) + kDynamicGroupMarker;
  const std::string devmapper = std::string(kTargetNamePrefix) + kLvmGroupMarker;
  return (name.size() > ldm.size() + 1 && name.compare(0, ldm.size(), ldm) == 0) ||
         (name.size() > devmapper.size() + 1 && name.compare(0, devmapper.size(), devmapper) == 0);
}

bool IsDynamicGroupName(const std::string& name) {
  const std::string ldm = std::string(kTargetNamePrefix) + kDynamicGroupMarker;
  return IsGroupName(name) && name.compare(0, ldm.size(), ldm) == 0;
}

// Results follow the order of `devices`, and a device that no target holds adds nothing. Group
// entries are skipped, so a group is never listed as a member.
std::vector<std::string> FlrIscsiMounter::TargetsOf(const std::vector<std::string>& devices) const {
  std::vector<std::string> names;
  for (const std::string& device : devices)
    for (const auto& t : targets_)
      if (!IsGroupName(t.first) && t.second.device == device) names.push_back(t.first);
  return names;
}

// Unmounts first and retires the volume files second, because the mounts read from those files.
// When unmounting fails, the files are kept and its code is passed on. Callers erase the target
// entry only on 0.
uint32_t FlrIscsiMounter::ReleaseGroup(const std::string& name, FlrTargetEntry* entry,
                                       platform::DiskService* service) {
  uint32_t r = UnmountDevice(name, entry, service);
  if (r != 0) return r;
  r = disk_host_.RetireGroup(name);
  if (r != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to release the volume files of group \"%s\" (%u)...",
                 name.c_str(), r);
    return FlrCode::kUnmountFailed;
  }
  return 0;
}

// Two counters run here: `i` names the served file, while `matched` picks the mount id and grows
// only after a successful mount. With three volumes of which the second fails, the files are "0",
// "1" and "2", and the third volume reuses the id the second one tried. Only a stop or a journal
// failure gives a non-zero result.
uint32_t FlrIscsiMounter::MountGroupVolumes(const std::string& name, const FlrGroup& group,
                                            FlrTargetEntry* entry, bool* journalFailed) {
  unsigned matched = 0;
  for (size_t i = 0; i < group.volumes.size(); ++i) {
    if (!running_) return FlrCode::kStopped;
    const FlrGroupVolume& volume = group.volumes[i];
    FlrPartitionRecord record;
    record.size = volume.size;
    record.fileSystem.clear();  // until the mount names it
    std::string id;
    // Once the mount ids run out, the remaining volumes are neither served nor recorded, and the
    // call still returns 0.
    if (!PartitionDeviceName(matched, &id)) break;
    // Journalled before its file exists: a worker that dies now leaves a record of it.
    uint32_t r = AppendVolumeJournalLocked(entry->journalName, name, id, volume.size,
                                           MountPathFor(name, id));
    if (r != 0) {
      *journalFailed = true;
      return r;
    }
    std::string file;
    const FlrGroupVolume reader = volume;  // its copy keeps the volume's disks open
    r = host_->ServeVolume(
        name, std::to_string(i), volume.size,
        [reader](uint64_t offset, void* buffer, uint64_t length) {
          return reader.Read(offset, buffer, length);
        },
        &file);
    if (r != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to serve volume \"%s\" of group \"%s\" (%u)...",
                   volume.name.c_str(), group.name.c_str(), r);
    } else if (MountRecord(name, file, 0, id, &record)) {
      ++matched;
    }
    // A volume that failed is recorded as well; MountGroupsLocked tells the mounted ones by a
    // non-empty volumePath.
    entry->partitions.push_back(record);
  }
  return 0;
}

// Takes each assembled group with a disk among the `handled` targets and journals the target,
// mounts its volumes, then journals the partitions. A group without a mountable volume is dropped
// and the loop goes on; a stop ends the loop with 0, and only a journal failure returns an error.
uint32_t FlrIscsiMounter::MountGroupsLocked(const std::string& journal,
                                            const std::vector<std::string>& handled,
                                            FlrProtocol::IscsiMount* mount,
                                            const RunFlag_t* running, bool* journalFailed) {
  // Groups list their disks by device, while `handled` and the entry's members hold target names;
  // this map translates between the two.
  std::map<std::string, std::string> targetOf;
  for (const auto& t : targets_) {
    if (IsGroupName(t.first) || t.second.device.empty()) continue;
    targetOf[t.second.device] = t.first;
  }
  std::vector<FlrGroup> groups;
  disk_host_.LvmGroups(&groups);
  const std::set<std::string> ours(handled.begin(), handled.end());
  for (const FlrGroup& group : groups) {
    if (!IsRunning(running) || !running_) break;
    // One handled disk is enough: a group over disks A and B is taken even when only B's target
    // was handled.
    bool touched = false;
    for (const std::string& disk : group.disks) touched |= ours.count(targetOf[disk]) != 0;
    if (!touched) continue;
    const std::string& name = group.targetName;
    if (!IsMountableTargetName(name)) {
      LOGGER_LOG(logger_, kSrc, "Group \"%s\" has a name no target can carry, left out...",
                 group.name.c_str());
      continue;
    }
    auto it = targets_.find(name);
    if (it != targets_.end()) {
      // A group that is already mounted gains one more use and is reported again, but is neither
      // journalled nor mounted a second time.
      ++it->second.useCount;
      AddTargetHint(name, it->second, true, mount);
      continue;
    }
    FlrTargetEntry fresh;
    fresh.journalName = journal;
    // The record is written before the entry joins `targets_`, so a failed write leaves no entry
    // to undo.
    uint32_t r = AppendTargetJournalLocked(journal, name, fresh);
    if (r != 0) {
      *journalFailed = true;
      return r;
    }
    FlrTargetEntry& entry = targets_[name];
    entry = fresh;
    for (const std::string& disk : group.disks) entry.members.push_back(targetOf[disk]);
    r = MountGroupVolumes(name, group, &entry, journalFailed);
    // The flag is tested instead of `r` because a stop also returns non-zero, yet volumes mounted
    // before the stop are kept. Nothing here resets the flag, so it must be false on entry.
    if (*journalFailed) {
      // What this call mounted goes again; an entry that cannot go stays for the cleanup.
      if (ReleaseGroup(name, &entry, nullptr) == 0) targets_.erase(name);
      return r;
    }
    bool mounted = false;
    for (const FlrPartitionRecord& p : entry.partitions) mounted |= !p.volumePath.empty();
    if (!mounted) {
      LOGGER_ERROR(logger_, kSrc, "No volume of group \"%s\" could be mounted...",
                   group.name.c_str());
      // What was served goes again; an entry that cannot go stays for unmount and cleanup.
      if (ReleaseGroup(name, &entry, nullptr) == 0) targets_.erase(name);
      continue;
    }
    entry.useCount = 1;
    AddTargetHint(name, entry, true, mount);
    // The volumes are journalled again now that their mounts are known; on replay, a later record
    // with the same id replaces the earlier one.
    r = AppendPartitionsJournalLocked(journal, name, entry);
    if (r != 0) {
      *journalFailed = true;
      return r;
    }
  }
  return 0;
}

// Returns true only when at least one volume was mounted. `*journalResult` is written only on a
// journal failure, so the caller must initialise it to tell that case from a group that could not
// be used.
bool FlrIscsiMounter::MountForeignGroup(const std::string& journal, std::string* name,
                                        const std::vector<platform::DiskServiceId>& before,
                                        platform::DiskService* service, uint32_t* journalResult) {
  std::vector<std::string> snapshot;
  CollectHostVolumes(service, &snapshot, logger_);
  // A group is journalled before its volume files exist: a worker that dies during the
  // import leaves a record of them.
  uint32_t journalled = 0;
  // The callback captures locals by reference, so it must not outlive this call; it is cleared
  // right after the import, ahead of every return.
  disk_host_.SetBeforeServe([&](const std::string& target) {
    journalled = AppendTargetJournalLocked(journal, target, FlrTargetEntry());
    return static_cast<int>(journalled);
  });
  const bool imported = ImportForeignPack(service, before, name, logger_);
  disk_host_.SetBeforeServe(nullptr);
  // Checked before `imported`, so a journal failure is reported as such even when the import
  // failed too.
  if (journalled != 0) {
    *journalResult = journalled;
    return false;
  }
  if (!imported) return false;
  // The name comes from the disks' metadata and becomes folders.
  if (!IsMountableTargetName(*name) || targets_.count(*name) != 0) {
    LOGGER_LOG(logger_, kSrc, "Group \"%s\" has a name no target can carry, left out...",
               name->c_str());
    if (IsMountableTargetName(*name)) disk_host_.RetireGroup(*name);
    return false;
  }
  std::vector<std::string> after;
  CollectHostVolumes(service, &after, logger_);
  std::vector<std::string> fresh;
  // Whatever is listed now but was not before the import belongs to the group: {a, b} before and
  // {a, b, c} after gives {c}.
  for (const std::string& volume : after)
    if (std::find(snapshot.begin(), snapshot.end(), volume) == snapshot.end())
      fresh.push_back(volume);
  if (fresh.empty()) {
    LOGGER_LOG(logger_, kSrc, "Group \"%s\" brought no volume...", name->c_str());
    disk_host_.RetireGroup(*name);
    return false;
  }
  // Replay clears a target's partitions at each target record, so this one has to come before the
  // volume records below.
  uint32_t r = AppendTargetJournalLocked(journal, *name, FlrTargetEntry());
  if (r != 0) {
    disk_host_.RetireGroup(*name);
    *journalResult = r;
    return false;
  }
  FlrTargetEntry entry;
  entry.journalName = journal;
  entry.members = TargetsOf(disk_host_.GroupMembers(*name));
  unsigned matched = 0;
  for (const std::string& volume : fresh) {
    if (!running_) break;
    SetVolumeOnline(service, volume, true, logger_);
    FlrPartitionRecord record;
    record.fileSystem.clear();  // until the mount names it
    record.volumeName = volume;
    // The service names a volume by its file and a separator.
    std::string file = volume;
    if (!file.empty() && file.back() == platform::kLinuxVolumeNameEnd) file.pop_back();
    record.size = host_->DiskSize(file);
    std::string id;
    // A volume left without an id is not mounted, but the entry still records it.
    if (PartitionDeviceName(matched, &id)) {
      // Journalled before it is mounted, as a partition is.
      r = AppendVolumeJournalLocked(journal, *name, id, record.size, MountPathFor(*name, id));
      if (r != 0) {
        *journalResult = r;
        // Added before the release so that ReleaseGroup also gets the volume whose record could
        // not be written.
        entry.partitions.push_back(record);
        ReleaseGroup(*name, &entry, service);
        return false;
      }
      if (MountRecord(*name, file, 0, id, &record)) ++matched;
    }
    entry.partitions.push_back(record);
  }
  if (matched == 0) {
    LOGGER_ERROR(logger_, kSrc, "No volume of group \"%s\" could be mounted...", name->c_str());
    // An entry that cannot go stays for unmount and cleanup.
    if (ReleaseGroup(*name, &entry, service) == 0) return false;
  }
  entry.useCount = 1;
  targets_[*name] = entry;
  return matched != 0;
}
