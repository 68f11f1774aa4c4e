// LVM2 volume probing over images made by pvcreate, vgcreate and lvcreate on loop devices: the
// chunks found must be where `lvs -o seg_pe_ranges` puts the volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "disk/lvm_disk_parser.h"
#include "lvm_test_util.h"
#include "platform/coding.h"

using namespace disk_test;
using namespace lvm_test;

namespace {

constexpr uint64_t kDiskSectors = 64ull * 1024 * 1024 / 512;

void SaveFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::string Show(const VolumeMap& volumes) {
  std::ostringstream out;
  for (const auto& v : volumes) {
    out << v.first << ":";
    for (const Run& r : v.second)
      out << " " << std::get<0>(r) << "+" << std::get<1>(r) << "@" << std::get<2>(r);
    out << "\n";
  }
  return out.str();
}

class LvmProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { RemoveTree(dir_); }
  // Makes the image once per test; skips where loop devices or the LVM tools are missing.
  bool Make(const std::string& kind) {
    image_ = dir_ + "/" + kind + ".img";
    made_ = MakeLvmImage(kind, image_);
    if (made_.status == 77) return false;
    EXPECT_EQ(made_.status, 0) << made_.output;
    EXPECT_FALSE(made_.expected.empty()) << made_.output;
    return made_.status == 0;
  }
  std::string dir_;
  std::string image_;
  Made made_;
};

#define MAKE_OR_SKIP(kind)                                                                      \
  do {                                                                                          \
    if (!Make(kind)) GTEST_SKIP() << "loop devices or LVM tools unavailable: " << made_.output; \
    if (HasFailure()) return;                                                                   \
  } while (0)

TEST_F(LvmProbeTest, WholeDiskVolumesLieWhereLvsPutsThem) {
  MAKE_OR_SKIP("whole");
  // Two-segment linear volume and a raid1 volume over two images; sub-volumes hidden.
  ASSERT_EQ(made_.expected.size(), 3u) << made_.output;
  ASSERT_EQ(made_.expected.at("mirror").size(), 2u) << made_.output;
  // A one-sector window reads the 1 MiB metadata areas through many windows.
  for (uint64_t window : {1ull, 8ull, 2048ull}) {
    Found f = ProbeFile(image_, window, kDiskSectors);
    EXPECT_EQ(f.status, 0) << window;
    EXPECT_FALSE(f.out_of_range);
    EXPECT_EQ(Show(f.volumes), Show(made_.expected)) << "window " << window;
    EXPECT_EQ(f.records, 3u) << "the raid1 volume once, its sub-volumes not";
    EXPECT_EQ(f.sizes["lin"], 3 * made_.extent);
    EXPECT_EQ(f.sizes["mirror"], 2 * made_.extent);
    EXPECT_EQ(f.sizes["gap"], made_.extent);
  }
  Found f = ProbeFile(image_, 8, kDiskSectors);
  for (const PartitionChunk& c : f.chunks) {
    EXPECT_EQ(c.stripe_size, 0u);
    EXPECT_EQ(c.column, 0u);
    EXPECT_EQ(c.columns, 1u);
  }
}

TEST_F(LvmProbeTest, GroupOverTwoPartitionsOfOneDisk) {
  MAKE_OR_SKIP("parts");
  ASSERT_EQ(made_.pvs.size(), 2u) << made_.output;
  ASSERT_EQ(made_.expected.at("stripe").size(), 2u) << made_.output;
  ASSERT_EQ(made_.expected.at("span").size(), 2u) << made_.output;
  for (uint64_t window : {1ull, 8ull, 2048ull}) {
    Found f = ProbeFile(image_, window, kDiskSectors);
    EXPECT_EQ(f.status, 0);
    EXPECT_FALSE(f.out_of_range);
    // The partitions themselves give way to the volumes inside them.
    EXPECT_EQ(Show(f.volumes), Show(made_.expected)) << "window " << window;
    EXPECT_EQ(f.records, 2u);
    // The second physical volume adds its chunks to the record the first one made.
    EXPECT_EQ(f.sizes["span"], 10 * made_.extent);
    EXPECT_EQ(f.sizes["stripe"], 4 * made_.extent);
  }
  Found f = ProbeFile(image_, 8, kDiskSectors);
  int striped = 0;
  for (const PartitionChunk& c : f.chunks) {
    if (c.stripe_size == 0) continue;
    EXPECT_EQ(c.stripe_size, 128u);  // 64 KiB
    EXPECT_EQ(c.columns, 2u);
    EXPECT_EQ(c.column, uint32_t(striped));
    ++striped;
  }
  EXPECT_EQ(striped, 2);
}

TEST_F(LvmProbeTest, SecondMetadataCopyIsRead) {
  MAKE_OR_SKIP("whole");
  std::vector<uint8_t> image = LoadFile(image_);
  ASSERT_EQ(image.size(), kDiskSectors * 512);
  std::vector<Area> areas = MetadataAreas(image, 0);
  ASSERT_EQ(areas.size(), 2u);
  const uint64_t second = areas[1].offset / 512;
  ASSERT_GT(second, kDiskSectors / 2) << "the second copy lies at the end of the volume";

  Found f = ProbeFile(image_, 8, kDiskSectors);
  EXPECT_NE(std::find(f.read_at.begin(), f.read_at.end(), second), f.read_at.end());
  EXPECT_EQ(f.records, 3u);

  // With the first copy's text marked ignored, the volumes come from the second copy alone.
  uint8_t* location = image.data() + areas[0].offset + 40;
  StoreLe32(location + 20, 1);
  SealArea(image, 0, areas[0]);
  const std::string patched = dir_ + "/ignored.img";
  SaveFile(patched, image);
  Found g = ProbeFile(patched, 8, kDiskSectors);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(Show(g.volumes), Show(made_.expected));

  // And with the second copy's text ignored too, nothing is left to report.
  StoreLe32(image.data() + areas[1].offset + 40 + 20, 1);
  SealArea(image, 0, areas[1]);
  SaveFile(patched, image);
  EXPECT_EQ(ProbeFile(patched, 8, kDiskSectors).records, 0u);
}

TEST_F(LvmProbeTest, LabelChecksum) {
  MAKE_OR_SKIP("whole");
  std::vector<uint8_t> image = LoadFile(image_);
  ASSERT_EQ(image.size(), kDiskSectors * 512);
  const uint8_t* label = image.data() + 512;
  // The label's checksum is the LVM2 variant, not plain CRC-32.
  EXPECT_EQ(LoadLe32(label + 16), LvmCrc(label + 20, 492));
  EXPECT_NE(LoadLe32(label + 16), uint32_t(crc32(0, label + 20, 492)));
  EXPECT_EQ(LoadLe32(label + 16), LVM::Checksum(label + 20, 492));

  const std::string patched = dir_ + "/label.img";
  struct Case {
    const char* name;
    uint32_t offset;
    bool seal;
    size_t records;
  };
  const Case cases[] = {
      {"byte past the header lists changed", 400, false, 0},
      {"stored checksum changed", 16, false, 0},
      {"same change, checksum recomputed", 400, true, 3},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = image;
    copy[512 + c.offset] ^= 0x5A;
    if (c.seal) SealLabel(copy, 0);
    SaveFile(patched, copy);
    Found f = ProbeFile(patched, 8, kDiskSectors);
    EXPECT_EQ(f.status, 0) << c.name;
    EXPECT_EQ(f.records, c.records) << c.name;
  }
}

TEST_F(LvmProbeTest, MetadataAreasOutsideTheDeviceOrTooLargeAreRefused) {
  MAKE_OR_SKIP("whole");
  std::vector<uint8_t> image = LoadFile(image_);
  ASSERT_EQ(image.size(), kDiskSectors * 512);
  std::vector<Area> areas = MetadataAreas(image, 0);
  ASSERT_EQ(areas.size(), 2u);
  // Descriptor of the first metadata area in the label: after the data list's entry and end.
  const uint32_t descriptor = 512 + 32 + 40 + 2 * 16;
  ASSERT_EQ(LoadLe64(image.data() + descriptor), areas[0].offset);
  const uint64_t bytes = kDiskSectors * 512;
  struct Case {
    const char* name;
    uint64_t offset, size;
  };
  const Case cases[] = {
      {"size beyond the disk", areas[0].offset, bytes},
      {"offset beyond the disk", bytes + 4096, areas[0].size},
      {"size above the cap", areas[0].offset, 1ull << 40},
      {"offset and size wrapping", ~0ull - 511, 4096},
      {"offset not on a sector", areas[0].offset + 1, areas[0].size},
      {"smaller than its header", areas[0].offset, 100},
  };
  const std::string patched = dir_ + "/area.img";
  for (const Case& c : cases) {
    std::vector<uint8_t> copy = image;
    StoreLe32(copy.data() + descriptor, uint32_t(c.offset));
    StoreLe32(copy.data() + descriptor + 4, uint32_t(c.offset >> 32));
    StoreLe32(copy.data() + descriptor + 8, uint32_t(c.size));
    StoreLe32(copy.data() + descriptor + 12, uint32_t(c.size >> 32));
    SealLabel(copy, 0);
    SaveFile(patched, copy);
    for (uint64_t window : {1ull, 2048ull}) {
      Found f = ProbeFile(patched, window, kDiskSectors);
      EXPECT_EQ(f.status, 0) << c.name;
      EXPECT_FALSE(f.out_of_range) << c.name;
      EXPECT_EQ(f.records, 0u) << c.name;
    }
  }
}

TEST_F(LvmProbeTest, VolumeOverItsOwnLabelEndsTheEnumeration) {
  MAKE_OR_SKIP("whole");
  std::vector<uint8_t> image = LoadFile(image_);
  ASSERT_EQ(image.size(), kDiskSectors * 512);
  // pe_start 0 puts the first extent of "lin" on the volume's own label: each level would find
  // the same physical volume inside the volume again.
  for (const Area& a : MetadataAreas(image, 0)) {
    uint64_t at = 0, size = 0;
    ASSERT_TRUE(AreaText(image, 0, a, &at, &size));
    std::string text(reinterpret_cast<const char*>(image.data() + at), size);
    size_t pos = text.find("pe_start = 2048");
    ASSERT_NE(pos, std::string::npos);
    std::memcpy(image.data() + at + pos, "pe_start = 0   ", 15);
    SealArea(image, 0, a);
  }
  const std::string patched = dir_ + "/self.img";
  SaveFile(patched, image);
  Found f = ProbeFile(patched, 8, kDiskSectors);
  EXPECT_EQ(f.status, 0);
  EXPECT_FALSE(f.out_of_range);
  EXPECT_GE(f.records, 3u);
  EXPECT_LT(f.read_at.size(), 16u * 1024) << "ended at the level cap";
  ASSERT_FALSE(f.volumes["lin"].empty());
  EXPECT_EQ(std::get<0>(f.volumes["lin"][0]), 0u);
}

}  // namespace
