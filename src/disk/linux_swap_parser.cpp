/*
 * Looks for the swap signature at the end of the first page, whose size is not known, by trying
 * one candidate size after another. The candidate under test lives in page_size_ and the inherited
 * offset, so a call that lacks data returns Wanted() and the next one resumes at the same size. A
 * hit is reported only through areas_, since both outcomes return the same segment.
 */
#include "disk/linux_swap_parser.h"

#include <cstring>

#include "common/logger.h"
#include "disk/swap_format.h"

ParseLinuxSwap::ParseLinuxSwap(SkipScanEnv* env, std::vector<SkipArea>* areas,
                               uint64_t first_sector, uint32_t start_offset, uint64_t last_sector,
                               uint32_t sector_size, uint64_t window_capacity)
    : ParseBlock(env, first_sector,
                 start_offset + swap_format::kFirstPageSize - swap_format::kSignatureLength,
                 swap_format::kSignatureLength, sector_size, window_capacity),
      areas_(areas),
      last_sector_(last_sector),
      page_size_(swap_format::kFirstPageSize) {}

SkipSegment ParseLinuxSwap::Parse(DiskChunk* window) {
  Logger* logger = env_->logger;
  for (;;) {
    uint64_t start = 0;
    if (LocateData(window, &start) != kLocateIn) return Wanted();
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Linux swap processing 0x%08llx lba, offset %u bytes size %lu bytes, partition "
                 "end 0x%08llx...",
                 (unsigned long long)sector, offset, (unsigned long)length,
                 (unsigned long long)last_sector_);
    const uint8_t* at = window->data + start;
    if (std::memcmp(at, swap_format::kSignature, swap_format::kSignatureLength) == 0 ||
        std::memcmp(at, swap_format::kSignatureOld, swap_format::kSignatureLength) == 0) {
      const uint64_t first = sector + page_size_ / sector_size;
      if (first >= last_sector_) break;  // nothing left between the header and the last sector
      // With 512-byte sectors, a 4096-byte page at sector 100 and last sector 1000, this gives
      // first 108 and count 892, that is sectors 108 to 999.
      SkipArea area{first, last_sector_ - first};
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "Linux swap detected 0x%08llx:0x%08llx",
                   (unsigned long long)area.first, (unsigned long long)area.count);
      areas_->push_back(area);
      return {~0ull, 0};
    }
    // The next page size's signature lies one old page size further on.
    const uint64_t next_offset = uint64_t(offset) + page_size_;
    // Doubled only after next_offset has used the old size: the signature moves from 4096 minus
    // its length to 8192 minus its length, a step of 4096.
    page_size_ *= 2;
    if (page_size_ > swap_format::kMaxPageSize ||
        sector + next_offset / sector_size >= last_sector_)
      break;
    offset = uint32_t(next_offset);
  }
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "Linux swap not detected...");
  return {~0ull, 0};
}
