// The volume reader over dynamic-disk volumes: two disk images that carry one database (written
// by the test builder), simple, spanned, striped and mirrored volumes, and a pattern in the
// logical disk area that names the disk and byte every volume byte must come from.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "disk/ldm_volume.h"
#include "disk/lvm_volume.h"
#include "disk/volume_reader.h"
#include "ldm_image.h"
#include "platform/guid.h"
#include "volume_test_util.h"

using namespace volume_test;

namespace {

constexpr uint64_t kStripe = 128;  // sectors

// One partition of a volume, as the database says.
struct Part {
  int disk;
  int component;
  uint64_t start;  // from the logical disk start
  uint64_t size;
  uint64_t offset;  // in the volume
  int column;       // -1: not striped
};

struct VolumeDef {
  const char* name;
  const char* guid;
  uint64_t size;
  bool striped;
  std::vector<Part> parts;
};

const std::vector<VolumeDef>& Volumes() {
  static const std::vector<VolumeDef> v = {
      {"simple", "0a0b0c0d-0001-0002-0003-000000000001", 2048, false, {{0, 0, 100, 2048, 0, -1}}},
      {"spanned",
       "0a0b0c0d-0001-0002-0003-000000000002",
       1700,
       false,
       {{0, 0, 3000, 1000, 0, -1}, {1, 0, 0, 700, 1000, -1}}},
      {"striped",
       "0a0b0c0d-0001-0002-0003-000000000003",
       2048,
       true,
       {{0, 0, 8000, 1024, 0, 0}, {1, 0, 8000, 1024, 0, 1}}},
      {"mirror",
       "0a0b0c0d-0001-0002-0003-000000000004",
       1024,
       false,
       {{0, 0, 12000, 1024, 0, -1}, {1, 1, 14000, 1024, 0, -1}}},
  };
  return v;
}

const char* const kDisks[2] = {ldm_test::kThisDisk, ldm_test::kOtherDisk};

// The image of disk `d`: the group's database (the same on both disks) behind an MBR entry.
std::vector<uint8_t> DiskImage(int d) {
  ldm_test::Layout layout;
  layout.disk_guid = kDisks[d];
  ldm_test::Builder b(layout);
  b.DiskGroup();
  const uint64_t disk_ids[2] = {b.Disk(kDisks[0]), b.DiskBinary(kDisks[1])};
  for (const VolumeDef& v : Volumes()) {
    const uint64_t id = b.Volume(v.name, "gen", v.size, 0x07, v.guid);
    std::map<int, uint64_t> components;
    for (const Part& p : v.parts) {
      if (components.count(p.component) == 0)
        components[p.component] = v.striped ? b.Component(id, kStripe, 2) : b.Component(id);
      b.Partition(components[p.component], disk_ids[p.disk], p.start, p.size, p.offset, p.column);
    }
  }
  std::vector<uint8_t> image;
  b.Write(&image);
  ldm_test::WriteMbr(&image, 0x42, 63, uint32_t(layout.capacity - 63));
  return image;
}

// Where byte `x` of the volume lies: disk and byte, from the first part on a healthy disk.
bool Where(const VolumeDef& v, uint64_t x, const std::function<bool(int)>& healthy, int* disk,
           uint64_t* pos) {
  const ldm_test::Layout layout;
  const uint64_t sector = x / 512;
  for (const Part& p : v.parts) {
    if (!healthy(p.disk)) continue;
    uint64_t at = 0;
    if (!v.striped) {
      if (sector < p.offset || sector >= p.offset + p.size) continue;
      at = p.start + sector - p.offset;
    } else {
      const uint64_t k = sector / kStripe;
      if (int(k % 2) != p.column) continue;
      at = p.start + (k / 2) * kStripe + sector % kStripe;
    }
    *disk = p.disk;
    *pos = (layout.logical_start + at) * 512 + x % 512;
    return true;
  }
  return false;
}

class LdmVolumeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    const ldm_test::Layout layout;
    for (int d = 0; d < 2; ++d) {
      files_[d] = dir_ + "/disk" + std::to_string(d) + ".img";
      const std::vector<uint8_t> image = DiskImage(d);
      FILE* f = fopen(files_[d].c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(fwrite(image.data(), 1, image.size(), f), image.size());
      fclose(f);
      ASSERT_TRUE(FillPattern(files_[d], d, layout.logical_start * 512,
                              (layout.logical_start + layout.logical_size) * 512));
      for (Record& r : ProbeRecords(files_[d], layout.capacity, [](IPartitionMetadata* p) {
             return dynamic_cast<LDMPartitionMetadata*>(p);
           })) {
        const std::string guid =
            FormatGuidText(static_cast<LDMPartitionMetadata*>(r.get())->volume().guid, false);
        records_[{d, guid}] = std::move(r);
      }
    }
    // Disk 0 holds a part of every volume, disk 1 of all but the simple one.
    ASSERT_EQ(records_.size(), 7u);
  }
  void TearDown() override { disk_test::RemoveTree(dir_); }

  std::unique_ptr<VolumeReader> Open(const VolumeDef& v, const std::string (&files)[2]) {
    auto reader = std::make_unique<VolumeReader>(512);
    for (int d = 0; d < 2; ++d) {
      if (files[d].empty()) continue;
      auto member = std::make_unique<FileVolumeMember>();
      EXPECT_EQ(member->Open(files[d]), 0);
      auto it = records_.find({d, v.guid});
      if (it != records_.end()) {
        EXPECT_EQ(reader->AddMember(member.get(), it->second.get()), 0);
      }
      members_.push_back(std::move(member));
    }
    return reader;
  }

  std::string dir_;
  std::string files_[2];
  std::map<std::pair<int, std::string>, Record> records_;
  std::vector<std::unique_ptr<FileVolumeMember>> members_;
};

TEST_F(LdmVolumeReaderTest, SimpleSpannedStripedAndMirroredVolumes) {
  struct Case {
    const char* name;
    size_t volume;
    uint64_t offset, length;
    bool disk0;  // false: disk 0 is not given to the reader
    int code;
  };
  const uint64_t s = kStripe * 512;
  const Case cases[] = {
      {"simple: whole", 0, 0, 2048 * 512, true, 0},
      {"simple: unaligned over the end", 0, 2048 * 512 - 3, 100, true, 0},
      {"spanned: across the disks, unaligned", 1, 1000 * 512 - 5, 1030, true, 0},
      {"spanned: whole", 1, 0, 1700 * 512, true, 0},
      {"spanned: the last byte", 1, 1700 * 512 - 1, 1, true, 0},
      {"spanned: past the end", 1, 1700 * 512, 1, true, 0},
      {"spanned: without disk 0", 1, 999 * 512, 1024, false, kVolumeNotMapped},
      {"striped: across stripes, unaligned", 2, s - 11, 2 * s + 22, true, 0},
      {"striped: whole", 2, 0, 2048 * 512, true, 0},
      {"striped: without disk 0", 2, s - 1, 2, false, kVolumeNotMapped},
      {"mirror: whole from the first copy", 3, 0, 1024 * 512, true, 0},
      {"mirror: from the second copy without disk 0", 3, 77, 5000, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VolumeDef& v = Volumes()[c.volume];
    const std::string files[2] = {c.disk0 ? files_[0] : "", files_[1]};
    auto reader = Open(v, files);
    ASSERT_EQ(reader->Size(), v.size * 512);
    std::vector<uint8_t> buf(size_t(c.length) + 1, 0xEE);
    uint64_t got = 9;
    ASSERT_EQ(reader->Read(c.offset, c.length, buf.data(), &got), c.code);
    if (c.code != 0) continue;
    const uint64_t want =
        c.offset >= reader->Size() ? 0 : std::min(c.length, reader->Size() - c.offset);
    ASSERT_EQ(got, want);
    for (uint64_t i = 0; i < want; ++i) {
      int disk = -1;
      uint64_t pos = 0;
      ASSERT_TRUE(Where(
          v, c.offset + i, [&](int d) { return d == 1 || c.disk0; }, &disk, &pos));
      ASSERT_EQ(buf[size_t(i)], PatternByte(disk, pos)) << "byte " << c.offset + i;
    }
    EXPECT_EQ(buf[size_t(c.length)], 0xEE);
  }
}

// Records of another volume, records that disagree on the volume's size, or a striped chunk
// whose column lies outside its column count are refused before anything is read.
TEST_F(LdmVolumeReaderTest, RefusesRecordsThatDoNotFit) {
  const VolumeDef& striped = Volumes()[2];
  FileVolumeMember member;
  ASSERT_EQ(member.Open(files_[0]), 0);
  VolumeReader reader(512);
  ASSERT_EQ(reader.AddMember(&member, records_.at({0, striped.guid}).get()), 0);
  ASSERT_EQ(Volumes()[0].size, striped.size);
  EXPECT_EQ(reader.AddMember(&member, records_.at({0, Volumes()[0].guid}).get()), kVolumeBadLayout);
  auto* bad = static_cast<LDMPartitionMetadata*>(records_.at({1, striped.guid})->Clone());
  std::unique_ptr<IPartitionMetadata> owned(bad);
  bad->components()[0].partitions[0].index = 2;  // column 2 of 2
  EXPECT_EQ(reader.AddMember(&member, bad), kVolumeBadLayout);
  EXPECT_EQ(reader.ChunkCount(), 1u);
  uint64_t got = 0;
  EXPECT_EQ(reader.Read(0, 512, nullptr, &got), kVolumeBadArguments);

  // The same volume seen with two sizes.
  LVMPartitionMetadata first("lv", "same-id", 8), second("lv", "same-id", 8);
  first.set_sector_count(64);
  second.set_sector_count(72);
  LVMPartitionMetadata::Chunk chunk;
  chunk.chunk.first = 100;
  chunk.chunk.count = 64;
  ASSERT_TRUE(first.AddChunk(chunk));
  ASSERT_TRUE(second.AddChunk(chunk));
  VolumeReader lvm(512);
  EXPECT_EQ(lvm.AddMember(&member, &first), 0);
  EXPECT_EQ(lvm.AddMember(&member, &second), kVolumeBadLayout);
  EXPECT_EQ(lvm.Size(), 64u * 512);
}

}  // namespace
