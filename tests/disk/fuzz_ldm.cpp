// Fuzz target: a dynamic disk behind an MBR entry of type 0x42. The input's first 512 bytes are
// the private header (the disk's last sector); the rest is the configuration from its start.
// One record decoded on its own (type, flags, data) comes from the same input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "disk/ldm_database.h"
#include "disk/ldm_disk_parser.h"
#include "disk/mbr_partition_parser.h"
#include "memory_enumerate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 2) {
    LDM::Database db;
    LDM::DecodeRecord(data[0], data[1], data + 2, size - 2, &db);
  }
  constexpr uint64_t kSectors = 2048 + 64;
  std::vector<uint8_t> image(kSectors * 512, 0);
  uint8_t* entry = image.data() + 446;
  entry[4] = 0x42;
  entry[8] = 63;
  const uint32_t count = uint32_t(kSectors - 63);
  std::memcpy(entry + 12, &count, 4);
  image[510] = 0x55;
  image[511] = 0xAA;
  const size_t head = size < 512 ? size : 512;
  std::memcpy(image.data() + (kSectors - 1) * 512, data, head);
  const size_t rest = size - head;
  const size_t room = (2048 - 1) * 512;
  std::memcpy(image.data() + (kSectors - 2048) * 512, data + head, rest < room ? rest : room);
  size_t found = 0;
  disk_fuzz::Enumerate(image, {&MBR::Probe, &LDM::Probe}, 1 + (size % 5), &found);
  return 0;
}
