/*
 * Finds and reads the database of a dynamic disk in stages. Probe uses the parent partition's type
 * to locate the private header, checks it and creates the parser. Parse then runs private header,
 * table of contents, database header, records and assembly in that order, since each stage sets
 * the sectors or sizes the next one needs. A stage returns 2 to let the next run in the same call,
 * or kPartNeedData after asking for a sector; stage_ and the copied headers carry the progress
 * between calls.
 */
#include "disk/ldm_disk_parser.h"

#include <cstring>
#include <new>

#include "disk/ldm_volume.h"
#include "platform/coding.h"
#include "platform/guid.h"

using namespace ldm_format;

namespace {
// Cannot clash with a real position: Probe passes only sectors below capacity, so the largest
// possible one is ~0 - 1.
constexpr uint64_t kNoPrivateHeader = ~0ull;
}  // namespace

namespace LDM {
// A stored checksum cannot cover itself: with skip 8, bytes 8 to 11 are left out. For the 391-byte
// header the sum is at most 387 * 255 = 98685, so it does not overflow.
uint32_t ByteSum(const uint8_t* data, uint32_t length, uint32_t skip) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i)
    if (i < skip || i >= skip + 4) sum += data[i];
  return sum;
}
}  // namespace LDM

LDMDiskParser::LDMDiskParser(Logger* logger, const uint8_t* private_header, uint64_t private_sector,
                             uint64_t capacity)
    : PartitionParser(logger),
      private_sector_(private_header ? private_sector : kNoPrivateHeader),
      capacity_(capacity) {
  std::memset(private_, 0, sizeof(private_));
  std::memset(toc_, 0, sizeof(toc_));
  std::memset(database_, 0, sizeof(database_));
  // Later stages still read offsets and group names from this copy, whichever window they are
  // given by then.
  if (private_header != nullptr) std::memcpy(private_, private_header, kPrivateBytes);
}

// On null the calling stage must return kPartNeedData without changing its position, so that the
// same sector is looked up again. Otherwise the pointer leads into the window, which is why
// headers and records are copied out.
const uint8_t* LDMDiskParser::Need(DiskChunk* window, uint64_t sector, uint64_t bytes) {
  const uint8_t* data = disk_chunk::SectorData(window, sector, bytes);
  if (data == nullptr) disk_chunk::RequestSector(window, sector);
  return data;
}

// Needs no window, as it works on the copy from the constructor. The GUID text may fill all 64
// bytes without a NUL, so its length is counted with that bound. The range test subtracts to avoid
// overflow: with capacity 10000, a configuration of 2048 sectors may start at 7952 at the latest.
uint32_t LDMDiskParser::ReadPrivateHeader() {
  const char* text = reinterpret_cast<const char*>(private_ + kDiskGuidOffset);
  size_t length = 0;
  while (length < kGuidTextBytes && text[length] != '\0') ++length;
  if (!ParseGuidText(text, length, disk_guid_, false)) return kPartBadData;
  logical_start_ = LoadBe64(private_ + kLogicalStartOffset);
  logical_size_ = LoadBe64(private_ + kLogicalSizeOffset);
  config_start_ = LoadBe64(private_ + kConfigStartOffset);
  config_area_size_ = LoadBe64(private_ + kConfigAreaSizeOffset);
  // The configuration (whose size the probe checked) must lie on the disk.
  if (config_start_ >= capacity_ || kConfigSectors > capacity_ - config_start_) return kPartBadData;
  stage_ = kToc;
  return 2;
}

uint32_t LDMDiskParser::ReadToc(DiskChunk* window) {
  const uint64_t offset = LoadBe64(private_ + kTocSectorOffset);
  // The offset counts from the configuration start. Being below 2048, it stays within the range
  // ReadPrivateHeader checked, so the sum below cannot overflow.
  if (offset >= kConfigSectors) return kPartBadData;
  const uint8_t* toc = Need(window, config_start_ + offset, kTocBytes);
  if (toc == nullptr) return kPartNeedData;
  std::memcpy(toc_, toc, kTocBytes);
  // The area size is stored both here and in the private header, and the two must agree.
  if (std::memcmp(toc_, kTocMagic, sizeof(kTocMagic)) != 0 ||
      LDM::ByteSum(toc_, kTocBytes, kTocChecksumOffset) != LoadBe32(toc_ + kTocChecksumOffset) ||
      std::memcmp(toc_ + kTocNameOffset, kTocConfigName, sizeof(kTocConfigName)) != 0 ||
      LoadBe16(toc_ + kTocFlagsOffset) != 0 || LoadBe64(toc_ + kTocSizeOffset) != config_area_size_)
    return kPartBadData;
  // The record area must lie inside the configuration.
  const uint64_t start = LoadBe64(toc_ + kTocStartOffset);
  // With start 17 the area may have at most 2048 - 17 = 2031 sectors.
  if (start >= kConfigSectors || config_area_size_ > kConfigSectors - start) return kPartBadData;
  database_sector_ = config_start_ + start;
  stage_ = kDatabase;
  return 2;
}

uint32_t LDMDiskParser::ReadDatabaseHeader(DiskChunk* window) {
  const uint8_t* header = Need(window, database_sector_, kDatabaseBytes);
  if (header == nullptr) return kPartNeedData;
  std::memcpy(database_, header, kDatabaseBytes);
  const uint8_t* d = database_;
  // Besides the fixed format, this ties the database to the private header through group name and
  // GUID. Differing committed and pending numbers, or two unequal copies of the counters, reject
  // it as well.
  if (std::memcmp(d, kDatabaseMagic, sizeof(kDatabaseMagic)) != 0 ||
      LoadBe32(d + kRecordSizeOffset) != kRecordBytes ||
      LoadBe16(d + kUpdateStatusOffset) != kUpdateStatusClean ||
      LoadBe16(d + kDatabaseMajorOffset) != kDatabaseMajor ||
      LoadBe16(d + kDatabaseMinorOffset) != kDatabaseMinor ||
      std::memcmp(d + kDatabaseGroupNameOffset, private_ + kGroupNameOffset, kGroupNameBytes) !=
          0 ||
      std::memcmp(d + kDatabaseGroupGuidOffset, private_ + kGroupGuidOffset, kGuidTextBytes) != 0 ||
      LoadBe64(d + kCommittedOffset) != LoadBe64(d + kPendingOffset) ||
      std::memcmp(d + kCountersOffset, d + kCountersCopyOffset, kCountersBytes) != 0)
    return kPartBadData;
  record_size_ = kRecordBytes;
  // The stored offset is in bytes: 512 with 512-byte sectors gives sector 1 of the area. A result
  // equal to the area size is accepted and leaves no records to read.
  const uint64_t first = LoadBe32(d + kFirstRecordOffset) / window->sector_size;
  if (first > config_area_size_) return kPartBadData;
  record_sector_ = database_sector_ + first;
  // Exclusive end, counted from the database header and not from the first record.
  end_sector_ = database_sector_ + config_area_size_;
  stage_ = kRecords;
  return 2;
}

// Takes as many sectors as the window holds, then asks for the next one. record_sector_ advances
// sector by sector and records_ keeps what was found, so a call after kPartNeedData continues
// where this one stopped.
uint32_t LDMDiskParser::ReadRecords(DiskChunk* window) {
  const uint32_t sector_size = window->sector_size;
  while (record_sector_ < end_sector_) {
    const uint8_t* data = Need(window, record_sector_, sector_size);
    if (data == nullptr) return kPartNeedData;
    const uint64_t length = window->length < window->capacity ? window->length : window->capacity;
    // Whole sectors from data to the end of the valid bytes: with 65536 valid bytes, data 1024
    // bytes in and 512-byte sectors, this is 64512 / 512 = 126.
    uint64_t sectors = (length - uint64_t(data - window->data)) / sector_size;
    if (sectors > end_sector_ - record_sector_) sectors = end_sector_ - record_sector_;
    for (uint64_t s = 0; s < sectors; ++s, ++record_sector_) {
      // A 512-byte sector has four slots, at 0, 128, 256 and 384.
      for (uint32_t slot = 0; slot + record_size_ <= sector_size; slot += record_size_) {
        const uint8_t* fragment = data + s * sector_size + slot;
        // Free slots must carry the magic too, so this test comes before the group test.
        if (std::memcmp(fragment, kRecordMagic, sizeof(kRecordMagic)) != 0) return kPartBadData;
        if (LoadBe32(fragment + kGroupOffset) == 0) continue;
        LDM::Fragment copy;
        std::memcpy(copy.data(), fragment, kRecordBytes);
        try {
          // emplace refuses a key already present, so a repeated sequence number rejects the
          // database.
          if (!records_.emplace(LoadBe32(fragment + kSequenceOffset), copy).second)
            return kPartBadData;
        } catch (const std::bad_alloc&) {
          return kPartNoMemory;
        }
      }
    }
  }
  stage_ = kAssembly;
  return 2;
}

uint32_t LDMDiskParser::Assemble(IPartitionStorage* next) {
  LDM::Database db;
  uint32_t r = LDM::DecodeDatabase(records_, LoadBe32(database_ + kLastSequenceOffset), &db);
  if (r != 0) return r;
  // The nothrow new used for volumes covers only the object's own memory; copying strings into it
  // can still throw.
  try {
    return LDM::AssembleVolumes(db, disk_guid_, logical_start_, logical_size_, capacity_, next);
  } catch (const std::bad_alloc&) {
    return kPartNoMemory;
  }
}

uint32_t LDMDiskParser::Parse(DiskChunk* window, IPartitionStorage* next) {
  if (window == nullptr || next == nullptr) return kPartInvalidArgs;
  // A data partition ends successfully at once, without reading the disk or adding volumes.
  if (private_sector_ == kNoPrivateHeader) {
    stage_ = kDone;
    return state_ = kPartFinished;
  }
  // 0 means the first call and 1 a parse under way. Any other state is final and is returned again
  // without further work.
  if (state_ == 0) {
    stage_ = kPrivate;
  } else if (state_ != 1) {
    return state_;
  }
  if (stage_ == 0 || stage_ > kAssembly) return state_ = kPartInternal;
  if (window->sector_size == 0) return state_ = kPartInvalidArgs;
  uint32_t r = 2;
  if (stage_ == kPrivate) r = ReadPrivateHeader();
  if (r == 2 && stage_ == kToc) r = ReadToc(window);
  if (r == 2 && stage_ == kDatabase) r = ReadDatabaseHeader(window);
  if (r == 2 && stage_ == kRecords) r = ReadRecords(window);
  if (r == 2 && stage_ == kAssembly) r = Assemble(next);
  // stage_ stays as it is here, so the next call can resume in the stage that lacked data.
  if (r == kPartNeedData) return state_ = kPartNeedData;
  if (r != kPartFinished) records_.clear();
  stage_ = kDone;
  return state_ = r;
}

namespace LDM {
// The caller repeats the probe after kPartNeedData, since nothing is kept between calls. On
// kPartCreated the new parser is handed over in out.
uint32_t Probe(Logger* logger, DiskChunk* window, uint64_t capacity, IPartitionMetadata* parent,
               PartitionParser** out) {
  if (window == nullptr || out == nullptr) return kPartInvalidArgs;
  const uint8_t* type = nullptr;
  size_t length = 0;
  if (parent == nullptr || !parent->TypeId(&type, &length)) return kPartBadData;
  uint64_t sector = 0;
  if (length == 1) {
    if (type[0] != kMbrDynamicType || capacity == 0) return kPartBadData;
    // For an MBR partition the header is sought in the last sector of the disk; the test for zero
    // capacity keeps this from wrapping.
    sector = capacity - 1;
  } else if (length == 16 && std::memcmp(type, kGptDataType, 16) == 0) {
    *out = new (std::nothrow) LDMDiskParser(logger, nullptr, 0, capacity);
    return *out ? kPartCreated : kPartNoMemory;
  } else if (length == 16 && std::memcmp(type, kGptMetadataType, 16) == 0) {
    const PartitionChunk* chunk = parent->FirstChunk();
    // The partition's last sector must lie on the disk before it is asked for.
    if (chunk == nullptr || chunk->count == 0 || chunk->first >= capacity ||
        chunk->count > capacity - chunk->first)
      return kPartBadData;
    // A metadata partition with first 34 and count 2048 has its header in sector 2081.
    sector = chunk->first + chunk->count - 1;
  } else {
    return kPartBadData;
  }
  const uint8_t* header = disk_chunk::SectorData(window, sector, kPrivateBytes);
  if (header == nullptr) {
    disk_chunk::RequestSector(window, sector);
    return kPartNeedData;
  }
  // The configuration size is pinned to 2048 sectors here, and the later range checks rely on it.
  if (std::memcmp(header, kPrivateMagic, sizeof(kPrivateMagic)) != 0 ||
      LoadBe64(header + kConfigSizeOffset) != kConfigSectors ||
      LoadBe16(header + kPrivateVersionOffset) != kPrivateVersion ||
      ByteSum(header, kPrivateBytes, kPrivateChecksumOffset) !=
          LoadBe32(header + kPrivateChecksumOffset))
    return kPartBadData;
  *out = new (std::nothrow) LDMDiskParser(logger, header, sector, capacity);
  return *out ? kPartCreated : kPartNoMemory;
}
}  // namespace LDM
