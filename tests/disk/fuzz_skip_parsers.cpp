// Fuzz target: the skip map's parsers (NTFS page file and free space, Linux swap) over a disk
// whose MBR holds an NTFS and a swap partition. The input fills the NTFS volume's first bytes
// (its boot sector, then what follows) and the swap partition's first page; its first byte
// picks the window size. A read outside the disk is a fault and stops the process.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk/block_skip_detector.h"
#include "pipeline/io_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint64_t kSectors = 4096;
  constexpr uint64_t kNtfsFirst = 64, kNtfsCount = 2048, kSwapFirst = 2112, kSwapCount = 1024;
  std::vector<uint8_t> image(kSectors * 512, 0);
  const uint64_t window_sectors = size ? 1 + data[0] % 128 : 8;
  if (size) {
    ++data;
    --size;
  }
  const size_t room = kNtfsCount * 512;
  std::memcpy(image.data() + kNtfsFirst * 512, data, size < room ? size : room);
  const size_t swap_bytes = size > 4096 ? 4096 : size;
  std::memcpy(image.data() + kSwapFirst * 512, data + size - swap_bytes, swap_bytes);

  IOBlock* window = IOBlock::Create(window_sectors, 512, nullptr);
  if (window == nullptr) return 0;
  for (int check = 0; check < 2; ++check) {
    BlockSkipDetector plain(nullptr, 512, window_sectors * 512, kSectors);
    BlockSkipDetectorCheck checking(nullptr, 512, window_sectors * 512, kSectors);
    BlockSkipDetector* d = check ? &checking : &plain;
    d->AddJob(kSkipJobNtfs, 1, 1, kNtfsFirst, 0, kNtfsCount);
    d->AddJob(kSkipJobLinuxSwap, 1, 0, kSwapFirst, 0, kSwapCount);
    d->Scan(
        window,
        [&](DiskChunk* w) {
          if (w->index >= kSectors || w->length > (kSectors - w->index) * 512) abort();
          std::memcpy(w->data, image.data() + w->index * 512, size_t(w->length));
          return 0;
        },
        [] { return true; });
    for (const auto* list : {&d->SwapAreas(), &d->FreeAreas()})
      for (const SkipArea& a : *list) {
        if (a.first == ~0ull) continue;
        const bool in_ntfs =
            a.first > kNtfsFirst && a.first + a.count <= kNtfsFirst + kNtfsCount - 1;
        const bool in_swap =
            a.first > kSwapFirst && a.first + a.count <= kSwapFirst + kSwapCount - 1;
        if (!in_ntfs && !in_swap) abort();
      }
    d->IsSkipped(data ? size : 0, 16);
  }
  IOBlock::Destroy(window);
  return 0;
}
