#pragma once
// What the Linux disk service sees and does for the recovery mounter: the disks are the files
// of the mounter's iSCSI sessions, the dynamic groups those that FlrGroupAssembly finds on
// them. An import assembles a group by serving its volumes as files (IscsiHost::ServeVolume,
// under the group's target name); a release retires those files. LVM2 groups are no packs of
// the service: the mounter takes them from LvmGroups itself.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "flr/flr_group_assembly.h"
#include "platform/disk_service_linux.h"

class IscsiHost;
class Logger;

// One disk of a logged-in session.
struct FlrSessionDisk {
  std::string target;
  std::string device;  // the disk's file
};

class FlrDiskServiceHost : public platform::DiskServiceHost {
 public:
  using DiskLister = std::function<void(std::vector<FlrSessionDisk>*)>;
  // Runs before a group's volume files are served, with the group's target name; a value
  // other than 0 stops the assembly (the mounter journals the group here).
  using BeforeServe = std::function<int(const std::string& target)>;

  // host is not owned and outlives this object.
  FlrDiskServiceHost(Logger* logger, IscsiHost* host, DiskLister disks);

  void SetBeforeServe(BeforeServe hook) { before_serve_ = std::move(hook); }

  int ListDisks(std::vector<platform::HostDisk>* disks) override;
  int AttachDisk(const std::string& device) override;
  int DetachDisk(const std::string& device) override;
  int ListGroups(std::vector<platform::HostGroup>* groups) override;
  int AssembleGroup(const platform::DiskServiceId& group) override;
  int ReleaseGroup(const platform::DiskServiceId& group) override;

  // The complete LVM2 volume groups on the session disks.
  void LvmGroups(std::vector<FlrGroup>* groups);
  // Stops serving the volume files of the group entry `target` (also those a process that is
  // gone left); 0 or an error number.
  uint32_t RetireGroup(const std::string& target);
  // Forgets what the probes found: their volumes hold the disks' files open, which keeps a
  // session from logging out. Called before a logout and at the end of each operation.
  void DropProbes();
  // The member disks of the assembled group served as `target`.
  std::vector<std::string> GroupMembers(const std::string& target) const;

 private:
  struct Assembled {
    std::string name;    // GUID text of the group
    std::string target;  // where its files are served
    std::vector<std::string> members;
    std::vector<platform::HostGroupVolume> volumes;
  };

  // The groups on the current session disks, probed once per set of disks.
  const std::vector<FlrGroup>& FoundGroups();
  platform::DiskServiceId DiskId(const std::string& device);
  bool IsSessionDisk(const std::string& device);

  Logger* logger_;
  IscsiHost* host_;
  DiskLister disks_;
  BeforeServe before_serve_;
  std::vector<std::string> probed_;  // the disks FoundGroups last probed
  std::vector<FlrGroup> found_;
  std::set<std::string> online_;
  std::map<std::string, platform::DiskServiceId> disk_ids_;
  std::map<platform::DiskServiceId, Assembled> assembled_;
};
