// Changed-block readers over a real image and CBT base files written here: only the listed
// areas are read (in file order, aligned to blocks, or sorted and merged), the rest counts as
// skipped, a broken list fails the chain, and only a successful chain deletes the file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "block_fixtures.h"
#include "common/logger.h"
#include "disk/disk_test_util.h"
#include "disk/skip_test_util.h"
#include "pipeline/cache_formats.h"
#include "pipeline/changed_block_readers.h"

using namespace stagetest;

namespace {

// Runs the plain and the checking reader over a small image and compares what they read with what
// the list asks for. CbtFile builds a list as bytes, Run writes it to disk, drives a reader and a
// collecting sink through RunStages and returns a Result, and the tests hold that Result against
// tables of cases. Run compares the bytes of each read with image_, so this in-memory copy has to
// match the source file. Areas holds {first sector, sector count} both for lists and for reads.
constexpr uint64_t kSectors = 100;  // 12 whole blocks of 8 sectors and a 4-sector tail
using Areas = std::vector<std::pair<uint64_t, uint64_t>>;

// Each area becomes a 16-byte record, first sector then count, copied in the host's byte order.
// The tail is appended raw, so "12345" leaves five bytes of a record that never completes.
std::string CbtFile(const Areas& areas, const std::string& tail = "") {
  std::string s = cbt_file::Header();
  for (const auto& a : areas) {
    s.append(reinterpret_cast<const char*>(&a.first), 8);
    s.append(reinterpret_cast<const char*>(&a.second), 8);
  }
  return s + tail;
}

class ChangedBlockReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    source_ = dir_ + "/source.img";
    cbt_ = dir_ + "/disk1.cbt";
    std::mt19937 rng(11);
    image_.resize(kSectors * 512);
    // Random content makes a read from a wrong offset differ from the expected bytes, and the
    // fixed seed gives the same image on each run.
    for (char& c : image_) c = char(rng());
    std::ofstream(source_, std::ios::binary) << image_;
  }
  void TearDown() override { disk_test::RemoveTree(dir_); }

  struct Result {
    uint32_t chain = 0;
    uint16_t first = 0;
    uint64_t skipped = 0;
    Areas reads;  // {index, sectors}
    bool file_left = false;
  };
  // Reads are collected inside the callback, where the stages are still at hand; the status and
  // skipped count come from progress afterwards. With write_list false the list is left as it is
  // on disk, which lets a test run against a missing file.
  Result Run(const std::string& list, bool check, bool align, uint64_t start = 0,
             bool write_list = true, Logger* logger = nullptr) {
    // The temporary stream is closed at the end of this statement, so the list is complete on disk
    // before the reader is started. Truncating drops what an earlier case left.
    if (write_list) std::ofstream(cbt_, std::ios::binary | std::ios::trunc) << list;
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    ctx->logger = logger;
    RawReaderCBT* reader = check ? new RawReaderCBTCheck(ctx, source_, "", start)
                                 : new RawReaderCBT(ctx, source_, "", start);
    reader->cbt_path = cbt_;
    reader->align_to_blocks = align;
    if (check)
      reader->detect_free_space = reader->verify_skip_map = 1;  // the check needs its skip map
    auto* sink = new KeepingStage(ctx);
    Result r;
    r.chain = RunStages({reader, sink}, ctx.get(), [&] {
      for (const Payload& p : sink->kept) {
        r.reads.push_back({p.index, p.bytes.size() / 512});
        EXPECT_EQ(p.bytes, image_.substr(p.index * 512, p.bytes.size())) << p.index;
      }
      // Complete learns here whether the chain succeeded, which decides about deleting the list.
      // It has to run before the stat below, or file_left would be true even after a success.
      reader->Complete(ctx->ChainResult() == kChainOk);
    });
    r.first = progress.first_status;
    r.skipped = progress.skipped;
    struct stat st;
    r.file_left = stat(cbt_.c_str(), &st) == 0;
    return r;
  }

  std::string dir_, source_, cbt_, image_;
};

TEST_F(ChangedBlockReadersTest, OnlyListedAreasAreRead) {
  struct Case {
    const char* name;
    Areas list;
    bool check, align;
    uint64_t start;
    Areas reads;
  };
  // Reads are at most 8 sectors: {20, 20} covers 20 to 39 and gives 8, 8 and 4. A start of 24
  // drops {5, 3} and cuts the second area to 24 to 39. Aligning widens {2, 1} to block 0 to 7,
  // which already holds {5, 3}, and {97, 2} to 96 to 99, cut at the image's end. When checking,
  // {5, 3} and {8, 4} touch and become 5 to 11, while {25, 10} and {30, 10} become 25 to 39.
  const Case cases[] = {
      {"file order", {{5, 3}, {20, 20}}, false, false, 0, {{5, 3}, {20, 8}, {28, 8}, {36, 4}}},
      {"from a start sector", {{5, 3}, {20, 20}}, false, false, 24, {{24, 8}, {32, 8}}},
      {"aligned, a second area in the same block",
       {{2, 1}, {5, 3}, {20, 4}},
       false,
       true,
       0,
       {{0, 8}, {16, 8}}},
      {"aligned near the end", {{97, 2}}, false, true, 0, {{96, 4}}},
      {"empty list", {}, false, false, 0, {}},
      {"check: sorted and merged",
       {{30, 10}, {5, 3}, {8, 4}, {25, 10}},
       true,
       false,
       0,
       {{5, 7}, {25, 8}, {33, 7}}},
      {"check: aligned", {{30, 2}, {3, 1}}, true, true, 0, {{0, 8}, {24, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(CbtFile(c.list), c.check, c.align, c.start);
    ASSERT_EQ(r.chain, kChainOk) << r.first;
    EXPECT_EQ(r.reads, c.reads);
    uint64_t read = 0;
    for (const auto& a : r.reads) read += a.second;
    // With start 24, for example, 16 sectors are read and 84 count as skipped, 24 of them before
    // the start.
    EXPECT_EQ(r.skipped, kSectors - read);  // the start sector counts as done too
    EXPECT_FALSE(r.file_left);              // a successful chain deletes the list
  }
}

TEST_F(ChangedBlockReadersTest, EachVariantWordsItsStartAndEmptyLines) {
  struct Case {
    const char* name;
    Areas list;
    bool check;
    uint64_t start;
    std::string line;
  };
  // The four lines differ in wording or number format: sector 24 is 0x00000018 for the plain
  // reader but decimal for the checking one. As none contains another, a line left in the shared
  // log by an earlier case cannot satisfy a later one.
  const Case cases[] = {
      {"from a start sector",
       {{20, 20}},
       false,
       24,
       "Starting disk " + source_ + " from sector 0x00000018"},
      {"check: from a start sector",
       {{20, 20}},
       true,
       24,
       "Starting block device " + source_ + " from sector 24"},
      {"nothing listed",
       {},
       false,
       0,
       "No changes to transfer disk " + source_ + " from sector 0x00000000"},
      {"check: nothing listed or forced",
       {},
       true,
       0,
       "No changes to transfer for block device " + source_ + " from sector 0x00000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = dir_ + "/reader.log";
    {
      // The inner block destroys the logger before the log is read back.
      Logger logger(log.c_str(), true, 0);
      logger.SetDebug(true);
      logger.SetSources(0xFFFFFFFFu);
      ASSERT_EQ(Run(CbtFile(c.list), c.check, false, c.start, true, &logger).chain, kChainOk);
    }
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

// The check variant also reads the forced area its skip map found (the slack of an NTFS bitmap
// at the volume's end), merged with an overlapping listed area, and never skips a forced sector.
TEST_F(ChangedBlockReadersTest, CheckReadsTheForcedAreaOfAnNtfsVolume) {
  if (!skip_test::HaveNtfsTools()) GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
  skip_test::Image img;
  ASSERT_TRUE(skip_test::Make(dir_, "gpt", "ntfs", 4096, 300000, &img));
  ASSERT_EQ(system(("cp " + img.path + " " + source_).c_str()), 0);
  // Run compares reads with image_, so it must be reloaded once the NTFS image has replaced the
  // random one; kSectors does not apply in this test.
  image_ = skip_test::ReadAll(source_);
  const auto g = skip_test::Geometry(img.part);
  // 2048 clusters need 256 bitmap bytes of a 4096-byte cluster: 3840 bytes of slack.
  const uint64_t forced = img.first + 1 + g.total - 64;
  // One bitmap byte stands for 8 clusters of 8 sectors, so 64 sectors; 3842 bytes make 245888
  // sectors. The range is cut at the image's end below.
  const uint64_t forced_count = (3840 + 2) * 64;
  // Guarantees at least one full 8-sector forced read, which the overlapping case needs.
  ASSERT_LT(forced + 8, image_.size() / 512);
  struct Case {
    const char* name;
    Areas list;
    Areas reads;
  };
  const uint64_t end = image_.size() / 512;
  const uint64_t cut = std::min(forced + forced_count, end);
  Areas forced_reads;
  for (uint64_t at = forced; at < cut; at += std::min<uint64_t>(8, cut - at))
    forced_reads.push_back({at, std::min<uint64_t>(8, cut - at)});
  Areas with_listed = {{100, 4}};
  with_listed.insert(with_listed.end(), forced_reads.begin(), forced_reads.end());
  // The area {forced + 2, 3} lies inside the first forced read, so merging must add no read for
  // it; only {100, 4} shows up as an extra one.
  const Case cases[] = {
      {"no change listed", {}, forced_reads},
      {"a listed area before, one overlapping", {{100, 4}, {forced + 2, 3}}, with_listed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(CbtFile(c.list), true, false);
    ASSERT_EQ(r.chain, kChainOk) << r.first;
    EXPECT_EQ(r.reads, c.reads);
  }
}

TEST_F(ChangedBlockReadersTest, BrokenListsFailTheChainAndKeepTheFile) {
  struct Case {
    const char* name;
    std::string list;
    bool check;
    uint16_t first;
  };
  // {5, 10} ends at 15, beyond the next start of 10, and {95, 10} would end at 105 of 100 sectors.
  // In the overflow case 8 + (UINT64_MAX - 4) wraps to 3, which a simple comparison of the end
  // with the disk size would accept. Overlap and disorder are tried on the plain reader alone,
  // because the checking one sorts and merges.
  const Case cases[] = {
      {"list breaks off", CbtFile({{5, 3}, {40, 8}}, "12345"), false, kCbtListInvalid},
      {"list breaks off, check", CbtFile({{5, 3}}, "123"), true, kCbtListInvalid},
      {"areas overlap", CbtFile({{5, 10}, {10, 2}}), false, kCbtListInvalid},
      {"areas out of order", CbtFile({{40, 2}, {10, 2}}), false, kCbtListInvalid},
      {"area past the end", CbtFile({{95, 10}}), false, kCbtListInvalid},
      {"area past the end, check", CbtFile({{95, 10}}), true, kCbtListInvalid},
      {"count overflows", CbtFile({{8, UINT64_MAX - 4}}), false, kCbtListInvalid},
      {"wrong header", "CTDB\x02", false, kCbtCannotOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Run(c.list, c.check, false);
    EXPECT_EQ(r.chain, kChainFailed);
    EXPECT_EQ(r.first, c.first);
    EXPECT_TRUE(r.file_left);
  }
  // The failed cases kept their list, so it is removed here and Run is told not to write a new
  // one.
  disk_test::RemoveTree(cbt_);
  Result missing = Run("", false, false, 0, false);
  EXPECT_EQ(missing.chain, kChainFailed);
  EXPECT_EQ(missing.first, kCbtCannotOpen);
}

}  // namespace
