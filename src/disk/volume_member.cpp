/*
 * Reads one member disk through the platform's file calls: Open fills fd_ and size_ together,
 * ReadAt then works by absolute offset and keeps no file position.
 */
#include "disk/volume_member.h"

#include <errno.h>
#include <fcntl.h>

#include <cstdint>

#include "platform/block_device.h"
#include "platform/env.h"

FileVolumeMember::~FileVolumeMember() {
  if (fd_ >= 0) Env::Current()->Close(fd_);
}

int FileVolumeMember::Open(const std::string& path) {
  if (fd_ >= 0) return EBUSY;
  Env* env = Env::Current();
  const int fd = env->Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return env->LastErrno();
  uint64_t bytes = 0;
  const int err = BlockDeviceInfo::Current()->SizeBytes(fd, &bytes);
  if (err != 0) {
    env->Close(fd);
    return err;
  }
  // fd_ is set only once the size is known, so a failed Open leaves the object closed and can be
  // tried again.
  fd_ = fd;
  size_ = bytes;
  return 0;
}

int FileVolumeMember::ReadAt(uint64_t offset, void* buffer, uint64_t length) {
  if (fd_ < 0) return EBADF;
  // Keeps offset + length within int64_t, the type PRead is given, without the sum itself
  // overflowing.
  if (offset > uint64_t(INT64_MAX) || length > uint64_t(INT64_MAX) - offset) return EINVAL;
  Env* env = Env::Current();
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (length != 0) {
    const size_t want = length > (size_t(1) << 30) ? (size_t(1) << 30) : size_t(length);
    const ssize_t got = env->PRead(fd_, out, want, int64_t(offset));
    if (got < 0) {
      const int err = env->LastErrno();
      if (err == EINTR) continue;
      return err != 0 ? err : EIO;
    }
    if (got == 0) return EIO;  // the file ended early
    out += got;
    offset += uint64_t(got);
    length -= uint64_t(got);
  }
  return 0;
}
