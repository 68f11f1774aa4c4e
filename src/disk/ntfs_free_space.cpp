/*
 * Turns the clear bits of an NTFS volume's $Bitmap into areas that a scan can leave out. The job
 * first walks the $MFT record to learn where the MFT lies, then queues record 6 and splits its
 * data runs into bitmap jobs, one per run. Those jobs collect free areas in the shared MftContext
 * and hand them over together once the last has succeeded, so one failure drops them all. The
 * bitmap's sizes and runs are checked before a job is pushed. The check variant also records one
 * forced area around the volume's end.
 */
#include "disk/ntfs_free_space.h"

#include <algorithm>
#include <new>

#include "common/logger.h"
#include "disk/ntfs_format.h"
#include "platform/coding.h"

using namespace ntfs_format;

ParseNTFSBase* ParseNTFSFreespace::Spawn() const {
  auto* job = new (std::nothrow)
      ParseNTFSFreespace(env_, target_, ctx_, sector, offset, sector_size, window_capacity);
  // The constructor takes no flags, so the mode bits are copied here; without them the new job
  // could not tell the $MFT step from the $Bitmap step.
  if (job) job->flags = flags;
  return job;
}

uint32_t ParseNTFSFreespace::RecordHandler(DiskChunk* window, uint64_t start) {
  if (flags & kNtfsFound) {
    LOGGER_DEBUG(env_->logger, LogSource::PartitionParser, "Record already found...");
    return kNtfsDone;
  }
  if (start + kRecordHeader > window->length) {
    LOGGER_DEBUG(env_->logger, LogSource::PartitionParser,
                 "Processing freespace mft record failed: buffer inter bounds overflow...");
    return kNtfsInvalid;
  }
  return QueueAttributes(window, start);
}

uint32_t ParseNTFSFreespace::AttributesHandler(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  if (flags & kNtfsFound) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Record already found...");
    return kNtfsDone;
  }
  const bool mft = (flags & kNtfsMftMode) != 0;
  const uint32_t r = WalkAttributes(window, start, mft ? "$MFT" : "$Bitmap");
  if (r != kNtfsDone || !mft) return r;
  // The next record gets these flags, so they are reset before it is queued. With kNtfsMftMode
  // left on, DataRuns would take the $Bitmap runs for the MFT's and push no bitmap job; with
  // kNtfsFound left on, the handlers would return at once.
  flags = uint8_t(flags & ~(kNtfsMftMode | kNtfsFolderMode | kNtfsFound));
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "MFT record -> next size: x/%llu...",
               (unsigned long long)ctx_->record_size);
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "MFT record processed...");
  return QueueRecord(kRecordBitmap, flags) ? kNtfsDone : kNtfsError;
}

uint32_t ParseNTFSFreespace::DataRuns(const std::vector<SkipArea>& runs, DiskChunk* window,
                                      uint64_t attr) {
  Logger* logger = env_->logger;
  if (flags & kNtfsMftMode) {
    // The first run list is kept; a later one in MFT mode does not replace it.
    if (ctx_->mft_runs.empty()) ctx_->mft_runs = runs;
    return kNtfsDone;
  }
  if (runs.empty()) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Wrong runlist in $Bitmap $DATA attribute");
    return kNtfsInvalid;
  }
  const uint8_t* a = window->data + attr;
  const uint64_t spc = ctx_->sectors_per_cluster;
  // At 8 sectors per cluster, 1000007 sectors give 1000015 / 8 = 125001 clusters, and so do
  // 1000000 sectors, although those fill just 125000.
  const uint64_t clusters_ceil =
      (ctx_->volume_sectors + spc) / spc;  // ceil((volume sectors + 1) / spc)
  // Bytes that hold one bit per cluster, rounded up: 125001 / 8 is 15625 with one bit over, so
  // 15626.
  const uint64_t needed = clusters_ceil / 8 + (clusters_ceil % 8 != 0);
  const uint64_t bpc = ctx_->bytes_per_cluster;
  const uint64_t first_vcn = LoadLe64(a + kAttrFirstVcn);
  const uint64_t last_vcn = LoadLe64(a + kAttrLastVcn);
  const uint64_t allocated = LoadLe64(a + kAttrAllocated);
  const uint64_t initialized = LoadLe64(a + kAttrInitialized);
  // A second bitmap of one volume is a doubt: the volume is read whole.
  if (ctx_->bitmap_seen) {
    ctx_->bitmap_failed = true;
    ctx_->bitmap_free.clear();
    LOGGER_ERROR(logger, LogSource::PartitionParser, "Second $Bitmap $DATA attribute...");
    return kNtfsInvalid;
  }
  ctx_->bitmap_seen = true;
  // Every run of the bitmap lies inside the volume's clusters and the partition.
  uint64_t limit = ctx_->volume_sectors / spc * spc;
  // A partition_sectors of zero sets no bound; otherwise the smaller size wins.
  if (ctx_->partition_sectors != 0) limit = std::min(limit, ctx_->partition_sectors);
  uint64_t total_bytes = 0;
  // The attribute must start at VCN 0 and end where the needed bytes end: 15626 bytes in 4096-byte
  // clusters fill three and part of a fourth, so last_vcn has to be 3. The ~0 test keeps last_vcn
  // + 1 from wrapping. The order needed <= initialized <= allocated keeps the later subtractions
  // from going below zero.
  bool sane = first_vcn == 0 && last_vcn != ~0ull &&
              needed / bpc + (needed % bpc != 0) == last_vcn + 1 && needed <= initialized &&
              initialized <= allocated;
  for (const SkipArea& r : runs) {
    // Dividing the remaining range bounds count so that neither the product nor the running total
    // can wrap.
    if (r.first == ~0ull || r.count > (~0ull - total_bytes) / sector_size) sane = false;
    // Compared by subtraction, as first + count could wrap. With partition_first 2048 and limit
    // 1000000, a run at 1002040 starts 999992 sectors in and has room for 8, so a count of 16
    // fails.
    if (sane && (r.first < ctx_->partition_first || r.first - ctx_->partition_first > limit ||
                 r.count > limit - (r.first - ctx_->partition_first))) {
      LOGGER_ERROR(logger, LogSource::PartitionParser,
                   "$Bitmap run 0x%llx:%llu lies outside the volume...",
                   (unsigned long long)r.first, (unsigned long long)r.count);
      sane = false;
    }
    if (sane) total_bytes += r.count * sector_size;
  }
  // The last test keeps 8 * total_bytes, the bit count used below, within 64 bits.
  if (!sane || allocated > total_bytes || total_bytes / 8 > ~0ull / 64) {
    ctx_->bitmap_failed = true;
    LOGGER_ERROR(logger, LogSource::PartitionParser, "Wrong $Bitmap $DATA attribute...");
    return kNtfsInvalid;
  }
  ctx_->bitmap_allocated = allocated;
  ctx_->bitmap_needed = needed;
  // Pushed from the last run to the first, so the first run is parsed first.
  uint64_t lengths = 0, byte = 0;
  std::vector<std::unique_ptr<ParseBlock>> jobs;
  for (size_t i = 0; i < runs.size(); ++i) {
    uint64_t len = runs[i].count * sector_size;
    uint64_t bits = 8 * len;
    const uint64_t full = len;
    // Only the last run is trimmed: its bytes by the uninitialized tail, its bits by the padding
    // beyond clusters_ceil. For a single run of 16384 bytes, all allocated and 15632 initialized,
    // len becomes 15632 and bits 131072 - 6071 = 125001.
    if (i + 1 == runs.size()) {
      const uint64_t cut = allocated - initialized;
      len = len > cut ? len - cut : 0;
      const uint64_t extra = 8 * total_bytes - clusters_ceil;
      bits = bits > extra ? bits - extra : 0;
    }
    lengths += len;
    // Jobs gather in a local list, so a failed allocation returns before one is pushed. After a
    // first run of 4096 bytes, the second job starts at bitmap byte 4096, which is cluster 32768.
    std::unique_ptr<ParseBlock> job(new (std::nothrow) ParseNTFSBitmap(
        env_, target_, ctx_, runs[i].first, len, bits, byte, sector_size, window_capacity));
    byte += full;
    if (!job) {
      ctx_->bitmap_failed = true;
      LOGGER_ERROR(logger, LogSource::PartitionParser, "Memory allocation error...");
      return kNtfsError;
    }
    jobs.push_back(std::move(job));
  }
  if (needed > lengths) {
    ctx_->bitmap_failed = true;
    LOGGER_ERROR(logger, LogSource::PartitionParser,
                 "Wrong $Bitmap $DATA attribute or internal error...");
    return kNtfsInvalid;
  }
  // Set before the first push, because Finish counts it down and takes zero for a failure.
  ctx_->bitmap_jobs_left = jobs.size();
  for (size_t i = jobs.size(); i-- > 0;)
    if (!env_->Push(std::move(jobs[i]))) {
      // A bitmap only partly parsed cannot be trusted: the jobs already queued commit nothing.
      ctx_->bitmap_failed = true;
      ctx_->bitmap_free.clear();
      return kNtfsError;
    }
  return kNtfsDone;
}

ParseNTFSFreespaceCheck::ParseNTFSFreespaceCheck(SkipScanEnv* env, std::vector<SkipArea>* target,
                                                 std::shared_ptr<MftContext> ctx,
                                                 uint64_t first_sector, uint32_t start_offset,
                                                 uint32_t sector_size, uint64_t window_capacity,
                                                 uint64_t disk_sectors, ForcedSet* forced)
    : ParseNTFSFreespace(env, target, std::move(ctx), first_sector, start_offset, sector_size,
                         window_capacity),
      disk_sectors_(disk_sectors),
      forced_(forced) {}

// Keeps spawned jobs of this type; a plain ParseNTFSFreespace would not run the DataRuns below and
// the forced area would be lost.
ParseNTFSBase* ParseNTFSFreespaceCheck::Spawn() const {
  auto* job = new (std::nothrow) ParseNTFSFreespaceCheck(
      env_, target_, ctx_, sector, offset, sector_size, window_capacity, disk_sectors_, forced_);
  if (job) job->flags = flags;
  return job;
}

// The base call comes first, since it checks the attribute and stores the two sizes compared here.
// A failure, MFT mode or a bitmap without slack adds nothing to forced_.
uint32_t ParseNTFSFreespaceCheck::DataRuns(const std::vector<SkipArea>& runs, DiskChunk* window,
                                           uint64_t attr) {
  const uint32_t r = ParseNTFSFreespace::DataRuns(runs, window, attr);
  if (r != kNtfsDone || (flags & kNtfsMftMode)) return r;
  if (ctx_->bitmap_allocated <= ctx_->bitmap_needed) return r;
  const uint64_t slack = ctx_->bitmap_allocated - ctx_->bitmap_needed;
  const uint64_t spc = ctx_->sectors_per_cluster;
  const uint64_t end = ctx_->partition_first + 1 + ctx_->volume_sectors;
  // Backs up eight clusters from end, or to sector 0 if end is smaller. With partition_first 2048,
  // 1000007 volume sectors and 8 sectors per cluster, end is 1002056 and first 1001992.
  const uint64_t first = end > 8 * spc ? end - 8 * spc : 0;
  if (first >= disk_sectors_) return r;
  const uint64_t room = disk_sectors_ - first;
  const uint64_t per = 8 * spc;
  // One bitmap byte covers 8 clusters, hence per. 16384 bytes allocated and 15626 needed leave a
  // slack of 758, so count is 760 * 64 = 48640 sectors, unless the disk ends sooner. Testing by
  // division keeps the product from wrapping.
  uint64_t count = slack + 2 > room / per ? room : (slack + 2) * per;
  count = std::min(count, room);
  forced_->insert({first, count});
  return r;
}

ParseNTFSBitmap::ParseNTFSBitmap(SkipScanEnv* env, std::vector<SkipArea>* areas,
                                 std::shared_ptr<MftContext> ctx, uint64_t sector, uint64_t length,
                                 uint64_t bits, uint64_t byte, uint32_t sector_size,
                                 uint64_t window_capacity)
    : ParseBlock(env, sector, 0, length, sector_size, window_capacity),
      areas_(areas),
      bits_left_(bits),
      byte_(byte),
      ctx_(std::move(ctx)) {}

// Clusters count from the volume's start: cluster 10 and a length of 4, at 8 sectors each in a
// partition at 2048, give sector 2128 and 32 sectors. A wrapped sum shows as end < first. An area
// that Clip rejects is dropped and the call still succeeds.
bool ParseNTFSBitmap::Close(uint64_t first, uint64_t clusters, int where) {
  const uint64_t spc = ctx_->sectors_per_cluster;
  const uint64_t end = first + clusters;
  // Runs reach at most the cluster that holds the sector after the volume; the clip below keeps
  // that sector and any partial cluster out.
  if (end < first || end > (ctx_->volume_sectors + spc) / spc) {
    LOGGER_ERROR(env_->logger, LogSource::PartitionParser,
                 "Internal: %d: free blocks allocation overlaps partition bounds...", where);
    return false;
  }
  SkipArea area{ctx_->partition_first + first * spc, clusters * spc};
  if (ctx_->Clip(&area)) ctx_->bitmap_free.push_back(area);
  return true;
}

// With three jobs, the first two successes only count down and the third commits. After a failure
// bitmap_failed turns later successes into failures as well, and the error is not logged again.
SkipSegment ParseNTFSBitmap::Finish(bool ok) {
  if (!ok || ctx_->bitmap_failed || ctx_->bitmap_jobs_left == 0) {
    if (!ctx_->bitmap_failed)
      LOGGER_ERROR(env_->logger, LogSource::PartitionParser,
                   "NTFS $Bitmap not parsed whole, volume read whole...");
    ctx_->bitmap_failed = true;
    ctx_->bitmap_free.clear();
    return {~0ull, 0};
  }
  if (--ctx_->bitmap_jobs_left == 0) {
    areas_->insert(areas_->end(), ctx_->bitmap_free.begin(), ctx_->bitmap_free.end());
    ctx_->bitmap_free.clear();
  }
  return {~0ull, 0};
}

// Position, byte_ and bits_left_ advance together, so a call that ends in Wanted() can resume at
// the same bit with another window.
SkipSegment ParseNTFSBitmap::Parse(DiskChunk* window) {
  Logger* logger = env_->logger;
  if (flags & kNtfsFound) {
    // Its bitmap jobs stay uncounted: the volume is read whole.
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "NTFS $Bitmap image has already been processed...");
    return {0, 0};
  }
  bool failed = false;
  while (!failed && length != 0 && bits_left_ != 0) {
    uint64_t start = 0;
    const uint32_t loc = LocateData(window, &start);
    if (loc != kLocateIn && loc != kLocatePartial) break;
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "NTFS $Bitmap data image processing started at: 0x%llx lba, offset: %u bytes, and "
                 "size: %llu bytes...",
                 (unsigned long long)sector, offset, (unsigned long long)length);
    const uint64_t end = std::min(start + length, window->length);
    // Bytes the remaining bits fill completely, cut at the window's end. With 1000 bits left and
    // only 100 bytes of data, 125 are needed and the job fails.
    const uint64_t bit_end = std::min(start + bits_left_ / 8, window->length);
    if (end < bit_end) {
      LOGGER_ERROR(logger, LogSource::PartitionParser,
                   "NTFS $Bitmap data image processing failed, invalid input. Start at: 0x%llx "
                   "lba, offset: %u bytes, "
                   "and size: %llu bytes...",
                   (unsigned long long)sector, offset, (unsigned long long)length);
      return Finish(false);
    }
    // The open run lives for one pass only, so a free range that crosses windows becomes two
    // adjoining areas.
    bool open = false;
    uint64_t run_first = 0, run_len = 0;
    uint64_t p = start;
    while (p < end && bits_left_ != 0) {
      const uint64_t g = std::min<uint64_t>(8, end - p);
      const uint64_t base = 8 * byte_;  // cluster of the group's first bit
      // A group shorter than 8 bytes is accepted only as the last one, when it holds all the bits
      // that are left.
      if (g < 8 && bits_left_ > 8 * g) {
        LOGGER_ERROR(logger, LogSource::PartitionParser,
                     "NTFS $Bitmap data image processing failed, invalid calculation. Start at: "
                     "0x%llx lba, offset: %u "
                     "bytes, and size: %llu bytes...",
                     (unsigned long long)sector, offset, (unsigned long long)length);
        failed = true;
        break;
      }
      const uint8_t* b = window->data + p;
      // Shortcut for 64 clusters of one state. It needs 64 valid bits; with 9 left, the bit loop
      // runs instead and ignores the padding.
      if (g == 8 && bits_left_ >= 64 && (LoadLe64(b) == ~0ull || LoadLe64(b) == 0)) {
        if (LoadLe64(b) == ~0ull) {
          if (open && !Close(run_first, run_len, 1)) return Finish(false);
          open = false;
        } else {
          if (!open) {
            open = true;
            run_first = base;
            run_len = 0;
          }
          run_len += 64;
        }
        bits_left_ -= 64;
      } else {
        // The lowest bit comes first. At byte_ 16 the base is cluster 128, and a byte of 0xF0
        // makes clusters 128 to 131 free, closed at i = 4.
        for (uint64_t i = 0; i < 8 * g && bits_left_ != 0; ++i, --bits_left_) {
          const bool used = (b[i / 8] >> (i % 8)) & 1;
          if (!used) {
            if (!open) {
              open = true;
              run_first = base + i;
              run_len = 0;
            }
            ++run_len;
          } else if (open) {
            if (!Close(run_first, run_len, 2)) return Finish(false);
            open = false;
          }
        }
      }
      offset += uint32_t(g);
      length -= g;
      byte_ += g;
      p += g;
      if (offset >= sector_size) {
        sector += offset / sector_size;
        offset %= sector_size;
      }
    }
    // Without this, a free run that reaches the end of the data in this window would be lost.
    if (open && !Close(run_first, run_len, 3)) return Finish(false);
  }
  if (failed) return Finish(false);
  // Running out of bits is the success case, even if padding bytes remain.
  if (bits_left_ == 0) return Finish(true);
  // Bytes left without bits to place them, or the other way round: nothing can be trusted.
  if (length == 0) return Finish(false);
  return Wanted();
}
