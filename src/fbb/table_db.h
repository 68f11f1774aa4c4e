#pragma once
// One LevelDB database in a folder of a Storage, guarded by a lock file that
// holds the owner's process id. The lock is a real file lock held for the
// table's lifetime: a lock file whose holder is gone is stale and taken over.

#include <leveldb/db.h>
#include <leveldb/status.h>

#include <memory>
#include <string>

#include "fbb/storage_env.h"
#include "platform/threads.h"

class Logger;
class Storage;
struct StorageHandle;

namespace fbb {

enum TableOpenMode : int {
  kTableCreate = 0,  // the folder may be missing
  kTableOpenExisting = 1,
  kTableOpenReadOnly = 2,  // nothing in the folder changes
};

// Status codes of table operations.
enum TableStatus : int {
  kTableOk = 0,
  kTableFailed = 1,
  kTableNotSupported = 5,
  kTableInvalidArgument = 10,
  kTableNotFound = 12,
  kTableBusy = 13,
  kTableCorrupted = 18,
  kTableAccessDenied = 62,
  kTableIoError = 68,
  kTableReadOnlyFs = 70,
};

// LevelDB block size and largest table file of the worker's tables.
constexpr size_t kTableBlockSize = 65536;
constexpr size_t kTableMaxFileSize = 32u << 20;

class TableDb {
 public:
  TableDb(Logger* logger, Storage* storage);
  virtual ~TableDb();
  TableDb(const TableDb&) = delete;
  TableDb& operator=(const TableDb&) = delete;

  int Open(const std::string& path, int mode);
  // Takes the folder's lock file (shared for read-only opens, which take
  // it only when it exists). False with *err: EWOULDBLOCK while a live
  // holder has it, else the error of the file operation.
  bool TryLock(int* err, bool shared);

  virtual int CheckOpened(int mode);
  virtual std::string Describe(const std::string& key);

  // Status code of a LevelDB status.
  static int StatusCode(const leveldb::Status& status);

  leveldb::DB* db() const { return db_; }
  Mutex* write_lock() const { return write_lock_.get(); }
  const std::string& path() const { return path_; }
  Logger* logger() const { return logger_; }
  StorageEnv* env() const { return env_.get(); }

 protected:
  Logger* logger_;
  Storage* storage_;
  leveldb::DB* db_ = nullptr;
  std::unique_ptr<Mutex> write_lock_;
  std::unique_ptr<StorageEnv> env_;
  std::string path_;
  bool locked_ = false;
  StorageHandle* lock_handle_ = nullptr;

 private:
  std::string LockPath() const;
  void ReleaseLock();
};

// LevelDB statuses as table status codes.
inline int TableStatusCode(const leveldb::Status& s) { return TableDb::StatusCode(s); }

}  // namespace fbb
