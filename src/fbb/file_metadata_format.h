#pragma once
// File-Metadata record, little-endian, no padding:
// u32 base length | u8 flags | u64 ordinal | u64 mtime | u64 size | u8 kind | path, NUL
// [ | u32 L = E + 5 | E extension bytes | NUL ]  (the extension only with flag 0x10)
#include <cstddef>
#include <cstdint>

namespace fbb {

constexpr char kFileMetadataTag[] = "File-Metadata";
constexpr uint32_t kFileMetadataMaxTag = 32896;  // largest tag buffer of a block

constexpr size_t kMetaBaseLengthOffset = 0;
constexpr size_t kMetaFlagsOffset = 4;
constexpr size_t kMetaOrdinalOffset = 5;
constexpr size_t kMetaTimeOffset = 13;
constexpr size_t kMetaSizeOffset = 21;
constexpr size_t kMetaKindOffset = 29;
constexpr size_t kMetaPathOffset = 30;
constexpr size_t kMetaFixedSize = 31;  // fixed fields and the path's terminating zero
constexpr size_t kMetaExtLengthSize = 4;

// Flags.
constexpr uint8_t kMetaIncomplete = 0x01;
constexpr uint8_t kMetaEntry = 0x02;
constexpr uint8_t kMetaTrailer = 0x04;
constexpr uint8_t kMetaUnchanged = 0x08;
constexpr uint8_t kMetaSecurity = 0x10;
constexpr uint8_t kMetaContentUnchanged = 0x20;
constexpr uint8_t kMetaDeleted = 0x40;

// Kinds.
constexpr uint8_t kMetaKindFile = 0x00;
constexpr uint8_t kMetaKindFolder = 0x02;
constexpr uint8_t kMetaKindLink = 0x04;

}  // namespace fbb
