// Helpers of the skip map tests: images made by the real tools, what those tools say about
// them, and a scan over an image held in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disk/block_skip_detector.h"
#include "disk/disk_test_util.h"
#include "pipeline/io_block.h"

namespace skip_test {

// The NTFS tools may be unpacked outside the usual folders (scripts/install-deps.sh).
inline std::string Tools() {
  return "PATH=\"$PATH:/sbin:/usr/sbin:/opt/ferro-ntfs/sbin:/opt/ferro-ntfs/bin\" ";
}

inline bool HaveNtfsTools() {
  int st = -1;
  disk_test::Capture(
      Tools() + "command -v mkntfs ntfscp ntfsinfo ntfscat ntfsls ntfstruncate >/dev/null", &st);
  return st == 0;
}

struct Image {
  std::string path;  // the disk
  std::string part;  // the volume alone
  uint64_t first = 0, count = 0;
};

// dos|gpt, swap|ntfs; param: page size or cluster size.
inline bool Make(const std::string& dir, const std::string& label, const std::string& kind,
                 uint32_t param, uint64_t pagefile, Image* img) {
  img->path = dir + "/" + label + "-" + kind + "-" + std::to_string(param) + "-" +
              std::to_string(pagefile) + ".img";
  img->part = img->path + ".part";
  int st = -1;
  std::string out = disk_test::Capture(
      std::string(FERRO_SOURCE_DIR) + "/tests/disk/fixtures/make_skip_image.sh " + img->path + " " +
          label + " " + kind + " " + std::to_string(param) + " " + std::to_string(pagefile),
      &st);
  std::istringstream in(out);
  return st == 0 && (in >> img->first >> img->count) && img->count != 0;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct NtfsGeometry {
  uint32_t spc = 0;
  uint64_t total = 0;  // volume sectors
};

inline NtfsGeometry Geometry(const std::string& part) {
  uint8_t boot[512] = {};
  disk_test::ReadFileAt(part, 0, boot, sizeof(boot));
  NtfsGeometry g;
  g.spc = boot[13];
  std::memcpy(&g.total, boot + 40, 8);
  return g;
}

// Sorted union of the areas (sparse ones left out).
inline std::vector<SkipArea> Merge(std::vector<SkipArea> areas) {
  areas.erase(std::remove_if(areas.begin(), areas.end(),
                             [](const SkipArea& a) { return a.first == ~0ull || a.count == 0; }),
              areas.end());
  std::sort(areas.begin(), areas.end(),
            [](const SkipArea& a, const SkipArea& b) { return a.first < b.first; });
  std::vector<SkipArea> out;
  for (const SkipArea& a : areas) {
    if (!out.empty() && a.first <= out.back().first + out.back().count)
      out.back().count =
          std::max(out.back().first + out.back().count, a.first + a.count) - out.back().first;
    else
      out.push_back(a);
  }
  return out;
}

// The page file's runs as ntfsinfo lists them, in disk sectors.
inline std::vector<SkipArea> PageFileRuns(const Image& img) {
  const NtfsGeometry g = Geometry(img.part);
  std::string out =
      disk_test::Capture(Tools() + "ntfsinfo -v -F /pagefile.sys " + img.part + " 2>/dev/null");
  std::vector<SkipArea> runs;
  std::istringstream in(out);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find("Runlist:") != std::string::npos) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    unsigned long long vcn, lcn, len;
    if (std::sscanf(line.c_str(), " 0x%llx 0x%llx 0x%llx", &vcn, &lcn, &len) != 3) break;
    runs.push_back({img.first + lcn * g.spc, len * g.spc});
  }
  return runs;
}

// Runs of clear bits of "$Bitmap" as ntfscat gives it, over the volume's clusters, in sectors.
inline std::vector<SkipArea> BitmapFreeRuns(const Image& img,
                                            std::vector<SkipArea>* used = nullptr) {
  const NtfsGeometry g = Geometry(img.part);
  std::string bitmap =
      disk_test::Capture(Tools() + "ntfscat " + img.part + " '$Bitmap' 2>/dev/null");
  const uint64_t clusters = g.total / g.spc;
  std::vector<SkipArea> free_runs;
  for (uint64_t c = 0; c < clusters && c / 8 < bitmap.size(); ++c) {
    const bool set = (uint8_t(bitmap[c / 8]) >> (c % 8)) & 1;
    std::vector<SkipArea>* list = set ? used : &free_runs;
    if (list == nullptr) continue;
    const uint64_t s = img.first + c * g.spc;
    if (!list->empty() && list->back().first + list->back().count == s)
      list->back().count += g.spc;
    else
      list->push_back({s, g.spc});
  }
  return free_runs;
}

// Runs the detector's jobs over `image`; counts reads that would leave the disk.
inline int Scan(const std::string& image, BlockSkipDetector* detector, uint64_t window_sectors,
                uint64_t* bad = nullptr, uint64_t* reads = nullptr) {
  IOBlock* window = IOBlock::Create(window_sectors, 512, nullptr);
  if (window == nullptr) return -1;
  const uint64_t sectors = image.size() / 512;
  int rc = detector->Scan(
      window,
      [&](DiskChunk* w) {
        if (reads) ++*reads;
        if (w->index >= sectors || w->length > (sectors - w->index) * 512) {
          if (bad) ++*bad;
          return 5;
        }
        std::memcpy(w->data, image.data() + w->index * 512, size_t(w->length));
        return 0;
      },
      [] { return true; });
  IOBlock::Destroy(window);
  return rc;
}

}  // namespace skip_test
