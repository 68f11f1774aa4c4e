// Dynamic disk probing over databases written by the test builder: simple, spanned, striped and
// RAID-5 volumes, fragmented records, damaged headers, and a GPT disk partitioned by sgdisk.
#include <gtest/gtest.h>

#include <sstream>

#include "disk/disk_volume_enumerator.h"
#include "disk/ldm_disk_parser.h"
#include "disk/ldm_volume.h"
#include "disk/mbr_partition_parser.h"
#include "disk_test_util.h"
#include "ldm_image.h"
#include "platform/coding.h"
#include "platform/guid.h"

using namespace disk_test;
using namespace ldm_test;

namespace {

// Checks dynamic disk probing from two sides. Probe runs the whole volume enumeration over an
// in-memory image and turns each resulting record into a line of text, so a test can compare
// complete results. ParseCode drives the LDM probe and parser by hand, because enumeration returns
// status 0 even for a damaged database and the parser's own code would stay unseen. The tests
// build an image, damage it before or after the checksums are made, and compare both views where
// needed. Several window sizes are used to show that results do not depend on how much is read at
// once.
struct Volumes {
  int status = -1;
  std::vector<std::string> described;  // one line per record
  uint64_t reads = 0;
  bool out_of_range = false;
  bool runaway = false;
};

// Chunks are printed as first+count@volume_offset. Walking them moves a cursor inside the record
// itself, so FirstChunk has to start each walk.
std::string Describe(IPartitionMetadata* p) {
  std::ostringstream out;
  const uint8_t* type = nullptr;
  const uint8_t* id = nullptr;
  size_t tl = 0, il = 0;
  p->TypeId(&type, &tl);
  p->UniqueId(&id, &il);
  // Only a one-byte MBR type is printed as a number, so 0x42 shows as 66; a type of another length
  // shows as -1.
  out << "type " << (tl == 1 ? int(type[0]) : -1) << " id "
      << (il == 16 ? FormatGuidText(id, false) : std::string("?")) << " size " << p->SectorCount()
      << ":";
  for (const PartitionChunk* c = p->FirstChunk(); c != nullptr; c = p->NextChunk()) {
    out << " " << c->first << "+" << c->count << "@" << c->volume_offset;
    if (c->columns != 0)
      out << " col " << c->column << "/" << c->columns << " ss " << c->stripe_size;
  }
  return out.str();
}

Volumes Probe(const std::vector<uint8_t>& image, uint64_t window_sectors) {
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sector_size = 512;
  ctx->sectors_per_block = window_sectors;
  ctx->initial_pool_size = 1;
  // The limit of 64 reads per sector, 2097152 for a disk of 32768 sectors, turns endless probing
  // into the runaway flag instead of a hang. The reader keeps a pointer to the image, which must
  // outlive it.
  MemoryProbeReader reader(ctx, &image, 64 * (image.size() / 512));
  // Has to be set before enumeration, since RegisterProbes looks at it to choose the physical-disk
  // probes.
  reader.physical = true;
  Volumes v;
  IOBlock* window = reader.Window();
  // The status is still -1 here, so a missing window fails the callers' check for 0.
  if (window == nullptr) return v;
  v.status = reader.EnumerateVolumes(window);
  v.reads = reader.reads;
  v.out_of_range = reader.out_of_range;
  v.runaway = reader.runaway;
  if (DiskVolumeEnumerator* e = reader.Volumes()) {
    PartitionPosition it, end;
    e->Begin(it);
    e->End(end);
    for (; it != end; ++it) v.described.push_back(Describe(*it));
  }
  return v;
}

// Runs the probe and the parser alone on the disk's 0x42 partition; the parser's last code.
uint32_t ParseCode(const std::vector<uint8_t>& image) {
  IOBlock* window = IOBlock::Create(8, 512, nullptr);
  if (window == nullptr) return 0;
  const uint8_t* entry = image.data() + 446;
  MBRPartitionMetadata parent(0, 1, entry, LoadLe32(entry + 8));
  const uint64_t capacity = image.size() / 512;
  // Loads the window from the sector in its index, which the probe or parser sets before asking
  // for data. Near the end the length shrinks: at sector 32767 of 32768 only 512 bytes are copied.
  auto fill = [&] {
    uint64_t bytes = std::min<uint64_t>(window->capacity, (capacity - window->index) * 512);
    window->length = bytes;
    std::memcpy(window->data, image.data() + window->index * 512, bytes);
  };
  window->index = 0;
  fill();
  PartitionParser* parser = nullptr;
  uint32_t r = LDM::Probe(nullptr, window, capacity, &parent, &parser);
  // The cap keeps a probe that asks for data forever from hanging the test.
  for (int i = 0; r == kPartNeedData && i < 10; ++i) {
    fill();
    r = LDM::Probe(nullptr, window, capacity, &parent, &parser);
  }
  // If the probe does not create a parser, its own code is what gets returned.
  if (r == kPartCreated) {
    DiskVolumeEnumerator::DiskPartitionStorage next;
    // Refills on a request for data, simply calls again on code 2, and takes any other code as the
    // final one.
    for (int i = 0; i < 10000; ++i) {
      r = parser->Parse(window, &next);
      if (r == kPartNeedData)
        fill();
      else if (r != 2)
        break;
    }
    // The probe hands the parser over to its caller, which has to free it.
    delete parser;
  }
  IOBlock::Destroy(window);
  return r;
}

// Starts are shifted by the logical start of 63: 100 becomes 163 and 9100 becomes 9163. Volume2
// keeps its full size of 2200 although its last 700 sectors are on the other disk. The RAID-5
// volume and the one lying wholly elsewhere give no line.
const std::vector<std::string> kMixedExpected = {
    "type 7 id 0a0b0c0d-0001-0002-0003-000000000001 size 2048: 163+2048@0",
    "type 7 id 0a0b0c0d-0001-0002-0003-000000000002 size 2200: 3063+1000@0 5063+500@1000",
    "type 7 id 0a0b0c0d-0001-0002-0003-000000000003 size 2048: 8063+1024@0 col 0/2 ss 128 "
    "9163+1024@0 col 1/2 ss 128",
};

TEST(LdmProbeTest, SimpleSpannedAndStripedVolumesRaid5LeftOut) {
  std::vector<uint8_t> image = MixedDisk(Layout());
  // A window of one sector forces a new read for each sector needed, while 64 holds many at once;
  // the result must be the same.
  for (uint64_t window : {1ull, 8ull, 64ull}) {
    Volumes v = Probe(image, window);
    EXPECT_EQ(v.status, 0);
    EXPECT_FALSE(v.out_of_range);
    EXPECT_EQ(v.described, kMixedExpected) << "window " << window;
  }
  EXPECT_EQ(ParseCode(image), uint32_t(kPartFinished));
}

// The first volume is cut in two, with the lower sequence number on its second half. Joining by
// sequence would scramble the record, so getting the usual result proves the fragment number is
// used.
TEST(LdmProbeTest, FragmentsJoinInFragmentOrderWhateverTheirSequence) {
  std::vector<uint8_t> image = MixedDisk(Layout(), 0x07, true);
  Volumes v = Probe(image, 8);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.described, kMixedExpected);
}

TEST(LdmProbeTest, DamagedDatabasesYieldNoVolume) {
  // A change edits the layout before building, so the checksums still match and only the intended
  // rule is broken. A patch damages the finished bytes.
  struct Case {
    const char* name;
    void (*change)(Layout*);
    void (*patch)(std::vector<uint8_t>*, const Layout&);
    uint32_t code;
    const char* found = "type 66";  // the only record left
  };
  // With a logical size of 4000, Volume1 ends at 2148 and fits, but the extent of Volume2 at 5000
  // does not. The bad slot is number 17: four sectors of four slots, then 128 bytes.
  const Case cases[] = {
      {"committed and pending sequences differ", [](Layout* l) { l->pending = 8; }, nullptr,
       kPartBadData},
      // Volumes reported before the one that fails stay.
      {"partition outside the logical disk", [](Layout* l) { l->logical_size = 4000; }, nullptr,
       kPartBadData, "size 2048: 163+2048@0"},
      {"record area past the configuration",
       [](Layout* l) {
         // The area would end at 2000 + 64 = 2064, past the 2048 sectors of the configuration.
         // Starting 100 sectors earlier keeps the builder inside the image, as 30620 + 2064 is
         // 32684.
         l->config_start = 32768 - 2048 - 100;
         l->config_offset = 2000;
       },
       nullptr, kPartBadData},
      {"not a record in a slot", nullptr,
       [](std::vector<uint8_t>* img, const Layout& l) {
         (*img)[(l.config_start + l.config_offset + 5) * 512 + 128] = 'X';
       },
       kPartBadData},
      {"table of contents checksum", nullptr,
       [](std::vector<uint8_t>* img, const Layout& l) {
         (*img)[(l.config_start + l.toc_offset) * 512 + 0x40] ^= 1;
       },
       kPartBadData},
      {"disk not in the database",
       [](Layout* l) { l->disk_guid = "12121212-2222-3333-4444-555555555555"; }, nullptr,
       kPartBadData},
  };
  for (const Case& c : cases) {
    Layout layout;
    if (c.change) c.change(&layout);
    std::vector<uint8_t> image = MixedDisk(layout);
    if (c.patch) c.patch(&image, layout);
    Volumes v = Probe(image, 8);
    // A damaged database is no error of the enumeration as a whole; only ParseCode shows the
    // refusal.
    EXPECT_EQ(v.status, 0) << c.name;
    EXPECT_FALSE(v.out_of_range) << c.name;
    // Without volumes the level ends with the dynamic partition itself.
    ASSERT_EQ(v.described.size(), 1u) << c.name;
    EXPECT_NE(v.described[0].find(c.found), std::string::npos) << c.name << ": " << v.described[0];
    EXPECT_EQ(ParseCode(image), c.code) << c.name;
  }
}

TEST(LdmProbeTest, PrivateHeaderChecks) {
  const Layout layout;
  const uint64_t ph = layout.private_sector * 512;
  struct Case {
    const char* name;
    uint32_t offset;
    bool reseal;
  };
  // The flipped bit turns version 2 into 18 and the configuration size 2048 into 2064, since 0x13A
  // is the lowest byte of the field at 0x133.
  const Case cases[] = {
      {"checksum", 0x40, false},
      {"magic", 0, true},
      {"version", 0x0D, true},
      {"config size", 0x13A, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = MixedDisk(layout);
    image[ph + c.offset] ^= 0x10;
    if (c.reseal) {
      // The sum covers its own field, so the old value is cleared first. With a valid sum, only
      // the named check can refuse the header.
      StoreBe32(&image[ph + 8], 0);
      StoreBe32(&image[ph + 8], Sum(&image[ph], 391));
    }
    Volumes v = Probe(image, 8);
    EXPECT_EQ(v.status, 0) << c.name;
    // The 0x42 partition is carried on as it is when no probe takes it.
    ASSERT_EQ(v.described.size(), 1u) << c.name;
    EXPECT_NE(v.described[0].find("type 66"), std::string::npos) << c.name;
  }
}

TEST(LdmProbeTest, VolumeOfTheDynamicTypeEndsAtTheLevelCap) {
  // A volume whose own type leads back to the disk's database is found again at every level.
  std::vector<uint8_t> image = MixedDisk(Layout(), 0x42);
  // Volume1 gets type 0x42, so probing it leads to the same private header at the end of the disk.
  Volumes v = Probe(image, 64);
  EXPECT_EQ(v.status, 0);
  EXPECT_FALSE(v.runaway);
  EXPECT_FALSE(v.out_of_range);
  EXPECT_FALSE(v.described.empty());
  // The bound grows with the number of levels, so it shows that the level cap ended the search,
  // well before the reader's own limit.
  EXPECT_LT(v.reads, 64u * kMaxProbeLevels);
}

TEST(LdmProbeTest, GptDiskWithMetadataAndDataPartitions) {
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/gpt-ldm.img";
  int status = -1;
  // An alignment of 1 lets the partitions start right after the primary GPT: metadata in 34 to
  // 2081, exactly 2048 sectors, then data from 2082 to 32734.
  std::string out =
      Capture("truncate -s 16M " + path +
                  " && sgdisk -a 1 -n 1:34:2081 -t 1:5808C8AA-7E8F-42E0-85D2-E1E90434CFB3 "
                  "-n 2:2082:32734 -t 2:AF9B60A0-1431-4F62-BC68-3311714A69AD " +
                  path + " 2>&1",
              &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<uint8_t> image;
  {
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    image.resize(32768 * 512);
    ASSERT_EQ(fread(image.data(), 1, image.size(), f), image.size());
    fclose(f);
  }
  RemoveTree(dir);
  // The private header goes into the last sector of the metadata partition and the configuration
  // starts at its first. The logical disk is the data partition, 30653 sectors long.
  Layout layout;
  layout.private_sector = 2081;
  layout.config_start = 34;
  layout.logical_start = 2082;
  layout.logical_size = 32734 - 2082 + 1;
  Builder b(layout);
  b.DiskGroup();
  const uint64_t here = b.Disk(kThisDisk);
  const uint64_t volume =
      b.Volume("Volume1", "gen", 4096, 0x07, "0a0b0c0d-0001-0002-0003-000000000009");
  b.Partition(b.Component(volume), here, 10, 4096, 0);
  std::vector<uint8_t> built = image;
  b.Write(&built);
  // Keep the GPT's own sectors: the builder writes only the database.
  std::memcpy(built.data(), image.data(), 34 * 512);
  // The backup GPT takes the last 33 sectors, from 32735, directly behind the data partition.
  std::memcpy(built.data() + (32768 - 33) * 512, image.data() + (32768 - 33) * 512, 33 * 512);
  // The expected start is the logical start plus the partition's own: 2082 + 10 = 2092.
  for (uint64_t window : {1ull, 8ull}) {
    Volumes v = Probe(built, window);
    EXPECT_EQ(v.status, 0);
    // The data partition contributes nothing and is not carried over; the metadata partition
    // yields the volume.
    EXPECT_EQ(v.described,
              (std::vector<std::string>{
                  "type 7 id 0a0b0c0d-0001-0002-0003-000000000009 size 4096: 2092+4096@0"}))
        << "window " << window;
  }
}

}  // namespace
