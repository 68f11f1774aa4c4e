// Helpers of the LVM2 tests: images made by the LVM tools, what the tools report about them,
// what the probes find, and patching of labels, metadata areas and their checksums.
#pragma once

#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "disk/disk_volume_enumerator.h"
#include "disk/lvm_volume.h"
#include "disk/partition_parser.h"
#include "disk_test_util.h"
#include "platform/coding.h"

namespace lvm_test {

// first sector, count, volume offset
using Run = std::tuple<uint64_t, uint64_t, uint64_t>;
using VolumeMap = std::map<std::string, std::vector<Run>>;

// The LVM2 checksum, written out here so the tests do not rely on the code they check.
inline uint32_t LvmCrc(const uint8_t* p, size_t n) {
  return ~uint32_t(crc32(0x0A685930u, p, uInt(n)));
}

struct Made {
  int status = -1;  // 0 made, 77 no loop devices or tools
  std::string output;
  uint64_t extent = 0;  // sectors
  // device -> {partition start, pe_start}
  std::map<std::string, std::pair<uint64_t, uint64_t>> pvs;
  VolumeMap expected;  // visible volumes as the tools place them
};

inline std::string LvmScript() {
  return std::string(FERRO_SOURCE_DIR) + "/tests/disk/fixtures/make_lvm.sh";
}

// Splits "dev:a-b".
inline bool SplitRange(const std::string& text, std::string* dev, uint64_t* a, uint64_t* b) {
  size_t colon = text.rfind(':');
  size_t dash = text.rfind('-');
  if (colon == std::string::npos || dash == std::string::npos || dash < colon) return false;
  *dev = text.substr(0, colon);
  *a = std::stoull(text.substr(colon + 1, dash - colon - 1));
  *b = std::stoull(text.substr(dash + 1));
  return true;
}

// Runs the fixture script and turns `lvs -o seg_pe_ranges` into sectors: range start times the
// extent size plus pe_start plus the partition start. Ranges on hidden sub-volumes are
// followed to the sub-volume's own range.
inline Made MakeLvmImage(const std::string& kind, const std::string& image) {
  Made m;
  m.output = disk_test::Capture(LvmScript() + " " + kind + " " + image + " 2>&1", &m.status);
  m.status = WIFEXITED(m.status) ? WEXITSTATUS(m.status) : -1;
  if (m.status != 0) return m;
  struct Seg {
    std::string name;
    uint64_t start;
    std::vector<std::string> ranges;
  };
  std::vector<Seg> segs;
  std::istringstream in(m.output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    if (what == "extent") {
      words >> m.extent;
    } else if (what == "pv") {
      std::string dev;
      uint64_t start = 0, pe = 0;
      words >> dev >> start >> pe;
      m.pvs[dev] = {start, pe};
    } else if (what == "seg") {
      std::string rest = line.substr(4);
      size_t s1 = rest.find(';'), s2 = rest.find(';', s1 + 1);
      Seg seg{rest.substr(0, s1), std::stoull(rest.substr(s1 + 1, s2 - s1 - 1)), {}};
      std::istringstream ranges(rest.substr(s2 + 1));
      std::string r;
      while (ranges >> r) seg.ranges.push_back(r);
      segs.push_back(seg);
    }
  }
  for (const Seg& seg : segs) {
    if (seg.name.empty() || seg.name[0] == '[') continue;
    for (const std::string& r : seg.ranges) {
      std::string dev;
      uint64_t a = 0, b = 0;
      if (!SplitRange(r, &dev, &a, &b)) continue;
      uint64_t shift = 0;
      if (m.pvs.count(dev) == 0) {
        // A sub-volume: its single range on a physical volume.
        for (const Seg& sub : segs)
          if (sub.name == "[" + dev + "]" && sub.ranges.size() == 1) {
            uint64_t sa = 0, sb = 0;
            SplitRange(sub.ranges[0], &dev, &sa, &sb);
            shift = sa;
          }
      }
      auto pv = m.pvs.at(dev);
      m.expected[seg.name].emplace_back((a + shift) * m.extent + pv.second + pv.first,
                                        (b - a + 1) * m.extent, seg.start * m.extent);
    }
  }
  for (auto& v : m.expected) std::sort(v.second.begin(), v.second.end());
  return m;
}

struct Found {
  int status = -1;
  VolumeMap volumes;  // by name for LVM records, else by a description
  std::map<std::string, uint64_t> sizes;
  std::vector<PartitionChunk> chunks;  // every chunk, in record order
  size_t records = 0;
  std::vector<uint64_t> read_at;
  bool out_of_range = false;
};

// Enumerates an image file with the physical-disk probes through a window of that size.
inline Found ProbeFile(const std::string& image, uint64_t window_sectors, uint64_t capacity) {
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sectors_per_block = window_sectors;
  ctx->initial_pool_size = 1;
  disk_test::ImageProbeReader reader(ctx, image, capacity);
  reader.physical = true;
  Found f;
  IOBlock* window = reader.Window();
  if (window == nullptr) return f;
  f.status = reader.EnumerateVolumes(window);
  f.read_at = reader.read_at;
  f.out_of_range = reader.out_of_range;
  if (DiskVolumeEnumerator* e = reader.Volumes()) {
    PartitionPosition it, end;
    e->Begin(it);
    e->End(end);
    for (; it != end; ++it) {
      ++f.records;
      std::string name = "?";
      if (auto* lv = dynamic_cast<LVMPartitionMetadata*>(*it)) name = lv->name();
      f.sizes[name] = (*it)->SectorCount();
      for (const PartitionChunk* c = (*it)->FirstChunk(); c != nullptr; c = (*it)->NextChunk()) {
        f.volumes[name].emplace_back(c->first, c->count, c->volume_offset);
        f.chunks.push_back(*c);
      }
    }
  }
  for (auto& v : f.volumes) std::sort(v.second.begin(), v.second.end());
  return f;
}

struct Area {
  uint64_t offset;  // bytes from the start of the physical volume
  uint64_t size;
};

inline std::vector<uint8_t> LoadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return bytes;
}

// The metadata areas that the label of the physical volume at `first` lists.
inline std::vector<Area> MetadataAreas(const std::vector<uint8_t>& image, uint64_t first) {
  std::vector<Area> areas;
  const uint8_t* label = image.data() + (first + 1) * 512;
  size_t at = 32 + 40;
  bool data_list = true;
  while (at + 16 <= 512) {
    Area a{LoadLe64(label + at), LoadLe64(label + at + 8)};
    at += 16;
    if (a.offset == 0 && a.size == 0) {
      if (!data_list) break;
      data_list = false;
      continue;
    }
    if (!data_list) areas.push_back(a);
  }
  return areas;
}

inline void SealLabel(std::vector<uint8_t>& image, uint64_t first) {
  uint8_t* label = image.data() + (first + 1) * 512;
  StoreLe32(label + 16, LvmCrc(label + 20, 512 - 20));
}

// The text of the area's first raw location (offset in the image, size), if it lies inside.
inline bool AreaText(const std::vector<uint8_t>& image, uint64_t first, const Area& a, uint64_t* at,
                     uint64_t* size) {
  const uint64_t base = first * 512 + a.offset;
  const uint8_t* h = image.data() + base;
  const uint64_t off = LoadLe64(h + 40), n = LoadLe64(h + 48);
  if (off > a.size || n > a.size - off) return false;
  *at = base + off;
  *size = n;
  return true;
}

// Recomputes the text checksum of the first raw location and the header checksum.
inline void SealArea(std::vector<uint8_t>& image, uint64_t first, const Area& a) {
  uint8_t* h = image.data() + first * 512 + a.offset;
  uint64_t at = 0, size = 0;
  if (AreaText(image, first, a, &at, &size))
    StoreLe32(h + 40 + 16, LvmCrc(image.data() + at, size));
  StoreLe32(h, LvmCrc(h + 4, 512 - 4));
}

}  // namespace lvm_test
