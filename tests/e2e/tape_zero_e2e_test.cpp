// A disk with zero regions at its start, in its middle and at its end goes from a real worker
// onto a virtual cartridge and back onto a disk that still holds old bytes (all 0xFF): the
// restored disk must equal the source, zero regions included.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "tape_road.h"
#include "worker/two_workers.h"

namespace {

using namespace taperoad;
namespace fs = std::filesystem;

constexpr uint32_t kBlockSectors = 512;  // 256 KiB blocks, 16 to the disk
constexpr uint64_t kDiskBytes = kChunks * kChunk;
constexpr uint64_t kBlock = kBlockSectors * 512ull;
constexpr uint64_t kBlocks = kDiskBytes / kBlock;
constexpr uint32_t kTapeCompressed = 0x1;  // bit 0 of the tape's compression word

bool ZeroBlock(uint64_t b) { return b == 0 || b == 7 || b == 8 || b == kBlocks - 1; }

void MakeZeroRegionDisk(const std::string& path) {
  std::mt19937_64 rng(31);
  std::string data(kDiskBytes, '\0');
  for (uint64_t b = 0; b < kBlocks; ++b)
    for (uint64_t at = b * kBlock; !ZeroBlock(b) && at < (b + 1) * kBlock; at += 8) {
      const uint64_t v = rng();
      memcpy(&data[at], &v, 8);
    }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), std::streamsize(data.size()));
}

// Offset of the first byte where the files differ; npos when they are equal.
size_t FirstDifference(const std::string& a, const std::string& b) {
  const std::string x = testutil::ReadFile(a), y = testutil::ReadFile(b);
  const auto at = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
  return at.first == x.end() && at.second == y.end() ? std::string::npos
                                                     : size_t(at.first - x.begin());
}

void SmallBlocks(Request* job) {
  for (int i = 0; i < job->disks_size(); ++i)
    job->mutable_disks(i)->set_block_sectors(kBlockSectors);
}

class TapeZeroE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSigpipe();
    dir_ = fakesvc::MakeTempDir("tape_zero_e2e");
  }
  void TearDown() override {
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  struct Outcome {
    uint16_t stored = 0xFFFF;  // first status of the storing tape side
    Record read, written;      // last records of the reading tape side and the restoring disk side
    std::string log;
  };

  // Backs `src` up with `mode` onto a fresh cartridge whose compression word is `word`, then
  // restores it in copy mode onto `dst`.
  Outcome Road(const std::string& src, const std::string& dst, uint32_t mode, uint32_t word,
               bool aes) {
    Outcome o;
    tapeworker::TapeWorker tape(kTapeState);
    EXPECT_NE(tape.port, 0);
    Request init = tapeworker::Command(kInitEndpointCommand, "init-1");
    init.mutable_target()->mutable_repository()->set_number_2(tapeworker::kFormat | word);
    EXPECT_EQ(tape.Ask(init).state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(tape.Ask(tapeworker::Store("b1", "rp-b1", 0)).state(), PrimaryProtocol::STATE_DONE);
    twoworkers::Worker a, c;
    a.dir = dir_ + "/a";
    c.dir = dir_ + "/c";
    for (const std::string& d : {a.dir, c.dir}) fs::create_directories(d + "/qm-logs");
    {
      Request side = TapeSide("t-b1", "b1", false, aes, true, 0);
      SmallBlocks(&side);
      TapeJob store(tape.port, side);
      const uint16_t port = store.WaitPort();
      EXPECT_NE(port, 0);
      EXPECT_TRUE(a.Start("a-b1"));
      Request job = DiskWorkerJob("a-b1", true, mode, aes, src, port);
      SmallBlocks(&job);
      EXPECT_EQ(a.service->Send(job), 0u);
      a.Collect();
      a.Finish();
      o.stored = store.Finish().first_status;
      o.log = a.Log("a-b1") + testutil::ReadFile(tape.dir + "/qm-logs/t-b1.log");
      if (o.stored != 0) return o;
    }
    EXPECT_TRUE(c.Start("c-b1"));
    Request job = DiskWorkerJob("c-b1", false, kBackupModeCopy, aes, dst, 0);
    SmallBlocks(&job);
    EXPECT_EQ(c.service->Send(job), 0u);
    const uint16_t port = c.WaitPort();
    EXPECT_NE(port, 0);
    c.Collect();
    Request side = TapeSide("r-b1", "b1", false, aes, false, port);
    SmallBlocks(&side);
    TapeJob read(tape.port, side);
    o.read = read.Finish();
    c.Finish();
    o.written.first_status = 0xFFFF;
    if (!c.records.empty()) o.written = c.records.back();
    o.log += c.Log("c-b1") + testutil::ReadFile(tape.dir + "/qm-logs/r-b1.log");
    return o;
  }

  std::string dir_;
};

TEST_F(TapeZeroE2E, ACopyToTapeRestoresItsZeroRegionsOntoAUsedDisk) {
  const std::string src = dir_ + "/a.img", dst = dir_ + "/c.img";
  MakeZeroRegionDisk(src);
  struct Case {
    const char* name;
    uint32_t word;  // the cartridge's compression word
    bool aes;
  };
  const Case cases[] = {
      {"plain", 0, false},
      {"compressed on the cartridge", kTapeCompressed, false},
      {"encrypted at the source", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dst, std::ios::binary | std::ios::trunc) << std::string(kDiskBytes, '\xFF');
    const Outcome o = Road(src, dst, kBackupModeCopy, c.word, c.aes);
    ASSERT_EQ(o.stored, 0) << o.log;
    EXPECT_EQ(c.word != 0, o.log.find("Tape compression metod") != std::string::npos) << o.log;
    EXPECT_EQ(o.read.first_status, 0) << o.log;
    EXPECT_EQ(o.written.first_status, 0) << o.log;
    EXPECT_EQ(FirstDifference(dst, src), std::string::npos) << o.log;
  }
}

// A backup with digests leaves out the zero blocks it never sent, so its image holds no zero
// regions: the restore must then say so, counting them as skipped, never as written.
TEST_F(TapeZeroE2E, ARestoreCountsTheZeroRegionsADigestBackupLeftOutAsSkipped) {
  const std::string src = dir_ + "/a.img", dst = dir_ + "/c.img";
  MakeZeroRegionDisk(src);
  std::ofstream(dst, std::ios::binary | std::ios::trunc) << std::string(kDiskBytes, '\xFF');
  const Outcome o = Road(src, dst, 0, 0, false);
  ASSERT_EQ(o.stored, 0) << o.log;
  constexpr uint64_t kSectors = kDiskBytes / 512, kZeroSectors = 4 * kBlockSectors;
  EXPECT_EQ(o.read.first_status, 0) << o.log;
  EXPECT_EQ(o.read.total, kSectors);
  EXPECT_EQ(o.read.done, kSectors);
  EXPECT_EQ(o.read.transferred, kSectors - kZeroSectors);
  EXPECT_EQ(o.written.first_status, 0) << o.log;
  EXPECT_EQ(o.written.transferred, kSectors - kZeroSectors);
  EXPECT_EQ(o.written.done, kSectors - kZeroSectors);
}

}  // namespace
