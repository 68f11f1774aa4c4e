/*
 * Presents the disks of the current sessions, and the groups found on them, to a disk service, and
 * serves the volumes of a group once it is assembled. The disk lister feeds FoundGroups, which
 * caches what probing found; AssembleGroup takes a dynamic group from there, has the host serve
 * its volumes and records it in assembled_. ListGroups shows the recorded groups first and then
 * found ones not yet assembled. ReleaseGroup and RetireGroup drop a record only after the host has
 * retired the volumes.
 */
#include "flr/flr_disk_service_host.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "common/logger.h"
#include "flr/flr_mounter.h"
#include "flr_rules.h"
#include "platform/iscsi_host.h"

using platform::DiskServiceId;
using platform::HostDisk;
using platform::HostGroup;
using platform::HostGroupDisk;
using platform::HostGroupVolume;

namespace {

constexpr uint32_t kSrc = LogSource::Flr;
// Marks the ids this host makes up for disks (groups and volumes carry their own GUIDs).
constexpr uint8_t kDiskIdMark = 0xd1;

// The GUID of a dynamic group or volume as the service's id; false when the text is none.
bool IdOfText(const std::string& text, DiskServiceId* id) {
  return platform::ParseDiskServiceId(text, id);
}

}  // namespace

FlrDiskServiceHost::FlrDiskServiceHost(Logger* logger, IscsiHost* host, DiskLister disks)
    : logger_(logger), host_(host), disks_(std::move(disks)) {}

// A device keeps the id it got first, even if it leaves the sessions and comes back.
DiskServiceId FlrDiskServiceHost::DiskId(const std::string& device) {
  auto it = disk_ids_.find(device);
  if (it != disk_ids_.end()) return it->second;
  DiskServiceId id{};
  // The number is written low byte first: the first device gets 1 in byte 0 and the mark in byte
  // 15. Numbers stay unique only while entries are never erased from disk_ids_.
  uint64_t n = disk_ids_.size() + 1;
  for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
  id[15] = kDiskIdMark;
  disk_ids_[device] = id;
  return id;
}

bool FlrDiskServiceHost::IsSessionDisk(const std::string& device) {
  std::vector<FlrSessionDisk> disks;
  disks_(&disks);
  return std::any_of(disks.begin(), disks.end(),
                     [&](const FlrSessionDisk& d) { return d.device == device; });
}

// The reference is to the cache itself: a later call with other disks, or DropProbes, changes what
// it shows.
const std::vector<FlrGroup>& FlrDiskServiceHost::FoundGroups() {
  std::vector<FlrSessionDisk> disks;
  disks_(&disks);
  // Compared in order, so the same disks listed in another order are probed again.
  std::vector<std::string> devices;
  for (const FlrSessionDisk& d : disks) devices.push_back(d.device);
  // The disks are read-only backups: what they hold changes only with the set of disks.
  if (devices != probed_) {
    found_.clear();
    if (!devices.empty()) FlrGroupAssembly(logger_).FindGroups(devices, &found_);
    // Recorded even when no group was found, so an unchanged set of disks is not probed at each
    // call.
    probed_ = devices;
  }
  return found_;
}

int FlrDiskServiceHost::ListDisks(std::vector<HostDisk>* out) {
  std::vector<FlrSessionDisk> disks;
  disks_(&disks);
  out->clear();
  for (const FlrSessionDisk& d : disks)
    out->push_back(HostDisk{DiskId(d.device), d.device, online_.count(d.device) != 0});
  return 0;
}

int FlrDiskServiceHost::AttachDisk(const std::string& device) {
  if (!IsSessionDisk(device)) return ENOENT;
  // Online: its file answers with a size, so that its partitions can be read.
  if (host_->DiskSize(device) == 0) return EIO;
  online_.insert(device);
  return 0;
}

int FlrDiskServiceHost::DetachDisk(const std::string& device) {
  // A disk that left the sessions can still be taken offline, and one that is already offline
  // succeeds. Only a device that is neither online nor in a session gives ENOENT.
  if (online_.erase(device) == 0 && !IsSessionDisk(device)) return ENOENT;
  return 0;
}

int FlrDiskServiceHost::ListGroups(std::vector<HostGroup>* out) {
  out->clear();
  std::vector<FlrSessionDisk> sessions;
  disks_(&sessions);
  auto present = [&sessions](const std::string& device) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [&](const FlrSessionDisk& d) { return d.device == device; });
  };
  for (auto& a : assembled_) {
    HostGroup group;
    group.id = a.first;
    group.name = a.second.name;
    group.assembled = true;
    bool missing = false;
    for (const std::string& member : a.second.members) {
      const bool here = present(member);
      missing |= !here;
      // A member that is gone keeps its id but has an empty path.
      group.disks.push_back(HostGroupDisk{DiskId(member), here ? member : std::string()});
    }
    group.volumes = a.second.volumes;
    // One missing member marks all volumes of the group as failed, whichever disks they lie on.
    for (HostGroupVolume& v : group.volumes) v.failed = missing;
    out->push_back(std::move(group));
  }
  for (const FlrGroup& g : FoundGroups()) {
    DiskServiceId id{};
    // Left out are groups that are not dynamic, names that are no GUID, and groups already listed
    // from assembled_.
    if (!g.dynamic || !IdOfText(g.name, &id) || assembled_.count(id) != 0) continue;
    HostGroup group;
    group.id = id;
    group.name = g.name;
    for (const std::string& member : g.disks)
      group.disks.push_back(HostGroupDisk{DiskId(member), member});
    for (size_t i = 0; i < g.volumes.size(); ++i) {
      HostGroupVolume volume;
      // A volume without a GUID is numbered by position, 1 for the first. AssembleGroup uses the
      // same rule, so an id stays the same once the group is assembled.
      if (!IdOfText(g.volumes[i].name, &volume.id)) volume.id[0] = static_cast<uint8_t>(i + 1);
      group.volumes.push_back(volume);
    }
    out->push_back(std::move(group));
  }
  return 0;
}

int FlrDiskServiceHost::AssembleGroup(const DiskServiceId& id) {
  // Assembling twice succeeds without serving anything again.
  if (assembled_.count(id) != 0) return 0;
  // This pointer, and `target` below, lead into found_: probing again or dropping the probes
  // before their last use would leave them dangling.
  const FlrGroup* group = nullptr;
  for (const FlrGroup& g : FoundGroups()) {
    DiskServiceId gid{};
    if (g.dynamic && IdOfText(g.name, &gid) && gid == id) group = &g;
  }
  if (group == nullptr) return ENOENT;
  const std::string& target = group->targetName;
  // The name becomes folders of the volume files and of the mount points.
  if (!IsMountableTargetName(target)) {
    LOGGER_LOG(logger_, kSrc, "Group \"%s\" has a name no target can carry, left out...",
               group->name.c_str());
    return EINVAL;
  }
  // The hook, if set, runs before the first volume is served; a non-zero result stops the assembly
  // with nothing to undo on the host.
  if (before_serve_) {
    if (before_serve_(target) != 0) return EIO;
  }
  Assembled state;
  state.name = group->name;
  state.target = target;
  state.members = group->disks;
  for (size_t i = 0; i < group->volumes.size(); ++i) {
    const FlrGroupVolume reader = group->volumes[i];  // its copy keeps the volume's disks open
    HostGroupVolume volume;
    if (!IdOfText(reader.name, &volume.id)) volume.id[0] = static_cast<uint8_t>(i + 1);
    const uint32_t r = host_->ServeVolume(
        target, std::to_string(i), reader.size,
        [reader](uint64_t offset, void* buffer, uint64_t length) {
          return reader.Read(offset, buffer, length);
        },
        &volume.path);
    if (r != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to serve volume \"%s\" of group \"%s\" (%u)...",
                   reader.name.c_str(), group->name.c_str(), r);
      // One volume that cannot be served does not stop the others; it is just missing from the
      // group.
      continue;
    }
    state.volumes.push_back(volume);
  }
  // With no volume served the target is retired and nothing is recorded, so a later call starts
  // afresh.
  if (state.volumes.empty()) {
    host_->RetireVolumes(target);
    return EIO;
  }
  assembled_[id] = std::move(state);
  return 0;
}

// A group that is not assembled counts as released. If the host fails to retire the volumes, the
// record stays and the call can be repeated.
int FlrDiskServiceHost::ReleaseGroup(const DiskServiceId& id) {
  auto it = assembled_.find(id);
  if (it == assembled_.end()) return 0;
  const uint32_t r = host_->RetireVolumes(it->second.target);
  if (r != 0) return static_cast<int>(r);
  assembled_.erase(it);
  return 0;
}

void FlrDiskServiceHost::LvmGroups(std::vector<FlrGroup>* groups) {
  for (const FlrGroup& g : FoundGroups())
    if (!g.dynamic) groups->push_back(g);
}

// Works by target name and asks the host even when no assembled group carries it.
uint32_t FlrDiskServiceHost::RetireGroup(const std::string& target) {
  const uint32_t r = host_->RetireVolumes(target);
  if (r != 0) return r;
  for (auto it = assembled_.begin(); it != assembled_.end();) {
    // erase returns the next position; stepping on from an erased iterator would be undefined.
    if (it->second.target == target)
      it = assembled_.erase(it);
    else
      ++it;
  }
  return 0;
}

// Clearing probed_ as well makes the next FoundGroups probe again if there are disks. Volumes
// being served hold their own reader copies and do not depend on this cache.
void FlrDiskServiceHost::DropProbes() {
  found_.clear();
  probed_.clear();
}

// The members as recorded at assembly, including disks that have since left the sessions; empty
// for a target that is not assembled.
std::vector<std::string> FlrDiskServiceHost::GroupMembers(const std::string& target) const {
  for (const auto& a : assembled_)
    if (a.second.target == target) return a.second.members;
  return {};
}
