// One folder image part on tape: packages of exactly P bytes forming one
// little-endian stream, then a filemark. The stream: folder header {u32 magic
// "QMFL", u8 version 1, u64 first file index (0xEFFF...FF: an empty folder),
// folder id[37] zero-terminated}; then records, each a 104-byte head {u32
// marker, u32 payload length, u64 index, u32 flags, u64 hash, u64 uncompressed
// length, u32 tail, KEY_DATA[64]} and its payload. Heads never cross a package;
// payloads may. The tail counts the zero bytes left in the package behind it.
// An encrypted block's KEY_CHECK travels in a record of its own, directly
// before the block's data record; images written without it still read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tape/tape_format.h"

constexpr uint8_t kFolderImageVersion = 1;
constexpr uint32_t kFolderHeaderBytes = 50;
constexpr uint32_t kFolderHeaderVersionOffset = 4;
constexpr uint32_t kFolderHeaderFirstOffset = 5;
constexpr uint32_t kFolderHeaderIdOffset = 13;
constexpr uint32_t kFolderIdMax = 36;
constexpr uint64_t kEmptyFolderIndex = 0xEFFFFFFFFFFFFFFFull;

constexpr uint32_t kFolderRecordData = 0xE0000000u;
constexpr uint32_t kFolderRecordDataHashed = 0xE1111111u;
constexpr uint32_t kFolderRecordBegin = 0xE2222222u;
constexpr uint32_t kFolderRecordFinish = 0xE4444444u;
// Payload: the 16-byte KEY_CHECK of the data record that follows.
constexpr uint32_t kFolderRecordKeyCheck = 0xE5555555u;
constexpr uint32_t kFolderKeyCheckBytes = 16;
constexpr uint32_t kFolderRecordEndOfPart = 0xE9999999u;
constexpr uint32_t kFolderRecordEndOfFolder = 0xFFFFFFFFu;

constexpr uint32_t kFolderHeadBytes = 104;
constexpr uint32_t kFolderHeadMarkerOffset = 0;
constexpr uint32_t kFolderHeadLengthOffset = 4;
constexpr uint32_t kFolderHeadIndexOffset = 8;
constexpr uint32_t kFolderHeadFlagsOffset = 16;
constexpr uint32_t kFolderHeadHashOffset = 20;
constexpr uint32_t kFolderHeadUncompressedOffset = 28;
constexpr uint32_t kFolderHeadTailOffset = 36;
constexpr uint32_t kFolderHeadKeyDataOffset = 40;
constexpr uint32_t kFolderHeadKeyDataBytes = 64;
constexpr uint32_t kFolderKeyDataFlag = 0x10;

constexpr uint64_t kPackageMin = 32896;
constexpr uint64_t kPackageMax = 1073741824ull;  // 1 GiB

struct FolderHeader {
  uint32_t magic = 0;
  uint8_t version = 0;
  uint64_t firstFileIndex = 0;
  std::string folderId;  // up to the first zero byte
};

struct FolderRecordHead {
  uint32_t marker = 0;
  uint32_t length = 0;
  uint64_t index = 0;
  uint32_t flags = 0;
  uint64_t hash = 0;
  uint64_t uncompressedLength = 0;
  uint32_t tail = 0;
  uint8_t keyData[kFolderHeadKeyDataBytes] = {};
};

// The package size for blocks of sectorSize * sectors bytes on tape blocks of
// blockSize bytes; *clamped is -1 when raised to the minimum, 1 when capped.
uint64_t PackageSize(uint64_t sectorSize, uint64_t sectors, uint64_t blockSize, int* clamped);

// Fills out[0, kFolderHeaderBytes); false when the id does not fit.
bool BuildFolderHeader(uint8_t* out, uint64_t firstFileIndex, const std::string& folderId);
// Reads a header from `size` bytes; false when fewer than kFolderHeaderBytes.
bool ParseFolderHeader(const uint8_t* in, size_t size, FolderHeader* out);
// Fills out[0, kFolderHeadBytes).
void BuildFolderRecordHead(uint8_t* out, const FolderRecordHead& head);
// Reads a head from `size` bytes; false when fewer than kFolderHeadBytes.
bool ParseFolderRecordHead(const uint8_t* in, size_t size, FolderRecordHead* out);
