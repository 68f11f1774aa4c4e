// MBR and GPT probing of a disk whose first sectors come from the input (the rest is zeros).
// With a choice bit the GPT header and entry CRCs are made right, so the parsers see past
// them. Probing must end without reading outside the disk or asking for sectors forever.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/disk_test_util.h"
#include "disk/disk_volume_enumerator.h"
#include "fuzz_input.h"

constexpr uint64_t kSector = 512;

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
  if (seal) disk_test::SealGpt(image);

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
