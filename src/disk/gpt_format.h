#pragma once
// GUID partition table header and entry layout (little-endian).
#include <cstdint>

namespace gpt_format {
constexpr char kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};  // bytes 0-7
constexpr uint32_t kRevision = 0x00010000;                                // bytes 8-11
constexpr uint32_t kHeaderSize = 92;           // bytes 12-15 must hold exactly this
constexpr uint32_t kSignatureOffset = 0;       // 8 bytes "EFI PART"
constexpr uint32_t kRevisionOffset = 8;        // u32 revision
constexpr uint32_t kHeaderSizeOffset = 12;     // u32 header size
constexpr uint32_t kHeaderCrcOffset = 16;      // u32 CRC-32 of the header with this field zero
constexpr uint32_t kReservedOffset = 20;       // u32 must be 0
constexpr uint32_t kMyLbaOffset = 24;          // u64 sector of this header
constexpr uint32_t kAlternateLbaOffset = 32;   // u64 sector of the other header
constexpr uint32_t kEntryArrayLbaOffset = 72;  // u64 first sector of the entry array
constexpr uint32_t kEntryCountOffset = 80;     // u32 number of entries
constexpr uint32_t kEntrySizeOffset = 84;      // u32 size of one entry
constexpr uint32_t kEntryArrayCrcOffset = 88;  // u32 CRC-32 of the entry array
constexpr uint64_t kPrimaryHeaderLba = 1;      // primary header sector
constexpr uint64_t kPrimaryEntryArrayLba = 2;  // entry array of a primary header
constexpr uint32_t kHeaderSectorBytes = 512;   // bytes of a header sector the parser keeps
// Entry: type GUID 0-15, unique GUID 16-31, u64 first 32-39, u64 last 40-47 (inclusive),
// u64 attributes 48-55, UTF-16 name 56-127.
constexpr uint32_t kEntryTypeGuidOffset = 0;
constexpr uint32_t kEntryUniqueGuidOffset = 16;
constexpr uint32_t kEntryFirstLbaOffset = 32;
constexpr uint32_t kEntryLastLbaOffset = 40;
constexpr uint32_t kEntryMinBytes = 128;  // bytes of an entry a record keeps
constexpr uint32_t kGuidBytes = 16;
}  // namespace gpt_format
