/*
 * Wraps the current Env's file calls in bounded retries and builds a file copy on top of them.
 * Path operations go through one retry template; opening has its own loop because its limit for
 * EACCES can be lower; reading and writing loop over the requested size and count only failures in
 * a row. The copy chains these: check, open, fill a temporary file, sync, set times, rename.
 * Errors travel in errno, so a failure's code must be read before another call can overwrite it.
 */
#include "common/file_ops.h"

#include <errno.h>
#include <fcntl.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/env.h"

namespace {

// EINTR uses up an attempt and a pause here, while the read and write loops repeat it at once
// without counting it.
bool IsTransientPathError(int err) { return err == EINTR || err == EACCES || err == EBUSY; }

bool IsTransientIoError(int err) {
  return err == EBUSY || err == EACCES || err == EAGAIN || err == EWOULDBLOCK;
}

// Runs `op` up to kFileRetryAttempts times (once with noRetry), pausing before
// every attempt but the first, while it fails with a transient error.
template <typename T, typename Op>
T RetryPath(bool noRetry, Op op) {
  Env* env = Env::Current();
  T r = -1;
  // Sixty attempts hold 59 pauses of 250 ms, so a path that stays busy fails after about 14.75
  // seconds.
  for (int attempt = 1; attempt <= kFileRetryAttempts; ++attempt) {
    if (attempt > 1) env->SleepMillis(kFileRetryPauseMs);
    r = op();
    if (r >= 0) return r;
    int err = env->LastErrno();
    if (noRetry || !IsTransientPathError(err)) return r;
  }
  return r;
}

// A copy's temporary file: beside the destination, named kCopyTempPrefix and random hex
// digits, so that its name stays short whatever the destination's, and two copies never
// meet on one name.
constexpr char kCopyTempPrefix[] = ".copy-";
// Eight bytes give 16 hex digits, so the name is 6 + 16 = 22 characters after the folder.
constexpr size_t kCopyTempRandomBytes = 8;
constexpr int kCopyTempAttempts = 8;

// Creates (exclusively, never through a link) the temporary file for a copy to `dst`; its
// descriptor, or -1 with errno set.
int CreateCopyTemp(const char* dst, mode_t perms, std::string* tmp) {
  Env* env = Env::Current();
  const std::string path(dst);
  const size_t slash = path.rfind('/');
  // Keeps the slash: "/a/b.txt" gives "/a/", and a bare name gives an empty folder, which means
  // the current directory. Sharing the folder matters because a rename cannot cross file systems.
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < kCopyTempAttempts; ++attempt) {
    uint8_t random[kCopyTempRandomBytes];
    if (env->RandomBytes(random, sizeof random) != 0) return -1;
    std::string name = folder + kCopyTempPrefix;
    for (uint8_t b : random) {
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 0xF]);
    }
    int fd = OpenRetry(name.c_str(), kOpenCreateNew, false, kFileRetryAttempts, perms);
    if (fd >= 0) {
      *tmp = name;
      return fd;
    }
    // Only a name that is already taken earns a new random one; any other error ends the search
    // with its errno kept.
    if (env->LastErrno() != EEXIST) return -1;
  }
  env->SetErrno(EEXIST);
  return -1;
}

// One write or read call moves at most this much, well below the 2 GiB that
// Linux hands to one call.
constexpr size_t kMaxChunk = 1u << 30;

std::atomic<bool> g_syncOpenMode{false};

}  // namespace

int RenameRetry(const char* from, const char* to) {
  Env* env = Env::Current();
  return RetryPath<int>(false, [&] { return env->Rename(from, to); });
}

int UnlinkRetry(const char* path, bool noRetry) {
  Env* env = Env::Current();
  return RetryPath<int>(noRetry, [&] { return env->Unlink(path); });
}

int StatRetry(const char* path, struct stat* st, bool followLinks, bool noRetry) {
  Env* env = Env::Current();
  return RetryPath<int>(noRetry, [&] { return env->Stat(path, st, followLinks); });
}

bool IsRegularFile(const struct stat& st) { return S_ISREG(st.st_mode); }

void SetSyncOpenMode(bool readWriteSync) { g_syncOpenMode.store(readWriteSync); }

bool SyncOpenMode() { return g_syncOpenMode.load(); }

int OpenRetry(const char* path, int mode, bool noRetry, int maxAccessDeniedAttempts, mode_t perms) {
  Env* env = Env::Current();
  int flags;
  switch (mode) {
    case kOpenCreateNew:
      flags = O_WRONLY | O_CREAT | O_EXCL;
      break;
    case kOpenRead:
      flags = O_RDONLY;
      break;
    case kOpenWriteTruncate:
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case kOpenAppend:
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    case kOpenReadWrite:
      flags = O_RDWR | O_CREAT;
      break;
    case kOpenReadWriteSync:
      if (!SyncOpenMode()) {
        env->SetErrno(EINVAL);
        return -1;
      }
      flags = O_RDWR | O_CREAT | O_SYNC;
      break;
    case kOpenReadNoFollow:
      // O_NOFOLLOW tests only the last path component; links among the folders before it are still
      // followed.
      flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
      break;
    default:
      env->SetErrno(EINVAL);
      return -1;
  }
  if (mode == kOpenCreateNew) {
    struct stat st;
    // Any failure of the test means the file is absent; O_EXCL still guards
    // against one created in between.
    if (StatRetry(path, &st, true, noRetry) == 0) {
      env->SetErrno(EEXIST);
      return -1;
    }
  }
  int fd = -1;
  for (int attempt = 1; attempt <= kFileRetryAttempts; ++attempt) {
    if (attempt > 1) env->SleepMillis(kFileRetryPauseMs);
    fd = env->Open(path, flags, perms);
    if (fd >= 0) return fd;
    int err = env->LastErrno();
    if (noRetry || !IsTransientPathError(err)) return -1;
    // With a limit of 1 the first EACCES returns without a pause, while EBUSY and EINTR can still
    // use all 60 attempts.
    if (err == EACCES && attempt >= maxAccessDeniedAttempts) return -1;
  }
  return fd;
}

int CloseFile(int fd) { return Env::Current()->Close(fd); }

int64_t SeekRetry(int fd, int64_t offset, int origin) {
  Env* env = Env::Current();
  return RetryPath<int64_t>(false, [&] { return env->Seek(fd, offset, origin); });
}

int64_t WriteRetry(int fd, const void* buf, size_t size) {
  Env* env = Env::Current();
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  int failures = 0;
  while (done < size) {
    size_t chunk = size - done < kMaxChunk ? size - done : kMaxChunk;
    ssize_t n = env->Write(fd, p + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      // Progress restarts the count, so a long write may meet many failures in total and still
      // succeed.
      failures = 0;
      continue;
    }
    if (n == 0) {
      // Nothing written for a non-zero count: nothing will change by retrying.
      env->SetErrno(EIO);
      return -1;
    }
    int err = env->LastErrno();
    if (err == EINTR) continue;
    if (!IsTransientIoError(err) || ++failures >= kFileRetryAttempts) return -1;
    env->SleepMillis(kFileRetryPauseMs);
  }
  return static_cast<int64_t>(size);
}

int64_t ReadRetry(int fd, void* buf, size_t size) {
  Env* env = Env::Current();
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  int failures = 0;
  while (done < size) {
    size_t chunk = size - done < kMaxChunk ? size - done : kMaxChunk;
    ssize_t n = env->Read(fd, p + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      failures = 0;
      continue;
    }
    // End of file is not an error: the count so far is returned, 0 when nothing was left to read.
    if (n == 0) break;
    int err = env->LastErrno();
    if (err == EINTR) continue;
    if (!IsTransientIoError(err) || ++failures >= kFileRetryAttempts) return -1;
    env->SleepMillis(kFileRetryPauseMs);
  }
  return static_cast<int64_t>(done);
}

int CopyFileWithTimes(const char* src, const char* dst) {
  Env* env = Env::Current();
  // Compares the pointers only; equal text in two strings is caught by the device and inode test
  // below.
  if (src == dst) {
    env->SetErrno(EINVAL);
    return -1;
  }
  struct stat sst;
  if (StatRetry(src, &sst, true, false) != 0) return -1;
  // Copying a file onto itself under another spelling would truncate it first.
  struct stat dst_st;
  // A failed stat, as for a destination that does not exist yet, counts as a different file. The
  // test follows links, so a link to the source is refused too.
  if (env->Stat(dst, &dst_st, true) == 0 && dst_st.st_dev == sst.st_dev &&
      dst_st.st_ino == sst.st_ino) {
    env->SetErrno(EINVAL);
    return -1;
  }
  int in = OpenRetry(src, kOpenRead, false, kFileRetryAttempts);
  if (in < 0) return -1;
  // The copy is built beside the destination and replaces it only when complete, so a
  // failure never leaves the destination cut short.
  std::string tmp;
  // The mask keeps the permission bits and drops the file type: 0100644 becomes 0644.
  int out = CreateCopyTemp(dst, sst.st_mode & 0777, &tmp);
  if (out < 0) {
    int err = env->LastErrno();
    env->Close(in);
    env->SetErrno(err);
    return -1;
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    int64_t n = ReadRetry(in, buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (WriteRetry(out, buf.data(), static_cast<size_t>(n)) != n) {
      ok = false;
      break;
    }
    // ReadRetry falls short only at end of file, so a short block is the last one. A 2.5 MiB file
    // takes three reads; one of exactly 1 MiB needs a second read that returns 0.
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  // Synced before the rename, so that the destination's name does not switch to data still waiting
  // to reach the device.
  if (ok && env->Fsync(out) != 0) ok = false;
  // Saved before the closes can overwrite it. When all went well the value means nothing, and a
  // later step that fails replaces it.
  int err = env->LastErrno();
  env->Close(in);
  // A close can report a write error late, so it fails the copy, but an earlier error keeps its
  // own code.
  if (env->Close(out) != 0 && ok) {
    ok = false;
    err = env->LastErrno();
  }
  // Set after the last write, which would move the modification time again, and before the rename,
  // so that the destination appears with its final times.
  if (ok && env->SetFileTimes(tmp.c_str(), static_cast<int64_t>(sst.st_atime),
                              static_cast<int64_t>(sst.st_mtime)) != 0) {
    ok = false;
    err = env->LastErrno();
  }
  if (ok && RenameRetry(tmp.c_str(), dst) != 0) {
    ok = false;
    err = env->LastErrno();
  }
  if (!ok) {
    env->Unlink(tmp.c_str());
    env->SetErrno(err);
    return -1;
  }
  return 0;
}

int ErrnoToStatus(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return kFileStatusAccessDenied;
    case ENOENT:
    case ENXIO:
    case ENODEV:
    case ENOTDIR:
      return kFileStatusNotFound;
    case EIO:
    case EBADF:
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both; listing the two
    // would be a duplicate case.
    case EAGAIN:
    case EBUSY:
    case EPIPE:
      return kFileStatusIoError;
    case E2BIG:
    case ENAMETOOLONG:
      return kFileStatusNameTooLong;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case EMLINK:
    case ENOLCK:
      return kFileStatusNoResources;
    case EEXIST:
      return kFileStatusExists;
    case EISDIR:
    case ESPIPE:
      return kFileStatusIsFolder;
    case EINVAL:
      return kFileStatusInvalid;
    case EFBIG:
    case ENOSPC:
      return kFileStatusNoSpace;
    case EROFS:
      return kFileStatusReadOnly;
    case ECONNREFUSED:
      return kFileStatusConnRefused;
    case ENOTSUP:
      return kFileStatusNotSupported;
    case EOVERFLOW:
      return kFileStatusOverflow;
    default:
      return kFileStatusOther;
  }
}
