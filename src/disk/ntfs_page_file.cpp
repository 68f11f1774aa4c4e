/*
 * Finds pagefile.sys in the root folder of an NTFS volume and passes its data runs to AddTarget.
 * The flags steer three stages: MFT mode stores the runs of $MFT, folder mode searches the index
 * of record 5 for the name, and a job with no flags reads the file's own record. The shared
 * MftContext carries the MFT runs, the target record and the index state from job to job. The MFT
 * runs must be there before a name match can be followed, and the index root has to be read before
 * the index blocks. Attribute lists lead to further records of the folder or file.
 */
#include "disk/ntfs_page_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/logger.h"
#include "disk/ntfs_format.h"
#include "platform/coding.h"

using namespace ntfs_format;

namespace {
constexpr char kPageFile[] = "pagefile.sys";
// Must equal the length of kPageFile without its terminator, because the name comparison loops
// over this count.
constexpr uint32_t kPageFileChars = 12;
}  // namespace

ParseNTFSBase* ParseNTFSSwap::Spawn() const {
  auto* job = new (std::nothrow)
      ParseNTFSSwap(env_, target_, ctx_, sector, offset, sector_size, window_capacity);
  // Carries the stage over to the new job, since the constructor does not take it.
  if (job) job->flags = flags;
  return job;
}

// Accepts a base record, or an extension record that belongs to what is being read. In folder mode
// the base must be record 5. Otherwise it must be the target once one is known: with target_record
// 40, an extension of 40 passes and one of 41 is refused.
uint32_t ParseNTFSSwap::RecordHandler(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  if (flags & kNtfsFound) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Record already found...");
    return kNtfsDone;
  }
  if (start + kRecordHeader > window->length) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Processing swap mft record attribute failed: buffer bounds overflow...");
    return kNtfsInvalid;
  }
  const uint8_t* r = window->data + start;
  // The mask keeps the 48-bit record number and drops the sequence number above it. Zero marks a
  // base record.
  const uint64_t base = LoadLe64(r + kRecordBase) & kRefMask;
  const bool folder = (flags & kNtfsFolderMode) != 0;
  if (base != 0) {
    if ((!folder || base == kRecordRoot) &&
        !(ctx_->target_record != 0 && base != ctx_->target_record && !folder)) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "This is an extension MFT Record for record %u...", unsigned(base));
    } else {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "This is not an extension for the target MFT record...");
      return kNtfsInvalid;
    }
  }
  // Checked for extension records too, so each record read in folder mode needs the directory
  // flag.
  if (folder && !(LoadLe16(r + kRecordFlags) & kRecordDirectory)) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Not a directory file record...");
    return kNtfsInvalid;
  }
  return QueueAttributes(window, start);
}

uint32_t ParseNTFSSwap::AttributesHandler(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  // Found counts only together with a known target record; the flag alone does not stop the walk.
  if ((flags & kNtfsFound) && ctx_->target_record != 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Record already found...");
    return kNtfsDone;
  }
  if (start + kAttrHeader > window->length) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Processing swap data attribute failed: buffer bounds overflow...");
    return kNtfsInvalid;
  }
  const bool mft = (flags & kNtfsMftMode) != 0;
  const char* name = mft ? "$MFT" : (flags & kNtfsFolderMode) ? "." : kPageFile;
  const uint32_t r = WalkAttributes(window, start, name);
  if (r != kNtfsDone || !mft) return r;
  // Folder mode replaces MFT mode before the root folder is queued, because QueueRecord is given
  // these flags. If MFT mode stayed on, this step would queue the root record again.
  flags = uint8_t((flags & ~(kNtfsMftMode | kNtfsFound)) | kNtfsFolderMode);
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "MFT record -> next size: %llu...",
               (unsigned long long)ctx_->record_size);
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "MFT record processed...");
  return QueueRecord(kRecordRoot, flags) ? kNtfsDone : kNtfsError;
}

// Queues the list's contents as a job of their own, whether they sit inside the record or in a run
// elsewhere on the disk.
uint32_t ParseNTFSSwap::AttributeListHandler(DiskChunk* window, uint64_t attr) {
  Logger* logger = env_->logger;
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "Parsing Attribute List attribute...");
  if (attr + kAttrHeader > window->length) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Processing swap data attribute failed: buffer bounds overflow...");
    return kNtfsInvalid;
  }
  const uint8_t* a = window->data + attr;
  const uint32_t len = LoadLe32(a + kAttrLength) & 0xFFFF;
  // Absolute byte position of the attribute. A window at sector 2048 with 512-byte sectors and
  // attr 1080 gives 1048576 + 1080 = 1049656; a value offset of 24 then puts the list at 1049680.
  const uint64_t position = window->index * sector_size + attr;
  if (a[kAttrNonResident] == 0) {
    const uint32_t voff = LoadLe16(a + kAttrValueOffset), vlen = LoadLe32(a + kAttrValueLength);
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "AttributeList is resident, offset %u...",
                 voff);
    // The sum is made in 64 bits, so a huge value length cannot wrap and pass.
    if (uint64_t(voff) + vlen > len) return kNtfsInvalid;
    return Queue(position + voff, vlen, NtfsStep::kAttributeList, flags) ? kNtfsDone : kNtfsError;
  }
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "AttributeList is non-resident, offset %u...",
               unsigned(LoadLe16(a + kAttrRunsOffset)));
  if (LoadLe16(a + kAttrRunsOffset) >= len) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Invalid Attribute List attribute datarun offset...");
    return kNtfsInvalid;
  }
  std::vector<SkipArea> runs;
  if (!AttributeRuns(window, attr, &runs, true)) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Wrong runlist in $Attribute_List...");
    return kNtfsInvalid;
  }
  // The queued job covers one contiguous stretch, so a list spread over several runs is refused,
  // as is a start of ~0.
  if (runs.size() != 1 || runs[0].first == ~0ull) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Multiple dataruns in the runlist in $Attribute_List...");
    return kNtfsInvalid;
  }
  const uint64_t size = LoadLe64(a + kAttrDataSize);
  // The data must fit its run: 8 sectors of 512 bytes hold 4096 bytes, so a size of 5000 fails.
  if (size > runs[0].count * uint64_t(sector_size)) return kNtfsInvalid;
  return Queue(runs[0].first * sector_size, size, NtfsStep::kAttributeList, flags) ? kNtfsDone
                                                                                   : kNtfsError;
}

// Walks the list and queues the records that hold wanted attributes. Data counts in both modes,
// the index attributes in folder mode only. An entry length of zero ends the list without an
// error, while one from 1 to 25 makes it invalid.
uint32_t ParseNTFSSwap::AttributeListEntries(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  if ((flags & kNtfsFound) && ctx_->target_record != 0) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "Record already found...");
    return kNtfsDone;
  }
  if (length < kListEntryMin) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Processing swap attributes list record failed: no data for processing...");
    return kNtfsInvalid;
  }
  const uint64_t end = start + length;
  uint64_t pos = start;
  bool root_queued = false;  // the index root's record must be read before the others
  while (pos + kListEntryMin <= end) {
    if (pos + kListEntryMin > window->length) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Processing swap attr list node attribute failed: buffer bounds overflow...");
      return kNtfsInvalid;
    }
    const uint8_t* e = window->data + pos;
    const uint32_t type = LoadLe32(e);
    const uint32_t elen = LoadLe16(e + 4);
    if (elen == 0) return kNtfsDone;
    if (elen < kListEntryMin) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Processing swap attributes list record failed: invalid record size...");
      return kNtfsInvalid;
    }
    const bool wanted =
        type == kTypeData ||
        ((flags & kNtfsFolderMode) && (type == kTypeIndexRoot || type == kTypeIndexAllocation));
    const uint64_t record = LoadLe64(e + 16) & kRefMask;
    if (wanted) {
      // These references point back to the folder, to the target or to record 0. Queuing them
      // could read the same record over and over.
      if (record == kRecordRoot || record == ctx_->target_record || record == 0) {
        LOGGER_DEBUG(logger, LogSource::PartitionParser,
                     "Reference to base file record (%lu), skipping...", (unsigned long)record);
      } else {
        LOGGER_DEBUG(logger, LogSource::PartitionParser,
                     "Adding new job to parse MFT extension record found in $Attribute_List");
        if (!QueueRecord(record, flags)) return kNtfsInvalid;
        // The job at the back is taken first, so the index root's record is swapped back there
        // after each later push. With root R queued, adding A gives R, A and then A, R; adding B
        // gives A, R, B and then A, B, R.
        auto& jobs = env_->jobs;
        if (root_queued && jobs.size() >= 2)
          std::swap(jobs[jobs.size() - 1], jobs[jobs.size() - 2]);
        if (type == kTypeIndexRoot) root_queued = true;
      }
    }
    pos += elen;
  }
  return kNtfsDone;
}

// The block counter in ctx_ is shared by the pieces, so they must be read in disk order.
uint32_t ParseNTFSSwap::IndexRunHandler(const SkipArea& run) {
  if (run.first == ~0ull || run.count > ~0ull / sector_size || run.first > ~0ull / sector_size)
    return kNtfsInvalid;
  // A run longer than the window is parsed in window-sized pieces of whole index blocks,
  // queued from the last so that the first is taken first.
  const uint64_t bytes = run.count * sector_size;
  const uint64_t bs = ctx_->index_block_size;
  // For example, 320 sectors of 512 bytes are 163840 bytes. With a 65536-byte window and 4096-byte
  // blocks, the pieces start at 131072 (32768 bytes long), 65536 and 0, queued in that order. If
  // blocks are not whole sectors or exceed the window, the run stays in one piece.
  uint64_t piece = bytes;
  if (bs >= sector_size && bs % sector_size == 0 && window_capacity >= bs &&
      bytes > window_capacity)
    piece = window_capacity / bs * bs;
  const uint64_t pieces = bytes / piece + (bytes % piece != 0);
  for (uint64_t i = pieces; i-- > 0;) {
    const uint64_t at = i * piece;
    if (!Queue(run.first * sector_size + at, std::min(piece, bytes - at), NtfsStep::kIndexBlock,
               kNtfsFolderMode))
      return kNtfsError;
  }
  return kNtfsDone;
}

uint32_t ParseNTFSSwap::IndexRootHandler(DiskChunk* window, uint64_t value, uint64_t value_length) {
  if (!(flags & kNtfsFolderMode)) return kNtfsDone;
  const uint8_t* v = window->data + value;
  // Both fields count from the index header, 16 bytes into the value. An entries offset of 16
  // gives first = 32, and a size of 112 then leaves 112 - 16 = 96 bytes of entries.
  const uint64_t first = uint64_t(kRootHeader) + LoadLe32(v + kRootHeader);
  const uint64_t size = LoadLe32(v + kRootHeader + 4);
  if (first >= value_length || kRootHeader + uint64_t(size) > value_length ||
      size < first - kRootHeader)
    return kNtfsInvalid;
  return IndexEntries(window, value + first, size - (first - kRootHeader));
}

// Looks for the page file's name in one node's entries and queues its record on a match. Reaching
// the last entry without a match is still kNtfsDone, so the search can go on in other nodes.
uint32_t ParseNTFSSwap::IndexEntries(DiskChunk* window, uint64_t start, uint64_t bytes) {
  Logger* logger = env_->logger;
  if (start + kEntryMin > window->length) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Processing swap index record entry failed: block bounds overflow...");
    return kNtfsInvalid;
  }
  if (bytes < kEntryMin) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Processing swap index record entry failed: no data for processing...");
    return kNtfsInvalid;
  }
  uint64_t pos = start;
  uint64_t left = bytes;
  while (left >= 16) {
    if (pos + kEntryMin > window->length) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Processing swap index record entry filename failed: block bounds overflow...");
      return kNtfsInvalid;
    }
    const uint8_t* e = window->data + pos;
    if (e[kEntryFlags] & kEntryLast) return kNtfsDone;
    const uint32_t name_len = e[kEntryNameLength];
    // The name length comes from the disk, so the end of the name is checked before its characters
    // are read.
    if (pos + kEntryName + 2ull * name_len > window->length) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Processing swap index record entry filename failed: block bounds overflow...");
      return kNtfsInvalid;
    }
    bool match = name_len == kPageFileChars;
    // Names are UTF-16 little-endian: the low byte must equal the ASCII character and the high
    // byte must be zero. The comparison is case-sensitive.
    for (uint32_t i = 0; match && i < kPageFileChars; ++i)
      match = e[kEntryName + 2 * i] == uint8_t(kPageFile[i]) && e[kEntryName + 2 * i + 1] == 0;
    if (match) {
      if (ctx_->target_record != 0) return kNtfsDone;  // found through another node already
      const uint64_t record = LoadLe64(e) & kRefMask;
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "%s MFT record offset is 0x%llx...",
                   kPageFile, (unsigned long long)record);
      if (ctx_->mft_runs.empty()) {
        LOGGER_DEBUG(logger, LogSource::PartitionParser, "MFT Pagefile record without dataruns...");
        return kNtfsInvalid;
      }
      // Zero in target_record means that nothing is found yet, so record 0 cannot serve as a
      // target.
      if (record == 0) return kNtfsInvalid;
      // Stored before queuing and set back to zero on failure, so that a record outside the MFT
      // runs does not count as found. The zero flags put the new job in plain file mode, where
      // DataRuns adds its runs as targets.
      ctx_->target_record = record;
      if (!QueueRecord(record, 0)) {
        LOGGER_DEBUG(logger, LogSource::PartitionParser,
                     "MFT Pagefile record is out of MFT dataruns...");
        ctx_->target_record = 0;
        return kNtfsInvalid;
      }
      return kNtfsDone;
    }
    const uint32_t elen = LoadLe16(e + kEntryLength);
    // An entry must cover its fixed part and stay inside the node. The minimum also makes each
    // turn move forward, so the loop ends.
    if (elen < kEntryMin || elen > left) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser, "Bad NTFS root Index record...");
      return kNtfsInvalid;
    }
    pos += elen;
    left -= elen;
  }
  LOGGER_DEBUG(logger, LogSource::PartitionParser, "Index entry end not reached...");
  return kNtfsDone;
}

uint32_t ParseNTFSSwap::IndexBlockStep(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  LOGGER_DEBUG(logger, LogSource::PartitionParser,
               "NTFS root index record header processing 0x%llx lba, offset %u bytes, and size "
               "%llu bytes...",
               (unsigned long long)sector, offset, (unsigned long long)length);
  bool in_runs = false;
  // Tests membership by subtraction, which avoids a wrap in first + count.
  for (const SkipArea& r : ctx_->index_runs)
    if (r.first != ~0ull && sector >= r.first && sector - r.first < r.count) in_runs = true;
  if (!in_runs) {
    LOGGER_DEBUG(
        logger, LogSource::PartitionParser,
        "Current sector for index record header is not within index records datarun(s)...");
    return kNtfsInvalid;
  }
  const uint64_t bs = ctx_->index_block_size;
  // These sizes must already be in the context; otherwise the blocks could not be told apart.
  if (ctx_->index_data_size == 0 || bs < kIndxHeader || bs > kMaxRecordSize) {
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "Internal: No index root processed before index records attribute...");
    return kNtfsInvalid;
  }
  const uint64_t blocks = ctx_->index_data_size / bs;
  uint64_t pos = start;
  // The counter lives in the context and goes on across pieces and runs. It numbers the block at
  // pos, so block 10 is looked up in bitmap byte 1, bit 2. A block beyond the bitmap is treated as
  // unused.
  while (ctx_->index_blocks_done < blocks && length >= bs) {
    const uint64_t n = ctx_->index_blocks_done;
    bool used = false;
    if (n / 8 < ctx_->index_bitmap.size())
      used = (ctx_->index_bitmap[n / 8] >> (n % 8)) & 1;
    else
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Wrong idx record position in Bitmap List attribute...");
    if (used) {
      uint8_t* b = window->data + pos;
      if (std::memcmp(b, "INDX", 4) != 0) {
        LOGGER_DEBUG(logger, LogSource::PartitionParser,
                     "NTFS index attribute header doesn't have valid signature (%u)...",
                     LoadLe32(b));
        return kNtfsInvalid;
      }
      // Set before the fix-ups, which work on the window's bytes in place and may have changed
      // some even when they fail.
      env_->window_dirty = true;
      if (!ntfs::ApplyFixups(b, uint32_t(bs))) {
        LOGGER_DEBUG(logger, LogSource::PartitionParser, "NTFS index block is corrupted...");
        return kNtfsInvalid;
      }
      const uint64_t first = uint64_t(kIndxEntries) + LoadLe32(b + kIndxEntries);
      const uint64_t size = LoadLe32(b + kIndxEntriesSize);
      // Offsets count from byte 24 of the block. With 4096-byte blocks, an entries offset of 40
      // gives first = 64, and a size of 1000 leaves 960 bytes of entries; size may be at most
      // 4072. A block that fails these tests is passed over, not reported as an error.
      if (first < bs && size <= bs - first + (first - kIndxEntries) &&
          size >= first - kIndxEntries && size - (first - kIndxEntries) >= kEntryMin) {
        const uint32_t r = IndexEntries(window, pos + first, size - (first - kIndxEntries));
        if (r != kNtfsDone) return r;
      }
    }
    // Unused blocks are counted too, or the bitmap bits would no longer line up with the positions
    // on disk.
    ++ctx_->index_blocks_done;
    pos += bs;
    sector += bs / sector_size;
    length -= bs;
  }
  return kNtfsDone;
}

// Handles the two steps queued here, index blocks and attribute lists; another step is an error.
uint32_t ParseNTFSSwap::OtherStep(DiskChunk* window, uint64_t start) {
  Logger* logger = env_->logger;
  if (step_ == NtfsStep::kIndexBlock) {
    if (length < kIndxHeader) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Size for processing (%llu) less then mft attribute size...",
                   (unsigned long long)length);
      return kNtfsInvalid;
    }
    return IndexBlockStep(window, start);
  }
  if (step_ == NtfsStep::kAttributeList) {
    if (length < kListEntryMin) {
      LOGGER_DEBUG(logger, LogSource::PartitionParser,
                   "Size for processing (%llu) less then mft attribute list header size...",
                   (unsigned long long)length);
      return kNtfsInvalid;
    }
    LOGGER_DEBUG(logger, LogSource::PartitionParser,
                 "NTFS Attribute List processing started for data with sector index 0x%llx lba, "
                 "offset %llu bytes, "
                 "and size %llu bytes...",
                 (unsigned long long)sector, (unsigned long long)offset,
                 (unsigned long long)length);
    const uint32_t r = AttributeListEntries(window, start);
    if (r != kNtfsDone) return r;
    LOGGER_DEBUG(logger, LogSource::PartitionParser, "NTFS Attribute List procesed...");
    // The whole list was handled in one go, so nothing is left of this job's data.
    length = 0;
    return kNtfsDone;
  }
  return kNtfsError;
}

// What the runs mean depends on the stage: kept for locating records in MFT mode, ignored for a
// folder, and added as targets for the page file.
uint32_t ParseNTFSSwap::DataRuns(const std::vector<SkipArea>& runs, DiskChunk*, uint64_t) {
  if (flags & kNtfsMftMode) {
    if (ctx_->mft_runs.empty()) ctx_->mft_runs = runs;
    return kNtfsDone;
  }
  if (flags & kNtfsFolderMode) return kNtfsDone;  // a folder's own data is no page file
  for (const SkipArea& r : runs) AddTarget(r);
  // Together with a non-zero target_record, this makes the attribute and list handlers of this
  // job, and of jobs spawned from it, return early.
  flags |= kNtfsFound;
  LOGGER_DEBUG(env_->logger, LogSource::PartitionParser, "Found datarun chunks of pagefile.sys...");
  return kNtfsDone;
}
