#pragma once
// Master boot record and extended boot record layout (512-byte sector, little-endian).
#include <cstdint>

namespace mbr_format {
constexpr uint32_t kSectorBytes = 512;          // one boot record
constexpr uint32_t kDiskSignatureOffset = 440;  // u32 disk signature
constexpr uint32_t kEntryTableOffset = 446;     // four 16-byte partition entries
constexpr uint32_t kEntryBytes = 16;            // one partition entry
constexpr uint32_t kEntryCount = 4;
constexpr uint32_t kMagicOffset = 510;  // u16 0xAA55
constexpr uint16_t kMagic = 0xAA55;
constexpr uint32_t kEntryTypeOffset = 4;      // u8 partition type within an entry
constexpr uint32_t kEntryFirstOffset = 8;     // u32 first sector within an entry
constexpr uint32_t kEntryCountOffset = 12;    // u32 sector count within an entry
constexpr uint8_t kTypeExtended = 0x05;       // extended partition / EBR link
constexpr uint8_t kTypeExtendedLba = 0x0F;    // extended partition (LBA) / EBR link
constexpr uint8_t kTypeGptProtective = 0xEE;  // protective entry in front of a GPT
}  // namespace mbr_format
