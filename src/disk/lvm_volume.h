#pragma once
// LVM2 logical volumes as partition records, and their mapping onto one physical volume.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "disk/lvm_metadata_text.h"
#include "disk/partition_metadata.h"

class Logger;

class LVMPartitionMetadata : public IPartitionMetadata {
 public:
  struct Chunk {
    PartitionChunk chunk;
    uint32_t start_extent = 0;  // of its segment
    uint32_t extent_count = 0;
    uint32_t stripe_count = 0;
  };

  LVMPartitionMetadata(const std::string& name, const std::string& id, uint32_t extent_size);
  bool TypeId(const uint8_t** data, size_t* length) const override;
  bool UniqueId(const uint8_t** data, size_t* length) const override;
  uint64_t SectorCount() const override { return sectors_; }
  IPartitionMetadata* Clone() const override;
  const PartitionChunk* FirstChunk() override;
  const PartitionChunk* NextChunk() override;

  // Adds a chunk unless one starts at the same sector; false when memory ran out.
  bool AddChunk(const Chunk& chunk);
  void set_sector_count(uint64_t sectors) { sectors_ = sectors; }
  const std::string& name() const { return name_; }
  // The volume group, the physical volumes (ids) that the volume's extents lie on, and those
  // of them that this record found: a group is whole when every disk's records together
  // found all that any of its volumes needs.
  void set_group(const std::string& name, const std::string& id) {
    group_name_ = name;
    group_id_ = id;
  }
  const std::string& group_name() const { return group_name_; }
  const std::string& group_id() const { return group_id_; }
  std::set<std::string>& needed_pvs() { return needed_pvs_; }
  std::set<std::string>& found_pvs() { return found_pvs_; }
  uint32_t extent_size() const { return extent_size_; }
  size_t ChunkCount() const { return chunks_.size(); }

 private:
  uint8_t type_[4];
  std::string name_;
  std::string id_;
  std::string group_name_;
  std::string group_id_;
  std::set<std::string> needed_pvs_;
  std::set<std::string> found_pvs_;
  uint32_t extent_size_;
  uint64_t sectors_ = 0;
  std::map<uint64_t, Chunk> chunks_;
  std::map<uint64_t, Chunk>::const_iterator cursor_;
};

namespace LVM {
// Reports the volumes of `metadata` that have extents on the physical volume with this
// 32-byte UUID, which spans `pv_sectors` sectors of the disk from `first_sector`. A volume
// whose extents do not fit the physical volume is left out. False after logging why.
bool FilterOut(Logger* logger, const uint8_t* uuid, uint64_t first_sector, uint64_t pv_sectors,
               const Metadata& metadata, IPartitionStorage* next);
// Adds the volume's chunks on `pv` to `record` and gives the volume's size in sectors; false,
// with nothing added, when a segment is malformed or an extent lies outside the physical volume.
bool FilterOutBy(Logger* logger, const LogicalVolume& volume, const PhysicalVolume& pv,
                 uint64_t first_sector, uint64_t pv_sectors, uint32_t extent_size,
                 LVMPartitionMetadata* record, uint64_t* size);
}  // namespace LVM
