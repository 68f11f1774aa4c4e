#pragma once
// Storage on the local file system. Calls that can fail for a moment
// (interrupted, access denied, busy) are retried as the file layer does.

#include <sys/types.h>

#include <string>

#include "fbb/storage.h"

class StorageFS : public Storage {
 public:
  // Permission bits of the files and folders a storage creates by default.
  static constexpr mode_t kDefaultFileMode = 0660;
  static constexpr mode_t kDefaultFolderMode = 0770;
  // Access-denied attempts of open kind kStorageOpenFew.
  static constexpr int kFewOpenAttempts = 8;

  StorageFS();
  StorageFS(std::string name, std::string root);
  ~StorageFS() override;

  // Permission bits for what this storage creates from now on.
  void SetCreateModes(mode_t file_mode, mode_t folder_mode);

  bool OpenMarker(const std::string& path) override;
  bool CloseMarker() override;
  int CloseFile(StorageHandle* handle, bool sync) override;
  int Close(StorageHandle* handle) override;
  void Detach(bool remove_root) override;
  int Stat(const std::string& path, StorageStat* st, bool follow, bool once) override;
  int FreeSpace(uint64_t* available, uint64_t* total) override;
  int EnterFolder(const std::string& name, bool create) override;
  int LastError() override;
  int RequireFolder(const std::string& path, StorageStat* st) override;
  int RequireFile(const std::string& path, StorageStat* st) override;
  int SetTimes(const std::string& path, uint64_t accessed, uint64_t modified) override;
  // Owner and group as "S-1-22-1-UID" and "S-1-22-2-GID", the access list built from the
  // mode and the POSIX access list; never through a link. 0 or the error number.
  int GetSecurity(const std::string& path, std::string* acl, std::string* owner,
                  std::string* group) override;
  // Sets owner, group, mode and POSIX access list from those forms, as far as this process
  // may; a link gets its owner only. 0 or the first error number.
  int SetSecurity(const std::string& path, const std::string& acl, const std::string& owner,
                  const std::string& group) override;
  // The attribute word of this platform: the mark and the set-uid, set-gid and sticky bits
  // of the item's mode; the mark alone for a link; 0 when the item cannot be looked at.
  uint32_t GetAttributes(const std::string& path) override;
  // Sets those bits from a word of this platform's form, keeping the rest of the mode; a word
  // of another form and a link are left alone. 0, or 1 with the error number left in errno.
  int SetAttributes(const std::string& path, uint32_t attributes) override;
  StorageHandle* OpenFileEx(const std::string& path, int mode, int kind) override;
  StorageHandle* OpenFile(const std::string& path, int mode) override;
  int64_t Seek(StorageHandle* handle, int64_t offset, int whence) override;
  int64_t Write(StorageHandle* handle, const void* data, size_t length) override;
  int64_t Read(StorageHandle* handle, void* buffer, size_t length) override;
  int Truncate(StorageHandle* handle, uint64_t size) override;
  int Sync(StorageHandle* handle) override;
  int TryLock(StorageHandle* handle, const std::string& path, bool shared) override;
  int Rename(const std::string& from, const std::string& to) override;
  int Unlink(const std::string& path) override;
  int Copy(const std::string& from, const std::string& to) override;
  int Mkdir(const std::string& path) override;
  int Rmdir(const std::string& path) override;
  int Walk(const std::string& folder, const WalkCallback& callback, bool folders_only) override;
  int WalkWithStat(const std::string& folder, const WalkStatCallback& callback,
                   bool folders_only) override;

 protected:
  // The root joined with a relative path; false (EINVAL) for a path with a
  // NUL byte.
  bool MakeFullPath(const std::string& path, std::string* out) const;
  StorageHandle* OpenWithAttempts(const std::string& path, int mode, int access_denied_attempts);
  // Lists one folder; entries are handed out with their lstat form.
  int ListFolder(const std::string& folder, bool folders_only, const WalkStatCallback& callback);

  mode_t file_mode_ = kDefaultFileMode;
  mode_t folder_mode_ = kDefaultFolderMode;
};
