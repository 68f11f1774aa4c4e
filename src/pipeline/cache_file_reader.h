// Streams a list file of fixed-size entries after a fixed header (digest caches, CBT base
// files), a batch at a time. Every end of the list is told apart: the clean end of the file,
// or a failure (read error, a torn last entry), so a caller never mistakes a broken list for a
// short one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Logger;

class CacheFileReader {
 public:
  // header: the exact bytes the file must start with.
  CacheFileReader(Logger* logger, std::string path, std::string header, size_t entry_bytes,
                  size_t batch_entries);
  ~CacheFileReader();
  CacheFileReader(const CacheFileReader&) = delete;
  CacheFileReader& operator=(const CacheFileReader&) = delete;

  // Opens the file and checks its header; report logs why it failed.
  bool Open(bool report);
  // The next entry (which the caller may change in place), or null at the end of the list.
  uint8_t* Next();
  // True when the list ended by a failure rather than at the end of the file.
  bool Failed() const { return failed_; }
  bool IsOpen() const { return fd_ >= 0; }
  // errno of the last failure (22 for a corrupted file).
  int LastError() const { return last_error_; }
  const std::string& Path() const { return path_; }
  void Close();

 private:
  bool Refill();

  Logger* logger_;
  std::string path_;
  std::string header_;
  size_t entry_bytes_;
  size_t batch_entries_;
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  size_t count_ = 0;
  size_t next_ = 0;
  bool failed_ = false;
  int last_error_ = 0;
};
