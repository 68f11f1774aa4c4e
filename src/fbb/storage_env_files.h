#pragma once
// The LevelDB file objects of StorageEnv: over a Storage handle, or, for
// what a read-only table writes, over a file kept in memory.

#include <leveldb/env.h>

#include <string>
#include <vector>

#include "fbb/storage_env.h"
#include "platform/threads.h"

struct StorageHandle;

namespace fbb {

class StorageFile {
 public:
  StorageFile(StorageEnv* env, StorageHandle* handle, std::string name);
  virtual ~StorageFile();
  StorageFile(const StorageFile&) = delete;
  StorageFile& operator=(const StorageFile&) = delete;

 protected:
  StorageEnv* env_;
  Storage* storage_;
  StorageHandle* handle_;  // none for a file in memory or once closed
  std::string name_;
};

class SequentialFile : public StorageFile, public leveldb::SequentialFile {
 public:
  SequentialFile(StorageEnv* env, StorageHandle* handle, std::string name,
                 StorageEnv::MemoryFile memory = nullptr);
  leveldb::Status Read(size_t n, leveldb::Slice* result, char* scratch) override;
  leveldb::Status Skip(uint64_t n) override;

 private:
  StorageEnv::MemoryFile memory_;
  size_t position_ = 0;
};

class RandomAccessFile : public StorageFile, public leveldb::RandomAccessFile {
 public:
  RandomAccessFile(StorageEnv* env, StorageHandle* handle, std::string name,
                   StorageEnv::MemoryFile memory = nullptr);
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override;

 private:
  mutable Mutex mu_;  // seek and read are one step
  StorageEnv::MemoryFile memory_;
};

class WritableFile : public StorageFile, public leveldb::WritableFile {
 public:
  WritableFile(StorageEnv* env, StorageHandle* handle, std::string name,
               StorageEnv::MemoryFile memory = nullptr);
  ~WritableFile() override;
  leveldb::Status Append(const leveldb::Slice& data) override;
  leveldb::Status Close() override;
  leveldb::Status Flush() override;
  leveldb::Status Sync() override;

 private:
  leveldb::Status WriteOut(const char* data, size_t length, const char* operation);

  StorageEnv::MemoryFile memory_;
  bool closed_ = false;
  std::vector<char> buffer_;  // empty when the storage writes straight through
  size_t used_ = 0;
};

class FileLock : public leveldb::FileLock {
 public:
  explicit FileLock(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Drops LevelDB's informational log.
class LoggerWrapper : public leveldb::Logger {
 public:
  void Logv(const char*, std::va_list) override {}
};

}  // namespace fbb
