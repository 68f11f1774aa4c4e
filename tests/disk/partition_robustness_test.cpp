// Partition probing over damaged tables: sealed but wrong GPT headers, probes that never get
// what they ask for, and random mutations of sfdisk and sgdisk images.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "disk/disk_volume_enumerator.h"
#include "disk/gpt_partition_parser.h"
#include "disk/mbr_partition_parser.h"
#include "disk_test_util.h"
#include "platform/coding.h"

using namespace disk_test;

namespace {

constexpr uint64_t kImageBytes = 64ull * 1024 * 1024;
constexpr uint64_t kDiskSectors = kImageBytes / 512;

std::vector<uint8_t> LoadImage(const std::string& kind, const std::string& dir) {
  std::string image = dir + "/" + kind + ".img";
  int status = -1;
  Capture(FixtureScript() + " " + kind + " " + image, &status);
  EXPECT_EQ(status, 0) << kind;
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.size(), kImageBytes) << kind;
  return bytes;
}

struct Outcome {
  int status = -1;
  size_t found = 0;
  uint64_t reads = 0;
  bool out_of_range = false;
  bool runaway = false;
};

Outcome Probe(const std::vector<uint8_t>& image, uint64_t window_sectors,
              void (*extra)(std::vector<PartitionProbe>*) = nullptr) {
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sector_size = 512;
  ctx->sectors_per_block = window_sectors;
  ctx->initial_pool_size = 1;
  struct Reader : MemoryProbeReader {
    using MemoryProbeReader::MemoryProbeReader;
    void RegisterProbes(std::vector<PartitionProbe>* probes) override {
      if (extra_probes)
        extra_probes(probes);
      else
        IOReader::RegisterProbes(probes);
    }
    void (*extra_probes)(std::vector<PartitionProbe>*) = nullptr;
  };
  // Every sector once per level is far more than any table needs.
  Reader reader(ctx, &image, 4 * kDiskSectors);
  reader.extra_probes = extra;
  Outcome o;
  IOBlock* window = reader.Window();
  if (window == nullptr) return o;
  o.status = reader.EnumerateVolumes(window);
  o.reads = reader.reads;
  o.out_of_range = reader.out_of_range;
  o.runaway = reader.runaway;
  if (DiskVolumeEnumerator* e = reader.Volumes()) o.found = e->Count();
  return o;
}

class PartitionRobustnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_;
};

TEST_F(PartitionRobustnessTest, SealedGptHeadersWithBadFieldsYieldOnlyTheProtectiveEntry) {
  std::vector<uint8_t> image = LoadImage("gpt", dir_);
  ASSERT_EQ(image.size(), kImageBytes);
  ASSERT_EQ(Probe(image, 8).found, 5u);
  const std::vector<uint8_t> original = image;
  struct Case {
    const char* name;
    uint32_t offset;  // field of the primary header
    uint32_t width;   // 4 or 8 bytes
    uint64_t value;
  };
  const Case cases[] = {
      {"primary names itself as backup", 32, 8, 1},
      {"backup in the boot record", 32, 8, 0},
      {"backup past the disk end", 32, 8, kDiskSectors},
      {"entry size below an entry", 84, 4, 64},
      {"entry size not a power of two", 84, 4, 129},
      {"entry size above a sector", 84, 4, 1024},
      {"entry array past the disk end", 80, 4, 0x00100000},
      {"no entries", 80, 4, 0},
  };
  for (const Case& c : cases) {
    image = original;
    if (c.width == 8)
      StoreLe64(image.data() + 512 + c.offset, c.value);
    else
      StoreLe32(image.data() + 512 + c.offset, uint32_t(c.value));
    SealGpt(image);
    for (uint64_t window : {1ull, 8ull, 8192ull}) {
      Outcome o = Probe(image, window);
      EXPECT_EQ(o.status, 0) << c.name;
      EXPECT_EQ(o.found, 1u) << c.name << " window " << window;
      EXPECT_FALSE(o.out_of_range) << c.name;
    }
  }
}

// A probe that asks for sector 3 however often it gets it.
uint32_t GreedyProbe(Logger*, DiskChunk* window, uint64_t, IPartitionMetadata*, PartitionParser**) {
  disk_chunk::RequestSector(window, 3);
  return kPartNeedData;
}

TEST_F(PartitionRobustnessTest, AProbeThatAsksForTheSameWindowAgainFailsTheParse) {
  std::vector<uint8_t> image(1 << 20);
  Outcome o = Probe(image, 8, [](std::vector<PartitionProbe>* p) { p->push_back(&GreedyProbe); });
  EXPECT_EQ(o.status, kEnumFailed);
  EXPECT_EQ(o.reads, 2u);  // sector 0 for the start, then sector 3 once
  EXPECT_FALSE(o.runaway);
}

TEST_F(PartitionRobustnessTest, RandomDamageNeverCrashesHangsOrReadsOutsideTheDisk) {
  std::vector<uint8_t> mbr = LoadImage("mbr", dir_);
  std::vector<uint8_t> gpt = LoadImage("gpt", dir_);
  ASSERT_EQ(mbr.size(), kImageBytes);
  ASSERT_EQ(gpt.size(), kImageBytes);
  const uint64_t ebr1 = 34816;
  const uint64_t ebr2 = ebr1 + LoadLe32(mbr.data() + ebr1 * 512 + 446 + 16 + 8);
  ASSERT_LT(ebr2, kDiskSectors);
  struct Range {
    uint64_t offset, length;
  };
  const std::vector<Range> mbr_ranges = {{440, 72}, {ebr1 * 512 + 446, 66}, {ebr2 * 512 + 446, 66}};
  const std::vector<Range> gpt_ranges = {
      {446, 66}, {512, 92}, {1024, 5 * 128}, {kImageBytes - 512, 92}};
  // Whole sectors to put back after each round.
  const std::vector<Range> mbr_restore = {{0, 512}, {ebr1 * 512, 512}, {ebr2 * 512, 512}};
  const std::vector<Range> gpt_restore = {{0, 34 * 512}, {kImageBytes - 33 * 512, 33 * 512}};
  const std::vector<uint8_t> mbr_original = mbr, gpt_original = gpt;
  const uint64_t interesting[] = {0,
                                  1,
                                  2,
                                  3,
                                  33,
                                  128,
                                  512,
                                  ebr1,
                                  ebr2 - ebr1,
                                  kDiskSectors - 1,
                                  kDiskSectors,
                                  kDiskSectors + 1,
                                  0x7FFFFFFF,
                                  0xFFFFFFFF,
                                  ~0ull};
  const uint64_t windows[] = {1, 2, 3, 8, 33, 64, 8192};

  std::mt19937_64 rng(0x5eedf00d);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0, failed_parses = 0, changed = 0;
  for (; rounds < 600 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const bool is_gpt = rounds % 2 == 1;
    std::vector<uint8_t>& image = is_gpt ? gpt : mbr;
    const std::vector<Range>& ranges = is_gpt ? gpt_ranges : mbr_ranges;
    const int mutations = 1 + int(rng() % 6);
    for (int m = 0; m < mutations; ++m) {
      const Range& r = ranges[rng() % ranges.size()];
      const uint64_t at = r.offset + rng() % r.length;
      switch (rng() % 4) {
        case 0:
          image[at] = uint8_t(rng());
          break;
        case 1:
          image[at] ^= uint8_t(1u << (rng() % 8));
          break;
        case 2:
          if (at + 4 <= r.offset + r.length)
            StoreLe32(&image[at], uint32_t(interesting[rng() % 15]));
          break;
        default:
          if (at + 8 <= r.offset + r.length) StoreLe64(&image[at], interesting[rng() % 15]);
          break;
      }
    }
    if (is_gpt && rng() % 4 != 0) SealGpt(image);
    const uint64_t window = windows[rng() % 7];
    Outcome o = Probe(image, window);
    ASSERT_FALSE(o.out_of_range) << "round " << rounds << " window " << window;
    ASSERT_FALSE(o.runaway) << "round " << rounds << " window " << window;
    ASSERT_TRUE(o.status == 0 || o.status == kEnumFailed || o.status == kEnumOverflow)
        << "round " << rounds << " status " << o.status;
    if (o.status != 0) ++failed_parses;
    if (o.found != 5) ++changed;
    const std::vector<uint8_t>& original = is_gpt ? gpt_original : mbr_original;
    for (const Range& r : is_gpt ? gpt_restore : mbr_restore)
      std::memcpy(&image[r.offset], &original[r.offset], r.length);
  }
  EXPECT_GE(rounds, 100);
  EXPECT_GT(changed, rounds / 10);  // the damage reaches the parsers
  RecordProperty("rounds", rounds);
  RecordProperty("failed_parses", failed_parses);
  RecordProperty("changed", changed);
}

}  // namespace
