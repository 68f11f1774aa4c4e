/*
 * Reads the partitions of a master boot record and follows its chain of extended boot records.
 * Probe checks sector 0 and creates the parser, which keeps its own copy of that sector. Parse
 * then runs in stages held in stage_: ParsePrimary records the table's ordinary entries and notes
 * the extended one, and ParseExtended walks the chain from there. When a sector is not in the
 * window, ParseExtended requests it and returns kPartNeedData; the position stays in the ext_
 * fields, so a later call can go on from the same sector.
 */
#include "disk/mbr_partition_parser.h"

#include <cstring>
#include <new>

#include "platform/coding.h"

using namespace mbr_format;

namespace {
// The caller keeps i below kEntryCount: entry 1 starts at 446 + 16 = 462, and entry 3 ends at 510,
// where the magic begins.
const uint8_t* Entry(const uint8_t* record, uint32_t i) {
  return record + kEntryTableOffset + i * kEntryBytes;
}
uint8_t EntryType(const uint8_t* entry) { return entry[kEntryTypeOffset]; }
uint32_t EntryFirst(const uint8_t* entry) { return LoadLe32(entry + kEntryFirstOffset); }
uint32_t EntryCount(const uint8_t* entry) { return LoadLe32(entry + kEntryCountOffset); }
bool IsExtended(uint8_t type) { return type == kTypeExtended || type == kTypeExtendedLba; }
}  // namespace

MBRPartitionMetadata::MBRPartitionMetadata(uint32_t disk_signature, uint32_t number,
                                           const uint8_t* entry, uint64_t first)
    : disk_signature_(disk_signature), number_(number) {
  StoreLe32(number_bytes_, number);
  std::memcpy(entry_, entry, kEntryBytes);
  // In an extended boot record the field is relative, so the copy gets the absolute start instead.
  // It has room for the low 32 bits only; chunk_.first keeps the full value.
  StoreLe32(entry_ + kEntryFirstOffset, uint32_t(first));
  chunk_.first = first;
  chunk_.count = EntryCount(entry_);
}

bool MBRPartitionMetadata::TypeId(const uint8_t** data, size_t* length) const {
  if (data == nullptr || length == nullptr) return false;
  *data = entry_ + kEntryTypeOffset;
  *length = 1;
  return true;
}

// The id is the partition's running number, handed out as a pointer into the record, so it is
// valid only while the record lives.
bool MBRPartitionMetadata::UniqueId(const uint8_t** data, size_t* length) const {
  if (data == nullptr || length == nullptr) return false;
  *data = number_bytes_;
  *length = sizeof(number_bytes_);
  return true;
}

uint64_t MBRPartitionMetadata::SectorCount() const { return EntryCount(entry_); }

IPartitionMetadata* MBRPartitionMetadata::Clone() const {
  // The entry's first-sector field holds only the low 32 bits of a logical partition's start.
  return new (std::nothrow) MBRPartitionMetadata(disk_signature_, number_, entry_, chunk_.first);
}

MBRPartitionParser::MBRPartitionParser(Logger* logger, const uint8_t* sector0, uint64_t capacity)
    : PartitionParser(logger), capacity_(capacity) {
  // Copied because ParsePrimary and AddRecord need the boot record in later calls, when the window
  // may hold another sector.
  std::memcpy(sector0_, sector0, kSectorBytes);
}

bool MBRPartitionParser::AddRecord(IPartitionStorage* next, const uint8_t* entry, uint64_t first) {
  auto* record = new (std::nothrow)
      MBRPartitionMetadata(LoadLe32(sector0_ + kDiskSignatureOffset), next_number_, entry, first);
  if (record == nullptr) return false;
  next->Add(record);
  // Numbers follow the order of discovery and skip empty and extended entries: with one primary
  // partition and an extended one, the first logical partition gets 2.
  ++next_number_;
  return true;
}

uint32_t MBRPartitionParser::ParsePrimary(IPartitionStorage* next) {
  const uint8_t* extended = nullptr;
  for (uint32_t i = 0; i < kEntryCount; ++i) {
    const uint8_t* entry = Entry(sector0_, i);
    // Only type 0 and the two extended types are singled out; any other type, kTypeGptProtective
    // included, becomes an ordinary record.
    uint8_t type = EntryType(entry);
    if (type == 0) continue;
    if (IsExtended(type)) {
      // The parser follows a single chain, so a second extended entry makes the table bad data.
      // Records added before that stay in next.
      if (extended != nullptr) {
        DebugLog(__FILE__, __LINE__,
                 "MBR::EBR  (check EBR type and index) invalid EBR index (lba_read: %llu)...\n",
                 (unsigned long long)EntryFirst(entry));
        return kPartBadData;
      }
      extended = entry;
      continue;
    }
    if (!AddRecord(next, entry, EntryFirst(entry))) {
      DebugLog(__FILE__, __LINE__, "MBR::metadata no memory 1...\n");
      return kPartNoMemory;
    }
  }
  if (extended == nullptr) {
    stage_ = kDone;
    return 2;
  }
  // An empty area has no last sector; with a base of 0, the subtraction below would wrap to the
  // largest 64-bit value.
  if (EntryCount(extended) == 0) return kPartBadData;
  ext_base_ = ext_current_ = EntryFirst(extended);
  // The end is inclusive: base 1000 with 500 sectors ends at 1499.
  ext_end_ = ext_base_ + EntryCount(extended) - 1;
  stage_ = kExtended;
  return 2;
}

uint32_t MBRPartitionParser::ParseExtended(DiskChunk* window, IPartitionStorage* next) {
  for (;;) {
    // Holds each link to the current extended area, whose last sector is still allowed.
    if (ext_current_ > ext_end_) return kPartBadData;
    if (ext_current_ >= capacity_) {
      // Never ask the reader for a sector past the end of the disk.
      DebugLog(__FILE__, __LINE__, "MBR::EBR outside the disk (lba_read: %llu)...\n",
               (unsigned long long)ext_current_);
      return kPartBadData;
    }
    const uint8_t* ebr = disk_chunk::SectorData(window, ext_current_, kSectorBytes);
    // Nothing has changed at this point, so the next call simply tries the same sector again.
    if (ebr == nullptr) {
      disk_chunk::RequestSector(window, ext_current_);
      return kPartNeedData;
    }
    // Checked only once the sector's data is here. Marking it before the request would make the
    // repeated call for the same sector look like a loop.
    if (visited_.count(ext_current_) != 0) {
      DebugLog(__FILE__, __LINE__, "MBR::EBR chain loops (lba_read: %llu)...\n",
               (unsigned long long)ext_current_);
      return kPartBadData;
    }
    try {
      visited_.insert(ext_current_);
    } catch (const std::bad_alloc&) {
      return kPartNoMemory;
    }
    const uint8_t* first = Entry(ebr, 0);
    const uint8_t* second = Entry(ebr, 1);
    uint8_t second_type = EntryType(second);
    // A valid record has the magic, a second entry that is empty or a link, and zeros in the last
    // two entries.
    if (LoadLe16(ebr + kMagicOffset) != kMagic || !(second_type == 0 || IsExtended(second_type)) ||
        !AllZero(Entry(ebr, 2), 2 * kEntryBytes)) {
      DebugLog(__FILE__, __LINE__,
               "MBR::EBR  (check EBR requirements) invalid EBR record (lba_read: %llu)...\n",
               (unsigned long long)ext_current_);
      return kPartBadData;
    }
    uint8_t first_type = EntryType(first);
    if (first_type == 0) {
      stage_ = kDone;
      return 2;
    }
    if (IsExtended(first_type)) {
      // A nested link: a new extended area relative to the current base.
      if (EntryCount(first) == 0) return kPartBadData;
      // Unlike the ordinary link below, this one moves the base too: base 1000 and offset 200 give
      // 1200 for both, and 300 sectors put the end at 1499.
      ext_base_ = ext_current_ = ext_base_ + EntryFirst(first);
      ext_end_ = ext_base_ + EntryCount(first) - 1;
      return kPartCreated;  // call again without reading
    }
    // A logical partition starts relative to its own boot record, but the next link is relative to
    // the base. With base 1000 and the record at 1500, an offset of 63 gives a partition at 1563,
    // while a link of 800 leads to 1800.
    if (!AddRecord(next, first, EntryFirst(first) + ext_current_)) {
      DebugLog(__FILE__, __LINE__, "MBR::metadata no memory 2...\n");
      return kPartNoMemory;
    }
    if (second_type == 0) {
      stage_ = kDone;
      return 2;
    }
    ext_current_ = ext_base_ + EntryFirst(second);
  }
}

uint32_t MBRPartitionParser::Parse(DiskChunk* window, IPartitionStorage* next) {
  DebugLog(__FILE__, __LINE__, "MBR::Parse enter...\n");
  if (window == nullptr || next == nullptr) return kPartInvalidArgs;
  // A nonzero result means that this call must not parse, and it goes straight back to the caller.
  if (uint32_t r = EnterStagedParse("MBR", &stage_)) return r;
  uint32_t r = 2;
  if (stage_ == kPrimary) r = ParsePrimary(next);
  // Not an else branch: after the primary table, the same call goes on into the chain if there is
  // one.
  if (r == 2 && stage_ == kExtended) {
    r = ParseExtended(window, next);
    // A nested link is progress, not an end, so the state becomes 2 and the next call continues in
    // the new area.
    if (r == kPartCreated && stage_ == kExtended) {
      DebugLog(__FILE__, __LINE__, "MBR::Parse exit...\n");
      return state_ = 2;
    }
  }
  if (r != 2) {
    state_ = r;
  } else if (stage_ == kDone) {
    state_ = kPartFinished;
  } else {
    // Both helpers set kDone when they finish with 2, so this is reached only with a stage that
    // neither of them handles.
    DebugLog(__FILE__, __LINE__, "MBR::internal error 2...\n");
    state_ = kPartInternal;
  }
  DebugLog(__FILE__, __LINE__, "MBR::Parse exit...\n");
  return state_;
}

namespace MBR {
uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out) {
  ProbeLog(logger, "MBR::Probe enter...");
  if (window == nullptr || out == nullptr) {
    ProbeLog(logger, "MBR::Probe invalid arguments (block: %d, parser_ptr: %d)...",
             window == nullptr ? 1 : 0, out == nullptr ? 1 : 0);
    return kPartInvalidArgs;
  }
  // A boot record is looked for only on the disk itself, not inside another partition.
  if (parent != nullptr) {
    ProbeLog(logger, "MBR::Probe invalid arguments (metadata: %d)...", 1);
    return kPartNotApplicable;
  }
  if (capacity == 0) {
    ProbeLog(logger, "MBR::Probe empty disk...");
    return kPartNotApplicable;
  }
  // The caller has to load the requested sector and probe again; no parser exists until the magic
  // has been checked.
  const uint8_t* sector = disk_chunk::SectorData(window, 0, kSectorBytes);
  if (sector == nullptr) {
    disk_chunk::RequestSector(window, 0);
    return kPartNeedData;
  }
  uint16_t magic = LoadLe16(sector + kMagicOffset);
  if (magic != kMagic) {
    ProbeLog(logger, "MBR::Probe bad magic (magic: %d)...", int(magic));
    return kPartBadData;
  }
  *out = new (std::nothrow) MBRPartitionParser(logger, sector, capacity);
  if (*out == nullptr) {
    ProbeLog(logger, "MBR::Probe no memory...");
    return kPartNoMemory;
  }
  ProbeLog(logger, "MBR::Probe exit...");
  return kPartCreated;
}
}  // namespace MBR
