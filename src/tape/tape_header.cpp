/*
 * Converts the cartridge header between its fields and the fixed 146-byte layout, and reads it
 * from a drive at the entry's block size. ReadTapeHeader fills the caller's 146 bytes and checks
 * the magic; ParseTapeHeader then turns such bytes into fields.
 */
#include "tape/tape_header.h"

#include <cstring>
#include <vector>

#include "common/logger.h"
#include "tape/tape_box.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

bool BuildTapeHeader(const TapeHeaderFields& fields, uint8_t* out) {
  // Checked before out is touched. At most 36 bytes in a zeroed 37-byte field leave a terminating
  // zero.
  if (fields.repositoryId.size() > kTapeHeaderMaxId || fields.mediaId.size() > kTapeHeaderMaxId)
    return false;
  memset(out, 0, kTapeHeaderSize);
  StoreLe32(out, kTapeHeaderMagic);
  StoreLe32(out + kTapeHeaderValueOffset, fields.value);
  memcpy(out + kTapeHeaderRepositoryOffset, fields.repositoryId.data(), fields.repositoryId.size());
  memcpy(out + kTapeHeaderMediaOffset, fields.mediaId.data(), fields.mediaId.size());
  return true;
}

bool ParseTapeHeader(const uint8_t* header, TapeHeaderFields* fields) {
  if (LoadLe32(header) != kTapeHeaderMagic) return false;
  // The bound keeps an id without a terminator from running into the next field.
  auto text = [header](uint32_t offset) {
    const char* p = reinterpret_cast<const char*>(header + offset);
    return std::string(p, strnlen(p, kTapeHeaderIdField));
  };
  fields->value = LoadLe32(header + kTapeHeaderValueOffset);
  fields->repositoryId = text(kTapeHeaderRepositoryOffset);
  fields->mediaId = text(kTapeHeaderMediaOffset);
  return true;
}

uint16_t ReadTapeHeader(TapeDeviceEntry* entry, uint8_t* out, Logger* logger) {
  const uint32_t block = entry->blockSize ? entry->blockSize : kTapeDefaultBlockSize;
  TapeDevice* device = entry->device;
  bool ok = true;
  if (block <= kTapeHeaderSize) {
    // Whole blocks go straight into out and the rest through a spare block, since out has no room
    // beyond 146 bytes. Block size 64 reads 128 bytes directly, then copies 18 from the third
    // block.
    const uint32_t straight = kTapeHeaderSize / block * block;
    ok = TapeRead(device, out, straight) == static_cast<int64_t>(straight);
    if (ok && straight < kTapeHeaderSize) {
      std::vector<uint8_t> tail(block, 0);
      ok = TapeRead(device, tail.data(), block) == static_cast<int64_t>(block);
      if (ok) memcpy(out + straight, tail.data(), kTapeHeaderSize - straight);
    }
  } else {
    std::vector<uint8_t> first(block, 0);
    ok = TapeRead(device, first.data(), block) == static_cast<int64_t>(block);
    if (ok) memcpy(out, first.data(), kTapeHeaderSize);
  }
  if (!ok) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to read tape header (%d).",
                 device ? device->lastError : -1);
    uint16_t status = TapeErrorToStatus(device, logger);
    // A short read without a device error still fails.
    return status == kTapeOk ? kTapeDeviceError : status;
  }
  return LoadLe32(out) == kTapeHeaderMagic ? kTapeOk : kTapeBadHeader;
}
