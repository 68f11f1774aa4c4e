/*
 * Walks NTFS metadata as a chain of small jobs, each naming a byte range on the disk and the step
 * to run on it. Parse finds the range in the current window and dispatches the step: the boot
 * sector fills the shared MftContext, then the same job moves on to the first MFT record, whose
 * fix-ups are undone before a derived class sees it. Derived handlers queue further jobs and call
 * WalkAttributes, which decodes run lists into absolute disk sectors and passes them to the hooks.
 * The context must be filled by the boot step first, because record size, cluster size and
 * partition start feed the later calculations. Nearly all values come from the disk, so they are
 * range-checked before being used as offsets, shifts or factors.
 */
#include "disk/ntfs_walker.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/logger.h"
#include "disk/ntfs_format.h"
#include "platform/coding.h"

using namespace ntfs_format;

namespace ntfs {

// Works in two passes: the first compares the last two bytes of each stride with array entry 0,
// the second puts the saved bytes back. A mismatch therefore leaves the record unchanged. A second
// call on the same bytes would normally fail, since the stride ends then hold real data instead of
// the check value.
bool ApplyFixups(uint8_t* record, uint32_t size) {
  // Fix-ups protect every 512-byte stride, whatever the sector size.
  constexpr uint32_t kStride = 512;
  const uint32_t usa = LoadLe16(record + kRecordUsaOffset);
  const uint32_t count = LoadLe16(record + kRecordUsaCount);
  // A count of 0 would make count - 1 wrap. For a 1024-byte record a count of 3 passes (entry 0
  // plus two strides, ending at bytes 510 and 1022), while 4 would need 1536 bytes and is refused.
  if (count == 0 || usa + 2ull * count > size || uint64_t(count - 1) * kStride > size) return false;
  const uint8_t* array = record + usa;
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* end = record + i * kStride - 2;
    if (end[0] != array[0] || end[1] != array[1]) return false;
  }
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* end = record + i * kStride - 2;
    end[0] = array[2 * i];
    end[1] = array[2 * i + 1];
  }
  return true;
}
}  // namespace ntfs

// With partition_first 2048, 8 sectors per cluster, 1003 volume sectors and 1001 partition
// sectors, the allowed range is 2049 up to but not including 3048. An area of 8 sectors at 2048
// becomes 7 at 2049, and 16 at 3040 become 8. The area is modified only when true is returned.
bool MftContext::Clip(SkipArea* area) const {
  if (sectors_per_cluster == 0) return false;
  // Rounds down to whole clusters, which drops a trailing partial cluster.
  uint64_t end_rel = volume_sectors / sectors_per_cluster * sectors_per_cluster;
  // A partition size of 0 counts as unknown and adds no limit.
  if (partition_sectors != 0) end_rel = std::min(end_rel, partition_sectors - 1);
  const uint64_t lo = partition_first + 1;
  const uint64_t hi = partition_first + end_rel;
  if (area->first >= hi || area->count == 0) return false;
  uint64_t end = area->first + area->count;
  // An end below the start means the addition wrapped, so the area is treated as reaching the
  // upper limit.
  if (end < area->first || end > hi) end = hi;
  const uint64_t first = std::max(area->first, lo);
  if (first >= end) return false;
  area->first = first;
  area->count = end - first;
  return true;
}

// Expects a sector computed as if the MFT lay in one piece from its first run. With runs 1000/64
// and 5000/32, sector 1070 is 70 sectors in; the first run uses up 64, so the result is 5000 + 6 =
// 5006. The sector is left as it was on failure.
bool MftContext::TranslateMft(uint64_t* sector, Logger* logger) const {
  if (mft_runs.empty()) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Call to list processing with empty list...");
    return false;
  }
  LOGGER_DEBUG(logger, LogSource::PartitionParser,
               "get_new_mft_fragment_and_offset: looking for offset 0x%llx, mft fragments %u",
               (unsigned long long)*sector, unsigned(mft_runs.size()));
  for (const SkipArea& run : mft_runs)
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "list pair 0x%lx/0x%lx",
                 (unsigned long)run.first, (unsigned long)run.count);
  // Keeps the subtraction below from wrapping.
  if (*sector < mft_runs[0].first) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Offset is out of runlist");
    return false;
  }
  uint64_t rel = *sector - mft_runs[0].first;
  for (const SkipArea& run : mft_runs) {
    if (rel < run.count) {
      // A sparse run has ~0 as its start and no place on the disk, so a sector inside it cannot be
      // translated.
      if (run.first == ~0ull) return false;
      *sector = run.first + rel;
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "New offset is 0x%llx, current fragment starts at 0x%llx sector and is 0x%llx "
                   "sectors long",
                   (unsigned long long)*sector, (unsigned long long)run.first,
                   (unsigned long long)run.count);
      return true;
    }
    rel -= run.count;
  }
  return false;
}

// The initial size is kBootSize because step_ starts as kBoot; jobs made through Queue get their
// position, length and step overwritten.
ParseNTFSBase::ParseNTFSBase(SkipScanEnv* env, std::vector<SkipArea>* target,
                             std::shared_ptr<MftContext> ctx, uint64_t first_sector,
                             uint32_t start_offset, uint32_t sector_size, uint64_t window_capacity)
    : ParseBlock(env, first_sector, start_offset, kBootSize, sector_size, window_capacity),
      target_(target),
      ctx_(std::move(ctx)) {}

// Done, error and invalid results all end the job with the same {~0, 0} segment. Only kNtfsOut and
// kNtfsPartial return Wanted(), as does a range that LocateData does not find in the window, so
// the job can resume with other data.
SkipSegment ParseNTFSBase::Parse(DiskChunk* window) {
  // The limit guarantees an end even if steps keep returning kNtfsAgain. Each hop locates the data
  // anew, because the previous step may have changed sector, offset and length.
  for (int hop = 0; hop < 4; ++hop) {
    uint64_t start = 0;
    if (LocateData(window, &start) != kLocateIn) return Wanted();
    uint32_t r;
    switch (step_) {
      case NtfsStep::kBoot:
        r = BootStep(window, start);
        break;
      case NtfsStep::kMftRecord:
        r = MftRecordStep(window, start);
        break;
      case NtfsStep::kAttributes:
        if (length < kAttrHeader) {
          LOGGER_DEBUG(env_->logger, LogSource::PartitionParser,
                       "Size for processing (%llu) less then mft attribute size...",
                       (unsigned long long)length);
          r = kNtfsInvalid;
          break;
        }
        LOGGER_DEBUG(env_->logger, LogSource::PartitionParser,
                     "NTFS data attribute processing started for data with sector index 0x%llx "
                     "lba, offset %u "
                     "bytes, and size %llu bytes...",
                     (unsigned long long)sector, offset, (unsigned long long)length);
        r = AttributesHandler(window, start);
        if (r == kNtfsDone)
          LOGGER_DEBUG(env_->logger, LogSource::PartitionParser, "$MFT $DATA record processed...");
        break;
      default:
        r = OtherStep(window, start);
        break;
    }
    if (r == kNtfsAgain) continue;
    if (r == kNtfsOut || r == kNtfsPartial) return Wanted();
    return {~0ull, 0};
  }
  return {~0ull, 0};
}

// Splits the byte position into a sector and an offset: 1049700 with 512-byte sectors gives sector
// 2050, offset 100. The job is held by a unique_ptr until it is moved into Push, so no path here
// leaks it.
bool ParseNTFSBase::Queue(uint64_t position, uint64_t length_bytes, NtfsStep step,
                          uint8_t job_flags) {
  std::unique_ptr<ParseNTFSBase> job(Spawn());
  if (!job) {
    LOGGER_ERROR(env_->logger, LogSource::PartitionParser, "Memory allocation error...");
    return false;
  }
  job->sector = position / sector_size;
  job->offset = uint32_t(position % sector_size);
  job->length = length_bytes;
  job->step_ = step;
  job->flags = job_flags;
  return env_->Push(std::move(job));
}

// Computes the address as if the MFT were contiguous, then translates its sector if runs are
// known. While mft_runs is still empty the plain address is used, which is what allows early
// records to be read before the run list has been decoded.
bool ParseNTFSBase::QueueRecord(uint64_t record, uint8_t job_flags) {
  const uint64_t size = ctx_->record_size;
  // The division tests for overflow before the multiplication and addition below are done.
  if (size == 0 || record > (~0ull - ctx_->mft_start) / size) return false;
  const uint64_t position = ctx_->mft_start + record * size;
  uint64_t s = position / sector_size;
  if (!ctx_->mft_runs.empty() && !ctx_->TranslateMft(&s, env_->logger)) {
    LOGGER_DEBUG(env_->logger, LogSource::PartitionParser, "MFT record is out of MFT dataruns");
    return false;
  }
  if (s > (~0ull - sector_size) / sector_size) return false;
  // The offset within the sector survives translation, since a record may be smaller than a
  // sector. With 4096-byte sectors and mft_start at 1048576, record 5 of 1024 bytes lies at
  // 1053696: sector 257, offset 1024.
  return Queue(s * sector_size + position % sector_size, size, NtfsStep::kMftRecord, job_flags);
}

// Turns this same job into one for the first MFT record instead of queuing another. The context is
// written after the last check, so a rejected boot sector leaves record_size at 0.
uint32_t ParseNTFSBase::BootStep(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  if (!ctx_) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Invalid MFT context passed...");
    return kNtfsError;
  }
  if (length < kBootSize) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Size for processing (%llu) less then sector size...", (unsigned long long)length);
    return kNtfsError;
  }
  // A nonzero record size means another job has already filled the context; parsing is skipped and
  // the job goes straight to the MFT.
  if (ctx_->record_size == 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "NTFS boot sector processing 0x%llx lba, offset %u bytes, and size %llu bytes...",
                 (unsigned long long)sector, offset, (unsigned long long)length);
    const uint8_t* b = window->data + start;
    if (std::memcmp(b + kBootOem, "NTFS", 4) != 0 || LoadLe16(b + kBootSignature) != 0xAA55) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "Not an NTFS %c%c%c%c...", b[3], b[4], b[5],
                   b[6]);
      return kNtfsInvalid;
    }
    const uint32_t spc = b[kBootSectorsPerCluster];
    // Zero has to be refused here because the total is divided by this value further down.
    if (spc > kMaxSectorsPerCluster || spc == 0) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Boot sector BPB sectors per cluster (%u) greater then maximum supported "
                   "cluster size (64K)...",
                   spc);
      return kNtfsInvalid;
    }
    const uint64_t total = LoadLe64(b + kBootTotalSectors);
    // Dividing the limit avoids multiplying an unchecked 64-bit sector count, which could
    // overflow.
    if (total > kMaxVolumeBytes / sector_size - 1) {
      LOGGER_DEBUG(
          logger, LogSource::PartitionParser,
          "Boot sector BRB last sector (%llu) greater then maximum supported volume size (256T)...",
          (unsigned long long)total);
      return kNtfsInvalid;
    }
    const uint32_t bps = LoadLe16(b + kBootBytesPerSector);
    const uint64_t bpc = uint64_t(bps) * spc;
    const uint64_t mft_cluster = LoadLe64(b + kBootMftCluster);
    // Positions are converted with sector_size throughout, so a volume formatted with another size
    // would yield wrong addresses.
    if (bps != sector_size) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Mismatch of bytes/sector provided at init (%u) and bytes/sector (%u) number "
                   "provided by NTFS "
                   "boot sector",
                   sector_size, bps);
      return kNtfsInvalid;
    }
    // The MFT must start inside the volume.
    if (mft_cluster >= total / spc) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "MFT cluster 0x%llx outside the volume...",
                   (unsigned long long)mft_cluster);
      return kNtfsInvalid;
    }
    const int8_t raw = int8_t(b[kBootRecordSize]);
    // A positive byte counts clusters; a negative one is a power of two in bytes. 0xF6 is -10 and
    // gives 1 << 10 = 1024, while 1 with 4096-byte clusters gives 4096. Values of -32 and below
    // become 0 instead of a huge shift.
    uint64_t record = raw < 1 ? (raw > -32 ? (1ull << -raw) : 0) : uint64_t(raw) * bpc;
    if (record < kMinRecordSize || record > kMaxRecordSize) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "Unsupported MFT record size %llu...",
                   (unsigned long long)record);
      return kNtfsInvalid;
    }
    // This job's own sector becomes the base to which DecodeRuns adds cluster positions, so the
    // boot job must start exactly at the partition's first sector.
    ctx_->partition_first = sector;
    ctx_->sectors_per_cluster = spc;
    ctx_->volume_sectors = total;
    ctx_->bytes_per_sector = bps;
    ctx_->bytes_per_cluster = uint32_t(bpc);
    // A byte address on the whole disk, not within the volume: cluster 4 of 4096 bytes in a
    // partition at sector 2048 of 512 bytes gives 16384 + 1048576 = 1064960.
    ctx_->mft_start = bpc * mft_cluster + uint64_t(sector_size) * sector;
    ctx_->target_record = 0;
    ctx_->record_size = uint32_t(record);
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "BS: first_LCN offset 0x%llx, sectors per cluster %u, bytes per sector %u, mft "
                 "cluster number "
                 "0x%llu, MFT start offset 0x%llx",
                 (unsigned long long)sector, spc, bps, (unsigned long long)mft_cluster,
                 (unsigned long long)ctx_->mft_start);
  }
  // MFT mode makes WalkAttributes pass over attribute lists and bitmaps. Folder and found flags
  // are cleared because the walk begins again at the MFT's first record.
  flags = uint8_t((flags & ~(kNtfsFolderMode | kNtfsFound)) | kNtfsMftMode);
  step_ = NtfsStep::kMftRecord;
  sector = ctx_->mft_start / sector_size;
  offset = uint32_t(ctx_->mft_start % sector_size);
  length = ctx_->record_size;
  return kNtfsAgain;
}

// Checks the cheap header fields first and touches the buffer last. Derived classes receive the
// record through RecordHandler with its stride ends already restored.
uint32_t ParseNTFSBase::MftRecordStep(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  if (length < kRecordHeader || ctx_->record_size == 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Size for processing (%llu) less then mft entry size...",
                 (unsigned long long)length);
    return kNtfsInvalid;
  }
  LOGGER_DEBUG(logger, LogSource::PartitionParser,
               "NTFS MFT processing 0x%lx lba, offset %u bytes, and size %lu bytes...",
               (unsigned long)sector, offset, (unsigned long)length);
  uint8_t* r = window->data + start;
  if (std::memcmp(r, "FILE", 4) != 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Wrong magic in $MFT File record %c%c%c%c...",
                 r[0], r[1], r[2], r[3]);
    return kNtfsInvalid;
  }
  if (!(LoadLe16(r + kRecordFlags) & kRecordInUse)) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "File record not in use...");
    return kNtfsInvalid;
  }
  // The whole record must be in the window before the fix-ups, which write up to its last two
  // bytes.
  if (start + ctx_->record_size > window->length) return kNtfsOut;
  // Set before the call because the fix-ups rewrite the window in place, after which it no longer
  // matches the disk.
  env_->window_dirty = true;
  if (!ntfs::ApplyFixups(r, ctx_->record_size)) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "$MFT file record is corrupted...");
    return kNtfsInvalid;
  }
  return RecordHandler(window, start);
}

// Queues the attributes of the current record as a separate job, starting at the record's own disk
// address plus the first attribute's offset. The job's flags carry over, so the mode of the search
// is kept.
uint32_t ParseNTFSBase::QueueAttributes(DiskChunk* window, uint64_t start) {
  const uint8_t* r = window->data + start;
  const uint32_t first = LoadLe16(r + kRecordFirstAttribute);
  const uint32_t in_use = LoadLe32(r + kRecordBytesInUse);
  // The first attribute must lie behind the record header and before the end of the used bytes,
  // and those must fit in the record.
  if (first < kRecordHeader || first >= ctx_->record_size || in_use > ctx_->record_size ||
      in_use <= first) {
    LOGGER_DEBUG(env_->logger, LogSource::PartitionParser, "MFT record header is inconsistent...");
    return kNtfsInvalid;
  }
  if (!Queue(Position() + first, in_use, NtfsStep::kAttributes, flags)) return kNtfsError;
  return kNtfsDone;
}

// Each entry holds a header byte, a length and a signed distance from the previous run's cluster.
// With 8 sectors per cluster and the partition at 2048, bytes 21 08 00 01 give 8 clusters at
// cluster 256, stored as 4096/64. A following 11 04 F0 moves back 16 to cluster 240, stored as
// 3968/32. On failure, runs already decoded stay in the vector, so callers must discard it.
bool ParseNTFSBase::DecodeRuns(const uint8_t* pairs, uint64_t bytes,
                               std::vector<SkipArea>* runs) const {
  Logger* logger = env_->logger;
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "Extract datarun...");
  const uint32_t spc = ctx_->sectors_per_cluster;
  if (pairs == nullptr || spc == 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Invalid argumets (NULL)...");
    return false;
  }
  int64_t cluster = 0;
  uint64_t at = 0;
  // Ends at a zero header or at the end of the bytes; a missing terminator is accepted.
  while (at < bytes) {
    const uint8_t header = pairs[at];
    if (header == 0) break;
    // The low four bits give the byte count of the length, the high four that of the distance.
    // Both are capped at 8 to fit 64 bits, and a run without a length is refused.
    const uint32_t len_size = header & 0x0F, off_size = header >> 4;
    if (len_size > 8 || off_size > 8 || len_size == 0) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "Datarun entry length overflow: %hhu...",
                   header);
      return false;
    }
    if (1 + len_size + off_size > bytes - at) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "Datarun buffer in block overflow...");
      return false;
    }
    uint64_t count = 0;
    for (uint32_t i = 0; i < len_size; ++i) count |= uint64_t(pairs[at + 1 + i]) << (8 * i);
    uint64_t delta = 0;
    for (uint32_t i = 0; i < off_size; ++i)
      delta |= uint64_t(pairs[at + 1 + len_size + i]) << (8 * i);
    // Extends the sign of a short distance: F0 in one byte becomes -16. Eight-byte values are left
    // out since they need no extension and a shift by 64 is undefined.
    if (off_size != 0 && off_size < 8 && (delta >> (8 * off_size - 1)) & 1)
      delta |= ~0ull << (8 * off_size);
    at += 1 + len_size + off_size;
    if (count > ~0ull / spc) return false;
    // No distance means a sparse run. The cluster position is not moved, so the next distance
    // still counts from the last run that has a place on the disk.
    if (off_size == 0) {
      runs->push_back({~0ull, count * spc});
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "Sparse Datarun added: 0x%llx/0x%llx", ~0ull,
                   (unsigned long long)(count * spc));
      continue;
    }
    const int64_t d = int64_t(delta);
    // Tests before adding, because signed overflow is undefined behaviour.
    if ((d > 0 && cluster > INT64_MAX - d) || (d < 0 && cluster < INT64_MIN - d)) return false;
    cluster += d;
    // Rejects a position before the volume's start, and one whose conversion to a disk sector
    // would wrap.
    if (cluster < 0 || uint64_t(cluster) > (~0ull - ctx_->partition_first) / spc) return false;
    runs->push_back({ctx_->partition_first + uint64_t(cluster) * spc, count * spc});
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Datarun added: 0x%llx/0x%llx",
                 (unsigned long long)runs->back().first, (unsigned long long)runs->back().count);
  }
  return true;
}

// Limits decoding to the bytes that lie in both the attribute and the window. With check set, the
// decoded total must equal the attribute's cluster range, so a cut-off or damaged list is refused.
// The vector must be empty on entry, since the whole of it is summed.
bool ParseNTFSBase::AttributeRuns(DiskChunk* window, uint64_t attr, std::vector<SkipArea>* runs,
                                  bool check) {
  Logger* logger = env_->logger;
  const uint8_t* a = window->data + attr;
  const uint32_t len = LoadLe32(a + kAttrLength) & 0xFFFF;
  const uint32_t pairs = LoadLe16(a + kAttrRunsOffset);
  if (pairs >= len || attr + pairs >= window->length) {
    LOGGER_ERROR(logger, LogSource::PartitionParser, "Data attribute doesn't fit inside block...");
    return false;
  }
  const uint64_t bytes = std::min<uint64_t>(len - pairs, window->length - attr - pairs);
  if (!DecodeRuns(a + pairs, bytes, runs)) return false;
  if (!check) return true;
  const int64_t last_vcn = int64_t(LoadLe64(a + kAttrLastVcn));
  const uint64_t first_vcn = LoadLe32(a + kAttrFirstVcn);
  // An empty list is valid only with a last cluster number of -1, which stands for no clusters at
  // all.
  if (runs->empty()) {
    if (last_vcn != -1) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Empty run list provided with non-zero mft attribute size for sanity check...");
      return false;
    }
    return true;
  }
  if (last_vcn < 0 || uint64_t(last_vcn) < first_vcn) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Invalid mft attribute size provided for sanity check...");
    return false;
  }
  uint64_t sum = 0;
  for (const SkipArea& r : *runs) {
    if (sum + r.count < sum) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Extracted data run for nonresident file mismatch, integer overflow...");
      return false;
    }
    sum += r.count;
  }
  // Both ends are inclusive. First 0 and last 11 make 12 clusters, or 96 sectors at 8 per cluster,
  // which matches runs of 64 and 32 sectors. Sparse runs count towards the sum as well.
  const uint64_t clusters = uint64_t(last_vcn) - first_vcn + 1;
  if (clusters > ~0ull / ctx_->sectors_per_cluster || clusters * ctx_->sectors_per_cluster != sum) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Extracted nonresident file mismatch, expected %llu, calculated %llu",
                 (unsigned long long)(clusters * ctx_->sectors_per_cluster),
                 (unsigned long long)sum);
    return false;
  }
  return true;
}

// Goes from attribute to attribute by their length fields until the end marker. The first file
// name must equal the expected one or the record is rejected. A hook's result other than kNtfsDone
// normally stops the walk and is passed on; a large index root is the exception.
uint32_t ParseNTFSBase::WalkAttributes(DiskChunk* window, uint64_t start, const char* name) {
  Logger* logger = env_->logger;
  const uint64_t wl = window->length;
  const size_t name_len = std::strlen(name);
  bool named = false;
  uint64_t index_allocation = ~0ull;
  uint64_t pos = start;
  for (;;) {
    // The end marker needs just four bytes, so it is tested before a full header is required.
    if (pos + 4 > wl) return kNtfsPartial;
    const uint8_t* a = window->data + pos;
    const uint32_t type = LoadLe32(a);
    if (type == kTypeEnd) break;
    if (pos + kAttrHeader > wl) {
      LOGGER_WARN(logger, LogSource::PartitionParser,
                  "Attribute header cannot feet inside block...");
      LOGGER_WARN(logger, LogSource::PartitionParser, "Attribute list end wasn't reached...");
      return kNtfsPartial;
    }
    const uint32_t len = LoadLe32(a + kAttrLength) & 0xFFFF;
    // A zero or tiny length would visit the same bytes again.
    if (len < 24 || pos + len > wl) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "$MFT attribute list data fits outside of block...");
      return kNtfsInvalid;
    }
    const bool resident = a[kAttrNonResident] == 0;
    switch (type) {
      case kTypeAttributeList:
        if (!(flags & kNtfsMftMode)) {
          const uint32_t r = AttributeListHandler(window, pos);
          if (r != kNtfsDone) return r;
        }
        break;
      case kTypeFileName: {
        // Once one name has matched, further file-name attributes, such as a short DOS name, are
        // not compared.
        if (named) break;
        const uint32_t voff = LoadLe16(a + kAttrValueOffset), vlen = LoadLe32(a + kAttrValueLength);
        if (uint64_t(voff) + vlen > len) {
          LOGGER_WARN(logger, LogSource::PartitionParser,
                      "Attribute filename cannot feet inside block...");
          return kNtfsInvalid;
        }
        if (!resident) {
          LOGGER_DEBUG(logger, LogSource::PartitionParser,
                       "Filename attribute cannot be non-resident...");
          return kNtfsInvalid;
        }
        // The name is stored as UTF-16, so "$MFT" needs 8 bytes after the fixed part. Each high
        // byte must be 0 and each low byte must match exactly, including case.
        bool ok = vlen >= kFileNameChars && (vlen - kFileNameChars) / 2 == name_len;
        for (size_t i = 0; ok && i < name_len; ++i) {
          const uint8_t* u = a + voff + kFileNameChars + 2 * i;
          ok = u[1] == 0 && u[0] == uint8_t(name[i]);
        }
        if (!ok) {
          LOGGER_DEBUG(logger, LogSource::PartitionParser, "This is not a %s attribute...", name);
          return kNtfsInvalid;
        }
        named = true;
        break;
      }
      case kTypeData: {
        // Named streams are passed over; the file's content is in the unnamed one.
        if (a[kAttrNameLength] != 0) break;
        if (resident) {
          LOGGER_ERROR(logger, LogSource::PartitionParser, "Data attribute cannot be resident...");
          return kNtfsInvalid;
        }
        std::vector<SkipArea> runs;
        if (!AttributeRuns(window, pos, &runs, true)) {
          LOGGER_ERROR(logger, LogSource::PartitionParser, "Wrong runlist in $DATA attribute...");
          return kNtfsInvalid;
        }
        const uint32_t r = DataRuns(runs, window, pos);
        if (r != kNtfsDone) {
          LOGGER_ERROR(logger, LogSource::PartitionParser,
                       "Failed to processing runlist in $DATA attribute...");
          return r;
        }
        break;
      }
      case kTypeIndexRoot: {
        LOGGER_DEBUG(logger, LogSource::PartitionParser, "Index root attribute detected...");
        if (!resident) {
          LOGGER_DEBUG(logger, LogSource::PartitionParser,
                       "Index Root attribute cannot be non-resident...");
          return kNtfsInvalid;
        }
        const uint32_t voff = LoadLe16(a + kAttrValueOffset), vlen = LoadLe32(a + kAttrValueLength);
        // The minimum size is checked before the block size and the flags are read from the value.
        if (vlen < kRootMin || uint64_t(voff) + vlen > len) {
          LOGGER_ERROR(logger, LogSource::PartitionParser,
                       "Data attribute header doesn't fit inside block...");
          return kNtfsInvalid;
        }
        ctx_->index_block_size = LoadLe32(a + voff + kRootBlockSize);
        const bool large = (a[voff + kRootHeader + 12] & kIndexLarge) != 0;
        if (large)
          LOGGER_DEBUG(
              logger, LogSource::PartitionParser,
              "Index Attribute is too large to fit IndexRoot and thus must be contained within "
              "IndexAllocation...");
        // The root node holds entries of its own in either case.
        const uint32_t r = IndexRootHandler(window, pos + voff, vlen);
        // For a large index a failed or unfinished root is not final, as the remaining entries are
        // in the index allocation that the walk has yet to reach.
        if (!large && r != kNtfsDone) return r;
        break;
      }
      case kTypeIndexAllocation:
        LOGGER_DEBUG(logger, LogSource::PartitionParser, "eIndexAllocation attribute detected...");
        if (!resident) ctx_->index_data_size = LoadLe64(a + kAttrDataSize);
        // Just remembered here and handled after the loop, so that a bitmap placed behind it in
        // the record is already in the context when the runs are passed on.
        index_allocation = pos;
        break;
      case kTypeBitmap:
        LOGGER_DEBUG(logger, LogSource::PartitionParser, "eBitmap attribute detected...");
        // In MFT mode the bitmap describes MFT records, not index blocks, so it must not get into
        // index_bitmap.
        if (!(flags & kNtfsMftMode)) {
          const uint32_t voff = LoadLe16(a + kAttrValueOffset),
                         vlen = LoadLe32(a + kAttrValueLength);
          LOGGER_DEBUG(logger, LogSource::PartitionParser, "Parsing bitmap attribute size(%u)...",
                       vlen);
          if (!resident) {
            LOGGER_DEBUG(logger, LogSource::PartitionParser,
                         "Parsing bitmap attribute failed: nonresident dataruns...");
            return kNtfsInvalid;
          }
          if (uint64_t(voff) + vlen > len) {
            LOGGER_DEBUG(logger, LogSource::PartitionParser,
                         "Parsing bitmap attribute failed: buffer bounds overflow...");
            return kNtfsInvalid;
          }
          if (vlen == 0 || vlen > ctx_->record_size - 72) {
            LOGGER_DEBUG(logger, LogSource::PartitionParser,
                         "Parsing bitmap attribute failed: invalid bitmap length (%u)...", vlen);
            return kNtfsInvalid;
          }
          // Appends, so bits collected earlier keep their positions at the front.
          ctx_->index_bitmap.insert(ctx_->index_bitmap.end(), a + voff, a + voff + vlen);
        }
        break;
      default:
        break;
    }
    // Each length is at least 24, so the walk moves forward on every round.
    pos += len;
  }
  if (index_allocation != ~0ull) return IndexAllocation(window, index_allocation);
  return kNtfsDone;
}

// Runs after the other attributes have been walked. The decoded runs are added to the shared
// context before any of them reaches IndexRunHandler.
uint32_t ParseNTFSBase::IndexAllocation(DiskChunk* window, uint64_t attr) {
  Logger* logger = env_->logger;
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "Parsing index allocation attribute...");
  const uint8_t* a = window->data + attr;
  if (a[kAttrNonResident] == 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Index Allocation attribute cannot be resident...");
    return kNtfsInvalid;
  }
  if (LoadLe16(a + kAttrRunsOffset) >= (LoadLe32(a + kAttrLength) & 0xFFFF)) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Invalid Index Allocation attribute datarun offset...");
    return kNtfsInvalid;
  }
  std::vector<SkipArea> runs;
  if (!AttributeRuns(window, attr, &runs, true)) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Index Allocation attribute sanity check failed...");
    return kNtfsInvalid;
  }
  if (runs.empty()) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Dataruns containing root index records are not found...");
    return kNtfsInvalid;
  }
  ctx_->index_runs.insert(ctx_->index_runs.end(), runs.begin(), runs.end());
  // Hands the runs over from last to first. A result other than kNtfsDone ends the loop but not
  // the job's success: if run 1 of 0 to 2 is refused, run 2 stays handled, run 0 is left out and
  // kNtfsDone is still returned.
  for (size_t i = runs.size(); i-- > 0;) {
    if (IndexRunHandler(runs[i]) != kNtfsDone) {
      LOGGER_WARN(logger, LogSource::PartitionParser,
                  "Dataruns can't fit into block, terminating partially...");
      break;
    }
  }
  return kNtfsDone;
}

// Works on a copy because Clip changes its argument. Sparse areas skip Clip, which would drop
// them: a start of ~0 lies beyond any volume end.
void ParseNTFSBase::AddTarget(const SkipArea& area) {
  SkipArea a = area;
  if (a.first == ~0ull) {
    target_->push_back(a);  // sparse: matches no read
    return;
  }
  if (ctx_->Clip(&a)) target_->push_back(a);
}
