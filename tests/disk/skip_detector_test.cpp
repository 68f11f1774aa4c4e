// Skip map: the area chain, the job scan, Linux swap and NTFS page file and free space on
// images made by mkswap, mkntfs and ntfscp, and random damage of such images.
#include <gtest/gtest.h>

#include <random>

#include "disk/linux_swap_parser.h"
#include "disk/ntfs_free_space.h"
#include "platform/coding.h"
#include "skip_test_util.h"

namespace {

using skip_test::Image;
using skip_test::Merge;

// A job that wants the same bytes for ever.
class StuckJob : public ParseBlock {
 public:
  StuckJob(SkipScanEnv* env, uint64_t sector) : ParseBlock(env, sector, 0, 512, 512, 8 * 512) {}
  SkipSegment Parse(DiskChunk*) override { return Wanted(); }
};

// Rewrites the runs of "$Bitmap" (MFT record 6) of the NTFS volume at sector `first` of
// `image` to (cluster, count) pairs, growing its $DATA attribute as needed.
bool SetBitmapRuns(std::string* image, uint64_t first,
                   const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
  uint8_t* boot = reinterpret_cast<uint8_t*>(&(*image)[first * 512]);
  const uint64_t bpc = uint64_t(boot[13]) * 512;
  const int8_t raw = int8_t(boot[0x40]);
  const uint32_t size = raw < 0 ? 1u << -raw : uint32_t(raw * bpc);
  uint8_t* rec = boot + LoadLe64(boot + 0x30) * bpc + 6 * size;
  if (!ntfs::ApplyFixups(rec, size)) return false;
  uint32_t a = LoadLe16(rec + 0x14);
  while (LoadLe32(rec + a) != 0x80 || rec[a + 8] != 1 || rec[a + 9] != 0) {
    if (LoadLe32(rec + a) == 0xFFFFFFFFu || a >= size) return false;
    a += LoadLe32(rec + a + 4);
  }
  std::vector<uint8_t> pairs;
  int64_t previous = 0;
  for (const auto& r : runs) {
    const int64_t delta = int64_t(r.first) - previous;
    previous = int64_t(r.first);
    pairs.push_back(0x42);
    for (int i = 0; i < 2; ++i) pairs.push_back(uint8_t(r.second >> (8 * i)));
    for (int i = 0; i < 4; ++i) pairs.push_back(uint8_t(uint64_t(delta) >> (8 * i)));
  }
  pairs.push_back(0);
  const uint32_t runs_at = LoadLe16(rec + a + 0x20);
  const uint32_t old_len = LoadLe32(rec + a + 4);
  const uint32_t new_len = uint32_t((runs_at + pairs.size() + 7) / 8 * 8);
  const uint32_t in_use = LoadLe32(rec + 0x18);
  if (in_use - old_len + new_len > size) return false;
  std::memmove(rec + a + new_len, rec + a + old_len, in_use - a - old_len);
  std::memset(rec + a + runs_at, 0, new_len - runs_at);
  std::memcpy(rec + a + runs_at, pairs.data(), pairs.size());
  const uint32_t len32 = new_len, use32 = in_use - old_len + new_len;
  std::memcpy(rec + a + 4, &len32, 4);
  std::memcpy(rec + 0x18, &use32, 4);
  // Protect the record again.
  const uint32_t usa = LoadLe16(rec + 4), count = LoadLe16(rec + 6);
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* end = rec + i * 512 - 2;
    rec[usa + 2 * i] = end[0];
    rec[usa + 2 * i + 1] = end[1];
    end[0] = rec[usa];
    end[1] = rec[usa + 1];
  }
  return true;
}

class SkipDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = disk_test::MakeTempDir(); }
  void TearDown() override { disk_test::RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(SkipDetectorTest, AreasChainAcrossBothListsWithoutGaps) {
  BlockSkipDetector d(nullptr, 512, 8 * 512, 1000);
  EXPECT_FALSE(d.IsSkipped(0, 1000));
  d.MutableSwapAreas()->push_back({100, 50});
  d.MutableFreeAreas()->push_back({150, 150});
  d.MutableFreeAreas()->push_back({~0ull, 20});  // sparse: matches nothing
  EXPECT_TRUE(d.IsSkipped(120, 100));
  EXPECT_TRUE(d.IsSkipped(100, 200));
  EXPECT_FALSE(d.IsSkipped(90, 20));
  EXPECT_FALSE(d.IsSkipped(290, 20));
  EXPECT_FALSE(d.IsSkipped(~0ull - 5, 10));
  EXPECT_FALSE(d.IsSkipped(120, 0));

  BlockSkipDetectorCheck c(nullptr, 512, 8 * 512, 1000);
  c.MutableSwapAreas()->push_back({100, 50});
  c.MutableFreeAreas()->push_back({150, 150});
  c.MutableForced()->insert({400, 10});
  EXPECT_TRUE(c.IsSkipped(120, 100));
  c.MutableForced()->insert({210, 5});  // a forced sector inside the range makes it a read
  EXPECT_FALSE(c.IsSkipped(120, 100));
  EXPECT_TRUE(c.IsSkipped(120, 90));
  c.MutableForced()->insert({90, 40});  // and so does one that began before it
  EXPECT_FALSE(c.IsSkipped(125, 5));
}

TEST_F(SkipDetectorTest, LocateDataNormalisesAndTellsWhereTheBytesAre) {
  SkipScanEnv env;
  IOBlock* w = IOBlock::Create(8, 512, nullptr);
  ASSERT_NE(w, nullptr);
  struct Case {
    uint64_t sector;
    uint32_t offset;
    uint64_t length;
    uint64_t window_index, window_length;
    uint32_t want;
    uint64_t sector_after;
    uint32_t offset_after;
  };
  const Case cases[] = {
      {100, 4098, 10, 100, 8192, kLocateIn, 108, 2},
      {100, 4098, 10, 0, 4096, kLocateOut, 108, 2},
      {100, 0, 10, 101, 4096, kLocateOut, 100, 0},
      {100, 4090, 10, 100, 4096, kLocatePartial, 107, 506},
      {100, 0, 10, 100, 0, kLocateError, 100, 0},
      {~0ull - 1, 0, 4096, 0, 4096, kLocateError, ~0ull - 1, 0},
      {100, 0, 0, 100, 4096, kLocateIn, 100, 0},
  };
  for (const Case& c : cases) {
    StuckJob job(&env, c.sector);
    job.offset = c.offset;
    job.length = c.length;
    w->index = c.window_index;
    w->length = c.window_length;
    EXPECT_EQ(job.LocateData(w), c.want) << c.sector << "+" << c.offset;
    EXPECT_EQ(job.sector, c.sector_after);
    EXPECT_EQ(job.offset, c.offset_after);
  }
  IOBlock::Destroy(w);
}

TEST_F(SkipDetectorTest, JobsQueuedByKindAndLoopsDropped) {
  BlockSkipDetector d(nullptr, 512, 64 * 512, 100000);
  EXPECT_TRUE(
      d.AddJob(kSkipJobLinuxSwap, 0, 0, 2048, 0, 4096));  // swap partitions whatever the flags
  EXPECT_EQ(d.JobCount(), 1u);
  EXPECT_TRUE(d.AddJob(kSkipJobNtfs, 1, 1, 8192, 0, 4096));
  EXPECT_EQ(d.JobCount(), 3u);
  EXPECT_NE(dynamic_cast<ParseNTFSFreespace*>(d.Env()->jobs.back().get()),
            nullptr);  // free space first
  EXPECT_TRUE(d.AddJob(kSkipJobNtfs, 0, 0, 8192, 0, 4096));
  EXPECT_EQ(d.JobCount(), 3u);
  EXPECT_FALSE(d.AddJob(7, 1, 1, 8192, 0, 4096));
  EXPECT_TRUE(d.AddJob(kSkipJobLinuxSwap, 1, 0, 99000, 0, 4096));  // past the disk's end: no job
  EXPECT_EQ(d.JobCount(), 3u);

  BlockSkipDetector loop(nullptr, 512, 8 * 512, 1000);
  loop.Env()->jobs.emplace_back(new StuckJob(loop.Env(), 5));
  loop.Env()->jobs.emplace_back(new StuckJob(loop.Env(), 2000));  // beyond the disk: never read
  uint64_t reads = 0, bad = 0;
  EXPECT_EQ(skip_test::Scan(std::string(1000 * 512, '\0'), &loop, 8, &bad, &reads), 0);
  EXPECT_EQ(loop.JobCount(), 0u);
  EXPECT_EQ(reads, 2u);  // the first answer is new, the second the same: looped
  EXPECT_EQ(bad, 0u);
}

// The swap area starts one page after the sector holding the signature and ends before the
// partition's last sector.
TEST_F(SkipDetectorTest, LinuxSwapOfMkswapImages) {
  for (const char* label : {"dos", "gpt"}) {
    for (uint32_t page : {4096u, 65536u}) {
      Image img;
      ASSERT_TRUE(skip_test::Make(dir_, label, "swap", page, 0, &img)) << label << page;
      EXPECT_NE(disk_test::Capture("blkid -p " + img.part).find("TYPE=\"swap\""),
                std::string::npos);
      const std::string image = skip_test::ReadAll(img.path);
      BlockSkipDetector d(nullptr, 512, 64 * 512, image.size() / 512);
      ASSERT_TRUE(d.AddJob(kSkipJobLinuxSwap, 1, 0, img.first, 0, img.count));
      uint64_t bad = 0;
      EXPECT_EQ(skip_test::Scan(image, &d, 64, &bad), 0);
      EXPECT_EQ(bad, 0u);
      const uint64_t first = img.first + (page - 10) / 512 + page / 512;
      const uint64_t last = img.first + img.count - 1;
      ASSERT_EQ(d.SwapAreas().size(), 1u) << label << page;
      EXPECT_EQ(d.SwapAreas()[0].first, first);
      EXPECT_EQ(d.SwapAreas()[0].count, last - first);
      EXPECT_TRUE(d.FreeAreas().empty());

      // Without its signature, or in a partition smaller than its page, nothing is skipped.
      std::string wiped = image;
      std::memset(&wiped[(img.first * 512) + page - 10], 0, 10);
      BlockSkipDetector none(nullptr, 512, 64 * 512, image.size() / 512);
      none.AddJob(kSkipJobLinuxSwap, 1, 0, img.first, 0, img.count);
      skip_test::Scan(wiped, &none, 64);
      EXPECT_TRUE(none.SwapAreas().empty());
      BlockSkipDetector small(nullptr, 512, 64 * 512, image.size() / 512);
      small.AddJob(kSkipJobLinuxSwap, 1, 0, img.first, 0, page / 512);
      skip_test::Scan(image, &small, 64);
      EXPECT_TRUE(small.SwapAreas().empty());
    }
  }
}

struct NtfsCase {
  const char* label;
  uint32_t cluster;
  uint64_t pagefile;  // 2500000 bytes do not fit one hole: fragmented
};
const NtfsCase kNtfsCases[] = {
    {"dos", 512, 300000},  {"gpt", 512, 2500000},   {"dos", 4096, 2500000},
    {"gpt", 4096, 300000}, {"dos", 65536, 2500000}, {"gpt", 65536, 300000},
};

TEST_F(SkipDetectorTest, NtfsPageFileAndFreeSpaceAgreeWithTheNtfsTools) {
  if (!skip_test::HaveNtfsTools()) GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
  for (const NtfsCase& c : kNtfsCases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::to_string(c.cluster) + " " +
                 std::to_string(c.pagefile));
    Image img;
    ASSERT_TRUE(skip_test::Make(dir_, c.label, "ntfs", c.cluster, c.pagefile, &img));
    const std::string image = skip_test::ReadAll(img.path);
    const auto geometry = skip_test::Geometry(img.part);
    const auto page = skip_test::PageFileRuns(img);
    ASSERT_FALSE(page.empty());
    if (c.pagefile > 1000000) {
      EXPECT_GT(page.size(), 1u);
    }
    std::vector<SkipArea> used;
    const auto free_runs = skip_test::BitmapFreeRuns(img, &used);
    ASSERT_FALSE(free_runs.empty());

    for (uint64_t window : {16u, 64u, 2048u}) {
      BlockSkipDetector d(nullptr, 512, window * 512, image.size() / 512);
      ASSERT_TRUE(d.AddJob(kSkipJobNtfs, 1, 1, img.first, 0, img.count));
      uint64_t bad = 0;
      EXPECT_EQ(skip_test::Scan(image, &d, window, &bad), 0);
      EXPECT_EQ(bad, 0u);
      EXPECT_EQ(d.JobCount(), 0u);
      const auto swap = Merge(d.SwapAreas());
      const auto free_areas = Merge(d.FreeAreas());
      ASSERT_EQ(swap.size(), Merge(page).size()) << window;
      for (size_t i = 0; i < swap.size(); ++i) {
        EXPECT_EQ(swap[i].first, Merge(page)[i].first);
        EXPECT_EQ(swap[i].count, Merge(page)[i].count);
      }
      const auto want_free = Merge(free_runs);
      ASSERT_EQ(free_areas.size(), want_free.size()) << window;
      for (size_t i = 0; i < free_areas.size(); ++i) {
        EXPECT_EQ(free_areas[i].first, want_free[i].first);
        EXPECT_EQ(free_areas[i].count, want_free[i].count);
      }
      // Never an allocated cluster, the boot sector, the backup boot sector or the last sector.
      for (const SkipArea& f : free_areas)
        for (const SkipArea& u : used)
          EXPECT_FALSE(f.first < u.first + u.count && u.first < f.first + f.count);
      for (uint64_t s : {img.first, img.first + geometry.total, img.first + img.count - 1})
        EXPECT_FALSE(d.IsSkipped(s, 1)) << s;
    }
  }
}

TEST_F(SkipDetectorTest, NtfsCheckVariantForcesTheBitmapSlack) {
  if (!skip_test::HaveNtfsTools()) GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
  Image img;
  ASSERT_TRUE(skip_test::Make(dir_, "gpt", "ntfs", 4096, 300000, &img));
  const std::string image = skip_test::ReadAll(img.path);
  BlockSkipDetectorCheck d(nullptr, 512, 256 * 512, image.size() / 512);
  ASSERT_TRUE(d.AddJob(kSkipJobNtfs, 1, 1, img.first, 0, img.count));
  EXPECT_EQ(skip_test::Scan(image, &d, 256), 0);
  EXPECT_FALSE(d.FreeAreas().empty());
  EXPECT_FALSE(d.SwapAreas().empty());
  ASSERT_EQ(d.Forced().size(), 1u);  // 2048 clusters need 256 bitmap bytes of a 4096-byte cluster
  const auto forced = *d.Forced().begin();
  const auto g = skip_test::Geometry(img.part);
  EXPECT_EQ(forced.first, img.first + 1 + g.total - 8 * 8);
  for (uint64_t s = forced.first; s < forced.first + forced.second; s += 8)
    EXPECT_FALSE(d.IsSkipped(s, 1));
}

// "$Bitmap" in two runs: each run places its bits from its own place in the bitmap, and the
// free clusters are used only when every run was parsed whole from inside the volume. Any
// doubt leaves the volume read whole.
TEST_F(SkipDetectorTest, NtfsBitmapRunsAreAllOrNothing) {
  if (!skip_test::HaveNtfsTools()) GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
  Image img;
  ASSERT_TRUE(skip_test::Make(dir_, "dos", "ntfs", 512, 0, &img));
  const std::string image = skip_test::ReadAll(img.path);
  const uint64_t sectors = image.size() / 512;
  const auto g = skip_test::Geometry(img.part);
  const uint64_t clusters = g.total / g.spc;
  std::vector<SkipArea> used;
  const auto want_free = Merge(skip_test::BitmapFreeRuns(img, &used));
  // Where mkntfs put the bitmap, as its own tool says.
  const std::string info =
      disk_test::Capture(skip_test::Tools() + "ntfsinfo -v -i 6 " + img.part + " 2>/dev/null");
  unsigned long long vcn = 1, lcn = 0, len = 0;
  const size_t at = info.find("Runlist:");
  ASSERT_NE(at, std::string::npos);
  const size_t row = info.find("0x", info.find('\n', at));
  ASSERT_EQ(std::sscanf(info.c_str() + row, "0x%llx 0x%llx 0x%llx", &vcn, &lcn, &len), 3);
  ASSERT_EQ(vcn, 0u);
  ASSERT_EQ(len, 4u) << "16383 clusters need four 512-byte clusters of bitmap";
  ASSERT_LT(img.first + img.count + 8, sectors) << "room after the partition";
  const uint64_t past_disk = sectors / g.spc + 100;
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    bool free;  // the free runs are those of the tools, or none
  };
  const Case cases[] = {
      {"one run", {{lcn, 4}}, true},
      {"two runs", {{lcn, 2}, {lcn + 2, 2}}, true},
      {"first run past the disk", {{past_disk, 2}, {lcn + 2, 2}}, false},
      {"second run past the disk", {{lcn, 2}, {past_disk, 2}}, false},
      {"run past the volume", {{clusters + 1, 4}}, false},
      {"second run across the volume's end", {{lcn, 2}, {clusters - 1, 2}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged = image;
    ASSERT_TRUE(SetBitmapRuns(&damaged, img.first, c.runs));
    for (uint64_t window : {16u, 2048u}) {
      for (bool check : {false, true}) {
        std::unique_ptr<BlockSkipDetector> d(
            check ? new BlockSkipDetectorCheck(nullptr, 512, window * 512, sectors)
                  : new BlockSkipDetector(nullptr, 512, window * 512, sectors));
        ASSERT_TRUE(d->AddJob(kSkipJobNtfs, 0, 1, img.first, 0, img.count));
        uint64_t bad = 0;
        EXPECT_EQ(skip_test::Scan(damaged, d.get(), window, &bad), 0);
        EXPECT_EQ(bad, 0u);
        const auto free_areas = Merge(d->FreeAreas());
        for (const SkipArea& f : free_areas)
          for (const SkipArea& u : used)
            ASSERT_FALSE(f.first < u.first + u.count && u.first < f.first + f.count)
                << "used cluster at " << u.first << " reported free, window " << window;
        if (!c.free) {
          EXPECT_TRUE(free_areas.empty()) << window;
          continue;
        }
        ASSERT_EQ(free_areas.size(), want_free.size()) << window;
        for (size_t i = 0; i < free_areas.size(); ++i) {
          EXPECT_EQ(free_areas[i].first, want_free[i].first);
          EXPECT_EQ(free_areas[i].count, want_free[i].count);
        }
      }
    }
  }
}

// A job stack that takes only some of the bitmap's jobs: the runs that were queued do not
// stand for the whole bitmap, so nothing of the volume is skipped.
TEST_F(SkipDetectorTest, NtfsBitmapJobsQueuedOnlyInPartSkipNothing) {
  if (!skip_test::HaveNtfsTools()) GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
  Image img;
  ASSERT_TRUE(skip_test::Make(dir_, "dos", "ntfs", 512, 0, &img));
  std::string image = skip_test::ReadAll(img.path);
  const uint64_t sectors = image.size() / 512;
  std::vector<SkipArea> used;
  const auto want_free = Merge(skip_test::BitmapFreeRuns(img, &used));
  const std::string info =
      disk_test::Capture(skip_test::Tools() + "ntfsinfo -v -i 6 " + img.part + " 2>/dev/null");
  unsigned long long vcn = 1, lcn = 0, len = 0;
  const size_t row = info.find("0x", info.find('\n', info.find("Runlist:")));
  ASSERT_EQ(std::sscanf(info.c_str() + row, "0x%llx 0x%llx 0x%llx", &vcn, &lcn, &len), 3);
  ASSERT_TRUE(
      SetBitmapRuns(&image, img.first, {{lcn, 1}, {lcn + 1, 1}, {lcn + 2, 1}, {lcn + 3, 1}}));
  constexpr size_t kStackBound = 1 << 16;  // the scan's bound on queued jobs
  int partial = 0;
  // Room for no bitmap job up to room for all four, whatever else the walk holds queued.
  for (size_t room = 1; room <= 8; ++room) {
    SCOPED_TRACE(room);
    BlockSkipDetector d(nullptr, 512, 16 * 512, sectors);
    for (size_t i = 0; i + room < kStackBound; ++i)
      d.Env()->jobs.emplace_back(new StuckJob(d.Env(), sectors + 1));
    ASSERT_TRUE(d.AddJob(kSkipJobNtfs, 0, 1, img.first, 0, img.count));
    EXPECT_EQ(skip_test::Scan(image, &d, 16), 0);
    const auto free_areas = Merge(d.FreeAreas());
    for (const SkipArea& f : free_areas)
      for (const SkipArea& u : used)
        ASSERT_FALSE(f.first < u.first + u.count && u.first < f.first + f.count)
            << "used cluster at " << u.first << " reported free";
    if (free_areas.empty()) {
      ++partial;
      continue;
    }
    ASSERT_EQ(free_areas.size(), want_free.size());
    for (size_t i = 0; i < free_areas.size(); ++i) {
      EXPECT_EQ(free_areas[i].first, want_free[i].first);
      EXPECT_EQ(free_areas[i].count, want_free[i].count);
    }
  }
  EXPECT_GT(partial, 0) << "no room left the bitmap's jobs queued in part";
  EXPECT_LT(partial, 8) << "no room took every job";
}

// Damaged metadata: the scan ends, reads only inside the disk, and leaves no area outside the
// partition, on its boot sector or on its last sector.
TEST_F(SkipDetectorTest, RandomDamageStaysInsideThePartition) {
  if (!skip_test::HaveNtfsTools()) GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
  Image ntfs, swap;
  ASSERT_TRUE(skip_test::Make(dir_, "dos", "ntfs", 4096, 2500000, &ntfs));
  ASSERT_TRUE(skip_test::Make(dir_, "gpt", "swap", 65536, 0, &swap));
  std::mt19937_64 rng(1515);
  for (const Image* img : {&ntfs, &swap}) {
    std::string image = skip_test::ReadAll(img->path);
    const uint64_t sectors = image.size() / 512;
    const uint32_t kind = img == &ntfs ? kSkipJobNtfs : kSkipJobLinuxSwap;
    // The sectors a clean scan reads are where damage matters.
    std::vector<uint64_t> touched;
    {
      BlockSkipDetector d(nullptr, 512, 8 * 512, sectors);
      d.AddJob(kind, 1, 1, img->first, 0, img->count);
      IOBlock* w = IOBlock::Create(8, 512, nullptr);
      d.Scan(
          w,
          [&](DiskChunk* win) {
            for (uint64_t s = 0; s < win->length / 512; ++s) touched.push_back(win->index + s);
            std::memcpy(win->data, image.data() + win->index * 512, size_t(win->length));
            return 0;
          },
          [] { return true; });
      IOBlock::Destroy(w);
    }
    ASSERT_FALSE(touched.empty());
    const int rounds = img == &ntfs ? 3000 : 1000;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::pair<size_t, char>> undo;
      const int changes = 1 + int(rng() % 6);
      for (int i = 0; i < changes; ++i) {
        const size_t at = size_t(touched[rng() % touched.size()] * 512 + rng() % 512);
        undo.push_back({at, image[at]});
        const uint64_t pick = rng() % 4;
        image[at] = pick == 0 ? '\0' : pick == 1 ? '\xff' : char(rng());
      }
      const uint64_t window = (round % 3 == 0) ? 8 : (round % 3 == 1) ? 64 : 1024;
      std::unique_ptr<BlockSkipDetector> d(
          round % 2 ? new BlockSkipDetectorCheck(nullptr, 512, window * 512, sectors)
                    : new BlockSkipDetector(nullptr, 512, window * 512, sectors));
      d->AddJob(kind, 1, 1, img->first, 0, img->count);
      uint64_t bad = 0;
      skip_test::Scan(image, d.get(), window, &bad);
      ASSERT_EQ(bad, 0u) << round;
      for (const auto* list : {&d->SwapAreas(), &d->FreeAreas()})
        for (const SkipArea& a : *list) {
          if (a.first == ~0ull) continue;
          ASSERT_GT(a.first, img->first) << round;
          ASSERT_LE(a.first + a.count, img->first + img->count - 1) << round;
        }
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) image[it->first] = it->second;
    }
  }
}

}  // namespace
