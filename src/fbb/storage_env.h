#pragma once
// The LevelDB environment of the worker's tables: every file LevelDB asks for
// is reached through a Storage, so a table inherits its root and retries.
// Locks are kept in memory (the table's own lock file guards the folder).
// In read-only mode nothing on disk changes: files LevelDB writes while it
// opens (a new manifest, tables flushed from the log) live in memory only,
// readable until the environment ends, so a read-only open really works.

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "platform/threads.h"

class Storage;

namespace fbb {

// The first real file-system failure since the last reset.
struct StorageFailure {
  uint32_t error = 0;
  std::string operation;
  std::string name;
  std::string second_name;
  bool set = false;
  bool has_error = false;
};

// A name fit for a message: at most its last 160 bytes (cut on a character
// boundary, with "..." before), control bytes shown as "?".
std::string DisplayName(const std::string& name);

class StorageEnv : public leveldb::EnvWrapper {
 public:
  // Size of a writable file's buffer.
  static constexpr size_t kWriteBufferSize = 65536;

  explicit StorageEnv(Storage* storage);
  ~StorageEnv() override;

  leveldb::Status NewSequentialFile(const std::string& name,
                                    leveldb::SequentialFile** out) override;
  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** out) override;
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** out) override;
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** out) override;
  bool FileExists(const std::string& name) override;
  leveldb::Status GetChildren(const std::string& dir, std::vector<std::string>* out) override;
  leveldb::Status RemoveFile(const std::string& name) override;
  leveldb::Status DeleteFile(const std::string& name) override { return RemoveFile(name); }
  leveldb::Status CreateDir(const std::string& name) override;
  leveldb::Status RemoveDir(const std::string& name) override;
  leveldb::Status DeleteDir(const std::string& name) override { return RemoveDir(name); }
  leveldb::Status GetFileSize(const std::string& name, uint64_t* size) override;
  leveldb::Status RenameFile(const std::string& from, const std::string& to) override;
  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** lock) override;
  leveldb::Status UnlockFile(leveldb::FileLock* lock) override;
  leveldb::Status NewLogger(const std::string& name, leveldb::Logger** out) override;

  void SetReadOnly(bool on) { read_only_ = on; }
  bool IsReadOnly() const { return read_only_; }
  Storage* storage() const { return storage_; }

  // Copies the recorded failure; false when none is recorded.
  bool GetFailure(StorageFailure* out);
  void ResetFailure();

  // Status for a failed call with the error number `err` (recorded unless
  // it means "not found" or "exists"). `with_error` false: the status is
  // always an I/O error and the record carries no error number.
  leveldb::Status Fail(int err, const char* operation, const std::string& name,
                       const std::string& second_name = std::string(), bool with_error = true);
  // The storage path of a LevelDB name.
  std::string MapName(const std::string& name) const;

  // A file written in read-only mode.
  struct MemoryData {
    Mutex mu;
    std::string bytes;
  };
  using MemoryFile = std::shared_ptr<MemoryData>;
  MemoryFile FindMemory(const std::string& path);

 private:
  Storage* storage_;
  Mutex locks_mu_;
  std::list<std::string> locks_;
  size_t separator_length_;
  bool read_only_ = false;
  Mutex failure_mu_;
  StorageFailure failure_;
  Mutex memory_mu_;
  std::map<std::string, MemoryFile> memory_;
};

}  // namespace fbb
