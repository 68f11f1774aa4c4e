// The two disks of one dynamic disk group, written by the database builder of the disk
// tests: a simple volume on the first, a striped one over both and a mirror with one copy
// on each. Partition sectors count from the layout's logical start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disk/ldm_image.h"
#include "disk/volume_test_util.h"

namespace ldm_group {

constexpr uint64_t kStripe = 128;  // sectors
constexpr char kGroup[] = "99999999-8888-7777-6666-000000000000";
constexpr char kSimple[] = "0a0b0c0d-0001-0002-0003-000000000001";
constexpr char kStriped[] = "0a0b0c0d-0001-0002-0003-000000000002";
constexpr char kMirror[] = "0a0b0c0d-0001-0002-0003-000000000003";
constexpr uint64_t kSimpleStart = 100;     // on the first disk
constexpr uint64_t kStripedStart = 8000;   // on both, 1024 sectors each
constexpr uint64_t kVolumeSectors = 2048;  // of the simple and the striped volume

inline std::vector<uint8_t> Disk(int d) {
  const char* const disks[2] = {ldm_test::kThisDisk, ldm_test::kOtherDisk};
  ldm_test::Layout layout;
  layout.disk_guid = disks[d];
  ldm_test::Builder b(layout);
  b.DiskGroup();
  const uint64_t ids[2] = {b.Disk(disks[0]), b.DiskBinary(disks[1])};
  const uint64_t simple = b.Volume("simple", "gen", kVolumeSectors, 0x07, kSimple);
  const uint64_t striped = b.Volume("striped", "gen", kVolumeSectors, 0x07, kStriped);
  const uint64_t mirror = b.Volume("mirror", "gen", 1024, 0x07, kMirror);
  b.Partition(b.Component(simple), ids[0], kSimpleStart, kVolumeSectors, 0);
  const uint64_t stripe = b.Component(striped, kStripe, 2);
  b.Partition(stripe, ids[0], kStripedStart, kVolumeSectors / 2, 0, 0);
  b.Partition(stripe, ids[1], kStripedStart, kVolumeSectors / 2, 0, 1);
  b.Partition(b.Component(mirror), ids[0], 12000, 1024, 0);
  b.Partition(b.Component(mirror), ids[1], 14000, 1024, 0);
  std::vector<uint8_t> image;
  b.Write(&image);
  ldm_test::WriteMbr(&image, 0x42, 63, uint32_t(layout.capacity - 63));
  return image;
}

// Byte offset on disk `d` of byte `x` of the striped volume, or -1 when it lies on the other.
inline int64_t StripedOffset(int d, uint64_t x) {
  const ldm_test::Layout layout;
  const uint64_t sector = x / 512, k = sector / kStripe;
  if (static_cast<int>(k % 2) != d) return -1;
  return static_cast<int64_t>(
      (layout.logical_start + kStripedStart + (k / 2) * kStripe + sector % kStripe) * 512 +
      x % 512);
}

// Writes disk `d` to `file`, its logical part (all but the database) filled with the disk's
// pattern. Call it under ASSERT_NO_FATAL_FAILURE.
inline void WritePatternedDisk(int d, const std::string& file) {
  const ldm_test::Layout layout;
  const std::vector<uint8_t> image = Disk(d);
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
  fclose(f);
  ASSERT_TRUE(volume_test::FillPattern(file, d, layout.logical_start * 512,
                                       (layout.logical_start + layout.logical_size) * 512));
}

}  // namespace ldm_group
