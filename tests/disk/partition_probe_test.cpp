// Partition probing over images made by sfdisk and sgdisk, read through a real reader window.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>

#include "disk/disk_volume_enumerator.h"
#include "disk/gpt_partition_parser.h"
#include "disk/mbr_partition_parser.h"
#include "disk_test_util.h"
#include "platform/coding.h"

using namespace disk_test;

namespace {

constexpr uint64_t kDiskSectors = 64ull * 1024 * 1024 / 512;

std::string GuidText(const uint8_t* g) {
  char s[40];
  snprintf(s, sizeof(s), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
           g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
           g[14], g[15]);
  return s;
}

// One partition as "start size type uuid", the form the fixture script prints.
std::string Describe(IPartitionMetadata* p) {
  const uint8_t* type = nullptr;
  const uint8_t* uid = nullptr;
  size_t tlen = 0, ulen = 0;
  EXPECT_TRUE(p->TypeId(&type, &tlen));
  EXPECT_TRUE(p->UniqueId(&uid, &ulen));
  const PartitionChunk* c = p->FirstChunk();
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(p->NextChunk(), nullptr);
  std::ostringstream out;
  out << c->first << " " << c->count << " ";
  if (tlen == 1) {
    char t[8];
    snprintf(t, sizeof(t), "%x", type[0]);
    out << t << " -";
  } else {
    out << GuidText(type) << " " << GuidText(uid);
  }
  return out.str();
}

struct Probed {
  int status = -1;
  std::vector<std::string> found;
  std::vector<uint32_t> numbers;    // MBR partition numbers
  std::vector<std::string> cloned;  // each record as carried to a further probing level
  int reads = 0;
  bool out_of_range = false;
};

// Enumerates an image through a window of `window_sectors` sectors.
Probed ProbeImage(const std::string& image, uint64_t window_sectors,
                  uint64_t capacity = kDiskSectors) {
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sectors_per_block = window_sectors;
  ctx->initial_pool_size = 1;
  ImageProbeReader reader(ctx, image, capacity);
  Probed r;
  IOBlock* window = reader.Window();
  if (!window) return r;
  r.status = reader.EnumerateVolumes(window);
  r.reads = reader.reads;
  r.out_of_range = reader.out_of_range;
  DiskVolumeEnumerator* e = reader.Volumes();
  if (e) {
    PartitionPosition it, end;
    e->Begin(it);
    e->End(end);
    for (; it != end; ++it) {
      r.found.push_back(Describe(*it));
      std::unique_ptr<IPartitionMetadata> copy((*it)->Clone());
      if (copy) r.cloned.push_back(Describe(copy.get()));
      if (auto* m = dynamic_cast<MBRPartitionMetadata*>(*it)) r.numbers.push_back(m->number());
    }
  }
  return r;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

class PartitionProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { RemoveTree(dir_); }
  // Makes an image and returns what sfdisk reports for it.
  std::vector<std::string> Make(const std::string& kind, std::string* image) {
    *image = dir_ + "/" + kind + ".img";
    int status = -1;
    std::string out = Capture(FixtureScript() + " " + kind + " " + *image, &status);
    EXPECT_EQ(status, 0) << out;
    return Lines(out);
  }
  std::string dir_;
};

TEST_F(PartitionProbeTest, FindsWhatSfdiskReportsAtEveryWindowSize) {
  for (const char* kind : {"mbr", "gpt"}) {
    std::string image;
    std::vector<std::string> expected = Make(kind, &image);
    ASSERT_EQ(expected.size(), 5u) << kind;
    // A one-sector window forces a read per sector; 8 sectors splits the GPT entry array.
    for (uint64_t window : {1ull, 8ull, 8192ull}) {
      Probed p = ProbeImage(image, window);
      EXPECT_EQ(p.status, 0) << kind << " window " << window;
      EXPECT_EQ(p.found, expected) << kind << " window " << window;
      EXPECT_EQ(p.cloned, expected) << kind << " window " << window;
      EXPECT_FALSE(p.out_of_range);
      if (std::string(kind) == "mbr") {
        // Primaries 1-3 in table order, the logical ones 4-5 in chain order.
        EXPECT_EQ(p.numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
      }
    }
  }
}

TEST_F(PartitionProbeTest, LogicalPartitionsPastSector2To32KeepTheirStart) {
  // A sparse file past 2 TiB: skip where the file system here cannot hold one.
  const uint64_t sectors = (1ull << 32) + 131072;
  {
    std::string probe = dir_ + "/probe.img";
    int fd = open(probe.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    bool fits = ftruncate(fd, off_t(sectors * 512)) == 0;
    close(fd);
    unlink(probe.c_str());
    if (!fits) GTEST_SKIP() << "no sparse file of " << sectors << " sectors here";
  }
  std::string image;
  std::vector<std::string> expected = Make("mbr-huge", &image);
  ASSERT_EQ(expected, (std::vector<std::string>{"2048 8192 83 -", "4294971392 8192 83 -",
                                                "4295034880 8192 7 -"}));
  for (uint64_t window : {1ull, 8192ull}) {
    Probed p = ProbeImage(image, window, sectors);
    EXPECT_EQ(p.status, 0) << "window " << window;
    EXPECT_EQ(p.found, expected) << "window " << window;
    EXPECT_EQ(p.cloned, expected) << "window " << window;
    EXPECT_EQ(p.numbers, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_FALSE(p.out_of_range);
  }
}

TEST_F(PartitionProbeTest, DamagedGptLeavesOnlyTheProtectiveEntry) {
  struct Case {
    const char* name;
    uint64_t offset_from_start;  // byte to flip; ~0 means the last sector (backup header)
    uint8_t mask;
  };
  const Case cases[] = {
      {"backup header signature", ~0ull, 0x01},
      // Entry 100 of the primary array is unused: its bit still enters the array CRC.
      {"bit in an unused entry", 2 * 512 + 100 * 128 + 40, 0x10},
      {"bit in a used entry", 2 * 512 + 16, 0x80},
  };
  for (const Case& c : cases) {
    std::string image;
    Make("gpt", &image);
    uint64_t offset = c.offset_from_start == ~0ull ? (kDiskSectors - 1) * 512 : c.offset_from_start;
    uint8_t byte = 0;
    ASSERT_TRUE(ReadFileAt(image, offset, &byte, 1));
    byte ^= c.mask;
    ASSERT_TRUE(PatchFile(image, offset, &byte, 1));
    for (uint64_t window : {1ull, 8192ull}) {
      Probed p = ProbeImage(image, window);
      EXPECT_EQ(p.status, 0) << c.name;
      ASSERT_EQ(p.found.size(), 1u) << c.name << " window " << window;
      EXPECT_EQ(p.found[0], "1 131071 ee -") << c.name;
      EXPECT_FALSE(p.out_of_range) << c.name;
    }
  }
}

TEST_F(PartitionProbeTest, BrokenExtendedChainsEndWithoutHangOrStrayRead) {
  // EBR sectors of the fixture: the first at 34816, the second at 34816 + its link.
  std::string image;
  Make("mbr", &image);
  uint8_t ebr1[512];
  ASSERT_TRUE(ReadFileAt(image, 34816ull * 512, ebr1, sizeof(ebr1)));
  uint32_t link = LoadLe32(ebr1 + 446 + 16 + 8);
  uint64_t ebr2 = 34816 + link;

  struct Case {
    const char* name;
    uint64_t ebr;  // EBR whose second entry is rewritten
    uint8_t type;
    uint32_t relative;  // new link, relative to the extended base
    size_t expected;    // records found
  };
  const Case cases[] = {
      {"second EBR links back to the first", ebr2, 0x05, 0, 5},
      {"first EBR links to itself", 34816, 0x05, 0, 4},
      {"link beyond the disk end", ebr2, 0x05, 0x7FFFFFF0, 5},
  };
  for (const Case& c : cases) {
    Make("mbr", &image);
    uint8_t entry[16] = {};
    entry[4] = c.type;
    StoreLe32(entry + 8, c.relative);
    StoreLe32(entry + 12, 2048);
    ASSERT_TRUE(PatchFile(image, c.ebr * 512 + 446 + 16, entry, sizeof(entry)));
    for (uint64_t window : {1ull, 8192ull}) {
      Probed p = ProbeImage(image, window);
      EXPECT_EQ(p.status, 0) << c.name;
      EXPECT_EQ(p.found.size(), c.expected) << c.name;
      EXPECT_FALSE(p.out_of_range) << c.name;
      EXPECT_LT(p.reads, 64) << c.name;
    }
  }
}

TEST_F(PartitionProbeTest, DisksWithoutTableOrShorterThanTheirTable) {
  std::string blank = dir_ + "/blank.img";
  int fd = open(blank.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  Probed p = ProbeImage(blank, 8);
  EXPECT_EQ(p.status, 0);
  EXPECT_TRUE(p.found.empty());

  // A GPT whose backup header lies past the disk as the reader knows it: no read beyond.
  std::string image;
  Make("gpt", &image);
  p = ProbeImage(image, 8, kDiskSectors / 2);
  EXPECT_EQ(p.status, 0);
  EXPECT_FALSE(p.out_of_range);
  ASSERT_EQ(p.found.size(), 1u);
}

// A probe that counts its calls and asks for sector 5 twice before it gives up.
int g_probe_calls = 0;
uint32_t CountingProbe(Logger*, DiskChunk* window, uint64_t, IPartitionMetadata*,
                       PartitionParser**) {
  ++g_probe_calls;
  if (window->index != 5 && g_probe_calls < 3) {
    disk_chunk::RequestSector(window, 5);
    return kPartNeedData;
  }
  return kPartNotApplicable;
}

TEST(DiskVolumeEnumeratorTest, RegistrationAndArguments) {
  DiskVolumeEnumerator e(nullptr, 100);
  EXPECT_EQ(e.Enumerate(nullptr), uint32_t(kPartInvalidArgs));
  IOBlock* window = IOBlock::Create(1, 512, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(e.Enumerate(window), uint32_t(kPartFinished));  // no probe registered
  EXPECT_EQ(e.RegisterProbe(&CountingProbe), 0u);
  EXPECT_EQ(e.Enumerate(window), 1u);
  EXPECT_EQ(window->index, 5u);
  EXPECT_EQ(e.RegisterProbe(&MBR::Probe), uint32_t(kPartTooLate));
  EXPECT_EQ(e.Enumerate(window), uint32_t(kPartFinished));
  EXPECT_EQ(e.Enumerate(window), uint32_t(kPartFinished));
  EXPECT_EQ(g_probe_calls, 2);
  EXPECT_EQ(e.Count(), 0u);
  IOBlock::Destroy(window);
}

TEST(GptHeaderTest, ChecksEveryField) {
  uint8_t h[512] = {};
  auto seal = [](uint8_t* p) {
    std::memset(p + 16, 0, 4);
    uint32_t crc = uint32_t(crc32(0, p, 92));
    StoreLe32(p + 16, crc);
  };
  auto make = [&](uint32_t size) {
    std::memset(h, 0, sizeof(h));
    std::memcpy(h, "EFI PART", 8);
    StoreLe32(h + 8, 0x00010000);
    StoreLe32(h + 12, size);
    h[24] = 1;   // own sector
    h[32] = 99;  // backup sector
    h[72] = 2;   // entry array
    if (size == 96) {
      std::memset(h + 16, 0, 4);
      StoreLe32(h + 16, uint32_t(crc32(0, h, 96)));
    } else {
      seal(h);
    }
  };
  make(92);
  EXPECT_TRUE(GPT::CheckGPTHeader(h, 1));
  EXPECT_FALSE(GPT::CheckGPTHeader(h, 2));  // read from another sector than it names
  make(96);
  EXPECT_FALSE(GPT::CheckGPTHeader(h, 1));
  make(92);
  h[72] = 3;
  seal(h);
  EXPECT_FALSE(GPT::CheckGPTHeader(h, 1));  // a primary's array must start at sector 2
  make(92);
  h[20] = 1;
  seal(h);
  EXPECT_FALSE(GPT::CheckGPTHeader(h, 1));  // reserved word
  make(92);
  h[40] ^= 1;  // not sealed again
  EXPECT_FALSE(GPT::CheckGPTHeader(h, 1));
}

}  // namespace
