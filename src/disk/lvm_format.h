#pragma once
// LVM2 physical volume label (sector 1), physical volume header and metadata area header
// (little-endian; the checksums cover 512-byte label and header blocks).
#include <cstdint>

namespace lvm_format {
constexpr uint32_t kBlockBytes = 512;  // label and area header size the checksums cover
constexpr uint64_t kLabelSector = 1;   // sector of the label within the volume
// Label: "LABELONE" 0-7, u64 own sector 8-15, u32 checksum of bytes 20-511 at 16,
// u32 offset of the volume header 20-23, type "LVM2 001" 24-31.
constexpr char kLabelId[8] = {'L', 'A', 'B', 'E', 'L', 'O', 'N', 'E'};
constexpr char kLabelType[8] = {'L', 'V', 'M', '2', ' ', '0', '0', '1'};
constexpr uint32_t kLabelIdOffset = 0;
constexpr uint32_t kLabelSectorOffset = 8;
constexpr uint32_t kLabelCrcOffset = 16;
constexpr uint32_t kLabelCrcFrom = 20;
constexpr uint32_t kLabelHeaderOffset = 20;
constexpr uint32_t kLabelTypeOffset = 24;
constexpr uint32_t kLabelHeadBytes = 32;
constexpr uint32_t kVolumeHeaderOffset = 32;  // the only header offset written
// Volume header (from its offset): 32-byte UUID text, u64 device size, then data area and
// metadata area descriptors {u64 offset, u64 size}, each list ended by an all-zero one.
constexpr uint32_t kUuidBytes = 32;
constexpr uint32_t kDeviceSizeOffset = 32;
constexpr uint32_t kAreaListOffset = 40;
constexpr uint32_t kAreaDescriptorBytes = 16;
// Metadata area header: u32 checksum of bytes 4-511, 16-byte magic, u32 version, u64 start,
// u64 size, then raw locations {u64 offset, u64 size, u32 checksum, u32 flags} of 24 bytes.
constexpr char kAreaMagic[16] = {' ', 'L', 'V', 'M', '2', ' ', 'x', '[',
                                 '5', 'A', '%', 'r', '0', 'N', '*', '>'};
constexpr uint32_t kAreaCrcOffset = 0;
constexpr uint32_t kAreaCrcFrom = 4;
constexpr uint32_t kAreaMagicOffset = 4;
constexpr uint32_t kAreaVersionOffset = 20;
constexpr uint32_t kAreaStartOffset = 24;
constexpr uint32_t kAreaSizeOffset = 32;
constexpr uint32_t kRawLocationOffset = 40;
constexpr uint32_t kRawLocationBytes = 24;
constexpr uint32_t kRawLocationCrcOffset = 16;
constexpr uint32_t kRawLocationFlagsOffset = 20;
constexpr uint32_t kRawLocationIgnored = 1;
constexpr uint32_t kAreaVersion = 1;
// Largest metadata area read into memory.
constexpr uint64_t kMaxAreaBytes = 128ull << 20;
// The checksum is CRC-32 with the register starting at 0xF597A6CF and no final inversion:
// the complement of zlib crc32 seeded with the complement of that start.
constexpr uint32_t kChecksumSeed = 0x0A685930;
constexpr uint32_t kVolumeType = 0x8E;  // type of every logical volume record
}  // namespace lvm_format
