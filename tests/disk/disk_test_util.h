// Helpers of the disk tests: temp folders, running fixture scripts, a reader over an image file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disk_probes.h"
#include "pipeline/io_reader.h"
#include "platform/coding.h"

namespace disk_test {

inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/ferro-disk-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

inline void RemoveTree(const std::string& dir) {
  if (dir.rfind("/tmp/ferro-", 0) == 0) {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
  }
}

// Runs a shell command line made only of test-controlled text; returns its stdout.
inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

inline std::string FixtureScript() {
  return std::string(FERRO_SOURCE_DIR) + "/tests/disk/fixtures/make_disk.sh";
}

// Patches bytes of an image file in place.
inline bool PatchFile(const std::string& path, uint64_t offset, const void* data, size_t n) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  bool ok = pwrite(fd, data, n, off_t(offset)) == ssize_t(n);
  close(fd);
  return ok;
}

inline bool ReadFileAt(const std::string& path, uint64_t offset, void* data, size_t n) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = pread(fd, data, n, off_t(offset)) == ssize_t(n);
  close(fd);
  return ok;
}

// Sets a GPT header's CRC (bytes 16-19) over its 92 bytes.
inline void SealGptHeader(uint8_t* header) {
  std::memset(header + 16, 0, 4);
  StoreLe32(header + 16, uint32_t(crc32(0, header, 92)));
}

// Recomputes the entry array CRC of the primary header (when the array lies on the disk and is
// of a sane size), then the CRCs of both headers (the backup one in the last sector).
inline void SealGpt(std::vector<uint8_t>& image) {
  const uint64_t sectors = image.size() / 512;
  if (sectors < 3) return;
  uint8_t* primary = image.data() + 512;
  uint64_t lba = LoadLe64(primary + 72);
  uint64_t bytes = uint64_t(LoadLe32(primary + 80)) * LoadLe32(primary + 84);
  if (bytes <= (1u << 20) && lba < sectors && lba * 512 + bytes <= image.size())
    StoreLe32(primary + 88, uint32_t(crc32_z(0, image.data() + lba * 512, size_t(bytes))));
  SealGptHeader(primary);
  SealGptHeader(image.data() + sectors * 512 - 512);
}

// A source over an image file that only probes; it records every read and refuses reads
// past the end of the disk.
class ImageProbeReader : public IOReader {
 public:
  ImageProbeReader(std::shared_ptr<IOContext> context, const std::string& path, uint64_t capacity)
      : IOReader(std::move(context), capacity, 0) {
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~ImageProbeReader() override {
    if (fd_ >= 0) close(fd_);
  }
  int Run() override { return 0; }
  void RegisterProbes(std::vector<PartitionProbe>* probes) override {
    if (physical)
      AddPhysicalDiskProbes(probes);
    else
      IOReader::RegisterProbes(probes);
  }
  int ReadBlock(IOBlock* block) override {
    ++reads;
    read_at.push_back(block->index);
    uint64_t end = block->index * block->sector_size + block->length;
    if (block->index >= capacity_ || end > capacity_ * block->sector_size) {
      out_of_range = true;
      return 5;
    }
    ssize_t got =
        pread(fd_, block->data, size_t(block->length), off_t(block->index * block->sector_size));
    return got == ssize_t(block->length) ? 0 : 5;
  }
  IOBlock* Window() {
    std::lock_guard<std::mutex> g(lock_);
    return queue_.empty() ? nullptr : queue_.front();
  }
  int reads = 0;
  std::vector<uint64_t> read_at;  // first sector of every read
  bool out_of_range = false;
  bool physical = false;  // registers the physical-disk probes (LVM2, dynamic disks)

 private:
  int fd_ = -1;
};

// A source over an image held in memory, for tests that mutate it many times. It records
// reads outside the disk and stops answering after `read_limit` reads.
class MemoryProbeReader : public IOReader {
 public:
  MemoryProbeReader(std::shared_ptr<IOContext> context, const std::vector<uint8_t>* image,
                    uint64_t read_limit)
      : IOReader(std::move(context), image->size() / 512, 0), image_(image), limit_(read_limit) {}
  int Run() override { return 0; }
  void RegisterProbes(std::vector<PartitionProbe>* probes) override {
    if (physical)
      AddPhysicalDiskProbes(probes);
    else
      IOReader::RegisterProbes(probes);
  }
  int ReadBlock(IOBlock* block) override {
    if (++reads > limit_) {
      runaway = true;
      return 5;
    }
    uint64_t end = block->index * block->sector_size + block->length;
    if (block->index >= capacity_ || block->length > block->capacity || end > image_->size()) {
      out_of_range = true;
      return 5;
    }
    std::memcpy(block->data, image_->data() + block->index * block->sector_size, block->length);
    return 0;
  }
  IOBlock* Window() {
    std::lock_guard<std::mutex> g(lock_);
    return queue_.empty() ? nullptr : queue_.front();
  }
  uint64_t reads = 0;
  bool out_of_range = false;
  bool runaway = false;
  bool physical = false;

 private:
  const std::vector<uint8_t>* image_;
  uint64_t limit_;
};

}  // namespace disk_test
