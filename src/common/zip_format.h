// Zip records written by ZipStreamer (PKWARE zip format, all fields little-endian).
#pragma once

#include <cstdint>

namespace zipfmt {

// Local file header: sig u32, need u16, flags u16, method u16, dostime u32, crc u32,
// csize u32, usize u32, namelen u16, extralen u16, name, extra.
constexpr uint32_t kLocalHeaderSig = 0x04034B50;
constexpr uint32_t kLocalHeaderSize = 30;

// Data descriptor: sig u32, crc u32, csize u32|u64, usize u32|u64.
constexpr uint32_t kDescriptorSig = 0x08074B50;
constexpr uint32_t kDescriptorSize = 16;
constexpr uint32_t kDescriptorSize64 = 24;

// Central record: sig u32, made u16, need u16, flags u16, method u16, dostime u32, crc u32,
// csize u32, usize u32, namelen u16, extralen u16, commentlen u16, disk u16, iattr u16,
// eattr u32, local offset u32, name, extra.
constexpr uint32_t kCentralSig = 0x02014B50;
constexpr uint32_t kCentralSize = 46;

// ZIP64 extra: id u16 (1), size u16, usize u64, csize u64 [, local offset u64].
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kZip64LocalExtraSize = 20;   // both sizes
constexpr uint16_t kZip64SizesExtraSize = 20;   // both sizes
constexpr uint16_t kZip64OffsetExtraSize = 28;  // both sizes and the offset

// ZIP64 end record: sig u32, size u64 (44), made u16, need u16, disk u32, cd disk u32,
// entries here u64, entries u64, cd size u64, cd offset u64.
constexpr uint32_t kZip64EndSig = 0x06064B50;
constexpr uint32_t kZip64EndSize = 56;
constexpr uint64_t kZip64EndRecordRest = 44;

// ZIP64 end locator: sig u32, disk u32, zip64 end offset u64, disks u32.
constexpr uint32_t kZip64LocatorSig = 0x07064B50;
constexpr uint32_t kZip64LocatorSize = 20;

// End of central directory: sig u32, disk u16, cd disk u16, entries here u16, entries u16,
// cd size u32, cd offset u32, commentlen u16, comment.
constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kEndSize = 22;
constexpr uint32_t kMaxComment = 0xFFFF;

constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionNeeded64 = 45;
constexpr uint16_t kMadeByDos = 0x003F;   // MS-DOS host, 6.3
constexpr uint16_t kMadeByNtfs = 0x0B3F;  // NTFS host, 6.3

constexpr uint16_t kFlagsDeflated = 0x080C;  // UTF-8 name, fast deflate, data descriptor
constexpr uint16_t kFlagsStored = 0x0800;    // UTF-8 name
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflate = 8;

constexpr uint32_t kAttrDirectory = 16;
constexpr uint32_t kDosTimeFallback = 0x00200000;  // 1980-01-00 00:00:00
constexpr uint64_t kMaxDosSourceTime = 32535244798ULL;

constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
constexpr uint64_t kZip64EntryCount = 65535;

}  // namespace zipfmt
