#pragma once
// Where the sectors of a partition or volume lie on one disk: the geometry of one chunk that the
// probes report, and the one mapping between a chunk's disk sectors and the volume's sectors.
// The whole-disk reader maps disk sectors to volume sectors; the volume reader goes the other
// way through the same formula.
#include <cstdint>

#include "disk/partition_metadata.h"

// One disk area of an enumerated partition or volume.
struct VolumeChunk {
  uint64_t first = 0;
  uint64_t count = 0;
  uint64_t volume_start = 0;
  uint32_t stripe_index = 0;
  uint32_t stripe_count = 0;
  uint64_t stripe_size = 0;  // sectors; 0: not striped
  IPartitionMetadata* owner = nullptr;
  uint64_t End() const { return first + count; }
};

namespace volume_chunk {

inline VolumeChunk FromPartitionChunk(const PartitionChunk& extent, IPartitionMetadata* owner) {
  VolumeChunk c;
  c.first = extent.first;
  c.count = extent.count;
  c.volume_start = extent.volume_offset;
  c.stripe_index = extent.column;
  c.stripe_count = extent.columns;
  c.stripe_size = extent.stripe_size;
  c.owner = owner;
  return c;
}

// The volume sector held by the chunk's sector `offset` (counted from the chunk's first sector).
// Striped: the stripes of the columns follow each other in column order, row by row.
inline uint64_t VolumeSectorOf(const VolumeChunk& c, uint64_t offset) {
  if (c.stripe_size == 0) return c.volume_start + offset;
  const uint64_t s = c.stripe_size;
  return ((offset / s) * c.stripe_count + c.stripe_index) * s + c.volume_start + offset % s;
}

// A striped chunk whose column lies outside its column count maps nothing.
inline bool StripesValid(const VolumeChunk& c) {
  return c.stripe_size == 0 || (c.stripe_count != 0 && c.stripe_index < c.stripe_count);
}

// The inverse of VolumeSectorOf: whether the chunk holds volume sector `sector`, and then at
// which offset in the chunk and for how many sectors in a row from there (up to the end of the
// chunk or of the stripe).
inline bool ChunkOffsetOf(const VolumeChunk& c, uint64_t sector, uint64_t* offset, uint64_t* run) {
  if (sector < c.volume_start || !StripesValid(c)) return false;
  const uint64_t rel = sector - c.volume_start;
  uint64_t o = rel, n = 0;
  if (c.stripe_size != 0) {
    const uint64_t s = c.stripe_size, stripe = rel / s;
    if (stripe % c.stripe_count != c.stripe_index) return false;
    o = (stripe / c.stripe_count) * s + rel % s;
    n = s - rel % s;
  }
  if (o >= c.count) return false;
  const uint64_t left = c.count - o;
  *offset = o;
  *run = (n == 0 || n > left) ? left : n;
  return true;
}

}  // namespace volume_chunk
