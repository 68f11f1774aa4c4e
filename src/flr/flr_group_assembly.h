#pragma once
// Finds the LVM2 volume groups and dynamic disk groups whose disks lie among a set of disk
// files, and assembles the logical volumes of every complete group read-only from the
// project's own probes: nothing is activated on the host, the volumes are read through
// the disks' files only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Logger;
class FlrGroupVolumeData;

// Follows the target-name prefix in the names of LVM2 volume groups.
constexpr char kLvmGroupMarker[] = "devmapper:";

// One logical volume of a group.
class FlrGroupVolume {
 public:
  std::string name;   // the LVM2 volume's name, or the dynamic volume's GUID text
  uint64_t size = 0;  // bytes, a whole number of sectors

  // Reads exactly `length` bytes at `offset`; 0, or an error number. Safe from several
  // threads; the volume's disks stay open as long as a copy of this object lives.
  int Read(uint64_t offset, void* buffer, uint64_t length) const;

  std::shared_ptr<FlrGroupVolumeData> data;
};

struct FlrGroup {
  bool dynamic = false;                 // a dynamic disk group, else an LVM2 volume group
  std::string name;                     // the volume group's name, or the disk group's GUID text
  std::string targetName;               // the recovery name: prefix, "devmapper:" or "ldm:", name
  std::vector<std::string> disks;       // the member disk files, in the order given
  std::vector<FlrGroupVolume> volumes;  // in the order the probes report them
};

class FlrGroupAssembly {
 public:
  static constexpr uint32_t kSectorBytes = 512;

  explicit FlrGroupAssembly(Logger* logger) : logger_(logger) {}

  // Probes every disk file (whole disk and its partitions) and appends each complete group
  // with its volumes to `groups`, in the order their first member disk comes. A group with
  // a member missing, or whose volumes do not assemble, is logged and left out; so is a disk
  // that cannot be read.
  void FindGroups(const std::vector<std::string>& disks, std::vector<FlrGroup>* groups);

 private:
  Logger* logger_;
};
