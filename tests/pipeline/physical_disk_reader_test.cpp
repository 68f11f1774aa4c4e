// The physical disk reader over a GPT image whose first volume is read from a snapshot image
// (made by mkntfs and ntfscp, and different from the disk), whose second volume is left out and
// whose third is read from the disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include "block_fixtures.h"
#include "common/logger.h"
#include "disk/skip_test_util.h"
#include "pipeline/physical_disk_reader.h"
#include "stage_fixtures.h"
#include "support/test_util.h"

namespace {

using namespace stagetest;

constexpr uint64_t kP1 = 2048, kP1Count = 16384, kP2 = 18432, kP2Count = 4096, kP3 = 22528,
                   kP3Count = 4096;
const char kGuidA[] = "11111111-2222-3333-4444-555555555555";
const char kGuidB[] = "66666666-7777-8888-9999-aaaaaaaaaaaa";

// Deletes a file when the first block of a given sector range comes by.
class DeletingStage : public KeepingStage {
 public:
  DeletingStage(std::shared_ptr<IOContext> ctx, std::string path, uint64_t from)
      : KeepingStage(std::move(ctx)), path_(std::move(path)), from_(from) {}
  BlockAction ProcessBlock(IOBlock* b) override {
    if (b->index >= from_ && !path_.empty()) {
      unlink(path_.c_str());
      path_.clear();
    }
    return KeepingStage::ProcessBlock(b);
  }

 private:
  std::string path_;
  uint64_t from_;
};

class PhysicalDiskReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!skip_test::HaveNtfsTools()) GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
    dir_ = disk_test::MakeTempDir();
    ASSERT_TRUE(skip_test::Make(dir_, "gpt", "ntfs", 4096, 300000, &volume_));
    snapshot_ = dir_ + "/snapshot-a.img";
    ASSERT_EQ(system(("cp " + volume_.part + " " + snapshot_).c_str()), 0);
    disk_ = dir_ + "/disk.img";
    int st = -1;
    disk_test::Capture(
        "head -c 14680064 /dev/urandom > " + disk_ +
            " && printf 'label: gpt\\nstart=2048, size=16384, "
            "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
            "start=18432, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
            "start=22528, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q " +
            disk_ + " >/dev/null",
        &st);
    ASSERT_EQ(st, 0);
    fixture_ = dir_ + "/snapshots.cfg";
    std::ofstream(fixture_) << "volume /mnt/a " << snapshot_ << "\n"
                            << "extent " << kGuidA << " " << disk_ << " " << kP1 * 512 << " "
                            << kP1Count * 512 << "\n"
                            << "extent " << kGuidB << " " << disk_ << " " << kP2 * 512 << " "
                            << kP2Count * 512 << "\n"
                            << "extent 00000000-0000-0000-0000-000000000000 /dev/other 0 4096\n";
    disk_image_ = skip_test::ReadAll(disk_);
    snapshot_image_ = skip_test::ReadAll(snapshot_);
    std::vector<SkipArea> used;
    skip_test::BitmapFreeRuns(volume_, &used);
    used_.assign(kP1Count / 8, false);
    for (const SkipArea& u : used)
      for (uint64_t s = u.first - volume_.first; s < u.first - volume_.first + u.count; s += 8)
        used_[s / 8] = true;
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
  Result Run(std::map<std::string, std::string> volumes, bool single, uint64_t delete_at = ~0ull,
             Logger* logger = nullptr) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    ctx->logger = logger;
    ctx->sectors_per_block = 16;
    auto* reader = new PhysicalDiskReader(ctx, disk_, 0, std::move(volumes), single);
    reader->volume_fixture = fixture_;
    auto* sink = new DeletingStage(ctx, delete_at == ~0ull ? "" : snapshot_, delete_at);
    Result r;
    r.chain = RunStages({reader, sink}, ctx.get(), [&] { r.kept = sink->kept; });
    r.first = progress.first_status;
    r.skipped = progress.skipped;
    return r;
  }

  std::string dir_, disk_, snapshot_, fixture_, disk_image_, snapshot_image_;
  skip_test::Image volume_;
  std::vector<bool> used_;  // clusters of volume A in use
};

TEST_F(PhysicalDiskReaderTest, EverySectorComesFromItsSource) {
  ASSERT_NE(disk_image_.compare(kP1 * 512, kP1Count * 512, snapshot_image_), 0);
  Result r = Run({{kGuidA, snapshot_}, {kGuidB, ""}}, true);
  ASSERT_EQ(r.chain, kChainOk);
  EXPECT_EQ(r.first, 0);
  uint64_t read = 0, zero_filled = 0;
  const std::string zeros(512, '\0');
  const auto geometry = skip_test::Geometry(volume_.part);
  const uint64_t fs_sectors = geometry.total / geometry.spc * geometry.spc;
  for (const Payload& p : r.kept) {
    for (uint64_t i = 0; i < p.bytes.size() / 512; ++i) {
      const uint64_t s = p.index + i;
      ++read;
      const std::string got = p.bytes.substr(i * 512, 512);
      if (s >= kP1 && s < kP1 + kP1Count) {
        const uint64_t v = s - kP1;
        if (v >= fs_sectors) {
          // Past the file system's clusters the snapshot has nothing: the disk's own sectors.
          ASSERT_EQ(got, disk_image_.substr(s * 512, 512)) << s;
        } else if (used_[v / 8]) {
          ASSERT_EQ(got, snapshot_image_.substr(v * 512, 512)) << s;
        } else {
          ASSERT_EQ(got, zeros) << s;
          ++zero_filled;
        }
      } else {
        ASSERT_FALSE(s >= kP2 && s < kP2 + kP2Count) << "left-out volume read at " << s;
        ASSERT_EQ(got, disk_image_.substr(s * 512, 512)) << s;
      }
    }
  }
  EXPECT_GT(zero_filled, 0u);  // free clusters inside read blocks
  const uint64_t sectors = disk_image_.size() / 512;
  EXPECT_EQ(read + r.skipped, sectors);
  EXPECT_GT(r.skipped, kP2Count);  // the left-out volume and whole blocks of free clusters
  // The disk's own third partition and the GPT came from the disk.
  EXPECT_GE(read, kP3Count + 34);
}

TEST_F(PhysicalDiskReaderTest, LogsEachPartitionAndTheSnapshotSummary) {
  const std::string log = dir_ + "/reader.log";
  {
    Logger logger(log.c_str(), true, 0);
    logger.SetDebug(true);
    logger.SetSources(0xFFFFFFFFu);
    ASSERT_EQ(Run({{kGuidA, snapshot_}, {kGuidB, ""}}, true, ~0ull, &logger).chain, kChainOk);
  }
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto count = [&text](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // GPT partitions go by their unique GUID; only the third is read without a snapshot (the
  // second is left out, which is a snapshot entry of its own).
  EXPECT_EQ(count("Partition with UUID: \""), 4u) << text;
  EXPECT_EQ(count("sectors on the block device \"" + disk_ + "\" has chunks:"), 3u) << text;
  EXPECT_EQ(count("\" on the block device \"" + disk_ + "\" has no snapshot..."), 1u) << text;
  EXPECT_EQ(count("Summary of VSS snapshot \"" + snapshot_ + "\" for volume \"" + kGuidA +
                  "\" on the block device \"" + disk_ + "\":\n\tVolume size: "),
            1u)
      << text;
  EXPECT_EQ(count("clusters (max)."), 1u) << text;
}

TEST_F(PhysicalDiskReaderTest, SnapshotWithoutGeometryIsReadWithoutItsBitmap) {
  // A snapshot that holds no file system the reader knows: no bitmap, read whole.
  ASSERT_EQ(truncate(snapshot_.c_str(), 0), 0);
  ASSERT_EQ(truncate(snapshot_.c_str(), off_t(kP1Count * 512)), 0);
  const std::string log = dir_ + "/reader.log";
  Result r;
  {
    Logger logger(log.c_str(), true, 0);
    logger.SetDebug(true);
    logger.SetSources(0xFFFFFFFFu);
    r = Run({{kGuidA, snapshot_}}, true, ~0ull, &logger);
  }
  ASSERT_EQ(r.chain, kChainOk);
  const std::string text = testutil::ReadFile(log);
  EXPECT_NE(text.find("Failed to get sectors/clusters information of \"" + snapshot_ +
                      "\" from system (" + std::to_string(EINVAL) + ") on the block device \"" +
                      disk_ + "\"..."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Processing of volume shadow copy \"" + snapshot_ +
                      "\" on the block device \"" + disk_ + "\" will be sub-optimal..."),
            std::string::npos)
      << text;
  // Every sector of the volume came from the (zeroed) snapshot.
  uint64_t from_volume = 0;
  for (const Payload& p : r.kept)
    for (uint64_t i = 0; i < p.bytes.size() / 512; ++i)
      if (p.index + i >= kP1 && p.index + i < kP1 + kP1Count) {
        ++from_volume;
        EXPECT_EQ(p.bytes.substr(i * 512, 512), std::string(512, '\0')) << p.index + i;
      }
  EXPECT_EQ(from_volume, kP1Count);
}

TEST_F(PhysicalDiskReaderTest, SnapshotThatDisappearsFailsTheChain) {
  Result r = Run({{kGuidA, snapshot_}}, true, kP1 + 64);
  EXPECT_EQ(r.chain, kChainFailed);
  EXPECT_EQ(r.first, kPhysicalSnapshotGone);
}

TEST_F(PhysicalDiskReaderTest, SnapshotOfNoVolumeOfThisDisk) {
  // With one disk a snapshot that matches none of its volumes fails the job; with several it
  // may belong to another disk.
  Result one = Run({{"99999999-0000-0000-0000-000000000000", snapshot_}}, true);
  EXPECT_EQ(one.chain, kChainFailed);
  EXPECT_EQ(one.first, kPhysicalSnapshotsFailed);
  Result several = Run({{"99999999-0000-0000-0000-000000000000", snapshot_}}, false);
  EXPECT_EQ(several.chain, kChainOk);
  uint64_t read = 0;
  for (const Payload& p : several.kept) {
    EXPECT_EQ(p.bytes, disk_image_.substr(p.index * 512, p.bytes.size()));
    read += p.bytes.size() / 512;
  }
  EXPECT_EQ(read, disk_image_.size() / 512);
}

}  // namespace
