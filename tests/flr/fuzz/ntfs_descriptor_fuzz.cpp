// Fuzzes the security-descriptor trim and the extra fields built from it: any bytes give a
// refusal or a descriptor whose header offsets lie inside it, never a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "flr/flr_ntfs_extra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> descriptor(data, data + size);
  if (!OwnerGroupAndDacl(&descriptor)) {
    if (descriptor != std::vector<uint8_t>(data, data + size)) __builtin_trap();
    return 0;
  }
  if (descriptor.size() != size || descriptor[12] || descriptor[13] || descriptor[14] ||
      descriptor[15])
    __builtin_trap();
  NtfsExtraFields extra;
  BuildNtfsExtraFields(1, 2, 3, descriptor, &extra);
  if (extra.central.size() != 44 || extra.local.size() != size + 15) __builtin_trap();
  return 0;
}
