/*
 * Turns a list of changed areas into blocks for the next stage. Both Run versions open the list
 * and end in ReadAreas, which pulls areas through FetchArea and the virtual NextArea: one version
 * streams them from the file, the other first collects, sorts and merges them with the forced
 * areas. ReadAreas cuts the areas into blocks, drops what the skip map leaves out and counts the
 * gaps between areas as skipped. A broken list sets list_failed_, which ends the read loop and
 * fails the run.
 */
#include "pipeline/changed_block_readers.h"

#include "disk/block_skip_detector.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/file_ops.h"
#include "common/logger.h"
#include "disk/block_skip_detector.h"
#include "pipeline/cache_file_reader.h"
#include "pipeline/cache_formats.h"

RawReaderCBT::RawReaderCBT(std::shared_ptr<IOContext> context, const std::string& path,
                           const std::string& extra, uint64_t start_sector)
    : RawReader(std::move(context), path, extra, start_sector) {}

RawReaderCBT::~RawReaderCBT() { StopThread(); }

// Stopped here as well as in the base class, because Run uses set_ and the NextArea override,
// which are gone once this destructor has finished.
RawReaderCBTCheck::~RawReaderCBTCheck() { StopThread(); }

void RawReaderCBT::Complete(bool ok) {
  if (ok && !cbt_path.empty()) UnlinkRetry(cbt_path.c_str());
  IOWorker::Complete(ok);
}

bool RawReaderCBT::OpenList() {
  list_.reset(new (std::nothrow) CacheFileReader(context_->logger, cbt_path, cbt_file::Header(),
                                                 cbt_file::kEntryBytes, cbt_file::kReadBatch));
  if (list_ && list_->Open(true)) return true;
  LOGGER_ERROR(context_->logger, LogSource::BlockDevice, "Failed to open CBT base \"%s\"...",
               cbt_path.c_str());
  // The error is recorded and the chain stopped here, so callers have just FinishRun and
  // CloseDevice left to do.
  context_->RecordFirstError(kCbtCannotOpen);
  context_->StopRunning();
  list_.reset();
  return false;
}

void RawReaderCBT::FailList(const char* why, uint64_t first, uint64_t count) {
  LOGGER_ERROR(context_->logger, LogSource::BlockDevice,
               "Invalid CBT base \"%s\": %s at 0x%08llx, %llu sectors...", cbt_path.c_str(), why,
               (unsigned long long)first, (unsigned long long)count);
  // Nothing is stopped here. ReadAreas sees the flag, leaves its loop and reports kCbtListInvalid;
  // blocks already passed on stay passed on.
  list_failed_ = true;
}

bool RawReaderCBT::NextEntry(ChangedArea* area) {
  for (;;) {
    const uint8_t* entry = list_ ? list_->Next() : nullptr;
    if (entry == nullptr) {
      if (list_ && list_->Failed()) FailList("the list breaks off", previous_end_, 0);
      return false;
    }
    std::memcpy(&area->first, entry, 8);
    std::memcpy(&area->count, entry + 8, 8);
    // Empty entries are dropped before the range and order checks, so their position does not
    // matter.
    if (area->count == 0) continue;
    // Compared by subtraction because first + count could wrap. With a capacity of 1000, an area
    // at 990 may have 10 sectors; 20 is refused.
    if (area->first > capacity_ || area->count > capacity_ - area->first) {
      FailList("area past the end of the disk", area->first, area->count);
      return false;
    }
    return true;
  }
}

bool RawReaderCBT::NextArea(ChangedArea* area) {
  if (!NextEntry(area)) return false;
  // The file order is the reading order: an area that goes back would be read twice or
  // leave the skipped count wrong.
  if (area->first < previous_end_) {
    FailList("areas overlap or are out of order", area->first, area->count);
    return false;
  }
  // Cannot wrap, as NextEntry held the area within the capacity. The next area may start exactly
  // here.
  previous_end_ = area->first + area->count;
  return true;
}

// Drops or trims areas below the floor, which is the start sector or, when aligning, the end of
// the last widened area if that is higher. With a floor of 256, an area at 200 of 100 sectors
// becomes 256 with 44, and one ending at 256 is dropped. Without this, widened blocks would be
// read twice.
bool RawReaderCBT::FetchArea(ChangedArea* area) {
  while (NextArea(area)) {
    uint64_t end = area->first + area->count;
    uint64_t floor = start_sector_;
    if (align_to_blocks && aligned_end_ > floor) floor = aligned_end_;
    if (end <= floor) continue;
    if (area->first < floor) {
      area->count = end - floor;
      area->first = floor;
    }
    return true;
  }
  return false;
}

int RawReaderCBT::Run() {
  StartSpaceWatchdog();
  if (!OpenList()) {
    FinishRun(false);
    CloseDevice();
    return kCbtRunFailed;
  }
  int result = ReadAreas();
  list_.reset();
  return result;
}

int RawReaderCBTCheck::Run() {
  check_variant_ = true;
  StartSpaceWatchdog();
  DetectSwap();
  // Forced areas come from this kind of skip map alone. With another kind, or none, the run fails
  // rather than leave them unread.
  auto* check = dynamic_cast<BlockSkipDetectorCheck*>(SkipMap());
  if (check == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::BlockDevice,
                 "Internal error while checking forced area...");
    context_->RecordFirstError(1);
    context_->StopRunning();
    FinishRun(false);
    CloseDevice();
    return kEnumFailed;
  }
  if (!OpenList()) {
    FinishRun(false);
    CloseDevice();
    return kCbtRunFailed;
  }
  // The listed areas and the forced ones (read whatever the skip map says) make one read set.
  ChangedArea area;
  try {
    auto add = [this](ChangedArea a) {
      if (a.first + a.count <= start_sector_) return;
      if (a.first < start_sector_) {
        a.count -= start_sector_ - a.first;
        a.first = start_sector_;
      }
      set_.push_back(a);
    };
    while (NextEntry(&area)) add(area);
    for (const auto& forced : check->Forced()) {
      ChangedArea f;
      f.first = forced.first;
      f.count = forced.second;
      add(f);
    }
  } catch (const std::bad_alloc&) {
    // Sets list_failed_, so NextArea hands out nothing and a half-built set is never read.
    FailList("no memory for the read set", area.first, area.count);
  }
  list_.reset();
  std::sort(set_.begin(), set_.end(), [](const ChangedArea& a, const ChangedArea& b) {
    return a.first != b.first ? a.first < b.first : a.count < b.count;
  });
  size_t out = 0;
  // Merges in place; out never passes i, so no unread element is overwritten. Touching areas join
  // too: {0,10}, {5,10}, {15,5}, {30,5} become {0,20}, {30,5}. The max keeps the longer end when
  // one area lies inside another.
  for (size_t i = 0; i < set_.size(); ++i) {
    if (out > 0 && set_[i].first <= set_[out - 1].first + set_[out - 1].count) {
      ChangedArea& last = set_[out - 1];
      last.count = std::max(last.first + last.count, set_[i].first + set_[i].count) - last.first;
    } else {
      set_[out++] = set_[i];
    }
  }
  set_.resize(out);
  at_ = 0;
  int result = ReadAreas();
  std::vector<ChangedArea>().swap(set_);
  return result;
}

bool RawReaderCBTCheck::NextArea(ChangedArea* area) {
  if (list_failed_ || at_ >= set_.size()) return false;
  *area = set_[at_++];
  return true;
}

int RawReaderCBT::ReadAreas() {
  Logger* logger = context_->logger;
  const uint64_t per_block = context_->sectors_per_block;
  const uint32_t sector_size = context_->sector_size;
  context_->StartProgress(capacity_, start_sector_);
  if (start_sector_ != 0 && check_variant_)
    LOGGER_DEBUG(logger, LogSource::BlockDevice, "Starting block device %s from sector %llu",
                 path_.c_str(), (unsigned long long)start_sector_);
  else if (start_sector_ != 0)
    LOGGER_DEBUG(logger, LogSource::BlockDevice, "Starting disk %s from sector 0x%08llx",
                 path_.c_str(), (unsigned long long)start_sector_);
  ChangedArea area;
  bool have = FetchArea(&area);
  // Everything before this sector is already accounted for, as read or as skipped. The distance
  // from here to the next block is the gap to report.
  uint64_t done = start_sector_;
  int result = 0;
  if (!have && !list_failed_ && check_variant_) {
    LOGGER_DEBUG(logger, LogSource::BlockDevice,
                 "No changes to transfer for block device %s from sector 0x%08llx", path_.c_str(),
                 (unsigned long long)start_sector_);
  } else if (!have && !list_failed_) {
    LOGGER_DEBUG(logger, LogSource::BlockDevice,
                 "No changes to transfer disk %s from sector 0x%08llx", path_.c_str(),
                 (unsigned long long)start_sector_);
  }
  uint64_t run_first = 0, run_count = 0;  // skipped sectors not yet logged (check variant)
  if (have) DetectSwap();
  // The lock guards queue_. It is released while a block is filled and pushed, and every path back
  // to the loop conditions takes it again.
  std::unique_lock<std::mutex> lk(lock_);
  while (context_->IsRunning() && have && !list_failed_) {
    while (context_->IsRunning() && have && !queue_.empty()) {
      IOBlock* block = PopFront();
      lk.unlock();
      // Areas the skip map leaves out cost no read.
      for (;;) {
        uint64_t n = std::min(area.count, per_block);
        // Stops at the next block boundary, so that the skip map is asked about one block at a
        // time: with 128 sectors per block, an area at 100 gives at most 28.
        if (align_to_blocks) n = std::min(n, per_block - area.first % per_block);
        if (!IsSkipped(area.first, n)) break;
        if (check_variant_) {
          if (run_count == 0) run_first = area.first;
          run_count += n;
        } else {
          LOGGER_DEBUG(logger, LogSource::BlockDevice,
                       "Skipping block at 0x%08llx sectors 0x%08llx...",
                       (unsigned long long)area.first, (unsigned long long)n);
        }
        area.first += n;
        area.count -= n;
        if (area.count == 0 && !(have = FetchArea(&area))) break;
      }
      if (!have) {
        lk.lock();
        // The list ran out while skipping, so the unused block goes back where it was taken from.
        queue_.push_front(block);
        break;
      }
      if (run_count != 0) {
        LOGGER_DEBUG(logger, LogSource::BlockDevice,
                     "The area was skipped at 0x%08llx, %llu sectors on the block device \"%s\"...",
                     (unsigned long long)run_first, (unsigned long long)run_count, path_.c_str());
        run_count = 0;
      }
      if (align_to_blocks) {
        // Widens to whole blocks, cut at the end of the disk. With 128 sectors per block, 100 with
        // 60 sectors becomes 0 with 256: the start moves back by 100, and the count of 160 is
        // rounded up. Later rounds over the same area start on a boundary and change nothing.
        const uint64_t r = area.first % per_block;
        area.first -= r;
        area.count += r;
        area.count = (area.count + per_block - 1) / per_block * per_block;
        if (area.first + area.count > capacity_) area.count = capacity_ - area.first;
        aligned_end_ = area.first + area.count;
      }
      if (context_->profiling) {
        block->timing_slot = 0;
        block->taken_at = context_->Now();
      }
      block->flags = 0;
      block->index = area.first;
      uint64_t sectors;
      if (area.count <= per_block) {
        LOGGER_DEBUG(logger, LogSource::BlockDevice, "Read chunk tail 0x%08llx sectors %llu...",
                     (unsigned long long)area.first, (unsigned long long)area.count);
        sectors = area.count;
        const uint64_t bytes = area.count * sector_size;
        block->length = bytes < block->capacity ? bytes : block->capacity;
        // Fetched before this block is read. If the list proves broken here, this block is still
        // read, and the loop ends after it.
        have = FetchArea(&area);
      } else {
        LOGGER_DEBUG(logger, LogSource::BlockDevice, "Read full chunk 0x%08llx...",
                     (unsigned long long)area.first);
        sectors = per_block;
        block->length = block->capacity;
        area.first += per_block;
        area.count -= per_block;
      }
      // The partial last sector of an image whose length ends inside it.
      if (tail_bytes_ != 0 && block->index + sectors == capacity_ &&
          block->length == sectors * sector_size)
        block->length -= sector_size - tail_bytes_;
      block->uncompressed_length = block->length;
      const uint64_t start = context_->Now();
      const int status = ReadBlock(block);
      if (status == 0) {
        // With done at 128 and a block at 512, 384 sectors are added as skipped.
        if (done < block->index) context_->AddSkipped(block->index - done);
        done = block->index + sectors;
        // Copied first, because the block belongs to the next stage once pushed.
        const uint64_t length = block->length;
        next_->Push(block);
        lk.lock();
        if (context_->IsRunning() && band_limit_) Throttle(lk, start, length, band_limit_->Share());
      } else if (context_->ignore_errors) {
        LOGGER_ERROR(logger, LogSource::BlockDevice, "Read failure 0x%08llx (%llu)... Ignoring...",
                     (unsigned long long)block->index, (unsigned long long)status);
        // The unread sectors count as skipped along with the gap before them. The min keeps the
        // unsigned difference from wrapping if the block starts below done. Nothing is passed on,
        // so the block returns to the queue.
        context_->AddSkipped(block->index - std::min(done, block->index) + sectors);
        done = block->index + sectors;
        lk.lock();
        queue_.push_back(block);
      } else {
        LOGGER_ERROR(logger, LogSource::BlockDevice, "Read failure 0x%08llx (%llu)...",
                     (unsigned long long)block->index, (unsigned long long)status);
        context_->RecordFirstError(MapError(status));
        context_->StopRunning();
        result = kCbtReadFailed;
        lk.lock();
        queue_.push_back(block);
      }
    }
    while (context_->IsRunning() && have && !list_failed_ && queue_.empty()) WaitFreeBlock(lk);
  }
  lk.unlock();
  if (list_failed_) {
    // A broken list must never make the rest of the disk look unchanged.
    context_->RecordFirstError(kCbtListInvalid);
    context_->StopRunning();
    result = kCbtRunFailed;
  } else if (context_->IsRunning() && done < capacity_) {
    // The stretch after the last area, or everything from the start sector when no area was found.
    // Left out after a stop, when the remainder was not examined.
    context_->AddSkipped(capacity_ - done);
  }
  FinishRun(true);
  CloseDevice();
  return result;
}
