// Base of every source stage: owns the chain's block pool, waits for free blocks, probes the
// disk's partitions and watches the free space of a location.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "disk/partition_parser.h"
#include "pipeline/io_worker.h"

class DiskVolumeEnumerator;
class BlockSkipDetector;

// First error of a chain whose watched location ran out of space.
constexpr uint16_t kStatusOutOfSpace = 40;
// EnumerateVolumes results.
constexpr int kEnumNoMemory = 12;
constexpr int kEnumFailed = 14;
constexpr int kEnumOverflow = 34;
constexpr int kEnumAborted = 4;

// Skip kinds of a partition type (what the skip map would scan it for).
enum class SkipKind { kNone = -1, kNtfs = 0, kSwap = 1 };
SkipKind ClassifySkipKind(const uint8_t* type, size_t length);

class IOReader : public IOWorker {
 public:
  // Fills the pool with the context's initial pool size of blocks (fewer when memory is short).
  IOReader(std::shared_ptr<IOContext> context, uint64_t capacity, uint64_t start_sector);
  ~IOReader() override;

  int Start() override;

  // Free-space watchdog: true when its thread runs.
  virtual bool StartSpaceWatchdog();
  // Called with lock_ held (in `held`) when the pool is empty: waits for a block to come back,
  // growing the pool by one block after the grow wait.
  virtual void WaitFreeBlock(std::unique_lock<std::mutex>& held);
  // Fills the block's data from its index and length; 0 or an error number.
  virtual int ReadBlock(IOBlock* block) = 0;
  virtual void RegisterProbes(std::vector<PartitionProbe>* probes);
  // Finds the disk's partitions once, reading through `window`; 0 or a status.
  virtual int EnumerateVolumes(IOBlock* window);
  // True when the whole range lies in areas the skip map leaves out.
  virtual bool IsSkipped(uint64_t first_sector, uint64_t sectors);
  // Builds the skip map when swap or free-space skipping was asked; false when volume
  // parsing failed.
  virtual bool DetectSwap();

  void StopSpaceWatchdog();

  // Set by the chain builders after construction.
  std::string watch_location;
  uint64_t watch_threshold = 0;            // bytes
  uint64_t watch_interval_s = 0;           // seconds
  uint64_t watch_interval_unit_ms = 1000;  // tests shorten the second
  uint8_t detect_swap = 0;
  uint8_t detect_free_space = 0;
  uint8_t verify_skip_map = 0;

  uint64_t Capacity() const { return capacity_; }
  uint64_t StartSector() const { return start_sector_; }
  DiskVolumeEnumerator* Volumes() const { return enumerator_.get(); }
  // The skip map DetectSwap kept (null when none).
  BlockSkipDetector* SkipMap() const { return skip_map_.get(); }

 protected:
  uint64_t capacity_;        // sectors; 0 until the reader learns it
  uint64_t tail_bytes_ = 0;  // bytes used of a partial last sector counted in the
                             // capacity (0: the last sector is whole)
  uint64_t start_sector_;

 private:
  void WatchdogMain();

  std::unique_ptr<DiskVolumeEnumerator> enumerator_;
  std::unique_ptr<BlockSkipDetector> skip_map_;
  std::unique_ptr<std::thread> watchdog_;
  std::unique_ptr<std::mutex> watchdog_lock_;
  std::unique_ptr<std::condition_variable> watchdog_wake_;
  bool watchdog_running_ = true;
};
