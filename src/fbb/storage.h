#pragma once
// The worker's file API: one object per root folder, UTF-8 paths relative to
// that root (or absolute, or empty). Operations return 0 or -1 and leave the
// error number for LastError; callers turn it into a status with ErrorStatus.
// A Storage holds no lock: threads may share one while none of them changes
// its root or marker file.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/read_only_file.h"

// An open file of a Storage; made by OpenFile, freed by Close.
struct StorageHandle {
  int fd = -1;
};

// What Stat, the checks and WalkWithStat report.
enum StorageKind : uint32_t {
  kStorageFile = 0,
  kStorageFolder = 1,
  kStorageLink = 2,
  kStorageOther = 3,  // devices, pipes, sockets
};

struct StorageStat {
  uint32_t kind = kStorageFile;
  uint64_t size = 0;
  uint64_t modified = 0;     // whole seconds since 1970, UTC
  uint32_t mount_point = 0;  // 1: a folder on another file system than its parent
};

// Open modes of OpenFile.
enum StorageOpenMode : int {
  kStorageCreateNew = 0,  // write; fails with EEXIST when the file exists
  kStorageRead = 1,       // read only
  kStorageWrite = 2,      // write, create, truncate
  kStorageAppend = 3,     // append, create
  kStorageReadWrite = 4,  // read and write, create
};

// Open kinds of OpenFileEx.
enum StorageOpenKind : int {
  kStorageOpenPlain = 0,
  kStorageOpenShared = 2,  // read only, other users keep every right
  kStorageOpenFew = 3,     // gives up after a few access-denied attempts
};

// Results of SetTimes besides 0: the fixed codes its callers know, whatever the error number.
constexpr int kSetTimesOpenFailed = 13;
constexpr int kSetTimesBadPath = 22;

class Storage : public ReadOnlyFileSource {
 public:
  using WalkCallback = std::function<void(const std::string& path)>;
  using WalkStatCallback = std::function<void(const std::string& path, const StorageStat& st)>;

  Storage(std::string name, std::string root);
  virtual ~Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  virtual const std::string& Root() const { return root_; }
  virtual const char* Separator() const { return "/"; }
  // True when writers need no buffer of their own.
  virtual bool IsUnbuffered() const { return false; }
  virtual bool OpenMarker(const std::string& path) = 0;
  virtual bool CloseMarker() = 0;
  // 0 when a file can be created in the root, else a status code (62 when
  // refused).
  virtual int CheckWritable();
  // Closes and frees the handle; with sync on a writable storage, flushes
  // it to disk first.
  virtual int CloseFile(StorageHandle* handle, bool sync);
  virtual int Close(StorageHandle* handle) = 0;
  // Forgets the root; removes it first (when empty) on request.
  virtual void Detach(bool remove_root) = 0;
  // Status code of an error number; with the flag, not found becomes 63.
  virtual int ErrorStatus(int err, bool not_found_as_folder);
  virtual int Release();
  // follow: stat(2) (file, folder, other); else lstat(2) (also link and
  // the mount-point flag). once: no retries.
  virtual int Stat(const std::string& path, StorageStat* st, bool follow, bool once) = 0;
  virtual int FreeSpace(uint64_t* available, uint64_t* total) = 0;
  // Moves the root one folder down (creating it, which must not exist yet).
  virtual int EnterFolder(const std::string& name, bool create) = 0;
  virtual int LastError() = 0;
  virtual int RequireFolder(const std::string& path, StorageStat* st) = 0;
  virtual int RequireFile(const std::string& path, StorageStat* st) = 0;
  // Owner, group and access list as text; nothing on this platform.
  virtual int GetSecurity(const std::string& path, std::string* acl, std::string* owner,
                          std::string* group);
  virtual int SetSecurity(const std::string& path, const std::string& acl, const std::string& owner,
                          const std::string& group);
  virtual uint32_t GetAttributes(const std::string& path);
  virtual int SetAttributes(const std::string& path, uint32_t attributes);
  // 0, kSetTimesOpenFailed when the item cannot be reached, kSetTimesBadPath for a path that
  // cannot be made full.
  virtual int SetTimes(const std::string& path, uint64_t accessed, uint64_t modified);
  virtual bool IsFolder(const std::string& path, const StorageStat* st);
  virtual bool IsFile(const std::string& path, const StorageStat* st);
  virtual bool IsLink(const std::string& path, const StorageStat* st);
  virtual bool IsFolderPath(const std::string& path);
  virtual bool IsFilePath(const std::string& path);
  virtual StorageHandle* OpenFileEx(const std::string& path, int mode, int kind);
  virtual StorageHandle* OpenFile(const std::string& path, int mode) = 0;
  // OpenFile(path, kStorageRead) as a file that closes itself.
  std::unique_ptr<ReadOnlyFile> OpenReadOnly(const std::string& path, int* error) override;
  virtual int64_t Seek(StorageHandle* handle, int64_t offset, int whence) = 0;
  // Writes everything or fails.
  virtual int64_t Write(StorageHandle* handle, const void* data, size_t length) = 0;
  // Fills the buffer unless the file ends first.
  virtual int64_t Read(StorageHandle* handle, void* buffer, size_t length) = 0;
  virtual int Truncate(StorageHandle* handle, uint64_t size) = 0;
  virtual int Sync(StorageHandle* handle) = 0;
  // Takes the handle's exclusive (or shared) lock without waiting, and
  // checks that `path` still names the locked file. -1 with EWOULDBLOCK
  // when another holder has it, ESTALE when the path was replaced.
  virtual int TryLock(StorageHandle* handle, const std::string& path, bool shared) = 0;
  virtual void SetReadOnly() { writable_ = false; }
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  virtual int Copy(const std::string& from, const std::string& to) = 0;
  virtual int Mkdir(const std::string& path) = 0;
  virtual int Rmdir(const std::string& path) = 0;
  // One folder level; the callback gets the folder path joined with each
  // entry name. -1 when any entry could not be looked at (the others are
  // still handed out): the listing is then incomplete.
  virtual int Walk(const std::string& folder, const WalkCallback& callback, bool folders_only) = 0;
  virtual int WalkWithStat(const std::string& folder, const WalkStatCallback& callback,
                           bool folders_only);

  const std::string& Name() const { return name_; }
  bool IsWritable() const { return writable_; }

 protected:
  std::string name_;
  std::string root_;
  std::string marker_;
  bool writable_ = true;
  StorageHandle* marker_handle_ = nullptr;
};
