/*
 * Writes, cuts, upgrades and merges the sorted digest files. Entries pass through
 * DigestCacheWriter, which collects a batch in memory and opens its file at the first write-out.
 * The upgrade and the merge read with CacheFileReader, write the merged file, close it and then
 * rename it over the cache. The merge and the cut at a resume point rely on ascending indexes, so
 * entries have to be added in that order.
 */
#include "pipeline/digest_cache.h"

#include <errno.h>
#include <fcntl.h>

#include <cstring>
#include <new>

#include "common/file_ops.h"
#include "common/logger.h"
#include "pipeline/cache_file_reader.h"
#include "platform/env.h"

namespace dc = digest_cache;

namespace {

// Makes a rename durable: syncs the folder that holds `path` (best effort).
void SyncFolderOf(const std::string& path) {
  // The folder is "a" for "a/b", "/" for "/b" and "." for a bare "b".
  size_t slash = path.rfind('/');
  std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  Env* env = Env::Current();
  int fd = env->Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  env->Fsync(fd);
  env->Close(fd);
}

// `from` has to be written out, synced and closed by now, since the rename makes it the live file
// at once.
bool ReplaceWith(Logger* logger, const std::string& from, const std::string& to) {
  if (RenameRetry(from.c_str(), to.c_str()) != 0) {
    LOGGER_ERROR(logger, LogSource::General,
                 "Failed to rename differentials merged file \"%s\" (%d)...", from.c_str(), errno);
    return false;
  }
  SyncFolderOf(to);
  return true;
}

}  // namespace

int LookUpRetry(const std::string& path) {
  struct stat st;
  return StatRetry(path.c_str(), &st) == 0 ? 0 : errno;
}

// No file is touched here. A failed allocation only sets failed_, so callers check Failed() or get
// null from NextEntry.
DigestCacheWriter::DigestCacheWriter(Logger* logger, std::string path, std::string header)
    : logger_(logger), path_(std::move(path)), header_(std::move(header)) {
  try {
    buffer_.resize(dc::kEntryBytes * dc::kWriteBatch);
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

DigestCacheWriter::~DigestCacheWriter() {
  if (fd_ >= 0) CloseFile(fd_);
}

// Gives up for good: the whole file goes, including entries that an append run found in it.
// Callers log first, because the calls here can overwrite errno.
void DigestCacheWriter::Fail() {
  if (fd_ >= 0) CloseFile(fd_);
  fd_ = -1;
  if (UnlinkRetry(path_.c_str()) != 0 && errno != ENOENT)
    LOGGER_DEBUG(logger_, LogSource::General, "Failed to delete cache file %s (0x%08x)...",
                 path_.c_str(), errno);
  std::vector<uint8_t>().swap(buffer_);
  count_ = 0;
  failed_ = true;
}

bool DigestCacheWriter::WriteOut() {
  if (failed_) return false;
  // Opening late means that a writer without entries leaves no file behind and does not truncate
  // an existing one.
  if (fd_ < 0) {
    fd_ = OpenRetry(path_.c_str(), append_ ? kOpenAppend : kOpenWriteTruncate, false,
                    kFileRetryAttempts);
    if (fd_ < 0) {
      LOGGER_ERROR(logger_, LogSource::General,
                   "Failed to open cache file %s for writing (0x%08x)...", path_.c_str(), errno);
      Fail();
      return false;
    }
    // A file that is continued already starts with this header; ContinueWorkFile has compared it.
    if (!append_ && WriteRetry(fd_, header_.data(), header_.size()) != int64_t(header_.size())) {
      LOGGER_ERROR(logger_, LogSource::General, "Failed to write file %s header (0x%08x)...",
                   path_.c_str(), errno);
      Fail();
      return false;
    }
  }
  const size_t bytes = count_ * dc::kEntryBytes;
  int64_t n = bytes ? WriteRetry(fd_, buffer_.data(), bytes) : 0;
  if (n != int64_t(bytes)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to write cache to file %s (%ld 0x%08x)...",
                 path_.c_str(), long(n), errno);
    Fail();
    return false;
  }
  // The batch is dropped from memory only after the sync, so a true result means that its entries
  // reached the disk.
  if (Env::Current()->Fsync(fd_) != 0) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to flush cache to file %s (0x%08x)...",
                 path_.c_str(), errno);
    Fail();
    return false;
  }
  count_ = 0;
  return true;
}

// The caller must fill the returned room before calling NextEntry or Close again, as either may
// write the batch out. The sixth entry of a batch lies at 5 * kEntryBytes; once the batch is full
// it is written out and the next entry starts again at offset 0.
uint8_t* DigestCacheWriter::NextEntry() {
  if (failed_ || buffer_.empty()) return nullptr;
  if (count_ == dc::kWriteBatch && !WriteOut()) return nullptr;
  ++entries_;
  return buffer_.data() + dc::kEntryBytes * count_++;
}

bool DigestCacheWriter::Close() {
  if (failed_) return false;
  bool ok = true;
  // Nothing was ever let through: no file at all.
  if (fd_ >= 0 || count_ != 0) ok = WriteOut();
  if (fd_ >= 0) {
    // A close can report a late write error, so it counts as a failure. The file then stays on
    // disk for the caller to remove.
    if (CloseFile(fd_) != 0) ok = false;
    fd_ = -1;
  }
  std::vector<uint8_t>().swap(buffer_);
  if (!ok) failed_ = true;
  return ok;
}

// Blocks from resume_index on are recorded again, so their old entries must go or the indexes
// would repeat and run backwards. With resume_index 100 and entries 97, 98, 100 and 103, two are
// kept and the file is cut to the header plus 2 * kEntryBytes.
bool ContinueWorkFile(Logger* logger, const std::string& work_path, const std::string& header,
                      uint64_t resume_index) {
  (void)logger;
  struct stat st;
  if (StatRetry(work_path.c_str(), &st) != 0) return errno == ENOENT;
  if (!IsRegularFile(st)) return false;
  int fd = OpenRetry(work_path.c_str(), kOpenReadWrite, false, kFileRetryAttempts);
  if (fd < 0) return errno == ENOENT;
  bool ok = false;
  std::string got(header.size(), '\0');
  // A file with another header, such as one for a different geometry, cannot be continued.
  if (ReadRetry(fd, &got[0], got.size()) == int64_t(got.size()) && got == header) {
    std::vector<uint8_t> batch;
    try {
      batch.resize(dc::kEntryBytes * dc::kWriteBatch);
    } catch (const std::bad_alloc&) {
      CloseFile(fd);
      return false;
    }
    uint64_t kept = 0;
    for (;;) {
      int64_t n = ReadRetry(fd, batch.data(), batch.size());
      // A read error or a torn last entry ends the loop with ok still false.
      if (n < 0 || n % int64_t(dc::kEntryBytes) != 0) break;
      if (n == 0) {
        ok = true;  // every entry lies before the resume point
        break;
      }
      size_t i = 0;
      const size_t entries = size_t(n) / dc::kEntryBytes;
      while (i < entries && dc::EntryIndex(batch.data() + i * dc::kEntryBytes) < resume_index) ++i;
      // kept counts across batches, since the cut position is measured from the start of the file.
      kept += i;
      if (i < entries) {
        ok = Env::Current()->Ftruncate(fd, int64_t(header.size() + kept * dc::kEntryBytes)) == 0 &&
             Env::Current()->Fsync(fd) == 0;
        break;
      }
    }
  }
  if (CloseFile(fd) != 0) ok = false;
  return ok;
}

void UpgradeCacheV3(Logger* logger, const std::string& base_path, uint32_t sector_size,
                    uint64_t sectors_per_block) {
  CacheFileReader old(nullptr, base_path, dc::Header(sector_size, sectors_per_block, true),
                      dc::kEntryBytesV3, dc::kReadBatch);
  if (!old.Open(false)) return;
  const std::string merged = base_path + dc::kMergedSuffix;
  DigestCacheWriter writer(logger, merged, dc::Header(sector_size, sectors_per_block));
  bool ok = !writer.Failed();
  if (!ok) LOGGER_ERROR(logger, LogSource::General, "Failed to allocate upgrade cache...");
  while (ok) {
    const uint8_t* entry = old.Next();
    if (entry == nullptr) break;
    uint8_t* out = writer.NextEntry();
    if (out == nullptr) {
      LOGGER_ERROR(logger, LogSource::General, "Failed to get next upgrade cache entry...");
      ok = false;
      break;
    }
    // The leading kEntryBytes of the old entry form the new one; the rest is dropped.
    std::memcpy(out, entry, dc::kEntryBytes);
  }
  // Next returns null at the end and after a read error alike; Failed tells them apart.
  if (old.Failed()) ok = false;
  old.Close();
  if (ok && writer.Close() && ReplaceWith(logger, merged, base_path)) return;
  // A cache that cannot be upgraded cannot be read either: the next run is a full one.
  UnlinkRetry(merged.c_str());
  UnlinkRetry(base_path.c_str());
}

bool CommitWorkFile(Logger* logger, const std::string& base_path, uint32_t sector_size,
                    uint64_t sectors_per_block) {
  const std::string work = base_path + dc::kWorkSuffix;
  if (LookUpRetry(work) != 0) return true;  // nothing was let through
  if (LookUpRetry(base_path) != 0) {
    // With no cache to merge into, a rename is enough, and it uses up the work file.
    if (RenameRetry(work.c_str(), base_path.c_str()) != 0) {
      LOGGER_ERROR(logger, LogSource::General,
                   "Failed to rename differentials delta file \"%s\" (%d)...", work.c_str(), errno);
      return false;
    }
    SyncFolderOf(base_path);
    return true;
  }
  const std::string header = dc::Header(sector_size, sectors_per_block);
  CacheFileReader cache(logger, base_path, header, dc::kEntryBytes, dc::kReadBatch);
  CacheFileReader delta(logger, work, header, dc::kEntryBytes, dc::kReadBatch);
  if (!cache.Open(true)) {
    LOGGER_ERROR(logger, LogSource::General,
                 "Failed to open differentials base file \"%s\" (%d)...", base_path.c_str(),
                 cache.LastError());
    return false;
  }
  if (!delta.Open(true)) {
    LOGGER_ERROR(logger, LogSource::General,
                 "Failed to open differentials delta file \"%s\" (%d)...", work.c_str(),
                 delta.LastError());
    return false;
  }
  const std::string merged = base_path + dc::kMergedSuffix;
  bool ok;
  {
    // The inner scope destroys the writer, and so closes its file, before the merged file is
    // renamed or removed.
    DigestCacheWriter writer(logger, merged, header);
    ok = !writer.Failed();
    const uint8_t* a = cache.Next();
    const uint8_t* b = delta.Next();
    while (ok && (a || b)) {
      uint8_t* out = writer.NextEntry();
      if (out == nullptr) {
        LOGGER_ERROR(logger, LogSource::General, "Failed to get next merged cache entry...");
        ok = false;
        break;
      }
      // Takes the lower index each time. Cache entries 1, 4, 9 and work entries 4, 6 give 1, 4, 6,
      // 9, with 4 from the work file.
      if (a && (!b || dc::EntryIndex(a) < dc::EntryIndex(b))) {
        std::memcpy(out, a, dc::kEntryBytes);
        a = cache.Next();
      } else {
        // On equal indexes the cache entry is skipped, so the index appears once in the result.
        if (a && dc::EntryIndex(a) == dc::EntryIndex(b)) a = cache.Next();
        std::memcpy(out, b, dc::kEntryBytes);
        b = delta.Next();
      }
    }
    // A list that broke off would drop entries from the new cache.
    if (cache.Failed() || delta.Failed()) ok = false;
    if (ok) ok = writer.Close();
  }
  cache.Close();
  delta.Close();
  if (ok) ok = ReplaceWith(logger, merged, base_path);
  if (!ok) {
    UnlinkRetry(merged.c_str());
    LOGGER_ERROR(logger, LogSource::General, "Failed to merge differentials files...");
    return false;
  }
  // The work file goes last. If the run dies between the rename and this line, merging it again
  // gives the same entries.
  UnlinkRetry(work.c_str());
  return true;
}
