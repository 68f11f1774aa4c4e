// Size and free-space queries of block devices and image files. A virtual class so that
// tests can swap in one that fails on cue (BlockDeviceInfo::SetCurrent).
#pragma once

#include <cstdint>

class BlockDeviceInfo {
 public:
  virtual ~BlockDeviceInfo() = default;
  // The real Linux queries (never deleted).
  static BlockDeviceInfo* Default();
  static BlockDeviceInfo* Current();
  // Installs `info` (nullptr restores Default()); returns the previous one.
  static BlockDeviceInfo* SetCurrent(BlockDeviceInfo* info);

  // Length in bytes of an open block device or regular file; 0 or an errno.
  virtual int SizeBytes(int fd, uint64_t* bytes) = 0;
  // Bytes available to this process on the file system holding `path`; 0 or an errno.
  virtual int FreeBytes(const char* path, uint64_t* bytes) = 0;
};
