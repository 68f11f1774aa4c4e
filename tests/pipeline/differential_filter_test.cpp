// The differential filter over real image files: three runs on one digest cache, a run cut
// short and continued, the cache files' own operations (continue, upgrade, merge) and the
// failures that must fail the chain rather than let the cache lag.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>

#include "block_fixtures.h"
#include "disk/disk_test_util.h"
#include "pipeline/cache_formats.h"
#include "pipeline/differential_filter.h"
#include "pipeline/digest_cache.h"
#include "pipeline/digest_stages.h"
#include "pipeline/raw_reader.h"
#include "pipeline/raw_writer.h"

using namespace stagetest;
namespace dc = digest_cache;

namespace {

constexpr uint64_t kBlockSectors = 8;
constexpr size_t kBlockBytes = kBlockSectors * 512;
constexpr int kBlocks = 24;

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

std::string Entry(uint64_t index, char fill) {
  std::string e(dc::kEntryBytes, fill);
  memcpy(&e[0], &index, 8);
  return e;
}

class DifferentialFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    source_ = dir_ + "/source.img";
    target_ = dir_ + "/target.img";
    cache_ = dir_ + "/disk1";
    // Random blocks, every third one zero.
    std::mt19937 rng(7);
    std::string image(kBlocks * kBlockBytes, '\0');
    for (int b = 0; b < kBlocks; ++b)
      if (b % 3 != 0)
        for (size_t i = 0; i < kBlockBytes; ++i) image[b * kBlockBytes + i] = char(rng());
    std::ofstream(source_, std::ios::binary) << image;
    SizeTarget(kBlocks);
  }
  void TearDown() override { disk_test::RemoveTree(dir_); }

  void SizeTarget(int blocks) {
    disk_test::Capture("truncate -s " + std::to_string(blocks * kBlockBytes) + " " + target_);
  }
  void SetBlock(int block, char fill) {
    std::string bytes(kBlockBytes, fill);
    ASSERT_TRUE(disk_test::PatchFile(source_, block * kBlockBytes, bytes.data(), bytes.size()));
  }
  bool Same() {
    int st = -1;
    disk_test::Capture("cmp -s " + source_ + " " + target_, &st);
    return st == 0;
  }
  int64_t CacheEntries() {
    const int64_t size = FileSize(cache_);
    return size < 0 ? -1 : (size - int64_t(dc::kHeaderBytes)) / int64_t(dc::kEntryBytes);
  }

  // reader -> digest -> filter -> tap -> writer; commits the work file when the chain succeeds.
  // Returns the chain result; *sent the block indexes that passed the filter, *position where
  // the chain reports the target complete up to.
  uint32_t Run(uint64_t start_sector, std::vector<uint64_t>* sent, uint16_t* first = nullptr,
               uint64_t fail_index = UINT64_MAX, uint64_t* position = nullptr) {
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    ctx->sectors_per_block = kBlockSectors;
    auto* filter = new DifferentialFilter(ctx, cache_, start_sector, false);
    auto* tap = new KeepingStage(ctx);
    tap->fail_index = fail_index;
    tap->fail_status = 10;
    uint32_t result =
        RunStages({new RawReader(ctx, source_, "", start_sector), new DigestEvaluator(ctx), filter,
                   tap, new RawWriter(ctx, target_, "", start_sector)},
                  ctx.get(), [&] {
                    *sent = tap->seen;
                    if (ctx->ChainResult() == kChainOk) filter->Complete(true);
                  });
    if (first) *first = progress.first_status;
    if (position) {
      std::lock_guard<std::mutex> g(progress.lock);
      *position = progress.position;
    }
    return result;
  }

  std::string dir_, source_, target_, cache_;
};

TEST_F(DifferentialFilterTest, ThreeRunsOnOneCache) {
  std::vector<uint64_t> sent;
  ASSERT_EQ(Run(0, &sent), kChainOk);
  EXPECT_EQ(sent.size(), 16u);  // every non-zero block
  EXPECT_EQ(CacheEntries(), 16);
  EXPECT_TRUE(Same());

  ASSERT_EQ(Run(0, &sent), kChainOk);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(CacheEntries(), 16);
  EXPECT_FALSE(disk_test::Capture("ls " + dir_).find("disk1_") != std::string::npos);

  // A zero block that gets data, a changed block and a block that becomes all zeros.
  SetBlock(3, 'x');
  SetBlock(4, 'y');
  SetBlock(5, '\0');
  ASSERT_EQ(Run(0, &sent), kChainOk);
  EXPECT_EQ(sent, (std::vector<uint64_t>{3 * kBlockSectors, 4 * kBlockSectors, 5 * kBlockSectors}));
  EXPECT_EQ(CacheEntries(), 17);
  EXPECT_TRUE(Same());
}

TEST_F(DifferentialFilterTest, RunCutShortContinuesAtItsStartSector) {
  std::vector<uint64_t> sent;
  uint16_t first = 0;
  // Cut at block 13; the blocks before it may still be on their way to the writer then, so the
  // run continues where the chain reports the target complete, as a job does.
  uint64_t resume = 0;
  ASSERT_EQ(Run(0, &sent, &first, 13 * kBlockSectors, &resume), kChainFailed);
  EXPECT_EQ(first, 10);
  EXPECT_GE(FileSize(cache_ + "_"), int64_t(dc::kHeaderBytes));  // kept for the continued run
  EXPECT_EQ(FileSize(cache_), -1);
  ASSERT_LE(resume, 13 * kBlockSectors);

  ASSERT_EQ(Run(resume, &sent), kChainOk);
  for (uint64_t index : sent) EXPECT_GE(index, resume);
  EXPECT_TRUE(Same());
  EXPECT_EQ(CacheEntries(), 16);  // one entry per non-zero block, none twice
  std::vector<uint64_t> again;
  ASSERT_EQ(Run(0, &again), kChainOk);
  EXPECT_TRUE(again.empty());
}

TEST_F(DifferentialFilterTest, ContinueCutsTheWorkFileAtTheResumeIndex) {
  const std::string header = dc::Header(512, 1024);
  const std::string work = dir_ + "/w_";
  struct Case {
    const char* name;
    std::string tail;  // after the entries
    uint64_t resume;
    bool ok;
    int64_t size;
  };
  const Case cases[] = {
      {"cut after entry 1024", "", 2048, true, int64_t(dc::kHeaderBytes + 2 * dc::kEntryBytes)},
      {"all entries before", "", 9000, true, int64_t(dc::kHeaderBytes + 4 * dc::kEntryBytes)},
      {"torn last entry", "12345", 9000, false, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(work, std::ios::binary | std::ios::trunc)
        << header << Entry(0, 'a') << Entry(1024, 'b') << Entry(2048, 'c') << Entry(3072, 'd')
        << c.tail;
    EXPECT_EQ(ContinueWorkFile(nullptr, work, header, c.resume), c.ok);
    if (c.size != -2) {
      EXPECT_EQ(FileSize(work), c.size);
    }
  }
  EXPECT_FALSE(ContinueWorkFile(nullptr, work, dc::Header(4096, 1024), 2048));  // other geometry
  EXPECT_TRUE(ContinueWorkFile(nullptr, dir_ + "/none_", header, 2048));  // nothing to continue
}

TEST_F(DifferentialFilterTest, VersionThreeCacheIsUpgradedInPlace) {
  std::string v3 = dc::Header(512, 8, true);
  for (uint64_t index : {0, 8, 16}) v3 += Entry(index, char('a' + index)) + std::string(16, 'z');
  std::ofstream(cache_, std::ios::binary) << v3;
  UpgradeCacheV3(nullptr, cache_, 512, 8);
  EXPECT_EQ(disk_test::Capture("cat " + cache_),
            dc::Header(512, 8) + Entry(0, 'a') + Entry(8, 'i') + Entry(16, 'q'));
  EXPECT_EQ(FileSize(cache_ + "+"), -1);
}

TEST_F(DifferentialFilterTest, CommitMergesByIndexAndTheWorkFileWins) {
  const std::string header = dc::Header(512, 8);
  std::ofstream(cache_, std::ios::binary)
      << header << Entry(0, 'a') << Entry(8, 'b') << Entry(24, 'c');
  std::ofstream(cache_ + "_", std::ios::binary)
      << header << Entry(8, 'X') << Entry(16, 'Y') << Entry(32, 'Z');
  ASSERT_TRUE(CommitWorkFile(nullptr, cache_, 512, 8));
  EXPECT_EQ(
      disk_test::Capture("cat " + cache_),
      header + Entry(0, 'a') + Entry(8, 'X') + Entry(16, 'Y') + Entry(24, 'c') + Entry(32, 'Z'));
  EXPECT_EQ(FileSize(cache_ + "_"), -1);
  EXPECT_EQ(FileSize(cache_ + "+"), -1);

  // A cache of another geometry cannot be merged: both files stay as they were.
  std::ofstream(cache_ + "_", std::ios::binary) << header << Entry(40, 'Q');
  const std::string before = disk_test::Capture("cat " + cache_);
  EXPECT_FALSE(CommitWorkFile(nullptr, cache_, 4096, 8));
  EXPECT_EQ(disk_test::Capture("cat " + cache_), before);
  EXPECT_GT(FileSize(cache_ + "_"), 0);
}

TEST_F(DifferentialFilterTest, FailuresOfTheCacheFailTheChain) {
  // The work file cannot be written: the run that would have recorded digests fails.
  cache_ = dir_ + "/missing-folder/disk1";
  std::vector<uint64_t> sent;
  uint16_t first = 0;
  EXPECT_EQ(Run(0, &sent, &first), kChainFailed);
  EXPECT_EQ(first, kFilterCacheFailed);

  // A commit that cannot merge records the failure in the disk's record.
  cache_ = dir_ + "/disk1";
  std::ofstream(cache_, std::ios::binary) << dc::Header(4096, 8) << Entry(0, 'a');
  DiskProgress progress;
  auto ctx = MakeContext(&progress, nullptr, nullptr);
  ctx->sectors_per_block = kBlockSectors;
  std::ofstream(cache_ + "_", std::ios::binary) << dc::Header(512, 8) << Entry(8, 'b');
  DifferentialFilter filter(ctx, cache_, 0, false);
  filter.Complete(true);
  EXPECT_EQ(progress.first_status, kFilterCacheFailed);
}

TEST_F(DifferentialFilterTest, DigestTagsAreComparedAtMostAsLongAsTheDigest) {
  // A block whose tag claims a huge digest length: compared over 64 bytes, never beyond.
  DiskProgress progress;
  auto ctx = MakeContext(&progress, nullptr, nullptr);
  std::string digest(dc::kDigestBytes, 'd');
  std::ofstream(cache_, std::ios::binary) << dc::Header(512, 8) << std::string(8, '\0') << digest;
  std::string tag(kDigestTagBytes, 'd');
  const uint32_t claimed = 100000;
  memcpy(&tag[0], &claimed, 4);
  Payload same(0, std::string(kBlockBytes, 'p'));
  same.tags["SHA512"] = tag;
  Payload torn(8, std::string(kBlockBytes, 'p'));
  torn.tags["SHA512"] = tag.substr(0, 20);
  auto* sink = new KeepingStage(ctx);
  EXPECT_EQ(RunStages({new PayloadSource(ctx, {same}),
                       new DifferentialFilter(ctx, cache_, 0, false), sink},
                      ctx.get(), [&] { EXPECT_TRUE(sink->kept.empty()); }),
            kChainOk);
  DiskProgress second;
  auto ctx2 = MakeContext(&second, nullptr, nullptr);
  EXPECT_EQ(RunStages({new PayloadSource(ctx2, {torn}),
                       new DifferentialFilter(ctx2, cache_, 0, false), new KeepingStage(ctx2)},
                      ctx2.get()),
            kChainFailed);
  EXPECT_EQ(second.first_status, kFilterCacheFailed);
}

TEST_F(DifferentialFilterTest, FailedCompleteRemovesOnlyTheWorkFile) {
  std::ofstream(cache_) << "base";
  std::ofstream(cache_ + "_") << "work";
  DiskProgress progress;
  DifferentialFilter filter(MakeContext(&progress, nullptr, nullptr), cache_, 0, false);
  filter.Complete(false);
  EXPECT_EQ(FileSize(cache_), 4);
  EXPECT_EQ(FileSize(cache_ + "_"), -1);
}

}  // namespace
