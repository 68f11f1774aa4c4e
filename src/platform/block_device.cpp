/*
 * Answers size and free-space queries through one process-wide object that can be swapped. An
 * atomic pointer holds the replacement; while it is null, callers get a function-local static
 * Linux one.
 */
#include "platform/block_device.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>

#include "platform/env.h"

namespace {
class LinuxBlockDeviceInfo : public BlockDeviceInfo {
 public:
  int SizeBytes(int fd, uint64_t* bytes) override {
    struct stat st;
    // EIO stands in when errno is 0, so a failure cannot read as success.
    if (Env::Current()->Fstat(fd, &st) != 0) return errno ? errno : EIO;
    if (S_ISBLK(st.st_mode)) {
      uint64_t size = 0;
      if (ioctl(fd, BLKGETSIZE64, &size) != 0) return errno ? errno : EIO;
      *bytes = size;
      return 0;
    }
    if (S_ISREG(st.st_mode)) {
      *bytes = uint64_t(st.st_size);
      return 0;
    }
    *bytes = 0;  // pipes and character devices have no length
    return 0;
  }
  int FreeBytes(const char* path, uint64_t* bytes) override {
    struct statvfs vfs;
    // f_bavail leaves out blocks reserved for root and counts in f_frsize units: 1000 blocks of
    // 4096 make 4096000 bytes.
    if (statvfs(path, &vfs) != 0) return errno ? errno : EIO;
    *bytes = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    return 0;
  }
};

std::atomic<BlockDeviceInfo*> g_current{nullptr};
}  // namespace

BlockDeviceInfo* BlockDeviceInfo::Default() {
  static LinuxBlockDeviceInfo info;
  return &info;
}

BlockDeviceInfo* BlockDeviceInfo::Current() {
  BlockDeviceInfo* info = g_current.load();
  return info ? info : Default();
}

BlockDeviceInfo* BlockDeviceInfo::SetCurrent(BlockDeviceInfo* info) {
  BlockDeviceInfo* old = g_current.exchange(info);
  return old ? old : Default();
}
