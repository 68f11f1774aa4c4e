/*
 * Serves fixed-size entries from one reused batch buffer. Open checks the header, which leaves the
 * file position at the first entry, and sizes the buffer. Next hands out pointers into it and
 * calls Refill when the batch is used up. Refill closes the file at the end of the list as well as
 * on a failure, so after a null from Next the failure flag tells the two apart.
 */
#include "pipeline/cache_file_reader.h"

#include <errno.h>

#include <cstring>
#include <new>

#include "common/file_ops.h"
#include "common/logger.h"

CacheFileReader::CacheFileReader(Logger* logger, std::string path, std::string header,
                                 size_t entry_bytes, size_t batch_entries)
    : logger_(logger),
      path_(std::move(path)),
      header_(std::move(header)),
      entry_bytes_(entry_bytes),
      batch_entries_(batch_entries) {}

CacheFileReader::~CacheFileReader() { Close(); }

void CacheFileReader::Close() {
  if (fd_ >= 0) CloseFile(fd_);
  fd_ = -1;
  // Swapping with an empty vector gives the memory back, which clear() need not do. Pointers
  // handed out by Next die here.
  std::vector<uint8_t>().swap(buffer_);
  count_ = next_ = 0;
}

bool CacheFileReader::Open(bool report) {
  Close();
  failed_ = false;
  fd_ = OpenRetry(path_.c_str(), kOpenRead, false, kFileRetryAttempts);
  if (fd_ < 0) {
    last_error_ = errno;
    if (report)
      LOGGER_ERROR(logger_, LogSource::General,
                   "Failed to open cache file %s for reading (0x%08x)...", path_.c_str(),
                   last_error_);
    return false;
  }
  std::string got(header_.size(), '\0');
  int64_t n = ReadRetry(fd_, &got[0], got.size());
  if (n != int64_t(got.size()) || got != header_) {
    // Saved before Close, which may change errno. A short or different header sets no errno, hence
    // EINVAL.
    last_error_ = n < 0 ? errno : EINVAL;
    Close();
    if (report)
      LOGGER_ERROR(logger_, LogSource::General,
                   "Failed to read/verify cache file %s header (0x%08x)...", path_.c_str(),
                   last_error_);
    return false;
  }
  try {
    buffer_.resize(entry_bytes_ * batch_entries_);
  } catch (const std::bad_alloc&) {
    last_error_ = ENOMEM;
    Close();
    return false;
  }
  return true;
}

bool CacheFileReader::Refill() {
  int64_t n = ReadRetry(fd_, buffer_.data(), buffer_.size());
  if (n < 0) {
    last_error_ = errno;
    failed_ = true;
    LOGGER_ERROR(logger_, LogSource::General, "Failed to read cache from file %s (0x%08x)...",
                 path_.c_str(), last_error_);
  } else if (n % int64_t(entry_bytes_) != 0) {
    // With 72-byte entries, 100 bytes are one entry and 28 stray bytes; the whole batch is
    // refused, its complete entry included.
    last_error_ = EINVAL;
    failed_ = true;
    LOGGER_ERROR(logger_, LogSource::General, "Corrupted cache file %s (%d)...", path_.c_str(),
                 int(n));
  } else if (n == 0) {
    LOGGER_DEBUG(logger_, LogSource::General, "End of cache file reached...");
  } else {
    count_ = size_t(n) / entry_bytes_;
    next_ = 0;
    return true;
  }
  Close();
  return false;
}

uint8_t* CacheFileReader::Next() {
  if (fd_ < 0 || buffer_.empty()) return nullptr;
  if (next_ >= count_ && !Refill()) return nullptr;
  // The pointer holds until the next Refill or Close.
  return buffer_.data() + entry_bytes_ * next_++;
}
