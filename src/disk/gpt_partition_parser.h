#pragma once
// GUID partition table behind a protective MBR entry.
#include <cstdint>
#include <vector>

#include "disk/gpt_format.h"
#include "disk/partition_parser.h"

class GPTPartitionMetadata : public IPartitionMetadata {
 public:
  // `entry` holds at least the first 128 bytes of a partition entry.
  explicit GPTPartitionMetadata(const uint8_t* entry);
  bool TypeId(const uint8_t** data, size_t* length) const override;
  bool UniqueId(const uint8_t** data, size_t* length) const override;
  uint64_t SectorCount() const override { return chunk_.count; }
  IPartitionMetadata* Clone() const override;
  const PartitionChunk* FirstChunk() override { return &chunk_; }
  const PartitionChunk* NextChunk() override { return nullptr; }
  const uint8_t* entry() const { return entry_; }

 private:
  uint8_t entry_[gpt_format::kEntryMinBytes];
  PartitionChunk chunk_;
};

class GPTPartitionParser : public PartitionParser {
 public:
  // `header` is a copy of the primary header sector; `capacity` the disk size in sectors.
  GPTPartitionParser(Logger* logger, const uint8_t* header, uint64_t capacity);
  ~GPTPartitionParser() override;
  uint32_t Parse(DiskChunk* window, IPartitionStorage* next) override;

 private:
  enum Stage : uint32_t { kBackup = 1, kEntries = 2, kDone = 3 };
  uint32_t CheckBackup(DiskChunk* window);
  uint32_t ReadEntries(DiskChunk* window);

  uint32_t stage_ = 0;
  uint8_t header_[gpt_format::kHeaderSectorBytes];
  uint64_t capacity_;
  uint64_t array_first_ = 0;
  uint64_t next_sector_ = 0;
  uint64_t array_last_ = 0;
  uint32_t entries_seen_ = 0;
  uint32_t crc_ = 0;
  // Entries found so far; they reach the list only once the array CRC has been checked, so
  // that a damaged table never decides what a reader skips.
  std::vector<GPTPartitionMetadata*> pending_;
};

namespace GPT {
// Checks one header read from `sector`: signature, revision, size 92, reserved 0, own sector,
// entry array at sector 2 for a primary header, and the header CRC-32.
bool CheckGPTHeader(const uint8_t* header, uint64_t sector);
uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out);
}  // namespace GPT
