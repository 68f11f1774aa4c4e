// Helpers of the volume reader tests: a pattern that tells, for every byte, which disk and which
// byte of that disk it was read from, and probing that keeps the records found.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk_volume_enumerator.h"
#include "disk_test_util.h"

namespace volume_test {

// The byte at `pos` of disk `disk`: little-endian words holding the disk and the word's offset.
inline uint8_t PatternByte(int disk, uint64_t pos) {
  const uint64_t word = (uint64_t(disk + 1) << 56) | (pos & ~uint64_t(7));
  return uint8_t(word >> (8 * (pos % 8)));
}

// Writes the pattern of `disk` over bytes [from, to) of the file.
inline bool FillPattern(const std::string& path, int disk, uint64_t from, uint64_t to) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(1 << 16);
  bool ok = true;
  for (uint64_t at = from; ok && at < to;) {
    const uint64_t n = std::min<uint64_t>(buf.size(), to - at);
    for (uint64_t i = 0; i < n; ++i) buf[i] = PatternByte(disk, at + i);
    ok = pwrite(fd, buf.data(), size_t(n), off_t(at)) == ssize_t(n);
    at += n;
  }
  close(fd);
  return ok;
}

using Record = std::unique_ptr<IPartitionMetadata>;

// Enumerates an image file with the physical-disk probes and keeps a copy of every record
// that `want` accepts.
inline std::vector<Record> ProbeRecords(const std::string& image, uint64_t capacity,
                                        const std::function<bool(IPartitionMetadata*)>& want) {
  std::vector<Record> out;
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sectors_per_block = 64;
  ctx->initial_pool_size = 1;
  disk_test::ImageProbeReader reader(ctx, image, capacity);
  reader.physical = true;
  IOBlock* window = reader.Window();
  if (window == nullptr || reader.EnumerateVolumes(window) != 0) return out;
  if (DiskVolumeEnumerator* e = reader.Volumes()) {
    PartitionPosition it, end;
    e->Begin(it);
    e->End(end);
    for (; it != end; ++it)
      if (want(*it)) out.emplace_back((*it)->Clone());
  }
  return out;
}

inline bool TruncateFile(const std::string& path, uint64_t bytes) {
  return truncate(path.c_str(), off_t(bytes)) == 0;
}

}  // namespace volume_test
