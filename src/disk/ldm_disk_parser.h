#pragma once
// Windows dynamic disk: private header, table of contents, database header and records, then
// the volumes with partitions on this disk.
#include <cstdint>
#include <map>

#include "disk/ldm_database.h"
#include "disk/ldm_format.h"
#include "disk/partition_parser.h"

class LDMDiskParser : public PartitionParser {
 public:
  // `private_header` is a checked copy of the 391-byte header read at `private_sector`, or
  // null for a data partition, which contributes nothing itself.
  LDMDiskParser(Logger* logger, const uint8_t* private_header, uint64_t private_sector,
                uint64_t capacity);
  uint32_t Parse(DiskChunk* window, IPartitionStorage* next) override;

 private:
  enum Stage : uint32_t {
    kPrivate = 1,
    kToc = 2,
    kDatabase = 3,
    kRecords = 4,
    kAssembly = 5,
    kDone = 6
  };
  uint32_t ReadPrivateHeader();
  uint32_t ReadToc(DiskChunk* window);
  uint32_t ReadDatabaseHeader(DiskChunk* window);
  uint32_t ReadRecords(DiskChunk* window);
  uint32_t Assemble(IPartitionStorage* next);
  // Bytes at `sector` when the window holds them; else asks for the sector (null).
  const uint8_t* Need(DiskChunk* window, uint64_t sector, uint64_t bytes);

  uint32_t stage_ = 0;
  uint8_t private_[ldm_format::kPrivateBytes];
  uint8_t toc_[ldm_format::kTocBytes];
  uint8_t database_[ldm_format::kDatabaseBytes];
  uint8_t disk_guid_[16] = {};
  uint64_t logical_start_ = 0;
  uint64_t logical_size_ = 0;
  uint64_t config_start_ = 0;
  uint64_t database_sector_ = 0;
  uint64_t config_area_size_ = 0;
  std::map<uint32_t, LDM::Fragment> records_;  // by sequence number
  uint64_t record_sector_ = 0;
  uint64_t end_sector_ = 0;
  uint32_t record_size_ = 0;
  uint64_t private_sector_;  // all ones without a private header
  uint64_t capacity_;
};

namespace LDM {
// Byte sum of `length` bytes, counting the 4 bytes at `skip` as zero.
uint32_t ByteSum(const uint8_t* data, uint32_t length, uint32_t skip);
uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out);
}  // namespace LDM
