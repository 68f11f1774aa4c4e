// The skip map of a disk reader: resumable content parsers (swap spaces, NTFS page file and
// free clusters) run against windows the reader reads, and leave areas that need no reading.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "disk/disk_chunk.h"

class Logger;

struct SkipArea {
  uint64_t first = 0;  // disk sector; all ones for a sparse run, which matches no read
  uint64_t count = 0;
};

// The next range a job needs; count 0: the job is finished.
struct SkipSegment {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const SkipSegment& o) const { return first == o.first && count == o.count; }
};

// LocateData answers.
constexpr uint32_t kLocateIn = 1;
constexpr uint32_t kLocateOut = 2;
constexpr uint32_t kLocateError = 3;
constexpr uint32_t kLocatePartial = 5;

// Skip job kinds of AddJob.
constexpr uint32_t kSkipJobNtfs = 0;
constexpr uint32_t kSkipJobLinuxSwap = 1;

class ParseBlock;
struct MftContext;

// What the jobs of one detector share: the job stack (newest at the back) and the logger.
struct SkipScanEnv {
  Logger* logger = nullptr;
  std::deque<std::unique_ptr<ParseBlock>> jobs;
  // Set by a job that changed window bytes in place (record fix-ups): the window is read
  // again before another job sees it.
  bool window_dirty = false;
  // Pushes a follow-up job; false (and the job dropped) when the stack is at its bound.
  bool Push(std::unique_ptr<ParseBlock> job);
};

// A resumable parser of volume content.
class ParseBlock {
 public:
  ParseBlock(SkipScanEnv* env, uint64_t sector, uint32_t offset, uint64_t length,
             uint32_t sector_size, uint64_t window_capacity)
      : sector(sector),
        offset(offset),
        length(length),
        sector_size(sector_size),
        window_capacity(window_capacity),
        env_(env) {}
  virtual ~ParseBlock() = default;
  virtual SkipSegment Parse(DiskChunk* window) = 0;

  // Whether the wanted bytes are in the window (kLocate*); normalises sector and offset and
  // gives the bytes' position in the window through `start`.
  uint32_t LocateData(const DiskChunk* window, uint64_t* start = nullptr);
  // The sectors that hold the wanted bytes.
  SkipSegment Wanted() const;

  uint8_t flags = 0;
  uint64_t sector;
  uint32_t offset;
  uint64_t length;
  uint32_t sector_size;
  uint64_t window_capacity;

 protected:
  SkipScanEnv* env_;
};

class BlockSkipDetector {
 public:
  BlockSkipDetector(Logger* logger, uint32_t sector_size, uint64_t window_capacity,
                    uint64_t disk_sectors);
  virtual ~BlockSkipDetector();

  // Queues the parsers of one partition (kind kSkipJob*); false for an unknown kind or no memory.
  virtual bool AddJob(uint32_t kind, uint8_t detect_swap, uint8_t detect_free_space,
                      uint64_t first_sector, uint32_t start_offset, uint64_t sector_count);
  // True when the whole range lies in skip areas.
  virtual bool IsSkipped(uint64_t first_sector, uint64_t sector_count);
  virtual void Report();

  // Reads `window` at its index (and length); 0 or a read status.
  using ReadFn = std::function<int(DiskChunk* window)>;
  // Runs the queued jobs against windows read through `read` until none is left, a read fails
  // or `running` answers false. Returns the last read status.
  int Scan(DiskChunk* window, const ReadFn& read, const std::function<bool()>& running);

  // The next segment the newest job wants (count 0 when no job is queued).
  SkipSegment FirstSegment() const;
  size_t JobCount() const { return env_.jobs.size(); }

  const std::vector<SkipArea>& SwapAreas() const { return swap_; }
  const std::vector<SkipArea>& FreeAreas() const { return free_; }
  std::vector<SkipArea>* MutableSwapAreas() { return &swap_; }
  std::vector<SkipArea>* MutableFreeAreas() { return &free_; }
  uint64_t DiskSectors() const { return disk_sectors_; }
  SkipScanEnv* Env() { return &env_; }

 protected:
  // The free-space job of an NTFS volume.
  virtual ParseBlock* NewFreeSpaceJob(std::shared_ptr<MftContext> ctx, uint64_t first_sector,
                                      uint32_t start_offset);
  // Covered by skip areas without a gap from `p` over `count` sectors.
  bool Covered(uint64_t p, uint64_t count);

  SkipScanEnv env_;
  uint32_t sector_size_;
  uint64_t window_capacity_;
  uint64_t disk_sectors_;
  SkipSegment last_{~0ull, 0};
  std::vector<SkipArea> swap_;
  std::vector<SkipArea> free_;

 private:
  void BuildIndex();
  // Sorted, merged union of the areas that lie inside the disk.
  std::vector<SkipArea> index_;
  size_t indexed_swap_ = ~size_t(0);
  size_t indexed_free_ = ~size_t(0);
};

// Variant that also collects forced areas (bitmap slack at a volume's end) which are read in
// any case and never reported as skipped.
class BlockSkipDetectorCheck : public BlockSkipDetector {
 public:
  using ForcedSet = std::set<std::pair<uint64_t, uint64_t>>;
  using BlockSkipDetector::BlockSkipDetector;
  bool IsSkipped(uint64_t first_sector, uint64_t sector_count) override;
  void Report() override;
  const ForcedSet& Forced() const { return forced_; }
  ForcedSet* MutableForced() { return &forced_; }

 protected:
  ParseBlock* NewFreeSpaceJob(std::shared_ptr<MftContext> ctx, uint64_t first_sector,
                              uint32_t start_offset) override;

 private:
  ForcedSet forced_;
};
