/*
 * Recognises an LVM2 physical volume and turns its on-disk metadata into partition records. Probe
 * checks the label sector and creates the parser with a copy of it; Parse then takes the UUID and
 * the area lists from that copy and works through the metadata areas, at most one per call. An
 * area is gathered in area_ over as many calls as the window needs, with area_read_ and
 * area_sector_ holding the position between them. Once complete, its text is checked, parsed and
 * passed to LVM::FilterOut together with the storage.
 */
#include "disk/lvm_disk_parser.h"

#include <zlib.h>

#include <cstring>
#include <new>

#include "common/logger.h"
#include "disk/lvm_metadata_text.h"
#include "disk/lvm_volume.h"
#include "platform/coding.h"

using namespace lvm_format;

namespace LVM {
// zlib takes the length as a uInt, so long input goes in steps of at most 1 GiB, each continuing
// from the previous result: 0x50000000 bytes take steps of 0x40000000 and 0x10000000. Empty input
// returns the complement of the seed, 0xF597A6CF.
uint32_t Checksum(const uint8_t* data, uint64_t length) {
  uLong crc = kChecksumSeed;
  while (length > 0) {
    const uInt step = length > 0x40000000ull ? 0x40000000u : uInt(length);
    crc = crc32(crc, data, step);
    data += step;
    length -= step;
  }
  return ~uint32_t(crc);
}
}  // namespace LVM

LVMDiskParser::LVMDiskParser(Logger* logger, const uint8_t* label, uint64_t first, uint64_t sectors)
    : PartitionParser(logger), first_(first), sectors_(sectors) {
  std::memcpy(label_, label, kBlockBytes);
  std::memset(uuid_, 0, sizeof(uuid_));
}

// Reads 16-byte descriptors until an all-zero one and leaves *at just past it, which is where the
// next list starts. A list at 72 with one area ends with *at at 104. False means the list reached
// the end of the block without a terminator, or memory ran out.
bool LVMDiskParser::ReadAreaList(uint32_t* at, std::vector<Area>* out) {
  for (;;) {
    if (*at + kAreaDescriptorBytes > kBlockBytes) return false;
    const uint64_t offset = LoadLe64(label_ + *at);
    const uint64_t size = LoadLe64(label_ + *at + 8);
    *at += kAreaDescriptorBytes;
    if (offset == 0 && size == 0) return true;
    try {
      out->push_back(Area{offset, size});
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
}

uint32_t LVMDiskParser::ReadHeader() {
  const uint32_t header = LoadLe32(label_ + kLabelHeaderOffset);
  // Passing this test also leaves room for the UUID, which lies in the 40 bytes before the lists.
  // Probe accepts only header offset 32, so the lists start at 72.
  if (header + kAreaListOffset >= kBlockBytes) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM metadata data offset (%u). LV start sector: 0x%08llx.\n", header,
                 (unsigned long long)first_);
    return kPartBadData;
  }
  std::memcpy(uuid_, label_ + header, kUuidBytes);
  uint32_t at = header + kAreaListOffset;
  const uint32_t data_list = at;
  if (!ReadAreaList(&at, &data_areas_)) {
    DebugLog(__FILE__, __LINE__,
             "LVM::ReadDataAreaDescriptors error (block_offset: %ull, data_offset: %ull)...\n",
             unsigned(kLabelSector), data_list);
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM data areas. LV start sector: 0x%08llx.", (unsigned long long)first_);
    return kPartBadData;
  }
  // The first call moved at past the terminator of the data list. The metadata list has no pointer
  // of its own, so the order of the two reads is fixed.
  const uint32_t metadata_list = at;
  if (!ReadAreaList(&at, &metadata_areas_)) {
    DebugLog(__FILE__, __LINE__,
             "LVM::ReadMetaDataAreaDescriptors error (block_offset: %ull, data_offset: %ull)...\n",
             unsigned(kLabelSector), metadata_list);
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM data areas. LV start sector: 0x%08llx.", (unsigned long long)first_);
    return kPartBadData;
  }
  area_cursor_ = 0;
  stage_ = kAreas;
  return 2;
}

// The area must lie inside the volume and the disk, start on a sector and hold its header,
// and stay below the largest size read into memory.
bool LVMDiskParser::StartArea(uint32_t sector_size) {
  const Area& area = metadata_areas_[area_cursor_];
  const uint64_t volume_bytes = sectors_ * sector_size;
  // Probe cut sectors_ to the disk, so fitting the volume also means fitting the disk. The offset
  // is compared before it is subtracted, which keeps volume_bytes - area.offset from wrapping,
  // whereas offset plus size could overflow.
  if (area.offset % sector_size != 0 || area.size < kBlockBytes || area.size > kMaxAreaBytes ||
      area.offset > volume_bytes || area.size > volume_bytes - area.offset) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM metadata area (offset: 0x%08llx, size: %llu). LV start sector: "
                 "0x%08llx.",
                 (unsigned long long)area.offset, (unsigned long long)area.size,
                 (unsigned long long)first_);
    return false;
  }
  area_sector_ = area.offset / sector_size;
  area_size_ = area.size;
  area_read_ = 0;
  area_started_ = true;
  return true;
}

// Expects 512 readable bytes. The checksum is tested before the version, start and size are used,
// and start and size must repeat the descriptor in the label, so a valid header that belongs to
// another place is refused.
bool LVMDiskParser::CheckAreaHeader(const uint8_t* header) {
  const Area& area = metadata_areas_[area_cursor_];
  if (std::memcmp(header + kAreaMagicOffset, kAreaMagic, sizeof(kAreaMagic)) != 0) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM metadata area signature. LV start sector: 0x%08llx.",
                 (unsigned long long)first_);
    return false;
  }
  if (LVM::Checksum(header + kAreaCrcFrom, kBlockBytes - kAreaCrcFrom) !=
      LoadLe32(header + kAreaCrcOffset)) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM metadata area checksum. LV start sector: 0x%08llx.",
                 (unsigned long long)first_);
    return false;
  }
  const uint32_t version = LoadLe32(header + kAreaVersionOffset);
  if (version != kAreaVersion) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM metadata version (%u). LV start sector: 0x%08llx.", version,
                 (unsigned long long)first_);
    return false;
  }
  if (LoadLe64(header + kAreaStartOffset) != area.offset) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "LVM metadata offset missmach. LV start sector: 0x%08llx.",
                 (unsigned long long)first_);
    return false;
  }
  if (LoadLe64(header + kAreaSizeOffset) != area.size) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "LVM metadata size missmach. LV start sector: 0x%08llx.",
                 (unsigned long long)first_);
    return false;
  }
  return true;
}

// Moves on whether the area succeeded or failed, so the next ReadArea call begins the following
// one instead of repeating this one.
void LVMDiskParser::EndArea() {
  area_.reset();
  area_started_ = false;
  ++area_cursor_;
}

// Collects the current area and reads its text when the last byte is in. On kPartNeedData the
// progress stays in the members and the next call continues from there. A refused area, a failed
// allocation and a complete read all go through EndArea.
uint32_t LVMDiskParser::ReadArea(DiskChunk* window, IPartitionStorage* next) {
  if (area_cursor_ >= metadata_areas_.size()) return kPartFinished;
  const uint32_t sector_size = window->sector_size;
  if (sector_size == 0) return kPartInvalidArgs;
  if (!area_started_ && !StartArea(sector_size)) {
    EndArea();
    return kPartBadData;
  }
  while (area_read_ < area_size_) {
    const uint64_t sector = first_ + area_sector_;
    const uint64_t left = area_size_ - area_read_;
    // The first piece must hold the whole 512-byte header for CheckAreaHeader; after that one
    // sector, or a shorter tail, is enough.
    const uint64_t want = area_read_ == 0 ? kBlockBytes : (left < sector_size ? left : sector_size);
    const uint8_t* data = disk_chunk::SectorData(window, sector, want);
    if (data == nullptr) {
      disk_chunk::RequestSector(window, sector);
      return kPartNeedData;
    }
    const uint64_t length = window->length < window->capacity ? window->length : window->capacity;
    const uint64_t available = length - uint64_t(data - window->data);
    // Whole sectors only, so that the next request starts where this copy ended.
    const uint64_t whole = available - available % sector_size;
    // With 512-byte sectors, 1300 bytes available and 700 left, whole is 1024 and copy is 700. A
    // copy that is not a whole number of sectors is therefore the last one, and the rounded-down
    // area_sector_ is not used to read again.
    const uint64_t copy = whole < left ? whole : left;
    // The header can be present without a full sector behind it, for example 512 bytes of a
    // 4096-byte sector; copying nothing would loop forever.
    if (copy == 0) {
      disk_chunk::RequestSector(window, sector);
      return kPartNeedData;
    }
    // Done once per area, since copy is nonzero and area_read_ leaves 0 below. The header is
    // checked before up to 128 MiB is allocated for the area.
    if (area_read_ == 0) {
      if (!CheckAreaHeader(data)) {
        EndArea();
        return kPartBadData;
      }
      area_.reset(new (std::nothrow) uint8_t[area_size_]);
      if (!area_) {
        LOGGER_ERROR(logger_, LogSource::PartitionParser,
                     "Memory allocation for LVM metadata failure...");
        EndArea();
        return kPartNoMemory;
      }
    }
    std::memcpy(area_.get() + area_read_, data, size_t(copy));
    area_read_ += copy;
    area_sector_ += copy / sector_size;
  }
  const uint32_t r = ReadMetadata(next);
  EndArea();
  return r;
}

// Uses the first raw location not flagged as ignored; an all-zero one ends the search. The 24-byte
// slots start at 40, so the last that fits the block is at 472.
uint32_t LVMDiskParser::ReadMetadata(IPartitionStorage* next) {
  const uint8_t* header = area_.get();
  const uint8_t* location = nullptr;
  uint32_t at = kRawLocationOffset;
  for (; at + kRawLocationBytes <= kBlockBytes; at += kRawLocationBytes) {
    const uint8_t* candidate = header + at;
    if (AllZero(candidate, kRawLocationBytes)) break;
    if (LoadLe32(candidate + kRawLocationFlagsOffset) == kRawLocationIgnored) continue;
    location = candidate;
    break;
  }
  // An area without a location in use is not treated as an error: 2 leaves the stage unchanged,
  // and EndArea moves to the next area.
  if (location == nullptr) return 2;
  const uint64_t offset = LoadLe64(location);
  const uint64_t size = LoadLe64(location + 8);
  if (offset > area_size_ || size > area_size_ - offset) {
    // Text that wraps round the end of the circular area is not followed.
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "LVM metadata text outside its area. LV start sector: 0x%08llx, offset: "
                 "0x%08llx, size: %llu.",
                 (unsigned long long)first_, (unsigned long long)offset, (unsigned long long)size);
    return 2;
  }
  if (LVM::Checksum(header + offset, size) != LoadLe32(location + kRawLocationCrcOffset)) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Invalid LVM metadata descriptor checksum. LV start sector: 0x%08llx, offset: "
                 "0x%08llx, size: %llu.\n",
                 (unsigned long long)first_, (unsigned long long)offset, (unsigned long long)size);
    return kPartBadData;
  }
  {
    LVM::Metadata metadata;
    // Neither text that is refused nor a bad_alloc from FilterOut changes the return value, which
    // from here on depends only on the next location slot.
    if (LVM::ReadMetadataText(logger_, reinterpret_cast<const char*>(header + offset), size_t(size),
                              &metadata)) {
      try {
        LVM::FilterOut(logger_, uuid_, first_, sectors_, metadata, next);
      } catch (const std::bad_alloc&) {
        LOGGER_ERROR(logger_, LogSource::PartitionParser, "LVM::FilterOut error (No memory)...\n");
      }
    }
  }
  // One text per area is handled. A nonzero slot after the chosen one yields kPartInternal,
  // although the first text has already been passed on by then.
  const uint32_t following = at + kRawLocationBytes;
  if (following + kRawLocationBytes <= kBlockBytes &&
      !AllZero(header + following, kRawLocationBytes)) {
    LOGGER_ERROR(logger_, LogSource::PartitionParser,
                 "Unexpected long LVM metadata descriptor. LV start sector: 0x%08llx, offset: "
                 "0x%08llx, size: %llu, ",
                 (unsigned long long)first_, (unsigned long long)offset, (unsigned long long)size);
    return kPartInternal;
  }
  return 2;
}

uint32_t LVMDiskParser::Parse(DiskChunk* window, IPartitionStorage* next) {
  DebugLog(__FILE__, __LINE__, "LVM::Parse enter...\n");
  if (window == nullptr || next == nullptr) {
    DebugLog(__FILE__, __LINE__, "LVM::Parse invalid arguments (block: %d, storage: %d)...\n",
             window == nullptr ? 1 : 0, next == nullptr ? 1 : 0);
    return kPartInvalidArgs;
  }
  if (uint32_t r = EnterStagedParse("LVM", &stage_)) return r;
  uint32_t r = 2;
  // ReadHeader moves stage_ to kAreas, so a successful header read goes straight on to the first
  // area within the same call.
  if (stage_ == kHeader) r = ReadHeader();
  if (r == 2 && stage_ == kAreas) r = ReadArea(window, next);
  if (r == kPartFinished) stage_ = kDone;
  // A partly filled area_ has to survive kPartNeedData, because the next call appends to it.
  if (r != kPartNeedData && r != 2) area_.reset();
  state_ = r;
  return state_;
}

namespace LVM {
// kPartCreated comes with a heap-allocated parser in *out; returns before the allocation leave
// *out untouched. On kPartNeedData the label sector has been requested and the probe has to be
// repeated.
uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out) {
  ProbeLog(logger, "LVM::Probe enter...");
  if (window == nullptr || out == nullptr) {
    ProbeLog(logger, "LVM::Probe invalid arguments (block: %d, parser_ptr: %d)...",
             window == nullptr ? 1 : 0, out == nullptr ? 1 : 0);
    return kPartInvalidArgs;
  }
  uint64_t first = 0;
  uint64_t sectors = capacity;
  if (parent != nullptr) {
    // Only the first chunk of the parent is considered; without a parent the whole disk is probed
    // as one volume.
    const PartitionChunk* chunk = parent->FirstChunk();
    if (chunk == nullptr) {
      ProbeLog(logger, "LVM::Probe FirstChunk is empty...");
      return kPartNotApplicable;
    }
    first = chunk->first;
    sectors = chunk->count;
  }
  // The label sector must lie inside the volume and the disk before it is asked for.
  if (first >= capacity || sectors <= kLabelSector || capacity - first <= kLabelSector) {
    ProbeLog(logger, "LVM::Probe volume outside the disk (start: 0x%08llx, sectors: %llu)...",
             (unsigned long long)first, (unsigned long long)sectors);
    return kPartNotApplicable;
  }
  // first is below capacity here, so the subtraction cannot wrap. Start 900 with 200 sectors on a
  // disk of 1000 is cut to 100.
  if (sectors > capacity - first) sectors = capacity - first;
  const uint64_t sector = first + kLabelSector;
  const uint8_t* label = disk_chunk::SectorData(window, sector, kBlockBytes);
  if (label == nullptr) {
    disk_chunk::RequestSector(window, sector);
    return kPartNeedData;
  }
  if (std::memcmp(label + kLabelIdOffset, kLabelId, sizeof(kLabelId)) != 0) {
    ProbeLog(logger,
             "LVM PV header has invalid signature. PV starting with sector: 0x%08llx has skipped "
             "from detection.",
             (unsigned long long)first);
    return kPartBadData;
  }
  const uint64_t own = LoadLe64(label + kLabelSectorOffset);
  if (own != kLabelSector) {
    ProbeLog(logger,
             "LVM PV header has valid signature, but bad relative sector number: 0x%08llx. PV "
             "starting with sector: 0x%08llx has skipped from detection.",
             (unsigned long long)own, (unsigned long long)first);
    return kPartBadData;
  }
  const uint32_t header = LoadLe32(label + kLabelHeaderOffset);
  if (header != kVolumeHeaderOffset) {
    ProbeLog(logger,
             "LVM PV header has valid signature, but bad sector data pointer: %u. PV starting "
             "with sector: 0x%08llx has skipped from detection.",
             header, (unsigned long long)first);
    return kPartBadData;
  }
  if (std::memcmp(label + kLabelTypeOffset, kLabelType, sizeof(kLabelType)) != 0) {
    char type[sizeof(kLabelType) + 1] = {};
    for (size_t i = 0; i < sizeof(kLabelType); ++i) {
      const uint8_t c = label[kLabelTypeOffset + i];
      type[i] = c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    ProbeLog(logger,
             "LVM PV header has valid signature, but bad LVM version: \"%s\". PV starting with "
             "sector: 0x%08llx has skipped from detection.",
             type, (unsigned long long)first);
    return kPartBadData;
  }
  // Covers bytes 20 to 511, thus the header offset and type tested above but not the identifier,
  // the sector number or the stored checksum.
  const uint32_t computed = Checksum(label + kLabelCrcFrom, kBlockBytes - kLabelCrcFrom);
  const uint32_t stored = LoadLe32(label + kLabelCrcOffset);
  if (computed != stored) {
    ProbeLog(logger,
             "LVM PV header has valid signature, but bad CRC32: 0x%08x (sector), instead of: "
             "0x%08x (PV header). PV starting with sector: 0x%08llx has skipped from detection.",
             computed, stored, (unsigned long long)first);
    return kPartBadData;
  }
  *out = new (std::nothrow) LVMDiskParser(logger, label, first, sectors);
  if (*out == nullptr) {
    ProbeLog(logger, "LVM::Probe no memory...");
    return kPartNoMemory;
  }
  ProbeLog(logger, "LVM::Probe exit...");
  return kPartCreated;
}
}  // namespace LVM
