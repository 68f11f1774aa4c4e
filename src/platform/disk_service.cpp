/*
 * Turns errno values into 32-bit results, and ids into GUID text and back.
 */
#include "platform/disk_service.h"

#include <cerrno>

#include "platform/guid.h"

namespace platform {

uint32_t DiskServiceResultFromErrno(int err) {
  if (err == 0) return DiskServiceResult::kOk;
  if (err == ENOMEM) return DiskServiceResult::kOutOfMemory;
  // EIO (5) becomes 0x80070005.
  return DiskServiceResult::kErrnoBase | (static_cast<uint32_t>(err) & 0xFFFF);
}

std::string DiskServiceIdText(const DiskServiceId& id) { return FormatGuidText(id.data(), true); }

bool ParseDiskServiceId(const std::string& text, DiskServiceId* id) {
  // Parsed into a local first, so bad text leaves *id as it was.
  DiskServiceId bytes{};
  if (!ParseGuidText(text, bytes.data(), true)) return false;
  *id = bytes;
  return true;
}

}  // namespace platform
