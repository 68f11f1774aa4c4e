#pragma once
// LVM2 physical volume: label, volume header and metadata areas, whose text names the logical
// volumes that have extents here.
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/lvm_format.h"
#include "disk/partition_parser.h"

class LVMDiskParser : public PartitionParser {
 public:
  // `label` is a copy of the checked 512-byte label block; the volume spans `sectors` sectors
  // of the disk from `first`.
  LVMDiskParser(Logger* logger, const uint8_t* label, uint64_t first, uint64_t sectors);
  uint32_t Parse(DiskChunk* window, IPartitionStorage* next) override;

 private:
  enum Stage : uint32_t { kHeader = kFirstStage, kAreas = kResumeStage, kDone = 3 };
  struct Area {
    uint64_t offset;  // bytes from the start of the volume
    uint64_t size;    // bytes
  };
  uint32_t ReadHeader();
  bool ReadAreaList(uint32_t* at, std::vector<Area>* out);
  uint32_t ReadArea(DiskChunk* window, IPartitionStorage* next);
  bool StartArea(uint32_t sector_size);
  bool CheckAreaHeader(const uint8_t* header);
  uint32_t ReadMetadata(IPartitionStorage* next);
  void EndArea();

  uint32_t stage_ = 0;
  uint8_t label_[lvm_format::kBlockBytes];
  uint8_t uuid_[lvm_format::kUuidBytes];
  std::vector<Area> data_areas_;
  std::vector<Area> metadata_areas_;
  size_t area_cursor_ = 0;
  std::unique_ptr<uint8_t[]> area_;  // the whole current area once its header was checked
  bool area_started_ = false;
  uint64_t area_sector_ = 0;  // next sector of the area, relative to the volume
  uint64_t area_size_ = 0;
  uint64_t area_read_ = 0;
  uint64_t first_;
  uint64_t sectors_;
};

namespace LVM {
// The LVM2 checksum of `length` bytes.
uint32_t Checksum(const uint8_t* data, uint64_t length);
uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out);
}  // namespace LVM
