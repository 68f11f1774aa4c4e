// RawReader over real image files: start refusals, the start sector, read failures with and
// without ignoring them, and the error map of readers and writers.
#include <gtest/gtest.h>

#include <errno.h>

#include <map>
#include <string>

#include "block_fixtures.h"
#include "disk/block_skip_detector.h"
#include "disk/disk_test_util.h"
#include "disk/skip_test_util.h"
#include "pipeline/raw_reader.h"
#include "pipeline/raw_writer.h"
#include "platform/block_device.h"
#include "stage_fixtures.h"

using namespace stagetest;

namespace {

// A sink that keeps a copy of every block's payload by index.
class CopySink : public TestStage {
 public:
  using TestStage::TestStage;
  BlockAction ProcessBlock(IOBlock* b) override {
    std::lock_guard<std::mutex> g(seen_lock);
    blocks[b->index] = std::string(reinterpret_cast<const char*>(b->data), b->length);
    return BlockAction::kRelease;
  }
  std::map<uint64_t, std::string> blocks;
};

// Reports every device `extra_sectors` longer than it is.
class LongerDevice : public BlockDeviceInfo {
 public:
  explicit LongerDevice(uint64_t extra_sectors) : extra_(extra_sectors * 512) {}
  int SizeBytes(int fd, uint64_t* bytes) override {
    int rc = Default()->SizeBytes(fd, bytes);
    *bytes += extra_;
    return rc;
  }
  int FreeBytes(const char* path, uint64_t* bytes) override {
    return Default()->FreeBytes(path, bytes);
  }

 private:
  uint64_t extra_;
};

class RawReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    image_ = dir_ + "/src.img";
    int st = -1;
    // Three whole blocks of 8 sectors and a 3-sector tail.
    disk_test::Capture("head -c " + std::to_string(27 * 512) + " /dev/urandom > " + image_, &st);
    ASSERT_EQ(st, 0);
  }
  void TearDown() override {
    BlockDeviceInfo::SetCurrent(nullptr);
    disk_test::RemoveTree(dir_);
  }
  std::string Bytes(uint64_t sector, uint64_t count) {
    std::string out(count * 512, '\0');
    EXPECT_TRUE(disk_test::ReadFileAt(image_, sector * 512, &out[0], out.size()));
    return out;
  }
  std::string dir_, image_;
};

TEST_F(RawReaderTest, StartRefusals) {
  const std::string empty = dir_ + "/empty.img";
  disk_test::Capture("truncate -s 0 " + empty);
  struct Case {
    const char* name;
    std::string path;
    bool with_next;
    int start;
    uint16_t status;
  };
  const Case cases[] = {
      {"missing device", dir_ + "/absent.img", true, ENOENT, kReaderCannotOpen},
      {"zero capacity", empty, true, kReaderSizeFailed, kReaderCannotOpen},
      {"no next stage", image_, false, kStageInvalid, kReaderInvalid},
  };
  for (const Case& c : cases) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    RawReader reader(ctx, c.path, "", 0);
    if (c.with_next) reader.SetNext(new CopySink(ctx));
    EXPECT_EQ(reader.Start(), c.start) << c.name;
    EXPECT_EQ(progress.first_status, c.status) << c.name;
  }
}

TEST_F(RawReaderTest, ReadsFromTheStartSectorToTheEnd) {
  struct Case {
    uint64_t start;
    std::vector<uint64_t> blocks;  // indexes sent
  };
  const Case cases[] = {
      {0, {0, 8, 16, 24}},
      {16, {16, 24}},
      {27, {}},  // at the end: nothing is read, the chain still ends well
      {40, {}},
  };
  for (const Case& c : cases) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    auto* reader = new RawReader(ctx, image_, "", c.start);
    auto* sink = new CopySink(ctx);
    reader->SetNext(sink);
    ASSERT_EQ(reader->Start(), 0) << c.start;
    ASSERT_TRUE(WaitResult(*ctx)) << c.start;
    reader->Stop(false);
    EXPECT_EQ(ctx->ChainResult(), kChainOk) << c.start;
    EXPECT_EQ(progress.total, 27u);
    EXPECT_EQ(progress.skipped, c.start) << c.start;
    ASSERT_EQ(sink->blocks.size(), c.blocks.size()) << c.start;
    for (uint64_t index : c.blocks)
      EXPECT_EQ(sink->blocks[index], Bytes(index, index == 24 ? 3 : 8)) << c.start << " " << index;
    delete reader;
  }
}

TEST_F(RawReaderTest, ReadFailuresStopTheChainUnlessIgnored) {
  // The device claims two blocks more than it holds: reading them comes up short.
  LongerDevice longer(21);
  BlockDeviceInfo::SetCurrent(&longer);
  for (bool ignore : {false, true}) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    ctx->ignore_errors = ignore;
    auto* reader = new RawReader(ctx, image_, "", 0);
    auto* sink = new CopySink(ctx);
    reader->SetNext(sink);
    ASSERT_EQ(reader->Start(), 0);
    ASSERT_TRUE(WaitResult(*ctx));
    reader->Stop(!ctx->IsRunning());
    EXPECT_EQ(progress.total, 48u);
    if (ignore) {
      // Blocks at 24 and 32 fail, 40 lies wholly past the file: all three are given up.
      EXPECT_EQ(ctx->ChainResult(), kChainOk);
      EXPECT_EQ(progress.first_status, 0);
      EXPECT_EQ(progress.skipped, 24u);
      EXPECT_EQ(sink->blocks.size(), 3u);
    } else {
      EXPECT_EQ(ctx->ChainResult(), kChainFailed);
      EXPECT_EQ(progress.first_status, 10) << "a short read is an I/O error";
      EXPECT_EQ(sink->blocks.count(24), 0u);
    }
    delete reader;
  }
}

TEST(DeviceErrorMapTest, ReadersAndWritersAsTheTablesSay) {
  struct Case {
    int error;
    uint16_t reading, writing;
  };
  const Case cases[] = {
      {EPERM, 15, 15},  {EACCES, 15, 15}, {EROFS, 10, 15}, {ENOENT, 12, 12}, {EAGAIN, 13, 13},
      {EBUSY, 13, 13},  {ENOMEM, 2, 2},   {ENFILE, 2, 2},  {EMFILE, 2, 2},   {EFBIG, 10, 14},
      {ENOSPC, 10, 14}, {EIO, 10, 10},    {-1, 10, 10},
  };
  DiskProgress progress;
  auto ctx = MakeContext(&progress, nullptr, nullptr);
  RawReader reader(ctx, "/nonexistent", "", 0);
  for (const Case& c : cases) {
    EXPECT_EQ(reader.MapError(c.error), c.reading) << c.error;
    EXPECT_EQ(RawWriter::MapError(c.error), c.writing) << c.error;
  }
}

}  // namespace

namespace {

// The skip map a raw reader keeps: none on a disk without partitions when only swap is looked
// for, one with the swap area on an MBR disk whose partition is a mkswap swap space; that
// area is never read.
TEST(RawReaderSkipMapTest, KeptOnlyWhenSomethingWasFound) {
  const std::string dir = disk_test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  skip_test::Image img;
  ASSERT_TRUE(skip_test::Make(dir, "dos", "swap", 4096, 0, &img));
  const std::string plain = dir + "/plain.img";
  ASSERT_EQ(system(("head -c 1048576 /dev/urandom > " + plain).c_str()), 0);
  struct Case {
    std::string path;
    bool kept;
  };
  for (const Case& c : {Case{plain, false}, Case{img.path, true}}) {
    SCOPED_TRACE(c.path);
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    auto* reader = new RawReader(ctx, c.path, "", 0);
    reader->detect_swap = 1;
    auto* sink = new CopySink(ctx);
    bool kept = false;
    std::vector<SkipArea> swap;
    std::map<uint64_t, std::string> blocks;
    uint32_t result = RunStages({reader, sink}, ctx.get(), [&] {
      kept = reader->SkipMap() != nullptr;
      if (kept) swap = reader->SkipMap()->SwapAreas();
      blocks = sink->blocks;
    });
    EXPECT_EQ(result, kChainOk);
    EXPECT_EQ(kept, c.kept);
    if (!c.kept) continue;
    ASSERT_EQ(swap.size(), 1u);
    const uint64_t first = img.first + 4086 / 512 + 8;
    EXPECT_EQ(swap[0].first, first);
    EXPECT_EQ(swap[0].count, img.first + img.count - 1 - first);
    for (const auto& b : blocks)
      EXPECT_FALSE(b.first >= (first + 7) / 8 * 8 && b.first + 8 <= first + swap[0].count);
    EXPECT_GE(progress.skipped, swap[0].count - 16);
  }
  disk_test::RemoveTree(dir);
}

}  // namespace
