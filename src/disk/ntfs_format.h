// NTFS structures read by the skip parsers (little-endian offsets).
// Boot sector: "NTFS" at 3, u16 bytes/sector at 11, u8 sectors/cluster at 13, u64 total sectors
// at 40, u64 MFT cluster at 48, i8 record size at 64, 0xAA55 at 510. MFT record: "FILE",
// u16 fix-up offset at 4 and count at 6, u16 flags at 22, u16 first attribute at 20, u32 bytes
// in use at 24, u64 base record at 32. Attribute: u32 type, u32 length at 4, non-resident at 8,
// name length at 9; resident value length u32 at 16, offset u16 at 20; non-resident first VCN
// at 16, last VCN at 24, run offset u16 at 32, allocated size at 40, data size at 48,
// initialized size at 56. Index block: "INDX", entries at 24 + u32 at 24, u32 size at 28.
#pragma once

#include <cstdint>

namespace ntfs_format {
constexpr uint32_t kBootSize = 512;
constexpr uint32_t kBootOem = 3;
constexpr uint32_t kBootBytesPerSector = 11;
constexpr uint32_t kBootSectorsPerCluster = 13;
constexpr uint32_t kBootTotalSectors = 40;
constexpr uint32_t kBootMftCluster = 48;
constexpr uint32_t kBootRecordSize = 64;
constexpr uint32_t kBootSignature = 510;
constexpr uint32_t kMaxSectorsPerCluster = 128;

constexpr uint32_t kRecordHeader = 48;
constexpr uint32_t kRecordUsaOffset = 4;
constexpr uint32_t kRecordUsaCount = 6;
constexpr uint32_t kRecordFirstAttribute = 20;
constexpr uint32_t kRecordFlags = 22;
constexpr uint32_t kRecordBytesInUse = 24;
constexpr uint32_t kRecordBase = 32;
constexpr uint16_t kRecordInUse = 1;
constexpr uint16_t kRecordDirectory = 2;
constexpr uint32_t kMinRecordSize = 256;
constexpr uint32_t kMaxRecordSize = 65536;

constexpr uint32_t kAttrHeader = 64;
constexpr uint32_t kAttrLength = 4;
constexpr uint32_t kAttrNonResident = 8;
constexpr uint32_t kAttrNameLength = 9;
constexpr uint32_t kAttrValueLength = 16;
constexpr uint32_t kAttrValueOffset = 20;
constexpr uint32_t kAttrFirstVcn = 16;
constexpr uint32_t kAttrLastVcn = 24;
constexpr uint32_t kAttrRunsOffset = 32;
constexpr uint32_t kAttrAllocated = 40;
constexpr uint32_t kAttrDataSize = 48;
constexpr uint32_t kAttrInitialized = 56;

constexpr uint32_t kTypeAttributeList = 0x20;
constexpr uint32_t kTypeFileName = 0x30;
constexpr uint32_t kTypeData = 0x80;
constexpr uint32_t kTypeIndexRoot = 0x90;
constexpr uint32_t kTypeIndexAllocation = 0xA0;
constexpr uint32_t kTypeBitmap = 0xB0;
constexpr uint32_t kTypeEnd = 0xFFFFFFFF;

constexpr uint32_t kFileNameChars = 66;  // name in UTF-16 at value + 66
constexpr uint32_t kRootBlockSize = 8;   // index root: u32 index block size
constexpr uint32_t kRootHeader = 16;     // index header: u32 entries offset, u32 size, flags at +12
constexpr uint32_t kRootMin = 33;
constexpr uint32_t kIndexLarge = 1;

constexpr uint32_t kIndxHeader = 41;
constexpr uint32_t kIndxEntries = 24;
constexpr uint32_t kIndxEntriesSize = 28;

constexpr uint32_t kEntryMin = 82;  // index entry: u64 reference, u16 length at 8, flags at 12
constexpr uint32_t kEntryLength = 8;
constexpr uint32_t kEntryFlags = 12;
constexpr uint32_t kEntryLast = 2;
constexpr uint32_t kEntryNameLength = 80;
constexpr uint32_t kEntryName = 82;

constexpr uint32_t kListEntryMin =
    26;  // attribute list entry: u32 type, u16 length at 4, ref at 16

constexpr uint64_t kRefMask = 0xFFFFFFFFFFFFull;
constexpr uint64_t kRecordMft = 0;
constexpr uint64_t kRecordRoot = 5;
constexpr uint64_t kRecordBitmap = 6;
constexpr uint64_t kMaxVolumeBytes = 1ull << 48;
}  // namespace ntfs_format
