/*
 * Carries out Storage operations on a POSIX file system, with paths taken below a root prefix.
 * Path operations first build the full path with MakeFullPath, then call the platform Env or a
 * retrying helper; handle operations check the handle first. Most failures return -1 or null and
 * leave the reason in errno for LastError, so cleanup after a failure must not disturb it. The
 * security calls return the error number itself, and a few others have their own codes.
 * EnterFolder and Detach change the root, and thereby the meaning of each later path.
 */
#include "fbb/storage_fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <utility>
#include <vector>

#include "common/file_ops.h"
#include "fbb/security_format.h"
#include "fbb/unix_security.h"
#include "platform/env.h"

namespace {

// The retry rule of the file layer for calls it does not wrap itself.
template <typename Op>
int Retried(Op op) {
  // The operation must return 0 on success and set errno otherwise. Only EINTR, EACCES and EBUSY
  // are tried again, since they may pass; other errors return at once. The pause comes before the
  // next attempt, so after the last one errno is still that of the operation.
  Env* env = Env::Current();
  int r = -1;
  for (int attempt = 1; attempt <= kFileRetryAttempts; ++attempt) {
    if (attempt > 1) env->SleepMillis(kFileRetryPauseMs);
    r = op();
    if (r == 0) return 0;
    const int err = env->LastErrno();
    if (err != EINTR && err != EACCES && err != EBUSY) return r;
  }
  return r;
}

// A time before 1970 is negative and would become a huge number if simply cast, so it is shown as
// 0.
uint64_t Seconds(time_t t) { return t < 0 ? 0 : static_cast<uint64_t>(t); }

// Leaves the mount point field alone; callers that do not follow links fill it in themselves. With
// `links` false, a link would be reported as kStorageOther.
void FillStat(const struct stat& s, bool links, StorageStat* st) {
  if (S_ISREG(s.st_mode)) {
    st->kind = kStorageFile;
  } else if (S_ISDIR(s.st_mode)) {
    st->kind = kStorageFolder;
  } else if (links && S_ISLNK(s.st_mode)) {
    st->kind = kStorageLink;
  } else {
    st->kind = kStorageOther;
  }
  st->size = s.st_size < 0 ? 0 : static_cast<uint64_t>(s.st_size);
  st->modified = Seconds(s.st_mtime);
}

// A folder is a mount point when its parent lies on another device (or it
// is the file-system root).
uint32_t MountPointFlag(const std::string& full, const struct stat& s) {
  // At the file-system root, ".." leads back to the same folder, so device and inode are equal and
  // the answer is 1. For an ordinary folder the devices match but the inodes differ, giving 0. A
  // parent that cannot be examined also gives 0.
  if (!S_ISDIR(s.st_mode)) return 0;
  struct stat parent;
  if (Env::Current()->Stat((full + "/..").c_str(), &parent, true) != 0) return 0;
  if (parent.st_dev != s.st_dev) return 1;
  return parent.st_ino == s.st_ino ? 1 : 0;
}

}  // namespace

StorageFS::StorageFS() : Storage("storage", "") {}

StorageFS::StorageFS(std::string name, std::string root)
    : Storage(std::move(name), std::move(root)) {}

StorageFS::~StorageFS() {
  // Must come before the root is cleared, because removing the marker builds its path from the
  // root.
  CloseMarker();
  name_.clear();
  root_.clear();
}

void StorageFS::SetCreateModes(mode_t file_mode, mode_t folder_mode) {
  file_mode_ = file_mode;
  folder_mode_ = folder_mode;
}

// Root "/data" and path "a/b" give "/data/a/b"; root "/" gives "/a/b" without a doubled slash. An
// empty root leaves the path as it is, and an empty path means the root itself.
bool StorageFS::MakeFullPath(const std::string& path, std::string* out) const {
  // A NUL byte would end the C string early, and the system call would act on a different, shorter
  // path.
  if (path.find('\0') != std::string::npos || root_.find('\0') != std::string::npos) {
    Env::Current()->SetErrno(EINVAL);
    return false;
  }
  if (root_.empty()) {
    *out = path;
  } else if (path.empty()) {
    *out = root_;
  } else if (root_.back() == '/') {
    *out = root_ + path;
  } else {
    *out = root_ + "/" + path;
  }
  return true;
}

bool StorageFS::OpenMarker(const std::string& path) {
  // One marker at a time: an open one must be closed with CloseMarker before another is made. The
  // handle stays open for as long as the marker lasts.
  if (marker_handle_ != nullptr) return false;
  StorageHandle* h = OpenFile(path, kStorageWrite);
  if (h == nullptr) return false;
  marker_handle_ = h;
  marker_ = path;
  return true;
}

// Closes the marker, then removes its file. Errors are ignored and the result is true in any case;
// a second call finds no handle and does nothing.
bool StorageFS::CloseMarker() {
  if (marker_handle_ != nullptr) {
    Close(marker_handle_);
    marker_handle_ = nullptr;
    if (!marker_.empty()) {
      Unlink(marker_);
      marker_.clear();
    }
  }
  return true;
}

int StorageFS::CloseFile(StorageHandle* handle, bool sync) {
  Env* env = Env::Current();
  if (handle == nullptr) {
    env->SetErrno(EINVAL);
    return -1;
  }
  const int fd = handle->fd;
  // The handle is freed whatever happens next, so the caller must not use it again, not even after
  // a failure.
  delete handle;
  bool failed = false;
  int err = 0;
  // The first error is kept: a failed close after a failed sync does not replace the reason. The
  // descriptor is closed even when the sync failed.
  if (sync && writable_ && env->Fsync(fd) != 0) {
    failed = true;
    err = env->LastErrno();
  }
  if (env->Close(fd) != 0) {
    if (!failed) err = env->LastErrno();
    failed = true;
  }
  if (failed) {
    // Restored because the close in between may have changed errno.
    env->SetErrno(err);
    return -1;
  }
  return 0;
}

// Asks for a sync, so closing this way can take long and can report a write error. For files that
// were only read, use CloseFile with false.
int StorageFS::Close(StorageHandle* handle) { return CloseFile(handle, true); }

void StorageFS::Detach(bool remove_root) {
  if (remove_root && !root_.empty()) {
    Env* env = Env::Current();
    const std::string root = root_;
    // Rmdir removes only an empty folder, and a failure here is ignored. The name and root are
    // cleared either way.
    Retried([&] { return env->Rmdir(root.c_str()); });
  }
  name_.clear();
  root_.clear();
}

// Following links goes through StatRetry and leaves the mount point field unset. Without following
// there is a single attempt, `once` has no effect, and links and mount points are reported.
int StorageFS::Stat(const std::string& path, StorageStat* st, bool follow, bool once) {
  std::string full;
  if (!MakeFullPath(path, &full)) return -1;
  struct stat s;
  if (follow) {
    if (StatRetry(full.c_str(), &s, true, once) != 0) return -1;
    FillStat(s, false, st);
    return 0;
  }
  if (Env::Current()->Stat(full.c_str(), &s, false) != 0) return -1;
  FillStat(s, true, st);
  st->mount_point = MountPointFlag(full, s);
  return 0;
}

int StorageFS::FreeSpace(uint64_t* available, uint64_t* total) {
  // With no root, paths are relative to the current folder, so its file system is the one
  // measured.
  const std::string where = root_.empty() ? std::string(".") : root_;
  return Env::Current()->StatFs(where.c_str(), available, total) == 0 ? 0 : -1;
}

// Makes a folder below the root the new root: with root "/data", entering "t1" gives "/data/t1".
// The root changes only on success, so after a failure the old paths still hold.
int StorageFS::EnterFolder(const std::string& name, bool create) {
  StorageStat st;
  if (create) {
    // Links are not followed here, so even a link that leads nowhere counts as existing. If the
    // stat fails for another reason, Mkdir reports the error.
    if (Stat(name, &st, false, true) == 0) {
      Env::Current()->SetErrno(EEXIST);
      return -1;
    }
    if (Mkdir(name) != 0) return -1;
  } else if (Stat(name, &st, true, false) != 0) {
    return -1;
  } else if (st.kind != kStorageFolder) {
    Env::Current()->SetErrno(ENOTDIR);
    return -1;
  }
  root_ = root_.empty() ? name : root_ + "/" + name;
  return 0;
}

int StorageFS::LastError() { return Env::Current()->LastErrno(); }

// Does not follow links, so a link to a folder is refused with EINVAL, while EnterFolder without
// `create` accepts one.
int StorageFS::RequireFolder(const std::string& path, StorageStat* st) {
  if (Stat(path, st, false, false) != 0) return -1;
  if (st->kind == kStorageFolder) return 0;
  Env::Current()->SetErrno(EINVAL);
  return -1;
}

int StorageFS::RequireFile(const std::string& path, StorageStat* st) {
  if (Stat(path, st, false, false) != 0) return -1;
  if (st->kind == kStorageFile) return 0;
  Env::Current()->SetErrno(EINVAL);
  return -1;
}

// Returns one of the kSetTimes codes on failure, not -1 or an error number.
int StorageFS::SetTimes(const std::string& path, uint64_t accessed, uint64_t modified) {
  std::string full;
  if (!MakeFullPath(path, &full)) return kSetTimesBadPath;
  // One call here both reaches the item and sets its times; its error stays for LastError.
  if (Env::Current()->SetFileTimes(full.c_str(), static_cast<int64_t>(accessed),
                                   static_cast<int64_t>(modified)) != 0)
    return kSetTimesOpenFailed;
  return 0;
}

// Returns 0 or an error number directly. The output strings are written only after everything has
// succeeded.
int StorageFS::GetSecurity(const std::string& path, std::string* acl, std::string* owner,
                           std::string* group) {
  std::string full;
  if (!MakeFullPath(path, &full)) return EINVAL;
  Env* env = Env::Current();
  struct stat s;
  if (env->Stat(full.c_str(), &s, false) != 0) return env->LastErrno();
  fbb::UnixSecurity sec;
  sec.uid = s.st_uid;
  sec.gid = s.st_gid;
  // Only the permission bits; set-id and sticky bits travel through GetAttributes.
  sec.mode = s.st_mode & 0777;
  std::string xattr;
  // If the attribute cannot be read, as when the item has no ACL, the mode bits alone describe the
  // access. An attribute that is read but cannot be decoded is an error, since part of the rules
  // would be lost silently.
  if (!S_ISLNK(s.st_mode) && env->LGetXattr(full.c_str(), fbb::kPosixAclXattr, &xattr) == 0 &&
      !fbb::DecodePosixAcl(xattr, &sec))
    return EINVAL;
  *acl = fbb::BuildDacl(sec);
  *owner = fbb::UnixUserSid(sec.uid);
  *group = fbb::UnixGroupSid(sec.gid);
  return 0;
}

int StorageFS::SetSecurity(const std::string& path, const std::string& acl,
                           const std::string& owner, const std::string& group) {
  std::string full;
  if (!MakeFullPath(path, &full)) return EINVAL;
  fbb::UnixSecurity sec;
  // All three parts are parsed before the item is touched, so malformed input changes nothing.
  if (!fbb::ParseUnixSid(owner, false, &sec.uid) || !fbb::ParseUnixSid(group, true, &sec.gid) ||
      !fbb::ParseDacl(reinterpret_cast<const uint8_t*>(acl.data()), acl.size(), &sec))
    return EINVAL;
  Env* env = Env::Current();
  struct stat s;
  if (env->Stat(full.c_str(), &s, false) != 0) return env->LastErrno();
  // Linux gives a link no mode or ACL of its own, so only its owner and group are set.
  if (S_ISLNK(s.st_mode))
    return env->Lchown(full.c_str(), sec.uid, sec.gid) == 0 ? 0 : env->LastErrno();
  // Through a descriptor of the item itself: a link put in its place is never followed.
  const int fd = env->Open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return env->LastErrno();
  int first = 0;
  // Keeps the first error while the later steps still run, so as much as possible is applied and
  // the caller learns what failed first.
  auto note = [&](int rc) {
    if (rc != 0 && first == 0) first = env->LastErrno();
  };
  // The owner first: a change of owner clears set-id bits the mode may then set again.
  note(env->Fchown(fd, sec.uid, sec.gid));
  note(env->Fchmod(fd, sec.mode));
  const std::string posix = fbb::EncodePosixAcl(sec);
  if (!posix.empty()) {
    // Comes after the mode: on an item with an extended ACL, the group bits of the mode stand for
    // the ACL's mask, so a later chmod would alter the ACL just written.
    note(env->FSetXattr(fd, fbb::kPosixAclXattr, posix));
  } else if (env->FRemoveXattr(fd, fbb::kPosixAclXattr) != 0 && env->LastErrno() != ENODATA &&
             env->LastErrno() != EOPNOTSUPP) {
    note(-1);
  }
  env->Close(fd);
  return first;
}

// Returns 0 on failure. Otherwise the mark is included, by which SetAttributes recognises a value
// made here; a link yields the mark alone.
uint32_t StorageFS::GetAttributes(const std::string& path) {
  std::string full;
  if (!MakeFullPath(path, &full)) return 0;
  struct stat s;
  if (Env::Current()->Stat(full.c_str(), &s, false) != 0) return 0;
  if (S_ISLNK(s.st_mode)) return fbb::kUnixAttributesMark;
  return fbb::kUnixAttributesMark | (s.st_mode & fbb::kUnixSpecialModeBits);
}

int StorageFS::SetAttributes(const std::string& path, uint32_t attributes) {
  // A value without exactly this mark comes from another kind of system. It is skipped and counts
  // as success, not as an error.
  if ((attributes & ~fbb::kUnixSpecialModeBits) != fbb::kUnixAttributesMark) return 0;
  std::string full;
  if (!MakeFullPath(path, &full)) return 1;
  Env* env = Env::Current();
  struct stat s;
  if (env->Stat(full.c_str(), &s, false) != 0) return 1;
  if (S_ISLNK(s.st_mode)) return 0;
  const mode_t special = attributes & fbb::kUnixSpecialModeBits;
  // Nothing to change, so the item need not be opened, which could fail for lack of read
  // permission.
  if ((s.st_mode & fbb::kUnixSpecialModeBits) == special) return 0;
  // Through a descriptor of the item itself: a link put in its place is never followed.
  const int fd = env->Open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return 1;
  // The permission bits are read again from the opened item, since the path may have come to mean
  // another one after the first stat. Only the special bits are replaced.
  int rc = env->Fstat(fd, &s);
  if (rc == 0) rc = env->Fchmod(fd, (s.st_mode & 0777) | special);
  const int err = env->LastErrno();
  env->Close(fd);
  if (rc == 0) return 0;
  // The close may have changed errno, so the error saved before it is put back for LastError.
  env->SetErrno(err);
  return 1;
}

// Common path of the open calls. `access_denied_attempts` goes to OpenRetry, and the result is a
// new handle that CloseFile or Close must free.
StorageHandle* StorageFS::OpenWithAttempts(const std::string& path, int mode,
                                           int access_denied_attempts) {
  Env* env = Env::Current();
  // The range check relies on kStorageCreateNew being the lowest mode constant and
  // kStorageReadWrite the highest; a new mode must lie between them or this line must change.
  if (mode < kStorageCreateNew || mode > kStorageReadWrite) {
    env->SetErrno(EINVAL);
    return nullptr;
  }
  std::string full;
  if (!MakeFullPath(path, &full)) return nullptr;
  const int fd = OpenRetry(full.c_str(), mode, false, access_denied_attempts, file_mode_);
  if (fd < 0) return nullptr;
  StorageHandle* h = new (std::nothrow) StorageHandle;
  if (h == nullptr) {
    env->Close(fd);
    // Set after the close, which could overwrite it.
    env->SetErrno(ENOMEM);
    return nullptr;
  }
  h->fd = fd;
  return h;
}

StorageHandle* StorageFS::OpenFileEx(const std::string& path, int mode, int kind) {
  // Uses the smaller limit, so a caller such as the LevelDB environment hears of a denied open
  // sooner.
  if (kind == kStorageOpenFew) return OpenWithAttempts(path, mode, kFewOpenAttempts);
  // Sharing is accepted only for reading; other modes fail with EINVAL before anything is opened.
  if (kind == kStorageOpenShared && mode != kStorageRead) {
    Env::Current()->SetErrno(EINVAL);
    return nullptr;
  }
  return OpenFile(path, mode);
}

StorageHandle* StorageFS::OpenFile(const std::string& path, int mode) {
  return OpenWithAttempts(path, mode, kFileRetryAttempts);
}

namespace {
// Returns true when the handle is unusable, with errno already set, so callers can simply return
// -1.
bool NoHandle(StorageHandle* handle) {
  if (handle != nullptr && handle->fd >= 0) return false;
  Env::Current()->SetErrno(EINVAL);
  return true;
}
}  // namespace

int64_t StorageFS::Seek(StorageHandle* handle, int64_t offset, int whence) {
  if (NoHandle(handle)) return -1;
  return SeekRetry(handle->fd, offset, whence);
}

int64_t StorageFS::Write(StorageHandle* handle, const void* data, size_t length) {
  if (NoHandle(handle)) return -1;
  return WriteRetry(handle->fd, data, length);
}

int64_t StorageFS::Read(StorageHandle* handle, void* buffer, size_t length) {
  if (NoHandle(handle)) return -1;
  return ReadRetry(handle->fd, buffer, length);
}

// A failed truncation returns the error number, a missing handle -1. Callers must therefore test
// for nonzero, not for a negative result.
int StorageFS::Truncate(StorageHandle* handle, uint64_t size) {
  if (NoHandle(handle)) return -1;
  Env* env = Env::Current();
  if (Retried([&] { return env->Ftruncate(handle->fd, static_cast<int64_t>(size)); }) == 0)
    return 0;
  return env->LastErrno();
}

int StorageFS::Sync(StorageHandle* handle) {
  if (NoHandle(handle)) return -1;
  // Not a case for Retried: on Linux an fsync repeated after a failure may succeed although the
  // data never reached the disk.
  return Env::Current()->Fsync(handle->fd) == 0 ? 0 : -1;
}

// Never waits: a lock held elsewhere makes the call fail at once. The lock belongs to the open
// file, so closing the handle releases it.
int StorageFS::TryLock(StorageHandle* handle, const std::string& path, bool shared) {
  if (NoHandle(handle)) return -1;
  std::string full;
  if (!MakeFullPath(path, &full)) return -1;
  Env* env = Env::Current();
  if (env->Flock(handle->fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) return -1;
  // The path may have been unlinked and made anew between our open and the
  // lock: a lock on the old file guards nothing.
  struct stat held;
  struct stat named;
  // Device and inode together identify a file. The path is examined without following links, so a
  // link put there does not match even if it leads to the locked file.
  if (env->Fstat(handle->fd, &held) != 0 || env->Stat(full.c_str(), &named, false) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    env->Flock(handle->fd, LOCK_UN);
    // Set after the unlock so that it survives. ESTALE lets the caller tell a replaced file, which
    // must be opened anew, from a lock held by another.
    env->SetErrno(ESTALE);
    return -1;
  }
  return 0;
}

// Both names are taken below the same root.
int StorageFS::Rename(const std::string& from, const std::string& to) {
  std::string a;
  std::string b;
  if (!MakeFullPath(from, &a) || !MakeFullPath(to, &b)) return -1;
  return RenameRetry(a.c_str(), b.c_str());
}

int StorageFS::Unlink(const std::string& path) {
  std::string full;
  if (!MakeFullPath(path, &full)) return -1;
  return UnlinkRetry(full.c_str());
}

int StorageFS::Copy(const std::string& from, const std::string& to) {
  std::string a;
  std::string b;
  if (!MakeFullPath(from, &a) || !MakeFullPath(to, &b)) return -1;
  return CopyFileWithTimes(a.c_str(), b.c_str());
}

int StorageFS::Mkdir(const std::string& path) {
  std::string full;
  if (!MakeFullPath(path, &full)) return -1;
  Env* env = Env::Current();
  // Retried covers passing errors only; a folder that exists already fails at once with EEXIST.
  return Retried([&] { return env->Mkdir(full.c_str(), folder_mode_); });
}

int StorageFS::Rmdir(const std::string& path) {
  std::string full;
  if (!MakeFullPath(path, &full)) return -1;
  Env* env = Env::Current();
  return Retried([&] { return env->Rmdir(full.c_str()); });
}

// Lists direct children only. Paths are reported relative to the root: with root "/data" and
// folder "t", the listing path is "/data/t/" and the prefix "t/", so the callback receives
// "t/CURRENT".
int StorageFS::ListFolder(const std::string& folder, bool folders_only,
                          const WalkStatCallback& callback) {
  Env* env = Env::Current();
  // Without a folder and a root the path would be empty and name nothing.
  if (folder.empty() && root_.empty()) {
    env->SetErrno(EINVAL);
    return -1;
  }
  std::string listing;
  if (!MakeFullPath(folder, &listing)) return -1;
  std::vector<std::string> names;
  // The names are gathered before the first callback, so a callback may remove the entry it is
  // given without upsetting the listing.
  if (env->ListDir(listing.c_str(), &names) != 0) return -1;
  std::string prefix = folder;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  if (!listing.empty() && listing.back() != '/') listing += '/';
  // Only an entry gone since the listing may drop out; any other entry we cannot look at
  // leaves the listing incomplete, and the caller must not take it for the whole folder.
  int failed = 0;
  for (const std::string& name : names) {
    struct stat s;
    const std::string full = listing + name;
    if (env->Stat(full.c_str(), &s, false) != 0) {
      const int err = env->LastErrno();
      // Keeps the first error, with EIO where errno is 0, since 0 in `failed` means success. The
      // loop goes on, so the callback still sees the remaining entries.
      if (err != ENOENT && failed == 0) failed = err != 0 ? err : EIO;
      continue;
    }
    StorageStat st;
    FillStat(s, true, &st);
    // Tested before the mount point, which costs a further stat for each folder.
    if (folders_only && st.kind != kStorageFolder) continue;
    st.mount_point = MountPointFlag(full, s);
    callback(prefix + name, st);
  }
  // The callbacks and later stats may have changed errno, so it is set here at the end; after a
  // complete listing it is 0.
  env->SetErrno(failed);
  return failed == 0 ? 0 : -1;
}

int StorageFS::Walk(const std::string& folder, const WalkCallback& callback, bool folders_only) {
  return ListFolder(folder, folders_only,
                    [&](const std::string& path, const StorageStat&) { callback(path); });
}

int StorageFS::WalkWithStat(const std::string& folder, const WalkStatCallback& callback,
                            bool folders_only) {
  return ListFolder(folder, folders_only, callback);
}
