/*
 * Opens one LevelDB database through an env built on a Storage, and holds a lock file in its
 * folder to keep other processes out. Open looks at the folder, takes the lock when the folder
 * exists, lets LevelDB open the files and turns a failure into a table status code. The lock, the
 * env and the database belong to the object until its destructor gives them up. The lock path is
 * built from path_, so path_ has to be set before any lock call.
 */
#include "fbb/table_db.h"

#include <leveldb/options.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "common/logger.h"
#include "fbb/storage.h"
#include "fbb/table_formats.h"
#include "platform/coding.h"
#include "platform/env.h"

namespace fbb {

namespace {

// Attempts to take a lock file that another process replaced under us.
constexpr int kLockAttempts = 3;

bool IsPermissionError(int err) { return err == EPERM || err == EACCES || err == EROFS; }

}  // namespace

// Both allocations may fail and leave a null pointer, as does a null storage for the env; Open
// tests for this and returns kTableFailed.
TableDb::TableDb(Logger* logger, Storage* storage) : logger_(logger), storage_(storage) {
  write_lock_.reset(new (std::nothrow) Mutex);
  if (storage_ != nullptr) env_.reset(new (std::nothrow) StorageEnv(storage_));
}

// The order matters: the database works through the env until it is deleted, and the lock goes
// last so that no other process gets in while files are still being closed.
TableDb::~TableDb() {
  delete db_;
  db_ = nullptr;
  env_.reset();
  ReleaseLock();
}

// Hook for derived classes: Open returns this result once the database is open, so a nonzero code
// makes Open report failure.
int TableDb::CheckOpened(int) { return 0; }

std::string TableDb::Describe(const std::string&) { return std::string(); }

int TableDb::StatusCode(const leveldb::Status& s) {
  if (s.ok()) return kTableOk;
  if (s.IsNotFound()) return kTableNotFound;
  if (s.IsCorruption()) return kTableCorrupted;
  if (s.IsNotSupportedError()) return kTableNotSupported;
  if (s.IsInvalidArgument()) return kTableInvalidArgument;
  if (s.IsIOError()) return kTableIoError;
  return kTableFailed;
}

std::string TableDb::LockPath() const { return path_ + storage_->Separator() + kTableLockFileName; }

// Only an exclusive holder has locked_ set and removes the file; a shared holder just closes its
// handle.
void TableDb::ReleaseLock() {
  if (lock_handle_ == nullptr) return;
  // Unlinked while still held, so nobody locks the old file after us.
  if (locked_) storage_->Unlink(LockPath());
  storage_->CloseFile(lock_handle_, false);
  lock_handle_ = nullptr;
  locked_ = false;
}

bool TableDb::TryLock(int* err, bool shared) {
  int ignored = 0;
  if (err == nullptr) err = &ignored;
  *err = 0;
  // A handle that is already held counts as success, whichever mode is asked for now.
  if (lock_handle_ != nullptr) return true;
  const std::string lock_path = LockPath();
  Env* env = Env::Current();
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    StorageStat st;
    if (shared && storage_->Stat(lock_path, &st, true, false) != 0) {
      // No writer ever held it: a read-only open leaves the folder untouched.
      return true;
    }
    StorageHandle* h =
        storage_->OpenFileEx(lock_path, shared ? kStorageRead : kStorageReadWrite, kStorageOpenFew);
    if (h == nullptr) {
      *err = storage_->LastError();
      return false;
    }
    if (storage_->TryLock(h, lock_path, shared) != 0) {
      *err = storage_->LastError();
      storage_->CloseFile(h, false);
      // ESTALE means the path no longer leads to the file just opened, so the new file is opened
      // and tried; after three such rounds the call fails with ESTALE still in *err.
      if (*err == ESTALE) continue;
      if (*err == EAGAIN) *err = EWOULDBLOCK;
      return false;
    }
    if (shared) {
      lock_handle_ = h;
      return true;
    }
    uint8_t stored[kTableLockFileSize] = {};
    const uint32_t own = static_cast<uint32_t>(env->GetPid());
    // The lock is already won here, so the old id serves the log only; a new or short file fails
    // this read and skips the message.
    if (storage_->Seek(h, 0, SEEK_SET) == 0 &&
        storage_->Read(h, stored, sizeof stored) == static_cast<int64_t>(sizeof stored)) {
      const uint32_t holder = LoadLe32(stored);
      if (holder != own)
        LOGGER_DEBUG(logger_, LogSource::Fbb, "Zombie lock \"%s\"...",
                     DisplayName(lock_path).c_str());
    }
    uint8_t mine[kTableLockFileSize] = {};
    // Process id 4660 (0x1234) is stored as the bytes 34 12 00 00.
    StoreLe32(mine, own);
    if (storage_->Truncate(h, 0) != 0 || storage_->Seek(h, 0, SEEK_SET) != 0 ||
        storage_->Write(h, mine, sizeof mine) != static_cast<int64_t>(sizeof mine)) {
      *err = storage_->LastError();
      // A short write may leave no error behind, and a failure must not reach the caller as error
      // 0.
      if (*err == 0) *err = EIO;
      storage_->CloseFile(h, false);
      return false;
    }
    lock_handle_ = h;
    locked_ = true;
    return true;
  }
  return false;
}

int TableDb::Open(const std::string& path, int mode) {
  const char* verb = mode == kTableCreate ? "create" : "open";
  const std::string shown = DisplayName(path);
  if (!write_lock_ || !env_) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to %s LevelDB table \"%s\" (lock)...", verb,
                 shown.c_str());
    return kTableFailed;
  }
  StorageStat st;
  bool missing = false;
  if (storage_->Stat(path, &st, true, false) != 0) {
    const int err = storage_->LastError();
    if (IsPermissionError(err)) {
      LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to %s LevelDB table \"%s\" (errno=%d)...", verb,
                   shown.c_str(), err);
      return err == EROFS ? kTableReadOnlyFs : kTableAccessDenied;
    }
    if (mode != kTableCreate) return kTableNotFound;
    missing = true;
  }
  path_ = path;
  const bool read_only = mode == kTableOpenReadOnly;
  // The lock file lives inside the folder, so a folder that is still missing cannot be locked
  // before LevelDB has created it.
  if (!missing) {
    int err = 0;
    if (!TryLock(&err, read_only)) {
      if (IsPermissionError(err)) {
        LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to lock LevelDB table \"%s\" (errno=%d)...",
                     shown.c_str(), err);
        return err == EROFS ? kTableReadOnlyFs : kTableAccessDenied;
      }
      LOGGER_WARN(logger_, LogSource::Fbb, "Busy table \"%s\" (lock)...", shown.c_str());
      return kTableBusy;
    }
  }
  leveldb::Options options;
  options.create_if_missing = mode == kTableCreate;
  options.env = env_.get();
  env_->SetReadOnly(read_only);
  options.block_size = kTableBlockSize;
  options.max_file_size = kTableMaxFileSize;
  // Clears older failures, so that what GetFailure returns below belongs to this open.
  env_->ResetFailure();
  leveldb::Status s = leveldb::DB::Open(options, path, &db_);
  if (s.ok()) {
    if (missing) {
      int err = 0;
      TryLock(&err, false);
    }
    return CheckOpened(mode);
  }
  db_ = nullptr;
  int code = StatusCode(s);
  StorageFailure failure;
  const bool have_failure = env_->GetFailure(&failure);
  // The env's errno narrows a general I/O error: EACCES turns code 68 into 62, and EROFS turns it
  // into 70.
  if (have_failure && failure.has_error && s.IsIOError()) {
    if (failure.error == EPERM || failure.error == EACCES) code = kTableAccessDenied;
    if (failure.error == EROFS) code = kTableReadOnlyFs;
  }
  std::string text = s.ToString();
  if (have_failure) {
    text += " [" + failure.operation + " \"" + DisplayName(failure.name) + "\"";
    if (!failure.second_name.empty()) text += " -> \"" + DisplayName(failure.second_name) + "\"";
    text += " errno=" + std::to_string(failure.error) + "]";
  }
  LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to %s LevelDB table \"%s\" (%hu): %s...", verb,
               shown.c_str(), static_cast<unsigned short>(code), text.c_str());
  return code;
}

}  // namespace fbb
