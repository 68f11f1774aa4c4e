/*
 * Moves the bytes of LevelDB's file objects either through a storage handle or through a shared
 * buffer in memory; a set memory pointer selects the second way. Readers hand back what is there,
 * and an empty result with an OK status means the end of the file. Writers gather small appends in
 * a buffer that Flush passes on, and both Sync and Close flush first. Errors go to the
 * environment's Fail, so the environment and its storage must outlive these objects.
 */
#include "fbb/storage_env_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "fbb/storage.h"

namespace fbb {

// Takes ownership of the handle, which is null for a file in memory.
StorageFile::StorageFile(StorageEnv* env, StorageHandle* handle, std::string name)
    : env_(env), storage_(env->storage()), handle_(handle), name_(std::move(name)) {}

// WritableFile::Close clears the handle, so a closed writer is not closed a second time here.
StorageFile::~StorageFile() {
  // Writers close (and sync) explicitly; what is left here was only read.
  if (handle_ != nullptr) storage_->CloseFile(handle_, false);
}

// ---- sequential ----

SequentialFile::SequentialFile(StorageEnv* env, StorageHandle* handle, std::string name,
                               StorageEnv::MemoryFile memory)
    : StorageFile(env, handle, std::move(name)), memory_(std::move(memory)) {}

leveldb::Status SequentialFile::Read(size_t n, leveldb::Slice* result, char* scratch) {
  if (memory_) {
    MutexLock lock(&memory_->mu);
    const std::string& bytes = memory_->bytes;
    // With 10 bytes, position 8 and a request for 4, 2 bytes are taken. The comparison comes first
    // because Skip may have moved the position past the end, where the unsigned subtraction would
    // wrap around.
    const size_t take = position_ < bytes.size() ? std::min(n, bytes.size() - position_) : 0;
    if (take > 0) std::memcpy(scratch, bytes.data() + position_, take);
    position_ += take;
    *result = leveldb::Slice(scratch, take);
    return leveldb::Status::OK();
  }
  const int64_t got = storage_->Read(handle_, scratch, n);
  if (got < 0) {
    *result = leveldb::Slice();
    return env_->Fail(storage_->LastError(), "Failed in SequentialFile::Read", name_);
  }
  *result = leveldb::Slice(scratch, static_cast<size_t>(got));
  return leveldb::Status::OK();
}

leveldb::Status SequentialFile::Skip(uint64_t n) {
  if (memory_) {
    // May go past the end; the next Read then returns an empty result.
    position_ += static_cast<size_t>(n);
    return leveldb::Status::OK();
  }
  if (storage_->Seek(handle_, static_cast<int64_t>(n), SEEK_CUR) < 0) {
    return env_->Fail(storage_->LastError(), "Failed in SequentialFile::Skip", name_);
  }
  return leveldb::Status::OK();
}

// ---- random access ----

RandomAccessFile::RandomAccessFile(StorageEnv* env, StorageHandle* handle, std::string name,
                                   StorageEnv::MemoryFile memory)
    : StorageFile(env, handle, std::move(name)), memory_(std::move(memory)) {}

// LevelDB may read one file from several threads at once, so this keeps no position of its own
// between calls.
leveldb::Status RandomAccessFile::Read(uint64_t offset, size_t n, leveldb::Slice* result,
                                       char* scratch) const {
  if (memory_) {
    // The mutex belongs to the shared data: a writer's append may reallocate the string. For the
    // same reason the bytes are copied to scratch instead of being pointed at.
    MutexLock lock(&memory_->mu);
    const std::string& bytes = memory_->bytes;
    const size_t take = offset < bytes.size() ? std::min<uint64_t>(n, bytes.size() - offset) : 0;
    if (take > 0) std::memcpy(scratch, bytes.data() + offset, take);
    *result = leveldb::Slice(scratch, take);
    return leveldb::Status::OK();
  }
  // The handle has a single position, so another thread's seek between our seek and read would
  // return bytes from the wrong place.
  MutexLock lock(&mu_);
  if (storage_->Seek(handle_, static_cast<int64_t>(offset), SEEK_SET) < 0) {
    const int err = storage_->LastError();
    *result = leveldb::Slice();
    // A seek refused with ENXIO counts as a read past the end: empty and OK, as for a file in
    // memory. Other errors are reported.
    if (err == ENXIO) return leveldb::Status::OK();
    return env_->Fail(err, "Failed to seek in RandomAccessFile::Read", name_);
  }
  const int64_t got = storage_->Read(handle_, scratch, n);
  if (got < 0) {
    *result = leveldb::Slice();
    return env_->Fail(storage_->LastError(), "Failed in RandomAccessFile::Read", name_);
  }
  *result = leveldb::Slice(scratch, static_cast<size_t>(got));
  return leveldb::Status::OK();
}

// ---- writable ----

WritableFile::WritableFile(StorageEnv* env, StorageHandle* handle, std::string name,
                           StorageEnv::MemoryFile memory)
    : StorageFile(env, handle, std::move(name)), memory_(std::move(memory)) {
  // An empty buffer is the sign for writing straight through, which Append tests. Files in memory
  // need no second buffer.
  if (!memory_ && !storage_->IsUnbuffered()) {
    try {
      buffer_.resize(StorageEnv::kWriteBufferSize);
    } catch (const std::bad_alloc&) {
      buffer_.clear();  // write straight through
    }
  }
}

// Must close here, before the base destructor runs: that one knows nothing of the buffer and would
// close the handle without a sync. The status is lost, so callers who need it must call Close
// themselves.
WritableFile::~WritableFile() {
  if (!closed_) Close();
}

leveldb::Status WritableFile::WriteOut(const char* data, size_t length, const char* operation) {
  if (memory_) {
    MutexLock lock(&memory_->mu);
    memory_->bytes.append(data, length);
    return leveldb::Status::OK();
  }
  const int64_t wrote = storage_->Write(handle_, data, length);
  if (wrote < 0) return env_->Fail(storage_->LastError(), operation, name_);
  // A partial write sets no error number, so EIO stands in for it in the text and the failure is
  // marked as having none.
  if (static_cast<size_t>(wrote) != length) {
    std::string what = std::string(operation) + " (short write)";
    return env_->Fail(EIO, what.c_str(), name_, std::string(), false);
  }
  return leveldb::Status::OK();
}

// With 65000 of 65536 bytes used, appending 1000 copies 536, flushes, and keeps the other 464 in
// the buffer. Appending 70000 instead leaves 69464 after the flush, too much for the buffer, and
// they are written directly.
leveldb::Status WritableFile::Append(const leveldb::Slice& data) {
  if (closed_) return leveldb::Status::InvalidArgument("Closed");
  const char* p = data.data();
  size_t left = data.size();
  if (!buffer_.empty()) {
    const size_t fit = std::min(left, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, fit);
    used_ += fit;
    p += fit;
    left -= fit;
    // A full buffer is flushed at once, so each append starts with free space.
    if (left == 0) return used_ == buffer_.size() ? Flush() : leveldb::Status::OK();
    // The older bytes must go out before the rest of this append, or the file would be out of
    // order.
    leveldb::Status s = Flush();
    if (!s.ok()) return s;
    if (left < buffer_.size()) {
      std::memcpy(buffer_.data(), p, left);
      used_ = left;
      return leveldb::Status::OK();
    }
  }
  return WriteOut(p, left, "Failed in WritableFile::Append");
}

leveldb::Status WritableFile::Flush() {
  if (used_ == 0) return leveldb::Status::OK();
  leveldb::Status s = WriteOut(buffer_.data(), used_, "Failed in WritableFile::Flush");
  // Emptied even after a failed write, so a later Flush or Close does not send the same bytes
  // again after part of them may have been written.
  used_ = 0;
  return s;
}

leveldb::Status WritableFile::Sync() {
  if (closed_) return leveldb::Status::InvalidArgument("Closed");
  leveldb::Status s = Flush();
  // Without a successful flush a sync would confirm incomplete data. Memory has nothing to sync.
  if (!s.ok() || memory_) return s;
  if (storage_->Sync(handle_) != 0) {
    return env_->Fail(storage_->LastError(), "Failed in WritableFile::Sync", name_, std::string(),
                      false);
  }
  return leveldb::Status::OK();
}

leveldb::Status WritableFile::Close() {
  if (closed_) return leveldb::Status::InvalidArgument("Closed");
  leveldb::Status s = Flush();
  // Set even when the flush failed: the file counts as closed from here on, and the destructor
  // will not try again.
  closed_ = true;
  if (memory_) return s;
  StorageHandle* h = handle_;
  // Cleared before the storage call, so the base destructor cannot close the handle again whatever
  // the result.
  handle_ = nullptr;
  // The handle is closed even after a failed flush, but then the flush error is the one returned.
  if (storage_->Close(h) != 0 && s.ok()) {
    s = env_->Fail(storage_->LastError(), "Failed in WritableFile::Close", name_, std::string(),
                   false);
  }
  return s;
}

}  // namespace fbb
