#pragma once
// A disk that only a session can read, served as one read-only file of a FUSE mount of
// this process, so that loop devices and mount tools can use it like an image file.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/threads.h"

struct fuse;
struct fuse_chan;

// The one file of the mount, and the type the mount carries in the mount table.
constexpr char kFuseDiskFileName[] = "disk";
constexpr char kFuseDiskSubtype[] = "ferrodisk";
constexpr char kFuseDiskMountType[] = "fuse.ferrodisk";

class FuseDiskFile {
 public:
  // Reads `count` whole blocks from block `lba` into out; 0 or an error number.
  using BlockReader = std::function<int(uint64_t lba, uint32_t count, uint8_t* out)>;
  // Read cache: this many chunks of kChunkBytes (whole blocks of every usual block size).
  static constexpr uint32_t kChunkBytes = 64 * 1024;
  static constexpr uint32_t kCacheChunks = 32;

  FuseDiskFile(BlockReader reader, uint64_t blocks, uint32_t blockSize, const std::string& name);
  // Stops the mount; a mount still in use is detached so that no thread outlives the object.
  ~FuseDiskFile();
  FuseDiskFile(const FuseDiskFile&) = delete;
  FuseDiskFile& operator=(const FuseDiskFile&) = delete;

  // Mounts `folder` (made when missing) read-only with the disk as its one file; 0 or an
  // error number.
  int Start(const std::string& folder);
  // How long Start waits for the kernel's first request on the new mount.
  static constexpr int kInitWaitMs = 10000;
  // Unmounts and ends the serving thread; 0 also when not started, EBUSY while the file is
  // in use (everything stays), else an error number.
  int Stop();
  std::string FilePath() const { return folder_ + "/" + kFuseDiskFileName; }
  uint64_t Size() const { return blocks_ * block_size_; }

  // Bytes of the disk through the cache; the count read (short only at the end of the disk),
  // or -errno when any part of the range cannot be read.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t length);

 private:
  struct Chunk {
    uint64_t index = UINT64_MAX;
    uint64_t used = 0;  // last use, for eviction
    uint32_t bytes = 0;
    std::vector<uint8_t> data;
  };
  // The cached chunk of `index`, read when missing; nullptr with *error set.
  const Chunk* ChunkAt(uint64_t index, int* error);
  // Ends the serving thread and closes the device, leaving any mount as it is.
  void EndServing();

  BlockReader reader_;
  uint64_t blocks_;
  uint32_t block_size_;
  std::string name_;
  std::string folder_;
  Mutex lock_;
  std::vector<Chunk> cache_;
  uint64_t uses_ = 0;
  fuse_chan* channel_ = nullptr;
  fuse* fuse_ = nullptr;
  int wake_[2] = {-1, -1};
  Thread loop_;
};

// Unmounts a disk mount of this kind on `folder` that a process which is gone left behind,
// and removes the folder; 0 also when nothing is mounted there, EBUSY while it is in use.
int ReleaseFuseDiskMount(const std::string& folder);
