// What the tape engine writes on a cartridge. Every integer little-endian.
//
// Tape: header (146 bytes, zero-padded to a block), filemark, then objects each
// followed by a filemark. Header: u32 magic 0xAA1111AA, u32 header value,
// repository id [37] and media id [37] zero-padded, 64 zero bytes.
// Record box: u32 type word, u32 total size (12 + payload), u32 marker, then
// the serialized message, zero-padded to whole blocks.
#pragma once

#include <cstdint>

#include "primary_constants.h"  // kTapeDefaultBlockSize, kTapeMaxBlockSize

constexpr uint32_t kTapeHeaderMagic = 0xAA1111AAu;
constexpr uint32_t kTapeHeaderSize = 146;
constexpr uint32_t kTapeHeaderValueOffset = 4;
constexpr uint32_t kTapeHeaderRepositoryOffset = 8;
constexpr uint32_t kTapeHeaderMediaOffset = 45;
constexpr uint32_t kTapeHeaderIdField = 37;
constexpr uint32_t kTapeHeaderMaxId = 36;

constexpr uint32_t kBoxHeadSize = 12;
constexpr uint32_t kBoxTypeOffset = 0;
constexpr uint32_t kBoxSizeOffset = 4;
constexpr uint32_t kBoxMarkerOffset = 8;
constexpr uint32_t kBackupInfoBoxType = 0xBB0000BBu;
constexpr uint32_t kFileHintBoxType = 0xFF0000FFu;
// A box larger than this is damage, not a record: its length is never trusted.
constexpr uint32_t kBoxMaxSize = 16u << 20;

// First words of the image objects: the little-endian u32 of these letters.
constexpr uint32_t kDiskImageMagic = 'Q' | ('M' << 8) | ('D' << 16) | (uint32_t('D') << 24);
constexpr uint32_t kFolderImageMagic = 'Q' | ('M' << 8) | ('F' << 16) | (uint32_t('L') << 24);

constexpr uint32_t kTapeBufferBlocks = 8;

// Markers of backup records.
constexpr uint32_t kMarkerBegin = 0;
constexpr uint32_t kMarkerBeginUnfinished = 1;
constexpr uint32_t kMarkerEnd = 2;
constexpr uint32_t kMarkerCorrupted = 254;
constexpr uint32_t kMarkerNone = 255;

// Where the tape stands (the object last read or written there).
enum TapePositionState : uint32_t {
  kAtNothing = 0,
  kAfterBackupRecord = 1,
  kAfterFileObject = 2,
  kAfterDiskImageHeader = 3,
  kAfterDiskImage = 4,
  kAfterFolderImageHeader = 5,
  kAfterFolderImage = 6,
};
