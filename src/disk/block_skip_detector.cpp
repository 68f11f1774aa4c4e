/*
 * Finds the areas of a disk that hold swap or free space and tells whether a range of sectors lies
 * wholly inside them. AddJob puts parsers for a partition on a stack, and Scan reads windows of
 * the disk and hands them to the top parser until it asks for nothing new. The parsers are given
 * swap_ and free_ to report into, and queries use a sorted, merged index of both lists. Jobs must
 * be added before Scan, and queries make sense after it. The Check variant also keeps forced
 * areas, which count as not skipped whatever the index says.
 */
#include "disk/block_skip_detector.h"

#include <algorithm>
#include <new>

#include "common/logger.h"
#include "disk/linux_swap_parser.h"
#include "disk/ntfs_free_space.h"
#include "disk/ntfs_page_file.h"

namespace {
// Hostile metadata must not grow the job stack without end.
constexpr size_t kMaxQueuedJobs = 1 << 16;
// Nor keep a scan going for ever: parse calls per scan.
constexpr uint64_t kMaxParseCalls = 1ull << 24;
}  // namespace

bool SkipScanEnv::Push(std::unique_ptr<ParseBlock> job) {
  // A refused job is destroyed together with the parameter, so the caller has nothing to free.
  if (jobs.size() >= kMaxQueuedJobs) {
    LOGGER_ERROR(logger, LogSource::PartitionParser, "Too many skip scan jobs, dropping one...");
    return false;
  }
  jobs.push_back(std::move(job));
  return true;
}

// Tells how the bytes this job wants lie relative to the window: inside, partly inside, outside,
// or not computable. For sector 100, offset 1536, length 1024 and 512-byte sectors it first moves
// to sector 103, offset 0. In a window at sector 96 the data starts at byte 7 * 512 = 3584; with
// 4096 bytes in the window it ends at 4608, so the answer is partial.
uint32_t ParseBlock::LocateData(const DiskChunk* window, uint64_t* start_out) {
  Logger* logger = env_ ? env_->logger : nullptr;
  if (window->length == 0 && length != 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Block zero size and non-zero (u) reading request, infinite cycling possible...");
    return kLocateError;
  }
  if (sector_size == 0) return kLocateError;
  const uint64_t end_bytes = uint64_t(offset) + length;
  // The first test catches a wrap of offset plus length, the second a range running past the
  // highest sector number. After this, moving whole sectors out of the offset cannot overflow.
  if (end_bytes < length || sector + end_bytes / sector_size < sector) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Data variables overflow, expecting 0x%08llx offset %u size %lu",
                 (unsigned long long)sector, offset, (unsigned long)length);
    return kLocateError;
  }
  // Changes the job itself, not a copy: the same position is now written with an offset smaller
  // than a sector.
  if (offset >= sector_size) {
    sector += offset / sector_size;
    offset %= sector_size;
  }
  if (sector < window->index) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Data is not in block, expecting 0x%08llx offset %u size %lu",
                 (unsigned long long)sector, offset, (unsigned long)length);
    return kLocateOut;
  }
  const uint64_t rel = sector - window->index;
  // The division bounds rel first, so that the product and sum in the second test cannot wrap.
  // Both also make start + length further down exact.
  if (rel > (~0ull - offset) / sector_size || rel * sector_size + offset > ~0ull - length) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Data variables overflow with current block index 0x%08llx",
                 (unsigned long long)window->index);
    return kLocateError;
  }
  const uint64_t start = rel * sector_size + offset;
  // Set for the partial result and for data behind the window too; the earlier returns leave
  // *start_out as it was.
  if (start_out) *start_out = start;
  if (start >= window->length && length != 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Data is not in block, expecting 0x%08llx offset %u size %lu",
                 (unsigned long long)sector, offset, (unsigned long)length);
    return kLocateOut;
  }
  if (length == 0 || start + length <= window->length) return kLocateIn;
  LOGGER_DEBUG(logger, LogSource::PartitionParser,
               "Data is in block partially, expecting 0x%08llx offset %u size %lu",
               (unsigned long long)sector, offset, (unsigned long)length);
  return kLocatePartial;
}

SkipSegment ParseBlock::Wanted() const {
  if (sector_size == 0) return {~0ull, 0};
  // Rounds up without adding first, which could overflow: 1025 bytes in 512-byte sectors give 2 +
  // 1 = 3. The offset is not counted; Scan reads from the first sector and uses the count only to
  // see whether anything is wanted.
  return {sector, length / sector_size + (length % sector_size != 0 ? 1 : 0)};
}

BlockSkipDetector::BlockSkipDetector(Logger* logger, uint32_t sector_size, uint64_t window_capacity,
                                     uint64_t disk_sectors)
    : sector_size_(sector_size), window_capacity_(window_capacity), disk_sectors_(disk_sectors) {
  env_.logger = logger;
}

BlockSkipDetector::~BlockSkipDetector() = default;

bool BlockSkipDetector::AddJob(uint32_t kind, uint8_t detect_swap, uint8_t detect_free_space,
                               uint64_t first_sector, uint32_t start_offset,
                               uint64_t sector_count) {
  Logger* logger = env_.logger;
  // A partition that does not lie inside the disk gets no parser: its areas could not be trusted.
  if (sector_count == 0 || first_sector >= disk_sectors_ ||
      sector_count > disk_sectors_ - first_sector) {
    LOGGER_WARN(logger, LogSource::PartitionParser,
                "Partition 0x%08llx:%llu is outside the disk, not parsed...",
                (unsigned long long)first_sector, (unsigned long long)sector_count);
    // Leaving a partition out is not a failure. False is returned for an unknown kind, a full job
    // stack or a failed allocation.
    return true;
  }
  if (kind == kSkipJobLinuxSwap) {
    // The parser takes the last sector, inclusive: a partition at 2048 with 4096 sectors ends at
    // 6143. The check above guarantees a count of at least 1.
    std::unique_ptr<ParseBlock> job(new (std::nothrow) ParseLinuxSwap(
        &env_, &swap_, first_sector, start_offset, first_sector + sector_count - 1, sector_size_,
        window_capacity_));
    if (!job || !env_.Push(std::move(job))) {
      LOGGER_ERROR(logger, LogSource::PartitionParser, "Memory allocation failure...");
      return false;
    }
    return true;
  }
  if (kind != kSkipJobNtfs) {
    LOGGER_ERROR(logger, LogSource::PartitionParser,
                 "Unknown skip file system parser requested...");
    return false;
  }
  // Both NTFS parsers of a partition share this context, and it lives until the last of them is
  // gone.
  std::shared_ptr<MftContext> ctx(new (std::nothrow) MftContext);
  if (!ctx) {
    LOGGER_ERROR(logger, LogSource::PartitionParser, "Memory allocation failure...");
    return false;
  }
  ctx->partition_sectors = sector_count;
  if (detect_swap) {
    std::unique_ptr<ParseBlock> job(new (std::nothrow) ParseNTFSSwap(
        &env_, &swap_, ctx, first_sector, start_offset, sector_size_, window_capacity_));
    if (!job || !env_.Push(std::move(job))) {
      LOGGER_ERROR(logger, LogSource::PartitionParser, "Memory allocation failure...");
      return false;
    }
  }
  // Pushed after the swap job and so on top of it: Scan takes jobs from the back and runs this one
  // first.
  if (detect_free_space) {
    std::unique_ptr<ParseBlock> job(NewFreeSpaceJob(ctx, first_sector, start_offset));
    if (!job || !env_.Push(std::move(job))) {
      LOGGER_ERROR(logger, LogSource::PartitionParser, "Memory allocation failure...");
      return false;
    }
  }
  return true;
}

ParseBlock* BlockSkipDetector::NewFreeSpaceJob(std::shared_ptr<MftContext> ctx,
                                               uint64_t first_sector, uint32_t start_offset) {
  return new (std::nothrow) ParseNTFSFreespace(&env_, &free_, std::move(ctx), first_sector,
                                               start_offset, sector_size_, window_capacity_);
}

// Differs from the base in the parser it creates, which also gets the disk size and forced_, the
// set that IsSkipped and Report of this class read.
ParseBlock* BlockSkipDetectorCheck::NewFreeSpaceJob(std::shared_ptr<MftContext> ctx,
                                                    uint64_t first_sector, uint32_t start_offset) {
  return new (std::nothrow)
      ParseNTFSFreespaceCheck(&env_, &free_, std::move(ctx), first_sector, start_offset,
                              sector_size_, window_capacity_, disk_sectors_, &forced_);
}

SkipSegment BlockSkipDetector::FirstSegment() const {
  if (env_.jobs.empty()) return {~0ull, 0};
  return env_.jobs.back()->Wanted();
}

// Returns the first nonzero status of a read, otherwise 0, also when `running` ended the scan
// early.
int BlockSkipDetector::Scan(DiskChunk* window, const ReadFn& read,
                            const std::function<bool()>& running) {
  Logger* logger = env_.logger;
  const uint32_t ss = window->sector_size ? window->sector_size : sector_size_;
  int status = 0;
  SkipSegment seg = FirstSegment();
  uint64_t calls = 0;
  auto read_at = [&](uint64_t first) {
    window->index = first;
    uint64_t left = disk_sectors_ - first;
    // Cuts the last window at the end of the disk, comparing in sectors so that nothing overflows.
    // With 1 MiB capacity and 512-byte sectors, 100 sectors left give 51200 bytes, and 2048 or
    // more give the full capacity. `first` must lie on the disk.
    window->length = left < window->capacity / ss ? left * ss : window->capacity;
    window->uncompressed_length = window->length;
    env_.window_dirty = false;
    return read(window);
  };
  bool need_read = true;
  while (running() && status == 0 && seg.count != 0 && !env_.jobs.empty()) {
    if (need_read) {
      // A parser never makes the reader leave the disk.
      if (seg.first >= disk_sectors_) {
        LOGGER_DEBUG(logger, LogSource::PartitionParser,
                     "Skip scan: segment 0x%08llx beyond the disk, job dropped",
                     (unsigned long long)seg.first);
        env_.jobs.pop_back();
        seg = FirstSegment();
        continue;
      }
      status = read_at(seg.first);
      if (status != 0) break;
      need_read = false;
    }
    if (++calls > kMaxParseCalls) {
      LOGGER_ERROR(logger, LogSource::PartitionParser,
                   "Skip scan: too many parser steps, stopping...");
      // Ends the scan but not as an error: status stays 0 and the areas found so far remain in
      // use.
      break;
    }
    // Taken off the stack before parsing, so jobs that Parse adds through env_ cannot disturb it.
    // If it wants more data it goes back on top of them and continues first.
    std::unique_ptr<ParseBlock> job = std::move(env_.jobs.back());
    env_.jobs.pop_back();
    SkipSegment next = job->Parse(window);
    // Being asked for the segment granted last time means no progress, so the job is dropped
    // instead of reading the same place for ever.
    if (next.count != 0 && !(next == last_)) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Skip scan: next segment 0x%08llx:%llu (jobs left: %lu)",
                   (unsigned long long)next.first, (unsigned long long)next.count,
                   (unsigned long)env_.jobs.size());
      // Not through Push, whose limit could drop a job in the middle of its work.
      env_.jobs.push_back(std::move(job));
      last_ = next;
      seg = next;
      need_read = true;
      continue;
    }
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Skip scan: parser %s (jobs left: %lu)",
                 next.count == 0 ? "done" : "looped", (unsigned long)env_.jobs.size());
    job.reset();
    if (env_.jobs.empty()) break;
    // The next job gets the same window, unless bytes in it were changed in place.
    if (env_.window_dirty) {
      status = read_at(window->index);
      if (status != 0) break;
    }
    // need_read stays false: the next job is offered the window already in memory, and gets a read
    // only if it then asks for another segment.
    seg = FirstSegment();
  }
  return status;
}

void BlockSkipDetector::BuildIndex() {
  index_.clear();
  for (const auto* list : {&swap_, &free_}) {
    for (const SkipArea& a : *list) {
      // Areas that are empty or leave the disk are ignored. This also makes the sums below free of
      // overflow.
      if (a.count == 0 || a.first >= disk_sectors_ || a.count > disk_sectors_ - a.first) continue;
      index_.push_back(a);
    }
  }
  std::sort(index_.begin(), index_.end(),
            [](const SkipArea& a, const SkipArea& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < index_.size(); ++i) {
    // Joins areas that touch as well as those that overlap. {10,5}, {12,2}, {15,5} and {40,4}
    // become {10,10} and {40,4}; the maximum is needed because {12,2} ends before the area it is
    // merged into.
    if (out > 0 && index_[i].first <= index_[out - 1].first + index_[out - 1].count) {
      SkipArea& last = index_[out - 1];
      last.count =
          std::max(last.first + last.count, index_[i].first + index_[i].count) - last.first;
    } else {
      index_[out++] = index_[i];
    }
  }
  index_.resize(out);
  indexed_swap_ = swap_.size();
  indexed_free_ = free_.size();
}

bool BlockSkipDetector::Covered(uint64_t p, uint64_t count) {
  if (count == 0) return false;
  // Only the lengths of the lists are compared, so new areas must be appended; changing one in
  // place would go unnoticed.
  if (indexed_swap_ != swap_.size() || indexed_free_ != free_.size()) BuildIndex();
  // Finds the first area that starts behind p; the one before it is the only candidate. Since
  // merged areas have gaps between them, a range reaching into two cannot be covered.
  auto it = std::upper_bound(index_.begin(), index_.end(), p,
                             [](uint64_t v, const SkipArea& a) { return v < a.first; });
  if (it == index_.begin()) return false;
  --it;
  const uint64_t end = it->first + it->count;
  // With an area {10,10}, 8 sectors from 12 are covered, as 20 - 12 = 8, and 9 are not.
  // Subtracting avoids a wrap of p + count.
  return p < end && count <= end - p;
}

bool BlockSkipDetector::IsSkipped(uint64_t first_sector, uint64_t sector_count) {
  return Covered(first_sector, sector_count);
}

bool BlockSkipDetectorCheck::IsSkipped(uint64_t first_sector, uint64_t sector_count) {
  if (sector_count == 0 || first_sector + sector_count < first_sector) return false;
  // Any forced sector in the range makes it a read.
  const uint64_t end = first_sector + sector_count;
  auto it = forced_.lower_bound({first_sector, 0});
  // An area starting earlier may still reach into the range. With {100,8} forced, a query at 104
  // is refused because 108 > 104, while one at 108 goes on to the next test.
  if (it != forced_.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second > first_sector) return false;
  }
  for (; it != forced_.end() && it->first < end; ++it)
    if (it->second != 0) return false;
  return Covered(first_sector, sector_count);
}

void BlockSkipDetector::Report() {
  Logger* logger = env_.logger;
  uint64_t swap = 0, free = 0;
  // Adds up the areas as the parsers reported them, before the index merges them: {10,5} and
  // {12,2} count as 7 sectors here, though they cover 5.
  for (const SkipArea& a : swap_) swap += a.count;
  for (const SkipArea& a : free_) free += a.count;
  if (swap_.empty())
    LOGGER_LOG(logger, LogSource::PartitionParser, "No swap to skip detected!");
  else
    LOGGER_LOG(logger, LogSource::PartitionParser, "Swap size to skip detected: %llu sectors.",
               (unsigned long long)swap);
  if (free_.empty())
    LOGGER_LOG(logger, LogSource::PartitionParser, "No free space to skip detected!");
  else
    LOGGER_LOG(logger, LogSource::PartitionParser, "Free space to skip detected: %llu sectors.",
               (unsigned long long)free);
}

void BlockSkipDetectorCheck::Report() {
  BlockSkipDetector::Report();
  Logger* logger = env_.logger;
  if (forced_.empty()) {
    LOGGER_LOG(logger, LogSource::PartitionParser,
               "Skip free space bitmap overhead is not affected for the current drive...\n");
    return;
  }
  // These areas are read even where the free space list contains them, since IsSkipped answers
  // false for any range that touches one.
  LOGGER_WARN(logger, LogSource::PartitionParser,
              "Skip free space bitmap overhead is affected for the current drive...");
  uint64_t sum = 0;
  for (const auto& f : forced_) {
    LOGGER_WARN(logger, LogSource::PartitionParser,
                "Force backup for area from %llu with size %llu sectors...",
                (unsigned long long)f.first, (unsigned long long)f.second);
    sum += f.second;
  }
  LOGGER_WARN(logger, LogSource::PartitionParser, "Full size of forced area is: %llu sectors.",
              (unsigned long long)sum);
}
