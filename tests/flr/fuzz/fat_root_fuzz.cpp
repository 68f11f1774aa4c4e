// Fuzzes the FAT root-label reader: any volume bytes give names or false, never a crash or a
// read outside the volume.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flr/flr_fat_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = [data, size](uint64_t offset, void* buffer, size_t length) -> int64_t {
    if (offset > size || length > size - offset) __builtin_trap();
    std::memcpy(buffer, data + offset, length);
    return static_cast<int64_t>(length);
  };
  std::vector<std::string> names;
  FatRootLabelNames(read, size, &names);
  for (const std::string& n : names)
    if (n.empty() || n.size() > 12) __builtin_trap();
  return 0;
}
