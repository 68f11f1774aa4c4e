#pragma once
// One partition or volume found on a disk, and the lists that hold such records.
#include <cstddef>
#include <cstdint>
#include <list>

// One contiguous run of sectors of a partition or volume on this disk.
struct PartitionChunk {
  uint64_t first = 0;          // first sector on the disk
  uint64_t count = 0;          // number of sectors
  uint64_t volume_offset = 0;  // sector of the volume at which this run begins
  uint32_t column = 0;         // column of this run in a striped volume
  uint32_t columns = 0;        // columns of a striped volume
  uint64_t stripe_size = 0;    // stripe size in sectors; 0 = not striped
};

class IPartitionMetadata {
 public:
  virtual ~IPartitionMetadata() = default;
  // Raw type bytes: MBR 1 byte, GPT 16-byte type GUID (on-disk order).
  virtual bool TypeId(const uint8_t** data, size_t* length) const = 0;
  // Unique id: MBR 4-byte partition number, GPT 16-byte unique GUID.
  virtual bool UniqueId(const uint8_t** data, size_t* length) const = 0;
  virtual uint64_t SectorCount() const = 0;
  // New copy owned by the caller; null when out of memory.
  virtual IPartitionMetadata* Clone() const = 0;
  // Restarts the chunk cursor; null when the record has no chunk.
  virtual const PartitionChunk* FirstChunk() = 0;
  virtual const PartitionChunk* NextChunk() = 0;
};

using PartitionList = std::list<IPartitionMetadata*>;
using PartitionPosition = PartitionList::iterator;

// The list a parser fills; it owns the records added to it.
class IPartitionStorage {
 public:
  virtual ~IPartitionStorage() = default;
  virtual void Add(IPartitionMetadata* record) = 0;
  virtual void Clear() = 0;
  virtual IPartitionMetadata* FindByUniqueId(const uint8_t* id, size_t length) = 0;
  virtual bool IsEmpty() const = 0;
  virtual uint64_t Count() const = 0;
};

class IPartitionStorageEnum {
 public:
  virtual ~IPartitionStorageEnum() = default;
  virtual PartitionPosition& Begin(PartitionPosition& position) = 0;
  virtual PartitionPosition& End(PartitionPosition& position) = 0;
};
