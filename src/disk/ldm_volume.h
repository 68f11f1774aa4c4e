#pragma once
// A dynamic disk volume as a partition record: its components' partitions on this disk.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "disk/ldm_database.h"
#include "disk/partition_metadata.h"

class LDMPartitionMetadata : public IPartitionMetadata {
 public:
  struct Column {
    LDM::Component component;
    std::vector<LDM::Partition> partitions;  // on this disk, starts absolute, in record order
  };

  LDMPartitionMetadata(const LDM::DiskGroup& group, const LDM::Disk& disk,
                       const LDM::Volume& volume);
  bool TypeId(const uint8_t** data, size_t* length) const override;
  bool UniqueId(const uint8_t** data, size_t* length) const override;
  uint64_t SectorCount() const override { return volume_.size; }
  IPartitionMetadata* Clone() const override;
  const PartitionChunk* FirstChunk() override;
  const PartitionChunk* NextChunk() override;

  std::vector<Column>& components() { return components_; }
  const LDM::Volume& volume() const { return volume_; }
  const LDM::DiskGroup& group() const { return group_; }
  const LDM::Disk& disk() const { return disk_; }
  // GUIDs (16 bytes each) of every disk that holds a partition of the volume: a group is
  // whole when the records of all its disks together come from all that any volume needs.
  std::set<std::string>& needed_disks() { return needed_disks_; }

 private:
  const PartitionChunk* Current();

  LDM::DiskGroup group_;
  LDM::Disk disk_;
  LDM::Volume volume_;
  std::vector<Column> components_;
  std::set<std::string> needed_disks_;
  size_t component_ = 0;
  size_t partition_ = 0;
  PartitionChunk chunk_;
};

namespace LDM {
// Appends a record per volume (RAID-5 left out) with partitions on the disk whose GUID is
// `disk_guid`; 3 when done, kPartBadData / kPartNoMemory otherwise. Every chunk must lie in
// the logical disk area and on the disk.
uint32_t AssembleVolumes(const Database& db, const uint8_t* disk_guid, uint64_t logical_start,
                         uint64_t logical_size, uint64_t capacity, IPartitionStorage* next);
}  // namespace LDM
