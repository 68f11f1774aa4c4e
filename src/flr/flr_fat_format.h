#pragma once
// FAT boot sector and directory entries, as far as the root folder's label entries need them.
// Little-endian fields; offsets in bytes.
#include <cstdint>

namespace fat_format {
constexpr uint32_t kBootSectorBytes = 512;
constexpr uint32_t kBytesPerSector = 11;     // u16: 512, 1024, 2048 or 4096
constexpr uint32_t kSectorsPerCluster = 13;  // u8: a power of two
constexpr uint32_t kReservedSectors = 14;    // u16, not 0
constexpr uint32_t kFatCount = 16;           // u8, not 0
constexpr uint32_t kRootEntries = 17;        // u16; 0 on FAT32 (root is a cluster chain)
constexpr uint32_t kFatSectors16 = 22;       // u16; 0 on FAT32
constexpr uint32_t kFatSectors32 = 36;       // u32 (FAT32)
constexpr uint32_t kRootCluster = 44;        // u32 (FAT32)
constexpr uint32_t kSignature = 510;         // 0x55 0xaa
constexpr uint32_t kEntryBytes = 32;
constexpr uint32_t kNameBytes = 8;  // then 3 of extension
constexpr uint32_t kExtensionBytes = 3;
constexpr uint32_t kAttributes = 11;
constexpr uint8_t kAttrVolumeId = 0x08;
constexpr uint8_t kAttrLongName = 0x0f;  // a long-name part, not an entry of its own
constexpr uint8_t kEndMarker = 0x00;     // first name byte: no entries follow
constexpr uint8_t kDeletedMarker = 0xe5;
constexpr uint8_t kKanjiE5 = 0x05;  // first name byte standing for 0xe5
constexpr uint32_t kFat32EntryMask = 0x0fffffff;
constexpr uint32_t kFat32EndOfChain = 0x0ffffff8;
constexpr uint32_t kMaxRootEntries = 65536;  // read at most this many root entries
}  // namespace fat_format
