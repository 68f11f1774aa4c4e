// Skip job of a Linux swap partition: finds the signature at the end of the first page, trying
// page sizes from 4 KiB up, and leaves the rest of the partition (but its last sector) out.
#pragma once

#include <vector>

#include "disk/block_skip_detector.h"

class ParseLinuxSwap : public ParseBlock {
 public:
  ParseLinuxSwap(SkipScanEnv* env, std::vector<SkipArea>* areas, uint64_t first_sector,
                 uint32_t start_offset, uint64_t last_sector, uint32_t sector_size,
                 uint64_t window_capacity);
  SkipSegment Parse(DiskChunk* window) override;

 private:
  std::vector<SkipArea>* areas_;
  uint64_t last_sector_;
  uint64_t page_size_;
};
