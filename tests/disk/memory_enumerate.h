// Enumerates an image held in memory the way a disk reader does, for the fuzz targets: a
// request for a sector outside the disk is a fault of the probes and stops the process.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk/disk_volume_enumerator.h"
#include "pipeline/io_block.h"

namespace disk_fuzz {

// The final enumerator result; `found` gets the number of records.
inline uint32_t Enumerate(const std::vector<uint8_t>& image,
                          const std::vector<PartitionProbe>& probes, uint64_t window_sectors,
                          size_t* found) {
  const uint64_t capacity = image.size() / 512;
  IOBlock* window = IOBlock::Create(window_sectors, 512, nullptr);
  if (window == nullptr) return kPartNoMemory;
  uint32_t r = kPartInternal;
  {
    DiskVolumeEnumerator enumerator(nullptr, capacity);
    for (PartitionProbe probe : probes) enumerator.RegisterProbe(probe);
    window->index = 0;
    window->length = window->capacity;
    bool read = true;
    uint64_t last = ~0ull;
    for (uint64_t reads = 0; reads < kMaxProbeLevels * capacity + 16; ++reads) {
      if (read) {
        if (window->index >= capacity) abort();
        if (window->index == last) break;  // asked again for what it was given
        last = window->index;
        const uint64_t left = (capacity - window->index) * 512;
        window->length = window->length < left ? window->length : left;
        window->uncompressed_length = window->length;
        std::memcpy(window->data, image.data() + window->index * 512, size_t(window->length));
      }
      r = enumerator.Enumerate(window);
      if (r != kPartNeedData && r != kPartCreated) break;
      read = r == kPartNeedData;
    }
    if (found != nullptr) *found = enumerator.Count();
  }
  IOBlock::Destroy(window);
  return r;
}

}  // namespace disk_fuzz
