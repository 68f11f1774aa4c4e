// The volume reader over LVM2 volumes made by the real LVM tools on two loop-backed disk images:
// every physical extent carries a pattern that names its disk and byte, and each read must give
// the bytes that the tools' own extent map puts at that volume offset.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "disk/lvm_volume.h"
#include "disk/volume_reader.h"
#include "lvm_test_util.h"
#include "volume_test_util.h"

using namespace volume_test;

namespace {

// The chunk geometry both ways: every sector of a chunk maps to a volume sector that maps back
// to it, and only one chunk of a striped set holds each volume sector.
TEST(VolumeChunkMapTest, MapsBothWaysAndRefusesBadColumns) {
  // The chunks of a case form one volume. Tiling is checked for the set as a whole, so the ranges
  // in `from` and `to` must match the sizes below.
  struct Case {
    const char* name;
    std::vector<VolumeChunk> set;  // chunks that together cover volume sectors [from, to)
    uint64_t from, to;
  };
  // Takes the place on the disk first (first sector, count), then the place in the volume (start,
  // column, number of columns, stripe size).
  auto chunk = [](uint64_t first, uint64_t count, uint64_t start, uint32_t col, uint32_t cols,
                  uint64_t ss) {
    VolumeChunk c;
    c.first = first;
    c.count = count;
    c.volume_start = start;
    c.stripe_index = col;
    c.stripe_count = cols;
    c.stripe_size = ss;
    return c;
  };
  // The range of a striped set is the sum of its chunks: two chunks of 32 sectors from volume
  // sector 40 end at 40 + 64 = 104, and three of 24 from 0 end at 72. Zero or one column with
  // stripe size 0 means that the chunk is mapped in one piece.
  const Case cases[] = {
      {"linear", {chunk(100, 50, 0, 0, 0, 0)}, 0, 50},
      {"spanned", {chunk(100, 50, 0, 0, 1, 0), chunk(900, 30, 50, 0, 1, 0)}, 0, 80},
      {"two stripes at 40", {chunk(10, 32, 40, 0, 2, 8), chunk(500, 32, 40, 1, 2, 8)}, 40, 104},
      {"three stripes",
       {chunk(0, 24, 0, 0, 3, 4), chunk(100, 24, 0, 1, 3, 4), chunk(200, 24, 0, 2, 3, 4)},
       0,
       72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes from chunk offset to volume sector and back. `run` says how many sectors may be used
    // from that offset, so it must be at least one and must not reach past the end of the chunk.
    for (const VolumeChunk& k : c.set)
      for (uint64_t o = 0; o < k.count; ++o) {
        uint64_t back = 0, run = 0;
        ASSERT_TRUE(volume_chunk::ChunkOffsetOf(k, volume_chunk::VolumeSectorOf(k, o), &back, &run))
            << o;
        EXPECT_EQ(back, o);
        EXPECT_GE(run, 1u);
        EXPECT_LE(back + run, k.count);
      }
    // Starts one sector early, unless the range begins at 0, and goes on to `to` itself, so the
    // sectors just outside are tried as well. For the stripes at 40 that is 39 to 104, where 39
    // and 104 must have no holder.
    for (uint64_t v = c.from - (c.from ? 1 : 0); v <= c.to; ++v) {
      int holders = 0;
      for (const VolumeChunk& k : c.set) {
        uint64_t o = 0, run = 0;
        if (volume_chunk::ChunkOffsetOf(k, v, &o, &run)) ++holders;
      }
      EXPECT_EQ(holders, (v >= c.from && v < c.to) ? 1 : 0) << v;
    }
  }
  // A stripe size without columns, or a column number equal to the column count, must be refused,
  // not used in the arithmetic. With stripes of 8 sectors, sector 16 is where a third column would
  // begin.
  uint64_t o = 0, run = 0;
  EXPECT_FALSE(volume_chunk::ChunkOffsetOf(chunk(0, 16, 0, 0, 0, 8), 0, &o, &run));  // no columns
  EXPECT_FALSE(
      volume_chunk::ChunkOffsetOf(chunk(0, 16, 0, 2, 2, 8), 16, &o, &run));  // column beyond
}

// What the LVM tools report about the pair of disks.
struct ToolMap {
  // One run of extents of a volume. With a stripe size the ranges are the columns in order;
  // without one, each range is a full copy of the run.
  struct Seg {
    uint64_t start = 0;  // extents
    std::vector<std::string> ranges;
    uint64_t stripe_size = 0;  // sectors
  };
  // The script's exit code. It stays -1 if the script did not exit normally, and 77 makes the
  // tests skip.
  int status = -1;
  std::string output;
  uint64_t extent = 0;  // sectors
  std::vector<std::string> files;
  // The index is the position in `files`, and it is also the disk number written into the pattern.
  std::map<std::string, int> disk_of;  // device -> disk index
  // First sector of extent 0 on each device, counted from the start of the disk.
  std::map<std::string, uint64_t> pe_start;
  // Segments by volume name. Hidden sub-volumes are looked up with their name in square brackets.
  std::map<std::string, std::vector<Seg>> lvs;
};

// Runs the script and turns its lines into a map. Lines whose first word is not known are passed
// over, which lets other tool output mix in; the full text is kept in `output` for failure
// messages.
ToolMap MakePair(const std::string& image) {
  ToolMap m;
  m.output = disk_test::Capture(lvm_test::LvmScript() + " pair " + image + " 2>&1", &m.status);
  // The wait status becomes a plain exit code, so that it can be compared with 0 and 77.
  m.status = WIFEXITED(m.status) ? WEXITSTATUS(m.status) : -1;
  std::istringstream in(m.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "extent") {
      words >> m.extent;
    } else if (what == "pv") {
      std::string dev, file;
      uint64_t start = 0, pe = 0;
      words >> dev >> start >> pe >> file;
      // The size is read before the file is appended, so it is the index that this file is about
      // to get.
      m.disk_of[dev] = int(m.files.size());
      m.pe_start[dev] = pe;
      m.files.push_back(file);
    } else if (what == "seg" || what == "stripes") {
      // The rest of the line is `name;start;tail`. For "seg span;10;..." the name is "span", the
      // start is extent 10, and the tail holds the ranges separated by blanks. A "stripes" line
      // has the stripe size as its tail.
      const std::string rest = line.substr(what.size() + 1);
      const size_t s1 = rest.find(';'), s2 = rest.find(';', s1 + 1);
      const std::string name = rest.substr(0, s1);
      const uint64_t start = std::stoull(rest.substr(s1 + 1, s2 - s1 - 1));
      const std::string tail = rest.substr(s2 + 1);
      if (what == "seg") {
        ToolMap::Seg seg;
        seg.start = start;
        std::istringstream ranges(tail);
        std::string r;
        while (ranges >> r) seg.ranges.push_back(r);
        m.lvs[name].push_back(seg);
      } else {
        // A stripe size is attached by volume name and start extent, so its line has to come after
        // the "seg" line of the same segment; otherwise nothing matches and the segment counts as
        // not striped.
        for (ToolMap::Seg& seg : m.lvs[name])
          if (seg.start == start) seg.stripe_size = std::stoull(tail);
      }
    }
  }
  return m;
}

// Where one copy of a volume byte is stored; comparing it with the pattern needs both the disk and
// the position.
struct Place {
  int disk;
  uint64_t pos;  // byte of the disk
};

// Every copy of byte `x` of the volume, as the tools' map places it.
std::vector<Place> Places(const ToolMap& m, const std::string& lv, uint64_t x) {
  // Extents are counted in sectors, but all the arithmetic here is in bytes.
  const uint64_t ext = m.extent * 512;
  std::vector<Place> out;
  for (const ToolMap::Seg& seg : m.lvs.at(lv)) {
    // Only segments that start behind `x` are dropped here. Those that end before it are dropped
    // by the length checks further down.
    if (x < seg.start * ext) continue;
    const uint64_t r = x - seg.start * ext;
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> rs;
    for (const std::string& text : seg.ranges) {
      std::string dev;
      uint64_t a = 0, b = 0;
      // Both ends of a range belong to it, hence the `b - a + 1` below: extents 0 to 9 are ten
      // extents.
      lvm_test::SplitRange(text, &dev, &a, &b);
      rs.emplace_back(dev, a, b);
    }
    auto place = [&](const std::string& dev, uint64_t extent, uint64_t within) {
      out.push_back(Place{m.disk_of.at(dev), m.pe_start.at(dev) * 512 + extent * ext + within});
    };
    // Each range that reaches as far as `r` adds one place. The order of the ranges is kept,
    // because callers take the first place as the preferred copy.
    if (seg.stripe_size == 0) {
      for (const auto& [dev, a, b] : rs) {
        if (r >= (b - a + 1) * ext) continue;
        if (m.disk_of.count(dev) != 0) {
          place(dev, a, r);
        } else {  // a hidden image sub-volume: its own single range
          // The range counts extents of the sub-volume, not of a disk. The sub-volume's own start
          // extent `sa` is added to get the extent on the physical volume. `at` throws if the
          // sub-volume was not reported.
          std::string pv;
          uint64_t sa = 0, sb = 0;
          lvm_test::SplitRange(m.lvs.at("[" + dev + "]").at(0).ranges.at(0), &pv, &sa, &sb);
          place(pv, sa + a, r);
        }
      }
    } else {
      // Stripes go round the columns. With 64 KiB stripes on two columns, r = 200000 lies in
      // stripe k = 3, which is column 1; one full stripe of that column comes before it, so the
      // offset there is 65536 + 3392 = 68928.
      const uint64_t ss = seg.stripe_size * 512, n = rs.size();
      // The length of the first column stands for all of them, so the columns must be equally
      // long.
      const uint64_t per = (std::get<2>(rs[0]) - std::get<1>(rs[0]) + 1) * ext;
      if (r >= per * n) continue;
      const uint64_t k = r / ss;
      const auto& [dev, a, b] = rs[k % n];
      (void)b;
      place(dev, a, (k / n) * ss + r % ss);
    }
  }
  return out;
}

// A file that cannot be examined counts as 0 bytes.
uint64_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The volume ends where its furthest segment ends. Columns add up while copies count once: two
// ranges of two extents give four extents when striped, but two when mirrored.
uint64_t VolumeBytes(const ToolMap& m, const std::string& lv) {
  uint64_t end = 0;
  for (const ToolMap::Seg& seg : m.lvs.at(lv)) {
    uint64_t extents = 0;
    for (const std::string& text : seg.ranges) {
      std::string dev;
      uint64_t a = 0, b = 0;
      lvm_test::SplitRange(text, &dev, &a, &b);
      extents = seg.stripe_size != 0 ? extents + (b - a + 1) : (b - a + 1);
    }
    end = std::max(end, (seg.start + extents) * m.extent * 512);
  }
  return end;
}

// The disks, the map and the records are made once and shared by the tests, which must not change
// them; a test that needs a damaged disk works on a copy from `CutCopy`. Opened members belong to
// the single test.
class LvmVolumeReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(disk_test::MakeTempDir());
    map_ = new ToolMap(MakePair(*dir_ + "/pair.img"));
    // `records_` stays null here. No test gets to use it, because `SetUp` skips or fails on every
    // status other than 0.
    if (map_->status != 0) return;
    records_ = new std::map<std::pair<int, std::string>, Record>();
    for (size_t d = 0; d < map_->files.size(); ++d) {
      struct stat st;
      ASSERT_EQ(stat(map_->files[d].c_str(), &st), 0);
      // Every extent of the physical volume (it spans the whole disk) gets the pattern.
      for (const auto& pv : map_->disk_of)
        if (pv.second == int(d)) {
          // The pattern starts at the first extent and leaves what lies in front of it as the
          // tools wrote it. The probe that follows still needs the metadata there.
          ASSERT_TRUE(FillPattern(map_->files[d], int(d), map_->pe_start.at(pv.first) * 512,
                                  uint64_t(st.st_size)));
        }
      for (Record& r : ProbeRecords(
               map_->files[d], uint64_t(st.st_size) / 512,
               [](IPartitionMetadata* p) { return dynamic_cast<LVMPartitionMetadata*>(p); })) {
        // A volume with parts on both disks has a record on each, so the disk index is part of the
        // key. The cast holds because the filter above passes LVM records alone.
        const std::string name = static_cast<LVMPartitionMetadata*>(r.get())->name();
        (*records_)[{int(d), name}] = std::move(r);
      }
    }
  }
  static void TearDownTestSuite() {
    disk_test::RemoveTree(*dir_);
    delete dir_;
    delete map_;
    delete records_;
  }
  void SetUp() override {
    if (map_->status == 77) GTEST_SKIP() << "no loop devices or LVM tools: " << map_->output;
    ASSERT_EQ(map_->status, 0) << map_->output;
    ASSERT_EQ(map_->files.size(), 2u);
  }

  // A reader of `lv` over the given files (by disk index; an empty name leaves the disk out).
  std::unique_ptr<VolumeReader> Open(const std::string& lv, const std::vector<std::string>& files) {
    // The reader is given plain pointers to the members. `members_` owns them until the test
    // object is destroyed, which is after the reader in the test body is gone.
    auto reader = std::make_unique<VolumeReader>(512);
    for (size_t d = 0; d < files.size(); ++d) {
      if (files[d].empty()) continue;
      auto member = std::make_unique<FileVolumeMember>();
      EXPECT_EQ(member->Open(files[d]), 0) << files[d];
      // The record is from the probe of the undamaged disk, even when the file is a cut copy. This
      // is how a reader comes to have a chunk that its file can no longer hold.
      auto it = records_->find({int(d), lv});
      // A disk with no part of the volume is opened but not added to the reader.
      if (it != records_->end()) {
        EXPECT_EQ(reader->AddMember(member.get(), it->second.get()), 0);
      }
      members_.push_back(std::move(member));
    }
    return reader;
  }

  // A copy of disk `d` cut to `bytes`.
  std::string CutCopy(int d, uint64_t bytes) {
    // The counter keeps the copies of one test apart. They lie in the shared directory and go away
    // with it.
    const std::string copy = *dir_ + "/cut" + std::to_string(cuts_++) + ".img";
    std::string cmd = "cp '" + map_->files[size_t(d)] + "' '" + copy + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    EXPECT_TRUE(TruncateFile(copy, bytes));
    return copy;
  }

  // Checks one read against the tools' map, taking each byte from the first copy on a disk
  // that `healthy` accepts.
  void Check(
      VolumeReader* reader, const std::string& lv, uint64_t offset, uint64_t length,
      const std::function<bool(int)>& healthy = [](int) { return true; }) {
    const uint64_t size = VolumeBytes(*map_, lv);
    ASSERT_EQ(reader->Size(), size);
    // An offset at or past the end is handled first, since `size - offset` would wrap around
    // there.
    const uint64_t want = offset >= size ? 0 : std::min(length, size - offset);
    // One more byte than asked for, filled with 0xEE, shows whether the read writes past its
    // length.
    std::vector<uint8_t> buf(size_t(length) + 1, 0xEE);
    // A start value that no read can return, so a count that was never set is noticed.
    uint64_t got = ~0ull;
    ASSERT_EQ(reader->Read(offset, length, buf.data(), &got), 0);
    ASSERT_EQ(got, want);
    for (uint64_t i = 0; i < want; ++i) {
      int disk = -1;
      uint64_t pos = 0;
      // The pattern names the disk, so the comparison also proves which copy was read: the right
      // data from a later copy would fail while an earlier one is healthy.
      for (const Place& p : Places(*map_, lv, offset + i))
        if (healthy(p.disk)) {
          disk = p.disk;
          pos = p.pos;
          break;
        }
      ASSERT_GE(disk, 0) << "the tools map no copy of byte " << offset + i;
      ASSERT_EQ(buf[size_t(i)], PatternByte(disk, pos)) << lv << " byte " << offset + i;
    }
    EXPECT_EQ(buf[size_t(length)], 0xEE) << "wrote past the length";
  }

  static std::string* dir_;
  static ToolMap* map_;
  static std::map<std::pair<int, std::string>, Record>* records_;
  std::vector<std::unique_ptr<FileVolumeMember>> members_;
  int cuts_ = 0;
};
std::string* LvmVolumeReaderTest::dir_ = nullptr;
ToolMap* LvmVolumeReaderTest::map_ = nullptr;
std::map<std::pair<int, std::string>, Record>* LvmVolumeReaderTest::records_ = nullptr;

TEST_F(LvmVolumeReaderTest, ReadsWhatTheToolsMapSays) {
  // The stripe size here only picks interesting offsets. The expected bytes come from the tools'
  // map.
  const uint64_t mib = 1 << 20, ext = map_->extent * 512, stripe = 64 * 1024;
  struct Case {
    const char* name;
    const char* lv;
    uint64_t offset, length;
  };
  const uint64_t span = VolumeBytes(*map_, "span"), striped = VolumeBytes(*map_, "stripe"),
                 mirror = VolumeBytes(*map_, "mirror");
  // The offsets in the table rest on these sizes, so they are checked before any case runs.
  ASSERT_EQ(span, 12 * ext);
  ASSERT_EQ(striped, 4 * ext);
  ASSERT_EQ(mirror, 2 * ext);
  // The read across the disk boundary takes 777 bytes from one disk and 1223 from the other. The
  // read of 300 bytes that starts 100 before the end must return 100. The offset far past the end
  // is chosen so that offset plus length is just the largest 64-bit number and does not wrap.
  const Case cases[] = {
      {"linear: first sector", "span", 0, 512},
      {"linear: across the disk boundary, unaligned", "span", 10 * ext - 777, 2000},
      {"linear: the whole volume in one read", "span", 0, span},
      {"linear: the last byte", "span", span - 1, 1},
      {"linear: a read over the end is cut", "span", span - 100, 300},
      {"linear: past the end", "span", span, 10},
      {"linear: far past the end", "span", ~0ull - 5, 5},
      {"striped: across one stripe boundary, unaligned", "stripe", stripe - 3, 9},
      {"striped: across three stripe boundaries", "stripe", stripe - 5, 2 * stripe + 700},
      {"striped: across the extent boundary", "stripe", 2 * ext - 4096 - 1, 8192 + 3},
      {"striped: the whole volume", "stripe", 0, striped},
      {"striped: inside the second stripe", "stripe", stripe + 513, 1000},
      {"striped: the last byte", "stripe", striped - 1, 1},
      {"striped: over the end", "stripe", striped - 10, mib},
      {"mirror: the whole volume from the first copy", "mirror", 0, mirror},
      {"mirror: unaligned in the second extent", "mirror", ext + 3, 5000},
  };
  // Each reader serves all cases of its volume, one after the other.
  std::map<std::string, std::unique_ptr<VolumeReader>> readers;
  for (const char* lv : {"span", "stripe", "mirror"}) readers[lv] = Open(lv, map_->files);
  EXPECT_EQ(readers["stripe"]->ChunkCount(), 2u);
  EXPECT_EQ(readers["mirror"]->ChunkCount(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed assertion inside `Check` ends that call only, so the remaining cases still run.
    Check(readers[c.lv].get(), c.lv, c.offset, c.length);
  }
}

TEST_F(LvmVolumeReaderTest, DamagedOrMissingDisks) {
  const uint64_t ext = map_->extent * 512;
  const Place span_tail = Places(*map_, "span", 10 * ext).at(0);  // on the disk that holds the tail
  const Place mirror_first = Places(*map_, "mirror", 0).at(0);
  // The cases below shorten or leave out disk 0 alone, so they mean something only if these parts
  // lie on it.
  ASSERT_EQ(span_tail.disk, 0);
  ASSERT_EQ(mirror_first.disk, 0);
  const std::string whole1 = map_->files[1];
  // Disk 0 cut just before the span's tail and the first mirror copy end.
  const std::string short0 = CutCopy(0, span_tail.pos + ext);
  // The copy is two extents long and the file now ends after the first, so the chunk reaches one
  // extent past the end of its disk.
  const std::string early0 = CutCopy(0, mirror_first.pos + ext);
  struct Case {
    const char* name;
    const char* lv;
    std::vector<std::string> files;
    bool cut_after_open;  // disk 0 shrinks once open: its reads fail
    uint64_t offset, length;
    int code;  // 0: read as the map says from the copies on healthy disks
  };
  // In the first case the 512 bytes asked for are still in the file; the error must come from the
  // chunk, which ends beyond it. In the third only the second of two bytes is unmapped, and still
  // the whole read must fail.
  const Case cases[] = {
      {"span: chunk beyond the end of its disk",
       "span",
       {short0, whole1},
       false,
       10 * ext,
       512,
       kVolumeOutsideDisk},
      {"span: the part on the whole disk still reads",
       "span",
       {short0, whole1},
       false,
       0,
       10 * ext,
       0},
      {"span: disk 0 missing", "span", {"", whole1}, false, 10 * ext - 1, 2, kVolumeNotMapped},
      {"span: disk 0 missing, the rest reads", "span", {"", whole1}, false, 5, 4096, 0},
      {"span: disk 0 fails its reads", "span", {"", whole1}, true, 11 * ext, 10, kVolumeReadFailed},
      {"stripe: disk 0 fails its reads", "stripe", {"", whole1}, true, 0, 512, kVolumeReadFailed},
      {"mirror: first copy beyond its disk, second copy serves",
       "mirror",
       {early0, whole1},
       false,
       0,
       2 * ext,
       0},
      {"mirror: first copy fails its reads, second copy serves",
       "mirror",
       {"", whole1},
       true,
       100,
       ext,
       0},
      {"mirror: only the second disk", "mirror", {"", whole1}, false, ext - 7, 14, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> files = c.files;
    std::string shrinking;
    // The copy has its full size while the reader is built, so adding the member succeeds and the
    // trouble shows up only when reading.
    if (c.cut_after_open) files[0] = shrinking = CutCopy(0, FileBytes(map_->files[0]));
    auto reader = Open(c.lv, files);
    if (c.cut_after_open) {
      ASSERT_TRUE(TruncateFile(shrinking, 4096));
    }
    if (c.code == 0) {
      // Disk 0 counts as healthy only when it is the untouched original. For any cut copy the
      // expected bytes must all come from disk 1.
      const bool disk0 = files[0] == map_->files[0];
      Check(reader.get(), c.lv, c.offset, c.length, [&](int d) { return d == 1 || disk0; });
      continue;
    }
    std::vector<uint8_t> buf(size_t(c.length));
    // A failed read must set the count to 0, not leave the old value.
    uint64_t got = 7;
    EXPECT_EQ(reader->Read(c.offset, c.length, buf.data(), &got), c.code);
    EXPECT_EQ(got, 0u);
  }
}

}  // namespace
