// RawWriter and NullWriter fed by hand-made blocks, writing real image files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "disk/disk_test_util.h"
#include "pipeline/raw_writer.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "stage_fixtures.h"

using namespace stagetest;

namespace {

constexpr uint64_t kSectors = 64;

class RawWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    target_ = dir_ + "/target.img";
    disk_test::Capture("truncate -s " + std::to_string(kSectors * 512) + " " + target_);
    ctx_ = MakeContext(&progress_, nullptr, nullptr);
  }
  void TearDown() override {
    for (IOBlock* b : blocks_) IOBlock::Destroy(b);
    disk_test::RemoveTree(dir_);
  }
  // A block of 8 sectors filled with `fill`, at sector `index`.
  IOBlock* Block(uint64_t index, uint8_t fill, uint32_t flags = 0) {
    IOBlock* b = IOBlock::Create(8, 512, nullptr);
    memset(b->data, fill, b->capacity);
    b->index = index;
    b->flags = flags;
    b->length = b->uncompressed_length = b->capacity;
    blocks_.push_back(b);
    return b;
  }
  // Feeds the blocks to a started writer and waits for the chain result.
  uint32_t Feed(IOWorker* writer, const std::vector<IOBlock*>& blocks) {
    for (IOBlock* b : blocks) writer->Push(b);
    writer->EndInput();
    EXPECT_TRUE(WaitResult(*ctx_));
    writer->Stop(!ctx_->IsRunning());
    return ctx_->ChainResult();
  }
  uint8_t ByteAt(uint64_t sector) {
    uint8_t b = 0xFF;
    EXPECT_TRUE(disk_test::ReadFileAt(target_, sector * 512, &b, 1));
    return b;
  }
  // A zero block without payload: 8 sectors at `index` that must read as zeros.
  IOBlock* ZeroBlock(uint64_t index) {
    IOBlock* b = Block(index, 0x5A, kBlockZero);
    b->length = 0;
    return b;
  }
  uint64_t Allocated() {
    struct stat st;
    EXPECT_EQ(stat(target_.c_str(), &st), 0);
    return uint64_t(st.st_blocks) * 512;
  }
  std::string ReadImage() {
    std::ifstream in(target_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string dir_, target_;
  DiskProgress progress_;
  std::shared_ptr<IOContext> ctx_;
  std::vector<IOBlock*> blocks_;
};

TEST_F(RawWriterTest, WritesEachBlockAtItsIndexInAnyOrder) {
  RawWriter writer(ctx_, target_, "", 0);
  ASSERT_EQ(writer.Start(), 0);
  EXPECT_EQ(Feed(&writer, {Block(40, 3), Block(0, 1), Block(8, 2)}), kChainOk);
  EXPECT_EQ(ByteAt(0), 1);
  EXPECT_EQ(ByteAt(15), 2);
  EXPECT_EQ(ByteAt(16), 0);
  EXPECT_EQ(ByteAt(47), 3);
  EXPECT_EQ(progress_.transferred, 24u);
  EXPECT_EQ(progress_.first_status, 0);
}

// Records which written ranges were handed to the device's write-back.
class WriteBackEnv : public EnvWrapper {
 public:
  WriteBackEnv() : EnvWrapper(Env::Default()) {}
  int StartWriteBack(int fd, int64_t offset, int64_t length) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ranges_.emplace_back(offset, length);
    }
    return EnvWrapper::StartWriteBack(fd, offset, length);
  }
  std::vector<std::pair<int64_t, int64_t>> Ranges() {
    std::lock_guard<std::mutex> g(mu_);
    return ranges_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int64_t, int64_t>> ranges_;
};

TEST_F(RawWriterTest, EachWrittenBlockStartsItsWriteBackAtOnce) {
  WriteBackEnv env;
  Env* previous = Env::SetCurrent(&env);
  {
    RawWriter writer(ctx_, target_, "", 0);
    ASSERT_EQ(writer.Start(), 0);
    EXPECT_EQ(Feed(&writer, {Block(40, 3), Block(0, 1), Block(8, 2)}), kChainOk);
  }
  Env::SetCurrent(previous);
  const std::vector<std::pair<int64_t, int64_t>> want = {
      {40 * 512, 4096}, {0, 4096}, {8 * 512, 4096}};
  EXPECT_EQ(env.Ranges(), want);
  EXPECT_EQ(ByteAt(47), 3);
}

TEST_F(RawWriterTest, RefusesBlocksItMustNotWrite) {
  struct Case {
    const char* name;
    uint64_t index;
    uint32_t flags;
    uint16_t status;
    uint64_t short_by = 0;      // bytes the block lacks of whole sectors
    uint64_t source_bytes = 0;  // the source's length when known
  };
  const Case cases[] = {
      {"snappy-compressed block", 0, kBlockSnappy, kWriterInvalid},
      {"deflated block", 0, kBlockDeflate6, kWriterInvalid},
      {"encrypted block", 0, kBlockEncrypted, kWriterInvalid},
      {"block past the end", kSectors - 4, 0, kWriterPastEnd},
      {"block far past the end", 1ull << 40, 0, kWriterPastEnd},
      {"block past the end of the source too", kSectors - 4, 0, kWriterPastEnd, 0, kSectors * 512},
      {"partial sector, source length unknown", 0, 0, kWriterPastEnd, 100},
      {"partial sector before the source's end", 0, 0, kWriterPastEnd, 100, kSectors * 512},
  };
  for (const Case& c : cases) {
    DiskProgress progress;
    ctx_ = MakeContext(&progress, nullptr, nullptr);
    ctx_->source_bytes = c.source_bytes;
    RawWriter writer(ctx_, target_, "", 0);
    ASSERT_EQ(writer.Start(), 0);
    IOBlock* refused = Block(c.index, 9, c.flags);
    refused->length = refused->uncompressed_length = refused->capacity - c.short_by;
    EXPECT_EQ(Feed(&writer, {refused}), kChainFailed) << c.name;
    blocks_.pop_back();  // a refused block stays with the writer, which frees it
    EXPECT_EQ(progress.first_status, c.status) << c.name;
    EXPECT_EQ(ByteAt(0), 0) << c.name;
    EXPECT_EQ(ByteAt(kSectors - 1), 0) << c.name;
    struct stat st;
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), kSectors * 512) << c.name << ": the target never grows";
  }
}

TEST_F(RawWriterTest, ResumeSkipsBlocksBeforeTheStartSector) {
  RawWriter writer(ctx_, target_, "", 16);
  ASSERT_EQ(writer.Start(), 0);
  EXPECT_EQ(Feed(&writer, {Block(0, 1), Block(8, 2), Block(16, 3)}), kChainOk);
  EXPECT_EQ(ByteAt(0), 0);
  EXPECT_EQ(ByteAt(8), 0);
  EXPECT_EQ(ByteAt(16), 3);
  EXPECT_EQ(progress_.skipped, 16u);
  EXPECT_EQ(progress_.transferred, 8u);
}

TEST_F(RawWriterTest, BlocksAfterAShortBlockLandAtTheirOwnIndex) {
  // A payload-less zero block and a block shorter than its sectors move no file position:
  // the block after each must still be written at its own index.
  struct Case {
    const char* name;
    uint32_t flags;
    uint64_t length;  // bytes of the middle block's payload
  };
  const Case cases[] = {
      {"zero block without payload", kBlockZero, 0},
      {"block shorter than its sectors", 0, 4 * 512},
  };
  for (const Case& c : cases) {
    disk_test::Capture("truncate -s 0 " + target_ + " && truncate -s " +
                       std::to_string(kSectors * 512) + " " + target_);
    DiskProgress progress;
    ctx_ = MakeContext(&progress, nullptr, nullptr);
    RawWriter writer(ctx_, target_, "", 0);
    ASSERT_EQ(writer.Start(), 0);
    IOBlock* middle = Block(8, 5, c.flags);
    middle->length = c.length;
    EXPECT_EQ(Feed(&writer, {Block(0, 1), middle, Block(16, 2)}), kChainOk) << c.name;
    EXPECT_EQ(ByteAt(0), 1) << c.name;
    EXPECT_EQ(ByteAt(8), c.length ? 5 : 0) << c.name;
    EXPECT_EQ(ByteAt(15), 0) << c.name;
    EXPECT_EQ(ByteAt(16), 2) << c.name;
    EXPECT_EQ(ByteAt(23), 2) << c.name;
    EXPECT_EQ(ByteAt(24), 0) << c.name;
  }
}

// Source sectors of zeros must read as zeros on the target, whatever it held: the writer leaves
// them out only where the job itself grows an image file.
TEST_F(RawWriterTest, ZerosOfTheSourceReadAsZerosWhateverTheTargetHeld) {
  struct Case {
    const char* name;
    uint64_t used_sectors;  // the target's length before the job, all 0xFF
    uint64_t source_bytes;  // the source's length as the chain knows it; 0: unknown
    uint64_t left_out;      // zero blocks the writer may leave unwritten (file holes)
  };
  const Case cases[] = {
      {"used image as long as the source", kSectors, kSectors * 512, 0},
      {"used image, source length unknown", kSectors, 0, 0},
      {"used image the job extends", 24, kSectors * 512, 3},
      {"empty image the job grows", 0, kSectors * 512, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target_, std::ios::binary | std::ios::trunc)
        << std::string(c.used_sectors * 512, '\xFF');
    DiskProgress progress;
    ctx_ = MakeContext(&progress, nullptr, nullptr);
    ctx_->source_bytes = c.source_bytes;
    RawWriter writer(ctx_, target_, "", 0);
    ASSERT_EQ(writer.Start(), 0);
    // Blocks of zeros and of data in turn, the last one zero; out of order.
    std::vector<IOBlock*> blocks;
    for (uint64_t at : {8, 0, 24, 16, 40, 32, 48, 56})
      blocks.push_back(Block(at, at % 16 ? 0 : uint8_t(1 + at)));
    if (c.source_bytes == 0) blocks.resize(7);  // an unknown length never ends in skipped zeros
    EXPECT_EQ(Feed(&writer, blocks), kChainOk);
    EXPECT_EQ(progress.skipped, c.left_out * 8);
    EXPECT_EQ(progress.transferred + progress.skipped, blocks.size() * 8);
    EXPECT_EQ(progress.position, blocks.size() * 8);
    EXPECT_EQ(progress.first_status, 0);
    const std::string image = ReadImage();
    ASSERT_EQ(image.size(), std::max<uint64_t>(blocks.size() * 8, c.used_sectors) * 512);
    for (uint64_t sector = 0; sector < blocks.size() * 8; ++sector)
      ASSERT_EQ(uint8_t(image[sector * 512]), sector / 8 % 2 ? 0 : uint8_t(1 + sector / 16 * 16))
          << sector;
    struct stat st;
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_blocks) * 512, image.size() - c.left_out * 8 * 512);
  }
}

// A zero block carries no payload: its sectors are made to read as zeros (a punched hole, a
// hole left where the job grows the file, or zeros written where the file system has no holes)
// and stay out of the counts; the data block beside it is counted as written.
TEST_F(RawWriterTest, ZeroBlocksReadAsZerosAndStayOutOfTheCounts) {
  struct Case {
    const char* name;
    uint64_t used_sectors;  // the target's length before the job, all 0xFF
    const char* fault;      // Env operation that fails, with `err`
    int err;
    bool ignore;             // ignore-errors switch
    uint16_t status;         // first status; 0: the chain succeeds
    uint8_t zero_byte;       // what sector 8 holds afterwards
    uint64_t allocated;      // bytes the target holds afterwards (~0: not checked)
    uint64_t length = 0;     // the zero block's payload
    uint64_t stated = 4096;  // the zero block's stated length
  };
  const uint64_t full = kSectors * 512;
  const Case cases[] = {
      {"hole punched in old bytes", kSectors, nullptr, 0, false, 0, 0, full - 4096},
      {"hole left where the job grows the file", 8, nullptr, 0, false, 0, 0, 4096},
      {"no holes on this file system: zeros written", kSectors, "punchhole", EOPNOTSUPP, false, 0,
       0, full},
      {"punch fails", kSectors, "punchhole", EIO, false, kWriterWriteFailed, 0xFF, ~0ull},
      {"punch fails, errors ignored", kSectors, "punchhole", EIO, true, 0, 0xFF, ~0ull},
      {"zero block with a payload", kSectors, nullptr, 0, false, kWriterInvalid, 0xFF, ~0ull, 512},
      {"zero block longer than a block", kSectors, nullptr, 0, false, kWriterInvalid, 0xFF, ~0ull,
       0, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(target_, std::ios::binary | std::ios::trunc)
        << std::string(c.used_sectors * 512, '\xFF');
    FaultEnv env;
    if (c.fault) env.FailAlways(c.fault, c.err);
    Env* previous = Env::SetCurrent(&env);
    DiskProgress progress;
    ctx_ = MakeContext(&progress, nullptr, nullptr);
    ctx_->ignore_errors = c.ignore;
    ctx_->source_bytes = 16 * 512;
    RawWriter writer(ctx_, target_, "", 0);
    EXPECT_EQ(writer.Start(), 0);
    IOBlock* data = Block(0, 1);
    IOBlock* zero = ZeroBlock(8);
    zero->length = c.length;
    zero->uncompressed_length = c.stated;
    const uint32_t result = Feed(&writer, {data, zero});
    Env::SetCurrent(previous);
    if (c.status) {
      blocks_.pop_back();  // a refused block stays with the writer, which frees it
      EXPECT_EQ(result, kChainFailed);
    } else {
      EXPECT_EQ(result, kChainOk);
      EXPECT_EQ(progress.position, c.ignore ? 8u : 16u);
    }
    EXPECT_EQ(progress.first_status, c.status);
    EXPECT_EQ(progress.transferred, 8u);
    EXPECT_EQ(progress.skipped, 0u);
    EXPECT_EQ(ByteAt(0), 1);
    EXPECT_EQ(ByteAt(8), c.zero_byte);
    EXPECT_EQ(ByteAt(15), c.zero_byte);
    if (c.used_sectors > 16) {
      EXPECT_EQ(ByteAt(16), 0xFF);
    }
    if (c.status == 0) {
      EXPECT_EQ(ReadImage().size(), std::max<uint64_t>(c.used_sectors, 16) * 512);
    }
    if (c.allocated != ~0ull) {
      EXPECT_EQ(Allocated(), c.allocated);
    }
  }
}

// On a block device the range is zeroed by the device (a loop device over an image of 0xFF).
TEST_F(RawWriterTest, ZeroBlockOnABlockDeviceZeroesTheRange) {
  std::ofstream(target_, std::ios::binary | std::ios::trunc) << std::string(kSectors * 512, '\xFF');
  int st = -1;
  std::string device = disk_test::Capture("losetup -f --show " + target_ + " 2>/dev/null", &st);
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  if (st != 0 || device.empty()) GTEST_SKIP() << "no loop device here";
  FaultEnv env;
  Env* previous = Env::SetCurrent(&env);
  RawWriter writer(ctx_, device, "", 0);
  EXPECT_EQ(writer.Start(), 0);
  EXPECT_EQ(Feed(&writer, {Block(0, 1), ZeroBlock(8)}), kChainOk);
  Env::SetCurrent(previous);
  EXPECT_EQ(env.Calls("zerorange"), 1);
  EXPECT_EQ(env.Calls("pwrite"), 0);
  EXPECT_EQ(env.Calls("punchhole"), 0);
  uint8_t b[2] = {0xEE, 0xEE};
  EXPECT_TRUE(disk_test::ReadFileAt(device, 8 * 512, &b[0], 1));
  EXPECT_TRUE(disk_test::ReadFileAt(device, 16 * 512 - 1, &b[1], 1));
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(progress_.transferred, 8u);
  disk_test::Capture("losetup -d " + device);
}

TEST_F(RawWriterTest, ResumeWritesTheRestOfABlockAcrossTheStartSector) {
  RawWriter writer(ctx_, target_, "", 12);
  ASSERT_EQ(writer.Start(), 0);
  IOBlock* across = Block(8, 4);
  for (uint64_t s = 0; s < 8; ++s) across->data[s * 512] = uint8_t(0x40 + s);
  EXPECT_EQ(Feed(&writer, {Block(0, 1), across, Block(16, 3)}), kChainOk);
  EXPECT_EQ(ByteAt(0), 0);
  EXPECT_EQ(ByteAt(11), 0);
  for (uint64_t s = 12; s < 16; ++s) EXPECT_EQ(ByteAt(s), 0x40 + (s - 8)) << s;
  EXPECT_EQ(ByteAt(16), 3);
  EXPECT_EQ(progress_.skipped, 12u);
  EXPECT_EQ(progress_.transferred, 12u);
}

TEST_F(RawWriterTest, StartChecks) {
  RawWriter missing(ctx_, dir_ + "/absent.img", "", 0);
  EXPECT_EQ(missing.Start(), ENOENT);
  EXPECT_EQ(progress_.first_status, kWriterInvalid | 0xA);  // 0x100B
  struct stat st;
  EXPECT_NE(stat((dir_ + "/absent.img").c_str(), &st), 0);

  DiskProgress progress;
  ctx_ = MakeContext(&progress, nullptr, nullptr);
  RawWriter not_last(ctx_, target_, "", 0);
  not_last.SetNext(new NullWriter(ctx_));
  EXPECT_EQ(not_last.Start(), kStageInvalid);
  EXPECT_EQ(progress.first_status, kWriterInvalid);
}

TEST_F(RawWriterTest, NullWriterCountsEverythingAsSkipped) {
  NullWriter writer(ctx_);
  ASSERT_EQ(writer.Start(), 0);
  EXPECT_EQ(Feed(&writer, {Block(0, 1), Block(8, 2), Block(16, 0, kBlockZero)}), kChainOk);
  EXPECT_EQ(progress_.skipped, 16u);
  EXPECT_EQ(progress_.position, 16u);
  EXPECT_EQ(progress_.transferred, 0u);
}

}  // namespace
