// The files of a disk's digest cache: the cache itself (digests of the last committed backup),
// the work file (digests of the blocks this run let through) and the merged file that replaces
// the cache. Replacing always writes a new file, syncs it and renames it over the old one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/cache_formats.h"

class Logger;

// Buffers entries and writes them out a batch at a time, each batch synced. After a failed
// write-out the partial file is removed and no entry is handed out any more.
class DigestCacheWriter {
 public:
  DigestCacheWriter(Logger* logger, std::string path, std::string header);
  ~DigestCacheWriter();  // closes without writing out (a run that failed)
  DigestCacheWriter(const DigestCacheWriter&) = delete;
  DigestCacheWriter& operator=(const DigestCacheWriter&) = delete;

  // Continue an existing file instead of replacing it at the first write-out.
  void SetAppend() { append_ = true; }
  // Room for the next entry (kEntryBytes), or null once writing failed.
  uint8_t* NextEntry();
  // Writes out what is buffered, syncs and closes. False when any write, sync or close failed.
  bool Close();
  bool Failed() const { return failed_; }
  // Entries handed out and not given back.
  uint64_t Entries() const { return entries_; }

 private:
  bool WriteOut();
  void Fail();

  Logger* logger_;
  std::string path_;
  std::string header_;
  std::vector<uint8_t> buffer_;
  size_t count_ = 0;
  int fd_ = -1;
  bool append_ = false;
  bool failed_ = false;
  uint64_t entries_ = 0;
};

// Cuts an interrupted work file before the first entry at or after resume_index, so that the
// run can append to it. No work file is success (a new one is made). False on any failure.
bool ContinueWorkFile(Logger* logger, const std::string& work_path, const std::string& header,
                      uint64_t resume_index);

// Rewrites a version-3 cache of this geometry as version 4 in place (through the merged file);
// anything else is left alone. A failed upgrade leaves no cache, so the next run is a full one.
void UpgradeCacheV3(Logger* logger, const std::string& base_path, uint32_t sector_size,
                    uint64_t sectors_per_block);

// Commits a work file into the cache: merged by index into the merged file (the work file's
// digest wins), which is synced and renamed over the cache before the work file is removed.
// Without a cache the work file becomes the cache. False (both files kept) on failure.
bool CommitWorkFile(Logger* logger, const std::string& base_path, uint32_t sector_size,
                    uint64_t sectors_per_block);

// stat with the retry rule of the path operations: 0 exists, else the errno.
int LookUpRetry(const std::string& path);
