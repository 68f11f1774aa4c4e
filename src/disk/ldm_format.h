#pragma once
// Windows dynamic disk database: private header, table of contents, database header and
// 128-byte record fragments. Every integer is big-endian.
#include <cstdint>

namespace ldm_format {
// Private header, 391 bytes: "PRIVHEAD" 0, u32 byte-sum checksum 8, u16 major version 12,
// disk GUID text 0x30 (64), group GUID text 0xB0 (64), group name 0xF0 (31), u64 logical disk
// start 0x11B and size 0x123, u64 configuration start 0x12B and size 0x133, u64 table of
// contents sector (from the configuration start) 0x13B, u64 "config" area size 0x153.
constexpr char kPrivateMagic[8] = {'P', 'R', 'I', 'V', 'H', 'E', 'A', 'D'};
constexpr uint32_t kPrivateBytes = 391;
constexpr uint32_t kPrivateChecksumOffset = 0x08;
constexpr uint32_t kPrivateVersionOffset = 0x0C;
constexpr uint16_t kPrivateVersion = 2;
constexpr uint32_t kDiskGuidOffset = 0x30;
constexpr uint32_t kGuidTextBytes = 64;
constexpr uint32_t kGroupGuidOffset = 0xB0;
constexpr uint32_t kGroupNameOffset = 0xF0;
constexpr uint32_t kGroupNameBytes = 31;
constexpr uint32_t kLogicalStartOffset = 0x11B;
constexpr uint32_t kLogicalSizeOffset = 0x123;
constexpr uint32_t kConfigStartOffset = 0x12B;
constexpr uint32_t kConfigSizeOffset = 0x133;
constexpr uint64_t kConfigSectors = 2048;
constexpr uint32_t kTocSectorOffset = 0x13B;
constexpr uint32_t kConfigAreaSizeOffset = 0x153;
// Table of contents, 104 bytes: "TOCBLOCK" 0, u32 checksum 8, area name 0x24 (8, NUL padded),
// u16 flags 0x2C, u64 area start 0x2E (from the configuration start), u64 area size 0x36.
constexpr char kTocMagic[8] = {'T', 'O', 'C', 'B', 'L', 'O', 'C', 'K'};
constexpr uint32_t kTocBytes = 104;
constexpr uint32_t kTocChecksumOffset = 0x08;
constexpr uint32_t kTocNameOffset = 0x24;
constexpr char kTocConfigName[8] = {'c', 'o', 'n', 'f', 'i', 'g', 0, 0};
constexpr uint32_t kTocFlagsOffset = 0x2C;
constexpr uint32_t kTocStartOffset = 0x2E;
constexpr uint32_t kTocSizeOffset = 0x36;
// Database header, 197 bytes: "VMDB" 0, u32 last sequence 4, u32 record size 8, u32 first
// record offset 0x0C, u16 update status 0x10, u16 version 0x12 and 0x14, group name 0x16 (31),
// group GUID text 0x35 (64), u64 committed 0x75 and pending 0x7D sequence, 16 bytes at 0x85
// repeated at 0xA1.
constexpr char kDatabaseMagic[4] = {'V', 'M', 'D', 'B'};
constexpr uint32_t kDatabaseBytes = 197;
constexpr uint32_t kLastSequenceOffset = 0x04;
constexpr uint32_t kRecordSizeOffset = 0x08;
constexpr uint32_t kFirstRecordOffset = 0x0C;
constexpr uint32_t kUpdateStatusOffset = 0x10;
constexpr uint32_t kDatabaseMajorOffset = 0x12;
constexpr uint32_t kDatabaseMinorOffset = 0x14;
constexpr uint32_t kDatabaseGroupNameOffset = 0x16;
constexpr uint32_t kDatabaseGroupGuidOffset = 0x35;
constexpr uint32_t kCommittedOffset = 0x75;
constexpr uint32_t kPendingOffset = 0x7D;
constexpr uint32_t kCountersOffset = 0x85;
constexpr uint32_t kCountersCopyOffset = 0xA1;
constexpr uint32_t kCountersBytes = 16;
constexpr uint16_t kUpdateStatusClean = 1;
constexpr uint16_t kDatabaseMajor = 4;
constexpr uint16_t kDatabaseMinor = 10;
// Record fragment, 128 bytes: "VBLK" 0, u32 sequence 4, u32 group 8 (0 = free slot), u16
// fragment number 0x0C, u16 fragment count 0x0E, u8 flags 0x12, u8 type 0x13, u32 data
// length 0x14, data from 0x18.
constexpr char kRecordMagic[4] = {'V', 'B', 'L', 'K'};
constexpr uint32_t kRecordBytes = 128;
constexpr uint32_t kSequenceOffset = 0x04;
constexpr uint32_t kGroupOffset = 0x08;
constexpr uint32_t kFragmentOffset = 0x0C;
constexpr uint32_t kFragmentCountOffset = 0x0E;
constexpr uint32_t kFlagsOffset = 0x12;
constexpr uint32_t kTypeOffset = 0x13;
constexpr uint32_t kDataLengthOffset = 0x14;
constexpr uint32_t kDataOffset = 0x18;
constexpr uint32_t kMaxFragmentData = 104;
// Record types.
constexpr uint8_t kComponent = 0x32;
constexpr uint8_t kPartition = 0x33;
constexpr uint8_t kDiskText = 0x34;
constexpr uint8_t kDiskGroupText = 0x35;
constexpr uint8_t kDiskBinary = 0x44;
constexpr uint8_t kDiskGroupBinary = 0x45;
constexpr uint8_t kVolume = 0x51;
// Partition types that lead to the database.
constexpr uint8_t kMbrDynamicType = 0x42;
// GPT type GUIDs in on-disk order: AF9B60A0-1431-4F62-BC68-3311714A69AD (data) and
// 5808C8AA-7E8F-42E0-85D2-E1E90434CFB3 (metadata).
constexpr uint8_t kGptDataType[16] = {0xA0, 0x60, 0x9B, 0xAF, 0x31, 0x14, 0x62, 0x4F,
                                      0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD};
constexpr uint8_t kGptMetadataType[16] = {0xAA, 0xC8, 0x08, 0x58, 0x8F, 0x7E, 0xE0, 0x42,
                                          0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3};
}  // namespace ldm_format
