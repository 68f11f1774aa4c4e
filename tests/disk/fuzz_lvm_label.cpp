// Fuzz target: an LVM2 physical volume on a whole disk whose label, volume header and metadata
// areas come from the input (placed from sector 1 on).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "disk/lvm_disk_parser.h"
#include "memory_enumerate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t bytes = ((size + 512 + 511) / 512 + 16) * 512;
  std::vector<uint8_t> image(bytes, 0);
  std::memcpy(image.data() + 512, data, size);
  size_t found = 0;
  disk_fuzz::Enumerate(image, {&LVM::Probe}, 1 + (size % 7), &found);
  return 0;
}
