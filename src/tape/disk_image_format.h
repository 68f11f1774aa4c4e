// One disk image part on tape, every item whole tape blocks of B bytes, all
// integers little-endian:
// disk header {u32 magic "QMDD", u8 version 1, u64 start index (all ones: an
// empty disk), disk id bytes, zeros}; then per block a record head {u32 marker,
// u32 payload length, u64 block index, u16 sectors, u32 flags, u64 hash,
// KEY_DATA[64], KEY_CHECK[16] or zeros, zeros} and its payload padded to B;
// then an end record head (marker end of disk or end of part); then a filemark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/coding.h"
#include "tape/tape_format.h"

constexpr uint8_t kDiskImageVersion = 1;
constexpr uint32_t kDiskHeaderVersionOffset = 4;
constexpr uint32_t kDiskHeaderStartOffset = 5;
constexpr uint32_t kDiskHeaderIdOffset = 13;
constexpr uint64_t kEmptyDiskIndex = 0xFFFFFFFFFFFFFFFFull;

constexpr uint32_t kRecordData = 0;
constexpr uint32_t kRecordDataHashed = 0x11111111u;
constexpr uint32_t kRecordEndOfPart = 0x99999999u;
constexpr uint32_t kRecordEndOfDisk = 0xFFFFFFFFu;

constexpr uint32_t kRecordMarkerOffset = 0;
constexpr uint32_t kRecordLengthOffset = 4;
constexpr uint32_t kRecordIndexOffset = 8;
constexpr uint32_t kRecordSectorsOffset = 16;
constexpr uint32_t kRecordFlagsOffset = 18;
constexpr uint32_t kRecordHashOffset = 22;
constexpr uint32_t kRecordKeyDataOffset = 30;
constexpr uint32_t kRecordKeyDataBytes = 64;
// The block channel's key check travels in the head's spare bytes.
constexpr uint32_t kRecordKeyCheckOffset = 94;
constexpr uint32_t kRecordKeyCheckBytes = 16;
constexpr uint32_t kRecordHeadMin = 94;  // smallest block that holds a record head
constexpr uint32_t kRecordKeyDataFlag = 0x10;

constexpr uint64_t kMaxImageBlockSize = 0x100000;  // 1 MiB

struct DiskHeader {
  uint32_t magic = 0;
  uint8_t version = 0;
  uint64_t startIndex = 0;
  std::string diskId;  // up to the first zero byte
};

struct RecordHead {
  uint32_t marker = 0;
  uint32_t length = 0;
  uint64_t index = 0;
  uint16_t sectors = 0;
  uint32_t flags = 0;
  uint64_t hash = 0;
  uint8_t keyData[kRecordKeyDataBytes] = {};
  bool hasKeyCheck = false;
  uint8_t keyCheck[kRecordKeyCheckBytes] = {};
};

// Fills block[0, size) with a disk header; false when the id does not fit.
bool BuildDiskHeader(uint8_t* block, size_t size, uint64_t startIndex, const std::string& diskId);
// Reads a disk header from a block of `size` bytes (size >= 13); false when too short.
bool ParseDiskHeader(const uint8_t* block, size_t size, DiskHeader* out);
// Fills block[0, size) (size >= kRecordHeadMin) with a record head.
void BuildRecordHead(uint8_t* block, size_t size, const RecordHead& head);
// Reads a record head; false when the block is too short.
bool ParseRecordHead(const uint8_t* block, size_t size, RecordHead* out);

// The 8-byte "hash" tag of a payload as the chain's hash stage makes it
// (lookup3, primary then secondary word), read little-endian: what a data
// record with hash stores.
uint64_t PayloadHash(const uint8_t* data, size_t length);
