#pragma once
// Master boot record with its extended partition chain.
#include <cstdint>
#include <set>

#include "disk/mbr_format.h"
#include "disk/partition_parser.h"

class MBRPartitionMetadata : public IPartitionMetadata {
 public:
  // `entry` is the raw 16-byte entry; `first` the absolute first sector.
  MBRPartitionMetadata(uint32_t disk_signature, uint32_t number, const uint8_t* entry,
                       uint64_t first);
  bool TypeId(const uint8_t** data, size_t* length) const override;
  bool UniqueId(const uint8_t** data, size_t* length) const override;
  uint64_t SectorCount() const override;
  IPartitionMetadata* Clone() const override;
  const PartitionChunk* FirstChunk() override { return &chunk_; }
  const PartitionChunk* NextChunk() override { return nullptr; }
  uint32_t disk_signature() const { return disk_signature_; }
  uint32_t number() const { return number_; }

 private:
  uint32_t disk_signature_;
  uint32_t number_;
  uint8_t number_bytes_[4];
  uint8_t entry_[mbr_format::kEntryBytes];
  PartitionChunk chunk_;
};

class MBRPartitionParser : public PartitionParser {
 public:
  // `sector0` is a copy of the 512-byte boot record; `capacity` the disk size in sectors.
  MBRPartitionParser(Logger* logger, const uint8_t* sector0, uint64_t capacity);
  uint32_t Parse(DiskChunk* window, IPartitionStorage* next) override;

 private:
  enum Stage : uint32_t { kPrimary = kFirstStage, kExtended = kResumeStage, kDone = 3 };
  uint32_t ParsePrimary(IPartitionStorage* next);
  uint32_t ParseExtended(DiskChunk* window, IPartitionStorage* next);
  bool AddRecord(IPartitionStorage* next, const uint8_t* entry, uint64_t first);

  uint32_t stage_ = 0;
  uint8_t sector0_[mbr_format::kSectorBytes];
  uint64_t capacity_;
  // Sectors in 64 bits: on a disk past 2^32 sectors, base plus a 32-bit offset can pass 2^32.
  uint64_t ext_base_ = 0xFFFFFFFF;
  uint64_t ext_current_ = 0xFFFFFFFF;
  uint64_t ext_end_ = 0xFFFFFFFF;
  uint32_t next_number_ = 1;
  std::set<uint64_t> visited_;  // extended boot records read, to cut loops in the chain
};

namespace MBR {
uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out);
}  // namespace MBR
