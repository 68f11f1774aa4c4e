#pragma once
// The disk service on Linux: the disks are the disk files of the worker's iSCSI sessions, and
// the dynamic groups those disks carry. What it can do it hands to a host:
//   a disk online / offline       -> attach / detach its file
//   import of a foreign group     -> assemble the group's volumes (released again when
//                                    that fails)
//   removal of a missing disk or
//   deletion of a failed volume   -> release what the group's assembly left
// Volume mount and dismount change nothing here (the mounter mounts volume files itself).
// Every query asks the host afresh.
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_service.h"

namespace platform {

struct HostDisk {
  DiskServiceId id{};
  std::string device;  // path of the disk's file
  bool attached = false;
};

struct HostGroupDisk {
  DiskServiceId id{};
  std::string device;  // empty when no session holds the disk (missing)
};

struct HostGroupVolume {
  DiskServiceId id{};
  std::string path;     // the assembled volume's file; empty while not assembled
  bool failed = false;  // a disk it needs is missing
};

struct HostGroup {
  DiskServiceId id{};
  std::string name;
  bool assembled = false;
  std::vector<HostGroupDisk> disks;
  std::vector<HostGroupVolume> volumes;
};

// What the host does for the Linux form; each call answers 0 or an errno value.
class DiskServiceHost {
 public:
  virtual ~DiskServiceHost() = default;
  // The disks of the logged-in sessions.
  virtual int ListDisks(std::vector<HostDisk>* disks) = 0;
  virtual int AttachDisk(const std::string& device) = 0;
  virtual int DetachDisk(const std::string& device) = 0;
  // The dynamic groups found on those disks, assembled or not.
  virtual int ListGroups(std::vector<HostGroup>* groups) = 0;
  virtual int AssembleGroup(const DiskServiceId& group) = 0;
  // Frees the group's assembled volumes; 0 also when nothing is left.
  virtual int ReleaseGroup(const DiskServiceId& group) = 0;
};

// Two providers: the first holds one pack with the disks of no group, under this id; the
// second one pack per dynamic group.
constexpr DiskServiceId kLinuxBasicPackId = {0};
// Id of the empty pack a pack creation gives (a migration into it assembles the group).
constexpr DiskServiceId kLinuxNewPackId = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// A volume's GUID path name is its file's path followed by this separator.
constexpr char kLinuxVolumeNameEnd = '/';
// Prefix of every disk's device name.
constexpr char kLinuxDevicePrefix[] = "\\\\?\\";

// host is not owned and outlives what the platform hands out.
std::unique_ptr<DiskServicePlatform> MakeLinuxDiskService(DiskServiceHost* host);

}  // namespace platform
