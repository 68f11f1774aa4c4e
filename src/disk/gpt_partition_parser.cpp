/*
 * Recognises a GUID partition table behind a protective MBR partition and turns its used entries
 * into partition records. The probe checks the primary header and creates a parser, which checks
 * the backup header and then reads the entry array that the primary header describes. Records wait
 * in pending_ while a running CRC covers the array, and reach the caller's list only if that CRC
 * matches the header. When sectors are missing, a step requests them and answers kPartNeedData,
 * and the next Parse call resumes at the saved stage.
 */
#include "disk/gpt_partition_parser.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "disk/mbr_format.h"
#include "platform/coding.h"

using namespace gpt_format;

// The prefix is joined to the format at compile time, so the first argument must be a string
// literal.
#define GPT_LOG(...) DebugLog(__FILE__, __LINE__, "LOG_BLOCK_DEVICE | LOG_LIBVDDK, " __VA_ARGS__)

namespace {
// Start with 0 and pass the last result back in to continue over the next piece; the entry array
// is summed this way across windows.
uint32_t Crc32(uint32_t crc, const uint8_t* p, uint64_t n) {
  return uint32_t(crc32_z(crc, p, size_t(n)));
}
}  // namespace

// Needs 128 readable bytes and keeps only those, even if the table's entries are larger. The last
// sector is inclusive: first 2048 and last 4095 give a count of 2048.
GPTPartitionMetadata::GPTPartitionMetadata(const uint8_t* entry) {
  std::memcpy(entry_, entry, kEntryMinBytes);
  uint64_t first = LoadLe64(entry_ + kEntryFirstLbaOffset);
  uint64_t last = LoadLe64(entry_ + kEntryLastLbaOffset);
  chunk_.first = first;
  chunk_.count = last - first + 1;
}

bool GPTPartitionMetadata::TypeId(const uint8_t** data, size_t* length) const {
  // The answer points into this record, so it is valid only as long as the record lives.
  if (data == nullptr || length == nullptr) return false;
  *data = entry_ + kEntryTypeGuidOffset;
  *length = kGuidBytes;
  return true;
}

bool GPTPartitionMetadata::UniqueId(const uint8_t** data, size_t* length) const {
  if (data == nullptr || length == nullptr) return false;
  *data = entry_ + kEntryUniqueGuidOffset;
  *length = kGuidBytes;
  return true;
}

IPartitionMetadata* GPTPartitionMetadata::Clone() const {
  // The kept entry bytes are enough to rebuild the record, sector range included; null when memory
  // runs out.
  return new (std::nothrow) GPTPartitionMetadata(entry_);
}

GPTPartitionParser::GPTPartitionParser(Logger* logger, const uint8_t* header, uint64_t capacity)
    : PartitionParser(logger), capacity_(capacity) {
  // A copy is needed because later reads replace the window that the header came from.
  std::memcpy(header_, header, kHeaderSectorBytes);
}

GPTPartitionParser::~GPTPartitionParser() {
  // Holds records only if parsing stopped before the hand-over, which empties the list.
  for (GPTPartitionMetadata* record : pending_) delete record;
}

uint32_t GPTPartitionParser::CheckBackup(DiskChunk* window) {
  uint64_t backup = LoadLe64(header_ + kAlternateLbaOffset);
  if (backup <= kPrimaryHeaderLba || backup >= capacity_) {
    // Never ask the reader for a sector past the end of the disk, nor take the primary
    // header (or the boot record) for its own backup.
    GPT_LOG(
        "GPT::CheckGPTHeader (backup GPT record) failed (block_offset: %llu, backup_LBA: "
        "%llu)...\n",
        0ull, (unsigned long long)backup);
    return kPartBadData;
  }
  const uint8_t* sector = disk_chunk::SectorData(window, backup, kHeaderSectorBytes);
  if (sector == nullptr) {
    disk_chunk::RequestSector(window, backup);
    GPT_LOG("GPT::GetSectorAndOffset  (backup GPT record) returns (state: %d)...\n", 1);
    // The stage is unchanged, so the next Parse call runs this check again from the top.
    return kPartNeedData;
  }
  // The header must name the backup sector as its own position. Its array fields are not used; the
  // values below come from the primary header.
  if (!GPT::CheckGPTHeader(sector, backup)) {
    GPT_LOG(
        "GPT::CheckGPTHeader (backup GPT record) failed (block_offset: %llu, backup_LBA: "
        "%llu)...\n",
        (unsigned long long)(sector - window->data), (unsigned long long)backup);
    return kPartBadData;
  }
  uint32_t sector_size = window->sector_size;
  uint32_t count = LoadLe32(header_ + kEntryCountOffset);
  uint32_t size = LoadLe32(header_ + kEntrySizeOffset);
  // Entries of 128 * 2^n bytes up to one sector never straddle a sector, so every entry read
  // lies wholly inside the window.
  if (size < kEntryMinBytes || (size & (size - 1)) != 0 || size > sector_size) {
    GPT_LOG("GPT::bad entry size (entry_size: %u)...\n", size);
    return kPartBadData;
  }
  // Widened before multiplying, since count times size can exceed 32 bits.
  uint64_t bytes = uint64_t(count) * size;
  array_first_ = next_sector_ = LoadLe64(header_ + kEntryArrayLbaOffset);
  // Last sector of the array, inclusive: 128 entries of 128 bytes fill 32 sectors of 512, so an
  // array at sector 2 ends at 33.
  array_last_ = array_first_ - 1 + (bytes + sector_size - 1) / sector_size;
  if (array_first_ >= capacity_ || (count != 0 && array_last_ >= capacity_)) {
    GPT_LOG("GPT::lba_read > lba_max (lba_read: %llu, lba_max: %llu)...\n",
            (unsigned long long)array_last_, (unsigned long long)(capacity_ - 1));
    return kPartBadData;
  }
  stage_ = kEntries;
  return 2;
}

uint32_t GPTPartitionParser::ReadEntries(DiskChunk* window) {
  uint32_t count = LoadLe32(header_ + kEntryCountOffset);
  uint32_t size = LoadLe32(header_ + kEntrySizeOffset);
  while (stage_ == kEntries) {
    // Running past the array before all entries were seen is bad data, and so is a table with no
    // entries.
    if (next_sector_ > array_last_ || count == 0) {
      GPT_LOG("GPT::lba_read > lba_max (lba_read: %llu, lba_max: %llu)...\n",
              (unsigned long long)next_sector_, (unsigned long long)array_last_);
      return kPartBadData;
    }
    const uint8_t* start = disk_chunk::SectorData(window, next_sector_, size);
    if (start == nullptr) {
      disk_chunk::RequestSector(window, next_sector_);
      return kPartNeedData;
    }
    // The window may begin before the wanted sector, so entries start at this offset and not at 0.
    uint64_t offset = uint64_t(start - window->data);
    const uint64_t length = window->length < window->capacity ? window->length : window->capacity;
    while (offset + size <= length) {
      // The array can end inside a window; the bytes after the last entry belong neither to the
      // table nor to the CRC.
      if (entries_seen_ == count) {
        stage_ = kDone;
        break;
      }
      ++entries_seen_;
      const uint8_t* entry = window->data + offset;
      // An all-zero type GUID marks an unused entry: it yields no record but still counts and
      // enters the CRC.
      if (!AllZero(entry + kEntryTypeGuidOffset, kGuidBytes)) {
        auto* record = new (std::nothrow) GPTPartitionMetadata(entry);
        if (record == nullptr) {
          GPT_LOG("GPT::metadata no memory...\n");
          return kPartNoMemory;
        }
        try {
          pending_.push_back(record);
        } catch (const std::bad_alloc&) {
          delete record;
          GPT_LOG("GPT::metadata no memory...\n");
          return kPartNoMemory;
        }
      }
      // Covers the full entry size, including bytes beyond the 128 a record keeps.
      crc_ = Crc32(crc_, entry, size);
      offset += size;
    }
    // Needed when the last entry ends exactly at the window's end: the inner loop then stops
    // before its own count test, and the next round would report bad data.
    if (stage_ == kEntries && entries_seen_ == count) stage_ = kDone;
    // Continues behind the window: one at sector 2 with 8192 bytes of 512-byte sectors leads to
    // 18.
    next_sector_ = window->index + length / window->sector_size;
  }
  return 2;
}

uint32_t GPTPartitionParser::Parse(DiskChunk* window, IPartitionStorage* next) {
  GPT_LOG("GPT::Parse enter...\n");
  if (window == nullptr || next == nullptr) {
    GPT_LOG("GPT::Parse invalid arguments (block: %d, active: %d)...\n", window == nullptr ? 1 : 0,
            next == nullptr ? 1 : 0);
    return kPartInvalidArgs;
  }
  // State 0 is the first call and 1 a resumption after a read; any other state is final and is
  // returned again.
  if (state_ == 0) {
    stage_ = kBackup;
  } else if (state_ != 1) {
    GPT_LOG("GPT::Parse invalid state (state: %d)...\n", int(state_));
    return state_;
  }
  state_ = 2;
  if (stage_ == 0) {
    GPT_LOG("GPT::Parse invalid inproc state (inproc state: %d)...\n", int(stage_));
    return kPartInternal;
  }
  if (stage_ > kDone) {
    GPT_LOG("GPT::internal error 1...\n");
    return kPartInternal;
  }
  uint32_t r = 2;
  if (stage_ == kBackup) r = CheckBackup(window);
  // Follows in the same call when the backup check passes, as the window may already hold the
  // array.
  if (r == 2 && stage_ == kEntries) r = ReadEntries(window);
  if (r != 2) {
    state_ = r;
  } else if (stage_ == kDone) {
    uint32_t stored = LoadLe32(header_ + kEntryArrayCrcOffset);
    if (stored == crc_) {
      // Ownership moves to the list; clearing pending_ keeps the destructor from deleting the
      // records again.
      for (GPTPartitionMetadata* record : pending_) next->Add(record);
      pending_.clear();
      state_ = kPartFinished;
    } else {
      GPT_LOG("GPT::part crc error (stored: 0x%08x, computed: 0x%08x)...\n", stored, crc_);
      // The records stay in pending_ and are freed with the parser, so a damaged array yields no
      // partitions at all.
      state_ = kPartBadData;
    }
  } else {
    GPT_LOG("GPT::internal error 2...\n");
    state_ = kPartInternal;
  }
  GPT_LOG("GPT::Parse exit...\n");
  return state_;
}

namespace GPT {
// Expects at least 92 readable bytes. The plain field comparisons come first and the checksum
// last.
bool CheckGPTHeader(const uint8_t* header, uint64_t sector) {
  if (std::memcmp(header + kSignatureOffset, kSignature, sizeof(kSignature)) != 0) return false;
  if (LoadLe32(header + kRevisionOffset) != kRevision) return false;
  if (LoadLe32(header + kHeaderSizeOffset) != kHeaderSize) return false;
  if (LoadLe32(header + kReservedOffset) != 0) return false;
  uint64_t own = LoadLe64(header + kMyLbaOffset);
  if (own != sector) return false;
  uint64_t other = LoadLe64(header + kAlternateLbaOffset);
  // A header whose partner lies further on is a primary one, and its array must start at sector 2.
  // A backup header points backwards and skips this test.
  if (other > own && LoadLe64(header + kEntryArrayLbaOffset) != kPrimaryEntryArrayLba) return false;
  uint8_t copy[kHeaderSize];
  std::memcpy(copy, header, kHeaderSize);
  // The stored checksum was computed with its own field zero, so the sum is taken over a copy and
  // the window stays untouched.
  std::memset(copy + kHeaderCrcOffset, 0, 4);
  return Crc32(0, copy, kHeaderSize) == LoadLe32(header + kHeaderCrcOffset);
}

uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out) {
  ProbeLog(logger, "GPT::Probe enter...");
  if (window == nullptr || out == nullptr) {
    ProbeLog(logger, "GPT::Probe invalid arguments (block: %d, parser_ptr: %d)...",
             window == nullptr ? 1 : 0, out == nullptr ? 1 : 0);
    return kPartInvalidArgs;
  }
  const PartitionChunk* chunk = parent ? parent->FirstChunk() : nullptr;
  const uint8_t* type = nullptr;
  size_t type_length = 0;
  // A length of 0 stands for no type, which keeps type[0] below from being read without data.
  if (parent == nullptr || !parent->TypeId(&type, &type_length)) type_length = 0;
  // Only a one-byte type passes, so records from a GUID table, which answer 16 bytes, are not
  // probed as another table. The whole-disk pass has no parent and ends here too.
  if (chunk == nullptr || chunk->first != kPrimaryHeaderLba || type_length != 1 ||
      type[0] != mbr_format::kTypeGptProtective) {
    ProbeLog(logger,
             "GPT::Probe bad input (capacity: %llu, metadata: %d, FirstChunk: %d, StartPos: %llu, "
             "ctype: %d, type: %d)...",
             (unsigned long long)capacity, parent == nullptr ? 1 : 0, chunk == nullptr ? 1 : 0,
             chunk ? (unsigned long long)chunk->first : ~0ull, int(type_length),
             type_length ? int(type[0]) : -1);
    return kPartNotApplicable;
  }
  if (kPrimaryHeaderLba >= capacity) {
    // Never ask the reader for a sector past the end of the disk.
    ProbeLog(logger, "GPT::Probe header outside the disk (capacity: %llu)...",
             (unsigned long long)capacity);
    return kPartNotApplicable;
  }
  const uint8_t* sector = disk_chunk::SectorData(window, kPrimaryHeaderLba, kHeaderSectorBytes);
  if (sector == nullptr) {
    disk_chunk::RequestSector(window, kPrimaryHeaderLba);
    ProbeLog(logger, "GPT::GetSectorAndOffset failed (offset_LBA: %llu)...", 1ull);
    return kPartNeedData;
  }
  if (!CheckGPTHeader(sector, kPrimaryHeaderLba)) {
    ProbeLog(logger, "GPT::CheckGPTHeader failed (offset_LBA: %llu)...", 1ull);
    return kPartBadData;
  }
  *out = new (std::nothrow) GPTPartitionParser(logger, sector, capacity);
  if (*out == nullptr) {
    ProbeLog(logger, "GPT::new GPT failed (no memory)...");
    return kPartNoMemory;
  }
  ProbeLog(logger, "GPT::Probe exit...");
  // The caller now owns the parser.
  return kPartCreated;
}
}  // namespace GPT
