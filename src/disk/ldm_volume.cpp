/*
 * Builds a metadata record for each supported volume that has partitions on this disk, and lists
 * those partitions as chunks. AssembleVolumes joins the database by id, from volume to component
 * to partition, and turns partition starts into absolute disk sectors. FirstChunk and NextChunk
 * then walk the stored columns with the indexes component_ and partition_, and Current fills the
 * one chunk_ they both return.
 */
#include "disk/ldm_volume.h"

#include <cstring>
#include <new>

#include "disk/partition_parser.h"

LDMPartitionMetadata::LDMPartitionMetadata(const LDM::DiskGroup& group, const LDM::Disk& disk,
                                           const LDM::Volume& volume)
    : group_(group), disk_(disk), volume_(volume) {}

bool LDMPartitionMetadata::TypeId(const uint8_t** data, size_t* length) const {
  if (data == nullptr || length == nullptr) return false;
  *data = &volume_.partition_type;
  *length = 1;
  return true;
}

bool LDMPartitionMetadata::UniqueId(const uint8_t** data, size_t* length) const {
  if (data == nullptr || length == nullptr) return false;
  *data = volume_.guid;
  *length = sizeof(volume_.guid);
  return true;
}

// The walk position is not copied, so a copy must be started with FirstChunk.
IPartitionMetadata* LDMPartitionMetadata::Clone() const {
  try {
    auto* copy = new LDMPartitionMetadata(group_, disk_, volume_);
    copy->components_ = components_;
    copy->needed_disks_ = needed_disks_;
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The result points to chunk_, so the next step of the walk overwrites it; callers must copy what
// they want to keep.
const PartitionChunk* LDMPartitionMetadata::Current() {
  if (component_ >= components_.size()) return nullptr;
  const Column& column = components_[component_];
  if (partition_ >= column.partitions.size()) return nullptr;
  const LDM::Partition& p = column.partitions[partition_];
  chunk_ = PartitionChunk();
  chunk_.first = p.start;
  chunk_.count = p.size;
  chunk_.volume_offset = p.volume_offset;
  chunk_.column = p.index;
  chunk_.columns = column.component.columns;
  chunk_.stripe_size = column.component.stripe_size;
  return &chunk_;
}

const PartitionChunk* LDMPartitionMetadata::FirstChunk() {
  component_ = 0;
  partition_ = 0;
  if (components_.empty() || volume_.size_0x80 != 0) {
    // Moves the position past the end, so that NextChunk returns null as well.
    component_ = components_.size();
    return nullptr;
  }
  return Current();
}

const PartitionChunk* LDMPartitionMetadata::NextChunk() {
  if (component_ >= components_.size()) return nullptr;
  // Columns of two and one partitions are visited as (0,0), (0,1), (1,0), then null.
  // AssembleVolumes stores no empty column, so index 0 is valid after moving on.
  if (++partition_ >= components_[component_].partitions.size()) {
    ++component_;
    partition_ = 0;
  }
  return Current();
}

namespace LDM {

uint32_t AssembleVolumes(const Database& db, const uint8_t* disk_guid, uint64_t logical_start,
                         uint64_t logical_size, uint64_t capacity, IPartitionStorage* next) {
  if (db.groups.size() != 1) return kPartBadData;
  const Disk* disk = nullptr;
  // The GUID from the private header tells which of the group's disks this one is.
  for (const Disk& d : db.disks)
    if (std::memcmp(d.guid, disk_guid, sizeof(d.guid)) == 0) {
      disk = &d;
      break;
    }
  if (disk == nullptr) return kPartBadData;
  // Saturates instead of wrapping, so an oversized area cannot end below its start.
  const uint64_t area_end =
      logical_size > ~0ull - logical_start ? ~0ull : logical_start + logical_size;
  for (const Volume& volume : db.volumes) {
    if (volume.type == "raid5") continue;
    auto* record = new (std::nothrow) LDMPartitionMetadata(db.groups[0], *disk, volume);
    if (record == nullptr) return kPartNoMemory;
    bool inside = true;
    try {
      for (const Component& component : db.components) {
        if (component.volume != volume.id) continue;
        LDMPartitionMetadata::Column column;
        column.component = component;
        for (const Partition& partition : db.partitions) {
          if (partition.component != component.id) continue;
          // A disk the database does not list is never found.
          std::string needed = "disk " + std::to_string(partition.disk);
          for (const Disk& d : db.disks)
            if (d.id == partition.disk)
              needed.assign(reinterpret_cast<const char*>(d.guid), sizeof(d.guid));
          // Done before the disk test below, so the set also names the other disks the volume
          // needs. A key is the 16 raw GUID bytes, or text such as "disk 7" for an unlisted disk.
          record->needed_disks().insert(needed);
          if (partition.disk != disk->id) continue;
          Partition p = partition;
          p.start =
              partition.start > ~0ull - logical_start ? ~0ull : partition.start + logical_start;
          // With logical_start 63, a partition at 1985 of size 4096 starts at 2048 and must find
          // 4096 sectors before both area_end and capacity. Comparing by subtraction avoids
          // overflow.
          if (p.start < logical_start || p.start > area_end || p.size > area_end - p.start ||
              p.start > capacity || p.size > capacity - p.start)
            inside = false;
          column.partitions.push_back(p);
        }
        if (!column.partitions.empty()) record->components().push_back(column);
      }
    } catch (const std::bad_alloc&) {
      delete record;
      return kPartNoMemory;
    }
    // One partition out of range fails the whole call, not just its volume.
    if (!inside) {
      delete record;
      return kPartBadData;
    }
    // The volume lies wholly on other disks, so there is nothing to offer from this one.
    if (record->components().empty()) {
      delete record;
      continue;
    }
    next->Add(record);
  }
  return kPartFinished;
}

}  // namespace LDM
