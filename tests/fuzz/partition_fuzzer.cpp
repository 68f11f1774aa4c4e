// MBR and GPT probing of a disk whose first sectors come from the input (the rest is zeros).
// With a choice bit the GPT header and entry CRCs are made right, so the parsers see past
// them. Probing must end without reading outside the disk or asking for sectors forever.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_test_util.h"
#include "disk/disk_volume_enumerator.h"
#include "fuzz_input.h"

namespace {

constexpr uint64_t kSector = 512;

void SealHeader(uint8_t* header) {
  std::memset(header + 16, 0, 4);
  StoreLe32(header + 16, uint32_t(crc32(0, header, 92)));
}

void SealGpt(std::vector<uint8_t>& image) {
  const uint64_t sectors = image.size() / kSector;
  if (sectors < 3) return;
  uint8_t* primary = image.data() + kSector;
  const uint64_t lba = LoadLe64(primary + 72);
  const uint64_t bytes = uint64_t(LoadLe32(primary + 80)) * LoadLe32(primary + 84);
  if (bytes <= (1u << 20) && lba < sectors && lba * kSector + bytes <= image.size())
    StoreLe32(primary + 88, uint32_t(crc32_z(0, image.data() + lba * kSector, size_t(bytes))));
  SealHeader(primary);
  SealHeader(image.data() + image.size() - kSector);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  const uint8_t choice = in.Byte();
  static const uint64_t kWindows[] = {1, 2, 3, 8, 33, 64};
  const uint64_t window = kWindows[choice % 6];
  const bool seal = choice & 0x80;
  const uint64_t extra = uint64_t(in.Byte()) * 8;  // zero sectors behind the input

  const uint64_t sectors = (in.RestSize() + kSector - 1) / kSector + extra;
  if (sectors == 0) return 0;
  std::vector<uint8_t> image(sectors * kSector);
  if (in.RestSize() > 0) std::memcpy(image.data(), in.Rest(), in.RestSize());
  if (seal) SealGpt(image);

  auto context = std::make_shared<IOContext>();
  context->logger = nullptr;
  context->sector_size = kSector;
  context->sectors_per_block = window;
  context->initial_pool_size = 1;
  disk_test::MemoryProbeReader reader(context, &image, 4 * sectors + 64);
  IOBlock* block = reader.Window();
  if (block == nullptr) return 0;
  const int status = reader.EnumerateVolumes(block);
  if (reader.out_of_range || reader.runaway) __builtin_trap();
  if (status != 0 && status != kEnumFailed && status != kEnumOverflow) __builtin_trap();
  if (DiskVolumeEnumerator* volumes = reader.Volumes()) {
    PartitionPosition it, end;
    volumes->Begin(it);
    volumes->End(end);
    for (; it != end; ++it) {
      const uint8_t* type = nullptr;
      size_t length = 0;
      if ((*it)->TypeId(&type, &length)) ClassifySkipKind(type, length);
    }
  }
  return 0;
}
