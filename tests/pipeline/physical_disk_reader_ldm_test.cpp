// The physical disk reader over a dynamic disk (a database written by the tests' own builder):
// a striped volume read stripe by stripe from its snapshot, a simple volume left out, and
// everything else from the disk itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "block_fixtures.h"
#include "disk/disk_test_util.h"
#include "disk/ldm_image.h"
#include "pipeline/physical_disk_reader.h"
#include "stage_fixtures.h"

namespace {

using namespace stagetest;

constexpr uint64_t kStripe = 128;  // sectors
constexpr uint64_t kColumn0 = 8192, kColumn1 = 9216, kColumnSectors = 1024;
constexpr uint64_t kSimple = 12288, kSimpleSectors = 1024;
const char kStripedGuid[] = "0a0b0c0d-0001-0002-0003-000000000003";
const char kSimpleGuid[] = "0a0b0c0d-0001-0002-0003-000000000001";

// Every sector starts with its own name, so a sector read from the wrong place shows.
std::string Stamped(const char* what, uint64_t sectors) {
  std::string out(sectors * 512, '\0');
  for (uint64_t s = 0; s < sectors; ++s) {
    char text[48];
    const int n = std::snprintf(text, sizeof text, "%s sector %llu", what, (unsigned long long)s);
    out.replace(s * 512, size_t(n), text, size_t(n));
    for (size_t i = size_t(n); i < 512; ++i) out[s * 512 + i] = char(s * 7 + i);
  }
  return out;
}

class PhysicalDiskReaderLdmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    const ldm_test::Layout layout;
    ldm_test::Builder b(layout);
    b.DiskGroup();
    const uint64_t here = b.Disk(ldm_test::kThisDisk);
    const uint64_t striped = b.Volume("Volume1", "gen", 2 * kColumnSectors, 0x07, kStripedGuid);
    const uint64_t simple = b.Volume("Volume2", "gen", kSimpleSectors, 0x07, kSimpleGuid);
    // Partition starts count from the start of the database's data area.
    const uint64_t stripes = b.Component(striped, kStripe, 2);
    b.Partition(stripes, here, kColumn0 - layout.logical_start, kColumnSectors, 0, 0);
    b.Partition(stripes, here, kColumn1 - layout.logical_start, kColumnSectors, 0, 1);
    b.Partition(b.Component(simple), here, kSimple - layout.logical_start, kSimpleSectors, 0);
    const std::string stamped = Stamped("disk", layout.capacity);
    std::vector<uint8_t> image(stamped.begin(), stamped.end());
    b.Write(&image);
    ldm_test::WriteMbr(&image, 0x42, uint32_t(layout.logical_start),
                       uint32_t(layout.capacity - layout.logical_start));
    disk_image_.assign(image.begin(), image.end());
    snapshot_image_ = Stamped("snapshot", 2 * kColumnSectors);

    disk_ = dir_ + "/disk.img";
    snapshot_ = dir_ + "/snapshot.img";
    std::ofstream(disk_, std::ios::binary) << disk_image_;
    std::ofstream(snapshot_, std::ios::binary) << snapshot_image_;
    fixture_ = dir_ + "/snapshots.cfg";
    std::ofstream(fixture_) << "extent " << kStripedGuid << " " << disk_ << " " << kColumn0 * 512
                            << " " << kColumnSectors * 512 << "\n"
                            << "extent " << kStripedGuid << " " << disk_ << " " << kColumn1 * 512
                            << " " << kColumnSectors * 512 << "\n"
                            << "extent " << kSimpleGuid << " " << disk_ << " " << kSimple * 512
                            << " " << kSimpleSectors * 512 << "\n";
  }
  void TearDown() override {
    if (!dir_.empty()) disk_test::RemoveTree(dir_);
  }

  struct Result {
    uint32_t chain = 0;
    uint16_t first = 0;
    uint64_t skipped = 0;
    std::vector<Payload> kept;
  };
  Result Run(uint32_t sectorsPerBlock) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    ctx->sectors_per_block = sectorsPerBlock;
    auto* reader =
        new PhysicalDiskReader(ctx, disk_, 0, {{kStripedGuid, snapshot_}, {kSimpleGuid, ""}}, true);
    reader->volume_fixture = fixture_;
    auto* sink = new KeepingStage(ctx);
    Result r;
    r.chain = RunStages({reader, sink}, ctx.get(), [&] { r.kept = sink->kept; });
    r.first = progress.first_status;
    r.skipped = progress.skipped;
    return r;
  }

  std::string dir_, disk_, snapshot_, fixture_, disk_image_, snapshot_image_;
};

TEST_F(PhysicalDiskReaderLdmTest, StripesComeFromTheirPlaceInTheSnapshot) {
  Result r = Run(256);
  ASSERT_EQ(r.chain, kChainOk);
  EXPECT_EQ(r.first, 0);
  uint64_t read = 0, from_snapshot = 0;
  for (const Payload& p : r.kept) {
    for (uint64_t i = 0; i < p.bytes.size() / 512; ++i) {
      const uint64_t s = p.index + i;
      ++read;
      const std::string got = p.bytes.substr(i * 512, 512);
      ASSERT_FALSE(s >= kSimple && s < kSimple + kSimpleSectors) << "left-out volume read at " << s;
      const bool first = s >= kColumn0 && s < kColumn0 + kColumnSectors;
      const bool second = s >= kColumn1 && s < kColumn1 + kColumnSectors;
      if (first || second) {
        // Column c's k-th sector is the volume's stripe (k / S) * 2 + c, at k mod S in it.
        const uint64_t k = s - (first ? kColumn0 : kColumn1), column = first ? 0 : 1;
        const uint64_t v = ((k / kStripe) * 2 + column) * kStripe + k % kStripe;
        ASSERT_EQ(got, snapshot_image_.substr(v * 512, 512)) << s;
        ++from_snapshot;
      } else {
        ASSERT_EQ(got, disk_image_.substr(s * 512, 512)) << s;
      }
    }
  }
  EXPECT_EQ(from_snapshot, 2 * kColumnSectors);
  EXPECT_EQ(r.skipped, kSimpleSectors);
  EXPECT_EQ(read + r.skipped, disk_image_.size() / 512);
}

// A block smaller than a stripe cannot be mapped onto the snapshot: the chain fails.
TEST_F(PhysicalDiskReaderLdmTest, BlocksNotAlignedToTheStripesFailTheChain) {
  Result r = Run(64);
  EXPECT_EQ(r.chain, kChainFailed);
  EXPECT_EQ(r.first, 10);  // a read failure with every snapshot still there
  for (const Payload& p : r.kept)
    EXPECT_LT(p.index, kColumn0) << "nothing of the striped volume is passed on";
}

}  // namespace
