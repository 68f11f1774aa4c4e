// Resumable walker over NTFS metadata for the skip map: boot sector, MFT records, their
// attributes and data runs. The page-file and free-space searches derive from it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "disk/block_skip_detector.h"

// What the jobs of one volume learn and share.
struct MftContext {
  uint64_t partition_first = 0;
  uint64_t partition_sectors = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t sectors_per_cluster = 0;
  uint64_t volume_sectors = 0;
  uint64_t mft_start = 0;  // byte address on the disk
  uint32_t bytes_per_sector = 0;
  uint32_t record_size = 0;  // 0 until the boot sector was read
  uint64_t target_record = 0;
  std::vector<SkipArea> mft_runs;
  std::vector<SkipArea> index_runs;
  uint64_t index_data_size = 0;
  uint32_t index_block_size = 0;
  uint64_t index_blocks_done = 0;
  std::vector<uint8_t> index_bitmap;
  uint64_t bitmap_allocated = 0;
  uint64_t bitmap_needed = 0;
  // The free runs of "$Bitmap" are held here until every run of it was parsed whole; only
  // then are they handed to the skip map. A job dropped or failed keeps the volume read whole.
  bool bitmap_seen = false;
  bool bitmap_failed = false;
  uint64_t bitmap_jobs_left = 0;
  std::vector<SkipArea> bitmap_free;

  // Cuts an area to the volume's clusters, leaving out the boot sector, the backup boot sector
  // and the partition's last sector; false when nothing is left.
  bool Clip(SkipArea* area) const;
  // Translates a disk sector inside the MFT through its runs; false when outside them.
  bool TranslateMft(uint64_t* sector, Logger* logger) const;
};

enum class NtfsStep { kBoot, kMftRecord, kAttributes, kIndexBlock, kIndexEntries, kAttributeList };

// Step results.
constexpr uint32_t kNtfsDone = 1;
constexpr uint32_t kNtfsOut = 2;
constexpr uint32_t kNtfsError = 3;
constexpr uint32_t kNtfsInvalid = 4;
constexpr uint32_t kNtfsPartial = 5;
constexpr uint32_t kNtfsAgain = 6;  // the job moved on; run its new step on the same window

// Job flags.
constexpr uint8_t kNtfsMftMode = 4;
constexpr uint8_t kNtfsFolderMode = 8;
constexpr uint8_t kNtfsFound = 16;

class ParseNTFSBase : public ParseBlock {
 public:
  ParseNTFSBase(SkipScanEnv* env, std::vector<SkipArea>* target, std::shared_ptr<MftContext> ctx,
                uint64_t first_sector, uint32_t start_offset, uint32_t sector_size,
                uint64_t window_capacity);
  SkipSegment Parse(DiskChunk* window) override;
  const std::shared_ptr<MftContext>& Context() const { return ctx_; }

 protected:
  // A new job of the same kind sharing stack, target, context and flags.
  virtual ParseNTFSBase* Spawn() const = 0;
  virtual uint32_t RecordHandler(DiskChunk* window, uint64_t start) = 0;
  virtual uint32_t AttributesHandler(DiskChunk* window, uint64_t start) = 0;
  virtual uint32_t AttributeListHandler(DiskChunk*, uint64_t) { return kNtfsDone; }
  virtual uint32_t AttributeListEntries(DiskChunk*, uint64_t) { return kNtfsError; }
  virtual uint32_t IndexRunHandler(const SkipArea&) { return kNtfsDone; }
  virtual uint32_t IndexRootHandler(DiskChunk*, uint64_t, uint64_t) { return kNtfsError; }
  virtual uint32_t IndexEntries(DiskChunk*, uint64_t, uint64_t) { return kNtfsDone; }
  // attr: position of the attribute in the window.
  virtual uint32_t DataRuns(const std::vector<SkipArea>& runs, DiskChunk* window,
                            uint64_t attr) = 0;
  // Steps the base does not know (the page-file search has three).
  virtual uint32_t OtherStep(DiskChunk*, uint64_t) { return kNtfsError; }

  // Queues a follow-up job at byte `position` of the disk; false when it could not be queued.
  bool Queue(uint64_t position, uint64_t length, NtfsStep step, uint8_t flags);
  // Queues the MFT record `record` (translated through the MFT runs).
  bool QueueRecord(uint64_t record, uint8_t flags);
  // The byte address of this job's data on the disk.
  uint64_t Position() const { return sector * uint64_t(sector_size) + offset; }
  uint32_t QueueAttributes(DiskChunk* window, uint64_t start);
  // Walks the attributes at `start`, expecting the record to bear `name`.
  uint32_t WalkAttributes(DiskChunk* window, uint64_t start, const char* name);
  // Decodes and checks the runs of the non-resident attribute at `attr`.
  bool AttributeRuns(DiskChunk* window, uint64_t attr, std::vector<SkipArea>* runs, bool check);
  bool DecodeRuns(const uint8_t* pairs, uint64_t bytes, std::vector<SkipArea>* runs) const;
  void AddTarget(const SkipArea& area);

  std::vector<SkipArea>* target_;
  std::shared_ptr<MftContext> ctx_;
  NtfsStep step_ = NtfsStep::kBoot;

 private:
  uint32_t BootStep(DiskChunk* window, uint64_t start);
  uint32_t MftRecordStep(DiskChunk* window, uint64_t start);
  uint32_t IndexAllocation(DiskChunk* window, uint64_t attr);
};

namespace ntfs {
// Applies the update sequence of a record or index block of `size` bytes; false on a mismatch
// or a malformed array.
bool ApplyFixups(uint8_t* record, uint32_t size);
}  // namespace ntfs
