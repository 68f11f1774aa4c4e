// Volume probing over thousands of randomly damaged copies of real metadata: an LVM2 image made
// by the LVM tools (committed compressed) and a dynamic disk database from the builder. No
// crash, no hang, no read outside the disk.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <functional>
#include <random>

#include "disk/disk_probes.h"
#include "disk/disk_volume_enumerator.h"
#include "disk/gpt_partition_parser.h"
#include "disk/ldm_format.h"
#include "disk/lvm_metadata_text.h"
#include "disk/lvm_volume.h"
#include "disk/mbr_partition_parser.h"
#include "disk_test_util.h"
#include "ldm_image.h"
#include "lvm_test_util.h"
#include "platform/coding.h"

using namespace disk_test;

namespace {

// Start sectors of the two physical volumes in the image. The second follows the first directly:
// 2048 + 12288 = 14336.
constexpr uint64_t kSmallPv1 = 2048;
constexpr uint64_t kSmallPv2 = 14336;
constexpr uint64_t kSmallPvSectors = 12288;  // each partition

// Returns an empty image if the file cannot be opened, and a short one if unpacking stops on an
// error. Callers check the size before they use it.
std::vector<uint8_t> LoadSmallLvmImage() {
  std::vector<uint8_t> bytes;
  const std::string path = std::string(FERRO_SOURCE_DIR) + "/tests/disk/fixtures/lvm_small.img.gz";
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) bytes.insert(bytes.end(), buf, buf + n);
  gzclose(f);
  return bytes;
}

// The start values describe a probe that never ran, and the campaign does not accept status -1.
struct Outcome {
  int status = -1;
  size_t found = 0;
  bool out_of_range = false;
  bool runaway = false;
};

// Runs the whole volume search over an image in memory, with a window of the given number of
// sectors. The reader works on the caller's bytes and notes requests outside them, or too many of
// them, in flags that are read afterwards.
Outcome Probe(const std::vector<uint8_t>& image, uint64_t window_sectors) {
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sector_size = 512;
  ctx->sectors_per_block = window_sectors;
  ctx->initial_pool_size = 1;
  // Far more reads than any valid layout needs: every sector once per level.
  MemoryProbeReader reader(ctx, &image, kMaxProbeLevels * (image.size() / 512));
  reader.physical = true;
  Outcome o;
  IOBlock* window = reader.Window();
  if (window == nullptr) return o;
  o.status = reader.EnumerateVolumes(window);
  o.out_of_range = reader.out_of_range;
  o.runaway = reader.runaway;
  if (DiskVolumeEnumerator* e = reader.Volumes()) o.found = e->Count();
  return o;
}

// Bytes of the image. The length must not be 0, because `Damage` takes a remainder by it.
struct Range {
  uint64_t offset, length;
};

// The 32-bit writes use the low half, so the last value becomes 0xFFFFFFFF there.
const uint64_t kInteresting[] = {0,   1,    2,    31,       32,         511,        512,
                                 513, 2048, 4096, 1u << 20, 0x7FFFFFFF, 0xFFFFFFFF, ~0ull};
// The array ends with a zero byte, which the `sizeof - 1` at each use leaves out.
const char kTextBytes[] = "{}[]\"\n =,#-0123456789";

// One random change inside one of the ranges; text ranges get bytes that matter to the text.
void Damage(std::mt19937_64& rng, std::vector<uint8_t>& image, const std::vector<Range>& ranges,
            const std::vector<Range>& text) {
  // Half of the changes go to the text when there is any. Without text ranges all of them go to
  // `ranges`.
  const bool in_text = !text.empty() && rng() % 2 == 0;
  const Range& r = in_text ? text[rng() % text.size()] : ranges[rng() % ranges.size()];
  const uint64_t at = r.offset + rng() % r.length;
  if (in_text) {
    image[at] = uint8_t(kTextBytes[rng() % (sizeof(kTextBytes) - 1)]);
    return;
  }
  const uint64_t value = kInteresting[rng() % (sizeof(kInteresting) / sizeof(kInteresting[0]))];
  switch (rng() % 4) {
    case 0:
      image[at] = uint8_t(rng());
      break;
    case 1:
      image[at] ^= uint8_t(1u << (rng() % 8));
      break;
    case 2:
      // A write that would cross the end of the range is dropped, so no change leaves the area
      // that is put back later. In a range of 512 bytes, a 4-byte write fits at 508 but not at
      // 509.
      if (at + 4 <= r.offset + r.length) StoreLe32(&image[at], uint32_t(value));
      break;
    default:
      if (at + 8 <= r.offset + r.length) {
        StoreLe32(&image[at], uint32_t(value));
        StoreLe32(&image[at + 4], uint32_t(value >> 32));
      }
      break;
  }
}

// Damages the image up to 3000 times (for at most `seconds`), seals it most of the time so that
// the damage reaches past the checksums, probes it through a random window and puts the
// damaged bytes back. Every probe must end without reading outside the disk.
struct Campaign {
  // `restore` has to cover everything that the ranges, the text and the seal can change. Otherwise
  // damage from one round would stay in the image and pile up.
  std::vector<Range> ranges, text, restore;
  // Window sizes in sectors, one picked at random for each round.
  std::vector<uint64_t> windows;
  // Computes the checksums again after the damage.
  std::function<void(std::vector<uint8_t>&)> seal;
  size_t intact = 0;  // records of the undamaged image
  // A fixed seed repeats the same sequence of damage on every run; only the number of rounds
  // depends on the speed of the machine.
  uint64_t seed = 0;
  int seconds = 30;
};

// The image is taken by value, so the caller's bytes stay as they are. A second copy supplies the
// bytes to put back.
void RunCampaign(std::vector<uint8_t> image, const Campaign& c) {
  const std::vector<uint8_t> original = image;
  std::mt19937_64 rng(c.seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.seconds);
  int rounds = 0, changed = 0;
  for (; rounds < 3000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const int mutations = 1 + int(rng() % 4);
    for (int m = 0; m < mutations; ++m) Damage(rng, image, c.ranges, c.text);
    // About one round in four keeps its stale checksums, so the paths that reject them are used as
    // well.
    if (rng() % 4 != 0) c.seal(image);
    const uint64_t window = c.windows[rng() % c.windows.size()];
    Outcome o = Probe(image, window);
    ASSERT_FALSE(o.out_of_range) << "round " << rounds << " window " << window;
    ASSERT_FALSE(o.runaway) << "round " << rounds << " window " << window;
    // Damage may end the search with a failure or let it succeed with fewer or other volumes. No
    // other status is accepted.
    ASSERT_TRUE(o.status == 0 || o.status == kEnumFailed)
        << "round " << rounds << " status " << o.status;
    if (o.found != c.intact) ++changed;
    for (const Range& r : c.restore) std::memcpy(&image[r.offset], &original[r.offset], r.length);
  }
  // A run that gets through too few rounds in its time fails, so it cannot pass without having
  // tested much.
  EXPECT_GE(rounds, 300);
  // More than a tenth of the rounds must find a different number of records. This shows that the
  // damage has an effect and is not all turned away or harmless.
  EXPECT_GT(changed, rounds / 10);
  ::testing::Test::RecordProperty("rounds", rounds);
  ::testing::Test::RecordProperty("changed", changed);
}

TEST(VolumeRobustnessTest, DamagedLvmLabelsAreasAndTextNeverCrashHangOrReadOutside) {
  std::vector<uint8_t> image = LoadSmallLvmImage();
  ASSERT_EQ(image.size(), 14u << 20);
  // The undamaged image must give the count that the campaign later compares with.
  ASSERT_EQ(Probe(image, 8).found, 3u) << "lin, stripe and mirror";

  std::vector<Range> ranges, text, restore;
  std::vector<std::pair<uint64_t, lvm_test::Area>> areas;
  for (uint64_t pv : {kSmallPv1, kSmallPv2}) {
    // The label is in the second sector of the physical volume: for the one at 2048 that is sector
    // 2049, byte 1049088.
    ranges.push_back({(pv + 1) * 512, 512});
    restore.push_back({(pv + 1) * 512, 512});
    for (const lvm_test::Area& a : lvm_test::MetadataAreas(image, pv)) {
      areas.push_back({pv, a});
      // Area offsets count from the start of the physical volume, hence the added `pv * 512`. Only
      // the first sector of the area is damaged as binary data; its text has a range of its own.
      ranges.push_back({pv * 512 + a.offset, 512});
      uint64_t at = 0, size = 0;
      ASSERT_TRUE(lvm_test::AreaText(image, pv, a, &at, &size));
      text.push_back({at, size});
      // The whole area is put back, since both its first sector and its text are damaged.
      restore.push_back({pv * 512 + a.offset, a.size});
    }
  }
  ASSERT_EQ(areas.size(), 3u);
  Campaign campaign{ranges,
                    text,
                    restore,
                    {1, 3, 8, 64, 2048},
                    [&areas](std::vector<uint8_t>& img) {
                      // Sealing uses the areas found in the undamaged image, so a damaged offset
                      // in a label cannot send it to the wrong place.
                      for (uint64_t pv : {kSmallPv1, kSmallPv2}) lvm_test::SealLabel(img, pv);
                      for (const auto& a : areas) lvm_test::SealArea(img, a.first, a.second);
                    },
                    3,
                    0x1f2e3d4c,
                    80};  // room for slow (sanitizer) builds to reach 300 rounds
  RunCampaign(image, campaign);
}

TEST(VolumeRobustnessTest, DamagedMetadataTextParsesOrFailsCleanly) {
  std::vector<uint8_t> image = LoadSmallLvmImage();
  ASSERT_EQ(image.size(), 14u << 20);
  const lvm_test::Area area = lvm_test::MetadataAreas(image, kSmallPv1).at(0);
  uint64_t at = 0, size = 0;
  ASSERT_TRUE(lvm_test::AreaText(image, kSmallPv1, area, &at, &size));
  const std::string original(reinterpret_cast<const char*>(&image[at]), size);
  // The identifier in the label sector tells `FilterOut` which physical volume of the text is
  // meant.
  const uint8_t* uuid = &image[(kSmallPv1 + 1) * 512 + 32];
  {
    LVM::Metadata m;
    // The untouched text must parse and give the expected volumes first; otherwise failures in the
    // loop would prove nothing.
    ASSERT_TRUE(LVM::ReadMetadataText(nullptr, original.data(), original.size(), &m));
    DiskVolumeEnumerator::DiskPartitionStorage next;
    EXPECT_TRUE(LVM::FilterOut(nullptr, uuid, kSmallPv1, kSmallPvSectors, m, &next));
    EXPECT_EQ(next.Count(), 2u) << "lin and stripe lie on the first volume";
  }
  std::mt19937_64 rng(0xabcdef);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int rounds = 0, parsed = 0;
  uint64_t chunks = 0;
  for (; rounds < 5000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    // Each round starts again from the original text, so edits add up within a round but not
    // across rounds.
    std::string text = original;
    const int edits = 1 + int(rng() % 8);
    // Erasing or cutting at position 0 can empty the text. The loop then stops, because the next
    // position would be a remainder by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t pos = rng() % text.size();
      switch (rng() % 5) {
        case 0:
          text[pos] = kTextBytes[rng() % (sizeof(kTextBytes) - 1)];
          break;
        case 1:
          text.erase(pos, 1 + rng() % 40);
          break;
        case 2:
          text.insert(pos, 1, kTextBytes[rng() % (sizeof(kTextBytes) - 1)]);
          break;
        case 3:
          text.resize(pos);
          break;
        default:
          // Copies 1 to 200 characters from one place to another, which can give repeated names
          // and sections or broken nesting.
          text.insert(pos, text.substr(rng() % text.size(), 1 + rng() % 200));
          break;
      }
    }
    LVM::Metadata m;
    // A text that fails to parse is a fine result; only those that parse are followed on to their
    // chunks.
    if (LVM::ReadMetadataText(nullptr, text.data(), text.size(), &m)) {
      ++parsed;
      DiskVolumeEnumerator::DiskPartitionStorage next;
      // The result is not checked, since damaged text may well be refused. Whatever chunks were
      // stored are checked all the same.
      LVM::FilterOut(nullptr, uuid, kSmallPv1, kSmallPvSectors, m, &next);
      PartitionPosition it, end;
      for (next.Begin(it), next.End(end); it != end; ++it)
        for (const PartitionChunk* c = (*it)->FirstChunk(); c; c = (*it)->NextChunk()) {
          ++chunks;
          // Whatever the text says, a chunk never leaves its physical volume.
          ASSERT_GE(c->first, kSmallPv1) << text;
          ASSERT_LE(c->count, kSmallPv1 + kSmallPvSectors - c->first) << text;
        }
    }
  }
  EXPECT_GE(rounds, 500);
  // If no damaged text parsed, the chunk checks above would never have run.
  EXPECT_GT(parsed, 0);
  RecordProperty("rounds", rounds);
  RecordProperty("parsed", parsed);
  RecordProperty("chunks", int(chunks));
}

TEST(VolumeRobustnessTest, DamagedDynamicDiskDatabasesNeverCrashHangOrReadOutside) {
  const ldm_test::Layout layout;
  std::vector<uint8_t> image = ldm_test::MixedDisk(layout, 0x07, true);
  ASSERT_EQ(Probe(image, 8).found, 3u);
  // The layout counts in sectors, and the last two places are relative to the start of the
  // configuration area. All three become byte offsets.
  const uint64_t ph = layout.private_sector * 512;
  const uint64_t toc = (layout.config_start + layout.toc_offset) * 512;
  const uint64_t db = (layout.config_start + layout.config_offset) * 512;
  // The first two ranges are just the bytes that the seal sums up, and the last is the first
  // partition entry of the MBR. There are no text ranges, so all damage is binary.
  Campaign campaign{{{ph, 391}, {toc, 104}, {db, 197}, {db + 512, 6 * 512}, {446, 16}},
                    {},
                    {{0, 512}, {ph, 512}, {toc, 512}, {db, layout.config_sectors * 512}},
                    {1, 2, 8, 64},
                    [ph, toc](std::vector<uint8_t>& img) {
                      // The checksum field lies inside the bytes it covers, so it is set to zero
                      // before the sum is taken and stored.
                      StoreBe32(&img[ph + 8], 0);
                      StoreBe32(&img[ph + 8], ldm_test::Sum(&img[ph], 391));
                      StoreBe32(&img[toc + 8], 0);
                      StoreBe32(&img[toc + 8], ldm_test::Sum(&img[toc], 104));
                    },
                    3,
                    0x7e57,
                    30};
  RunCampaign(image, campaign);
}

TEST(VolumeRobustnessTest, ProbesNeverAskForSectorsOutsideTheDisk) {
  std::vector<PartitionProbe> probes;
  AddPhysicalDiskProbes(&probes);
  // Parents at the edges of small disks: before, on and past the last sector.
  std::vector<std::unique_ptr<IPartitionMetadata>> parents;
  for (uint8_t type : {uint8_t(0xEE), uint8_t(0x8E), uint8_t(0x42)})
    for (uint32_t first : {0u, 1u, 2u, 99u, 100u, 0xFFFFFFFFu})
      for (uint32_t count : {0u, 1u, 2u, 100u, 0xFFFFFFFFu}) {
        uint8_t entry[16] = {};
        // The entry is filled as on disk: the type at byte 4, the first sector at 8 and the sector
        // count at 12.
        entry[4] = type;
        StoreLe32(entry + 8, first);
        StoreLe32(entry + 12, count);
        parents.emplace_back(new MBRPartitionMetadata(0, 1, entry, first));
      }
  // The pairs include partitions that end before they start, such as first 100 and last 0.
  for (uint64_t first : {0ull, 1ull, 99ull, 100ull, ~0ull - 1})
    for (uint64_t last : {0ull, 1ull, 99ull, 100ull, ~0ull}) {
      uint8_t entry[128] = {};
      std::memcpy(entry, ldm_format::kGptMetadataType, 16);
      entry[16] = 1;
      StoreLe32(entry + 32, uint32_t(first));
      StoreLe32(entry + 36, uint32_t(first >> 32));
      StoreLe32(entry + 40, uint32_t(last));
      StoreLe32(entry + 44, uint32_t(last >> 32));
      parents.emplace_back(new GPTPartitionMetadata(entry));
    }
  // No parent at all: the probe looks at the disk itself.
  parents.emplace_back(nullptr);
  IOBlock* window = IOBlock::Create(1, 512, nullptr);
  ASSERT_NE(window, nullptr);
  int asked = 0;
  for (uint64_t capacity : {0ull, 1ull, 2ull, 3ull, 100ull})
    for (auto& parent : parents)
      for (size_t p = 0; p < probes.size(); ++p) {
        // The probes share one window and move its index, so it is set back to an empty sector 0
        // before each one.
        window->index = 0;
        window->length = 512;
        std::memset(window->data, 0, 512);
        PartitionParser* parser = nullptr;
        uint32_t r = probes[p](nullptr, window, capacity, parent.get(), &parser);
        // A probe that needs another sector leaves its number in the window and is called again
        // once the data is there. It gets zeros whatever it asks for, and after four more calls it
        // must have decided.
        for (int again = 0; r == kPartNeedData && again < 4; ++again) {
          ++asked;
          // On a disk of capacity 0 no sector passes this check, so a probe may not ask for
          // anything there.
          ASSERT_LT(window->index, capacity) << "probe " << p << " capacity " << capacity;
          std::memset(window->data, 0, 512);
          r = probes[p](nullptr, window, capacity, parent.get(), &parser);
        }
        EXPECT_NE(r, uint32_t(kPartNeedData));
        delete parser;
      }
  IOBlock::Destroy(window);
  // Makes sure that some probe did ask, or the range check would never have been used.
  EXPECT_GT(asked, 0);
}

}  // namespace
