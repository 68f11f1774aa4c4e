/*
 * Converts disk image headers and record heads between structs and their fixed little-endian byte
 * layout, each Build function matched by a Parse function on the same offsets. The functions hold
 * no state and do no tape I/O; the caller owns the block buffer. Parsing checks only that the
 * block is long enough, so comparing magic, version, marker and hash is up to the caller.
 */
#include "tape/disk_image_format.h"

#include <cstring>

#include "common/lookup3.h"
#include "tape/tape_box.h"

bool BuildDiskHeader(uint8_t* block, size_t size, uint64_t startIndex, const std::string& diskId) {
  // The first test keeps the unsigned subtraction from wrapping. A 512-byte block takes an id of
  // up to 512 - 13 = 499 bytes, and an id of that length has no zero byte behind it.
  if (size < kDiskHeaderIdOffset || diskId.size() > size - kDiskHeaderIdOffset) return false;
  memset(block, 0, size);
  StoreLe32(block, kDiskImageMagic);
  block[kDiskHeaderVersionOffset] = kDiskImageVersion;
  StoreLe64(block + kDiskHeaderStartOffset, startIndex);
  if (!diskId.empty()) memcpy(block + kDiskHeaderIdOffset, diskId.data(), diskId.size());
  return true;
}

bool ParseDiskHeader(const uint8_t* block, size_t size, DiskHeader* out) {
  if (size < kDiskHeaderIdOffset) return false;
  out->magic = LoadLe32(block);
  out->version = block[kDiskHeaderVersionOffset];
  out->startIndex = LoadLe64(block + kDiskHeaderStartOffset);
  const uint8_t* id = block + kDiskHeaderIdOffset;
  const void* end = memchr(id, 0, size - kDiskHeaderIdOffset);
  // Without a zero byte the id takes all the room, which is how an id that filled the block comes
  // back whole.
  const size_t n =
      end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - id) : size - kDiskHeaderIdOffset;
  out->diskId.assign(reinterpret_cast<const char*>(id), n);
  return true;
}

void BuildRecordHead(uint8_t* block, size_t size, const RecordHead& head) {
  memset(block, 0, size);
  StoreLe32(block + kRecordMarkerOffset, head.marker);
  StoreLe32(block + kRecordLengthOffset, head.length);
  StoreLe64(block + kRecordIndexOffset, head.index);
  block[kRecordSectorsOffset] = static_cast<uint8_t>(head.sectors);
  block[kRecordSectorsOffset + 1] = static_cast<uint8_t>(head.sectors >> 8);
  StoreLe32(block + kRecordFlagsOffset, head.flags);
  StoreLe64(block + kRecordHashOffset, head.hash);
  if (head.flags & kRecordKeyDataFlag)
    memcpy(block + kRecordKeyDataOffset, head.keyData, kRecordKeyDataBytes);
  // The key check ends at byte 110, past kRecordHeadMin, so a block of 94 to 109 bytes goes out
  // without it.
  if (head.hasKeyCheck && size >= kRecordKeyCheckOffset + kRecordKeyCheckBytes)
    memcpy(block + kRecordKeyCheckOffset, head.keyCheck, kRecordKeyCheckBytes);
}

bool ParseRecordHead(const uint8_t* block, size_t size, RecordHead* out) {
  if (size < kRecordHeadMin) return false;
  out->marker = LoadLe32(block + kRecordMarkerOffset);
  out->length = LoadLe32(block + kRecordLengthOffset);
  out->index = LoadLe64(block + kRecordIndexOffset);
  out->sectors =
      static_cast<uint16_t>(block[kRecordSectorsOffset] | (block[kRecordSectorsOffset + 1] << 8));
  out->flags = LoadLe32(block + kRecordFlagsOffset);
  out->hash = LoadLe64(block + kRecordHashOffset);
  // Copied whatever the flags say; only kRecordKeyDataFlag tells whether the bytes mean anything.
  memcpy(out->keyData, block + kRecordKeyDataOffset, kRecordKeyDataBytes);
  out->hasKeyCheck = false;
  if (size >= kRecordKeyCheckOffset + kRecordKeyCheckBytes) {
    memcpy(out->keyCheck, block + kRecordKeyCheckOffset, kRecordKeyCheckBytes);
    // The layout has no presence bit: one nonzero byte marks the key check as present, and sixteen
    // zeros read as none.
    for (uint32_t i = 0; i < kRecordKeyCheckBytes; ++i) out->hasKeyCheck |= out->keyCheck[i] != 0;
  }
  return true;
}

uint64_t PayloadHash(const uint8_t* data, size_t length) {
  uint32_t primary = 0, secondary = 0;
  hashlittle2(data, length, &primary, &secondary);
  // Primary 0x11223344 and secondary 0x55667788 give 0x5566778811223344.
  return uint64_t(primary) | (uint64_t(secondary) << 32);
}
