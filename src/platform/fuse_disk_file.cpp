// The session's disk as the one read-only file of a FUSE mount served by a thread of this
// process (fuse 2 API; the serving loop is our own so that it can be stopped in any state).
#define _FILE_OFFSET_BITS 64
#define FUSE_USE_VERSION 26
#include "platform/fuse_disk_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <new>

#include <fuse/fuse.h>
#include <fuse/fuse_lowlevel.h>

#include "platform/env.h"
#include "platform/mount_table.h"

namespace {

FuseDiskFile* Self() { return static_cast<FuseDiskFile*>(fuse_get_context()->private_data); }

bool IsDiskFile(const char* path) {
  return path[0] == '/' && std::strcmp(path + 1, kFuseDiskFileName) == 0;
}

int DiskGetattr(const char* path, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0500;
    st->st_nlink = 2;
    return 0;
  }
  if (!IsDiskFile(path)) return -ENOENT;
  st->st_mode = S_IFREG | 0400;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(Self()->Size());
  return 0;
}

int DiskReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", nullptr, 0);
  fill(buf, "..", nullptr, 0);
  fill(buf, kFuseDiskFileName, nullptr, 0);
  return 0;
}

int DiskOpen(const char* path, struct fuse_file_info* fi) {
  if (!IsDiskFile(path)) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  return 0;
}

int DiskRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info*) {
  if (!IsDiskFile(path)) return -ENOENT;
  if (offset < 0) return -EINVAL;
  const int64_t got = Self()->ReadAt(static_cast<uint64_t>(offset), buf, size);
  return static_cast<int>(got);
}

struct fuse_operations MakeOperations() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.getattr = DiskGetattr;
  ops.readdir = DiskReaddir;
  ops.open = DiskOpen;
  ops.read = DiskRead;
  return ops;
}

// The serving loop: requests until the mount goes or `wake` is readable. The kernel's first
// request, its INIT, must come within `initMs`: `initialised` tells whether it was answered,
// since the library frees what it keeps for the file system only for an initialised session,
// and a file is handed out ready.
void Serve(fuse* f, fuse_chan* channel, int wake, int initMs, std::promise<bool>* initialised) {
  fuse_session* session = fuse_get_session(f);
  std::vector<char> buffer(fuse_chan_bufsize(channel));
  bool answered = false;
  for (;;) {
    pollfd fds[2] = {{fuse_chan_fd(channel), POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = Env::Current()->Poll(fds, 2, answered ? -1 : initMs);
    if (n < 0 && Env::Current()->LastErrno() == EINTR) continue;
    if (n <= 0 || (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) break;
    fuse_chan* from = channel;
    const int got = fuse_chan_recv(&from, buffer.data(), buffer.size());
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) break;  // unmounted
    fuse_session_process(session, buffer.data(), static_cast<size_t>(got), from);
    if (!answered) initialised->set_value(true);
    answered = true;
  }
  if (!answered) initialised->set_value(false);
}

}  // namespace

FuseDiskFile::FuseDiskFile(BlockReader reader, uint64_t blocks, uint32_t blockSize,
                           const std::string& name)
    : reader_(std::move(reader)), blocks_(blocks), block_size_(blockSize), name_(name) {}

FuseDiskFile::~FuseDiskFile() {
  if (fuse_ == nullptr) return;
  if (Stop() == 0) return;
  // Still in use: the serving ends and the mount stays behind, dead, as after a crash,
  // for the replay to release.
  EndServing();
}

void FuseDiskFile::EndServing() {
  Env* env = Env::Current();
  if (wake_[1] >= 0) env->Write(wake_[1], "x", 1);
  loop_.Join();
  if (channel_ != nullptr) fuse_chan_destroy(channel_);  // closes the device without unmounting
  if (fuse_ != nullptr) fuse_destroy(fuse_);
  fuse_ = nullptr;
  channel_ = nullptr;
  for (int& fd : wake_) {
    if (fd >= 0) env->Close(fd);
    fd = -1;
  }
}

int FuseDiskFile::Start(const std::string& folder) {
  if (fuse_ != nullptr) return EBUSY;
  if (block_size_ == 0 || kChunkBytes % block_size_ != 0 || blocks_ == 0) return EINVAL;
  Env* env = Env::Current();
  folder_ = AbsolutePath(folder);
  if (folder_.empty()) return EINVAL;
  if (int err = MakeFolders(folder_)) return err;
  if (env->Pipe(wake_) != 0) return env->LastErrno();
  // fsname and subtype name the mount in the mount table; the name holds no "," or "=".
  const std::string options =
      "ro,nosuid,nodev,noexec,subtype=" + std::string(kFuseDiskSubtype) + ",fsname=" + name_;
  const char* mountArgv[] = {kFuseDiskSubtype, "-o", options.c_str()};
  fuse_args mountArgs = FUSE_ARGS_INIT(3, const_cast<char**>(mountArgv));
  channel_ = fuse_mount(folder_.c_str(), &mountArgs);
  fuse_opt_free_args(&mountArgs);
  if (channel_ == nullptr) {
    EndServing();
    env->Rmdir(folder_.c_str());
    return EIO;
  }
  const char* libArgv[] = {kFuseDiskSubtype};
  fuse_args libArgs = FUSE_ARGS_INIT(1, const_cast<char**>(libArgv));
  const fuse_operations ops = MakeOperations();
  fuse_ = fuse_new(channel_, &libArgs, &ops, sizeof ops, this);
  fuse_opt_free_args(&libArgs);
  if (fuse_ == nullptr) {
    fuse_unmount(folder_.c_str(), channel_);
    channel_ = nullptr;
    EndServing();
    env->Rmdir(folder_.c_str());
    return EIO;
  }
  fuse* f = fuse_;
  fuse_chan* channel = channel_;
  const int wake = wake_[0];
  // The serving thread answers the kernel's INIT (the library keeps per-thread state for the
  // thread that does, freed when that thread ends), and the file is handed out only then.
  std::shared_ptr<std::promise<bool>> initialised = std::make_shared<std::promise<bool>>();
  std::future<bool> ready = initialised->get_future();
  if (!loop_.Start([f, channel, wake, initialised] {
        Serve(f, channel, wake, kInitWaitMs, initialised.get());
      })) {
    umount2(folder_.c_str(), UMOUNT_NOFOLLOW);
    EndServing();
    env->Rmdir(folder_.c_str());
    return EAGAIN;
  }
  if (!ready.get()) {
    umount2(folder_.c_str(), UMOUNT_NOFOLLOW);
    EndServing();
    env->Rmdir(folder_.c_str());
    return EIO;
  }
  return 0;
}

int FuseDiskFile::Stop() {
  if (fuse_ == nullptr) return 0;
  // No lazy detach: a file still in use keeps its mount and its serving.
  if (umount2(folder_.c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL) return errno;
  EndServing();
  Env::Current()->Rmdir(folder_.c_str());
  return 0;
}

const FuseDiskFile::Chunk* FuseDiskFile::ChunkAt(uint64_t index, int* error) {
  Chunk* slot = nullptr;
  for (Chunk& c : cache_) {
    if (c.index == index) {
      c.used = ++uses_;
      return &c;
    }
    if (slot == nullptr || c.used < slot->used) slot = &c;
  }
  if (cache_.size() < kCacheChunks) {
    cache_.emplace_back();
    slot = &cache_.back();
  }
  const uint64_t size = Size();
  const uint64_t start = index * kChunkBytes;
  const uint64_t bytes = size - start < kChunkBytes ? size - start : kChunkBytes;
  slot->index = UINT64_MAX;
  slot->data.resize(kChunkBytes);
  const int err =
      reader_(start / block_size_, static_cast<uint32_t>(bytes / block_size_), slot->data.data());
  if (err != 0) {
    *error = err;
    return nullptr;
  }
  slot->index = index;
  slot->bytes = static_cast<uint32_t>(bytes);
  slot->used = ++uses_;
  return slot;
}

int64_t FuseDiskFile::ReadAt(uint64_t offset, void* buffer, size_t length) {
  MutexLock hold(&lock_);
  const uint64_t size = Size();
  if (offset >= size) return 0;
  if (length > size - offset) length = static_cast<size_t>(size - offset);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const uint64_t at = offset + done;
    int err = 0;
    const Chunk* chunk = ChunkAt(at / kChunkBytes, &err);
    // The whole request fails: the kernel takes a short answer for the end of the file.
    if (chunk == nullptr) return -static_cast<int64_t>(err);
    const uint32_t from = static_cast<uint32_t>(at % kChunkBytes);
    size_t take = chunk->bytes - from;
    if (take > length - done) take = length - done;
    std::memcpy(out + done, chunk->data.data() + from, take);
    done += take;
  }
  return static_cast<int64_t>(done);
}

int ReleaseFuseDiskMount(const std::string& folder) {
  const std::string absolute = AbsolutePath(folder);
  if (absolute.empty()) return EINVAL;
  std::string type, source;
  if (MountAt(absolute, &type, &source)) {
    // Only a disk mount of this kind is ours to take down.
    if (type != kFuseDiskMountType) return EPERM;
    if (umount2(absolute.c_str(), UMOUNT_NOFOLLOW) != 0) return errno;
  }
  Env* env = Env::Current();
  if (env->Rmdir(absolute.c_str()) != 0 && env->LastErrno() != ENOENT) return env->LastErrno();
  return 0;
}
