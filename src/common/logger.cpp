/*
 * Writes time-stamped lines to one log file and moves the file aside when it reaches its size
 * limit. The level methods filter by source mask and debug flag, then pass their arguments to one
 * writer, which opens the file on first use, rotates if needed and flushes after each line. The
 * writer holds lock_ while it uses the stream and the written count, while atomics let the filter
 * run without it. The process logger reads its settings before its explicit open, because the size
 * limit and fresh-start flag decide how the file is opened.
 */
#include "common/logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "common/file_ops.h"
#include "platform/env.h"
#include "platform/threads.h"

Logger* g_logger = nullptr;

namespace {

constexpr mode_t kLogFileMode = 0644;
constexpr int kMiBShift = 20;

}  // namespace

// A lock that cannot be allocated leaves lock_ null, and opening, rotating and writing then return
// early.
Logger::Logger(const char* path, bool startFresh, uint32_t maxChunkMiB)
    : path_(path ? path : ""),
      lock_(new (std::nothrow) Mutex()),
      file_(nullptr),
      written_(0),
      max_size_(static_cast<uint64_t>(maxChunkMiB) << kMiBShift),
      sources_(LogSource::Default),
      start_fresh_(startFresh),
      open_pending_(true),
      debug_(false) {}

Logger::~Logger() {
  if (file_ != nullptr) {
    fflush(file_);
    fclose(file_);
    file_ = nullptr;
  }
  delete lock_;
}

FILE* Logger::OpenStream(bool truncate) {
  // One attempt; the descriptor is close-on-exec so started processes do not inherit the log.
  int fd =
      OpenRetry(path_.c_str(), truncate ? kOpenWriteTruncate : kOpenAppend, true, 1, kLogFileMode);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, truncate ? "w" : "a");
  // fdopen takes over the descriptor only when it succeeds, so after a failure it must be closed
  // here.
  if (f == nullptr) CloseFile(fd);
  return f;
}

FILE* Logger::Open() {
  if (lock_ == nullptr) {
    open_pending_.store(false);
    return nullptr;
  }
  MutexLock hold(lock_);
  // Another thread may have opened the file while this one waited for the lock, so the flag is
  // tested again under it.
  if (!open_pending_.load()) return file_;
  if (max_size_ != 0 && !start_fresh_) {
    struct stat st;
    if (StatRetry(path_.c_str(), &st) == 0) {
      // Appending continues an existing file, so its present size counts toward the limit. With a
      // limit of 1 MiB, a file of 1048576 bytes or more is rotated and a new one started.
      written_ = static_cast<uint64_t>(st.st_size);
      if (written_ >= max_size_) {
        start_fresh_ = true;
        RotateLocked();
      }
    }
  }
  file_ = OpenStream(start_fresh_);
  // Cleared last so that a writer that sees it clear finds the stream in place.
  open_pending_.store(false);
  return file_;
}

void Logger::Rotate() {
  if (lock_ == nullptr) return;
  MutexLock hold(lock_);
  RotateLocked();
}

// The caller must hold lock_. Both results are ignored: a first rotation has no old file to
// remove, and ENOENT ends that call without a retry pause.
void Logger::RotateLocked() {
  std::string old = path_ + kLogRotatedSuffix;
  UnlinkRetry(old.c_str());
  RenameRetry(path_.c_str(), old.c_str());
  written_ = 0;
}

bool Logger::Wants(uint32_t sources, bool debugLevel) const {
  // One shared bit is enough: sources 6 against a mask of 4 passes, sources 1 does not.
  if ((sources & sources_.load(std::memory_order_relaxed)) == 0) return false;
  return !debugLevel || debug_.load(std::memory_order_relaxed);
}

void Logger::WriteLine(const char* tag, const char* format, va_list args, bool addLineEnd) {
  if (lock_ == nullptr || format == nullptr || tag == nullptr) return;
  // Open takes lock_ itself, so it runs before the lock is taken below.
  if (open_pending_.load()) Open();

  WallTime now;
  Env::Current()->UtcNow(&now);
  char prefix[kLogLineBufferSize];
  int n = snprintf(prefix, sizeof(prefix), "[%02hu/%02hu %02hu:%02hu:%02hu.%3hu] %s: ", now.month,
                   now.day, now.hour, now.minute, now.second, now.millisecond, tag);
  if (n < 0) return;
  const char* lineEnd = addLineEnd ? "\n" : "";
  // The rotation test counts the caller's format unexpanded, as does the size limit.
  size_t unexpanded = static_cast<size_t>(n) + strlen(format) + strlen(lineEnd);
  // snprintf reports the full length even when it had to cut the prefix, so an overlong tag also
  // makes this sum too large and the line is dropped.
  if (unexpanded >= kLogLineBufferSize) return;

  MutexLock hold(lock_);
  if (max_size_ != 0 && written_ + unexpanded >= max_size_) {
    if (file_ != nullptr) {
      fflush(file_);
      fclose(file_);
      file_ = nullptr;
    }
    RotateLocked();
    file_ = OpenStream(true);
    if (file_ == nullptr) return;
  }
  if (file_ == nullptr) return;
  // The caller's text is printed through its own format, never as part of another.
  int total = fputs(prefix, file_) >= 0 ? n : 0;
  int body = vfprintf(file_, format, args);
  if (body > 0) total += body;
  if (*lineEnd != '\0' && fputs(lineEnd, file_) >= 0) total += 1;
  fflush(file_);
  // Adds what was really printed: "x=%d" counts 4 in the rotation test, but with 12345 as its
  // argument it adds 7 here. A line can therefore end past the limit, and the next one rotates.
  written_ += static_cast<uint64_t>(total);
}

void Logger::Debug(uint32_t sources, const char* format, ...) {
  if (!Wants(sources, true)) return;
  va_list args;
  va_start(args, format);
  WriteLine(kLogTagDebug, format, args, true);
  va_end(args);
}

void Logger::Log(uint32_t sources, const char* format, ...) {
  if (!Wants(sources, false)) return;
  va_list args;
  va_start(args, format);
  WriteLine(kLogTagLog, format, args, true);
  va_end(args);
}

void Logger::Warn(uint32_t sources, const char* format, ...) {
  if (!Wants(sources, false)) return;
  va_list args;
  va_start(args, format);
  WriteLine(kLogTagWarn, format, args, true);
  va_end(args);
}

void Logger::Error(uint32_t sources, const char* format, ...) {
  if (!Wants(sources, false)) return;
  va_list args;
  va_start(args, format);
  WriteLine(kLogTagError, format, args, true);
  va_end(args);
}

// Stops at the first unreadable value: settings from earlier keys stay applied and later keys are
// not looked at. Unknown keys are passed over.
bool Logger::Configure(const SettingsSection& section) {
  // The map walks its keys in byte order: "debug", "max_chunk_size", "sources". Each value is a
  // signed 32-bit number, so that -1 still selects every source.
  for (const auto& kv : section) {
    const std::string& key = kv.first;
    const std::string& value = kv.second;
    int64_t number = 0;
    const bool read =
        ParseSettingsNumber(value, &number) && number >= INT32_MIN && number <= INT32_MAX;
    if (key == kLoggingDebugKey) {
      if (!read) {
        Error(LogSource::General, "Failed to get \"logging->debug\" value (%s)...", value.c_str());
        return false;
      }
      // A zero changes nothing, so this setting can turn debug lines on but not off.
      if (number != 0) SetDebug(true);
    } else if (key == kLoggingMaxChunkKey) {
      if (!read) {
        Error(LogSource::General, "Failed to get \"logging->max_chunk_size\" value (%s)...",
              value.c_str());
        return false;
      }
      max_size_ = static_cast<uint64_t>(number) * (uint64_t(1) << kMiBShift);
      // With no limit, a file not yet opened will be appended to, even when the constructor asked
      // for a fresh start.
      if (number == 0) start_fresh_ = false;
    } else if (key == kLoggingSourcesKey) {
      if (!read) {
        Error(LogSource::General, "Failed to get \"logging->sources\" value (%s)...",
              value.c_str());
        return false;
      }
      // Going through int32_t, -1 becomes 0xFFFFFFFF, which has every source bit set.
      SetSources(static_cast<uint32_t>(static_cast<int32_t>(number)));
    }
  }
  return true;
}

Logger* CreateProcessLogger(const char* path, bool startFresh, uint32_t maxChunkMiB,
                            bool openLazily) {
  // A second call ignores its arguments and returns the existing logger.
  if (g_logger != nullptr) {
    g_logger->Debug(LogSource::General, "Attempt to re-create logger...");
    return g_logger;
  }
  Logger* logger = new (std::nothrow) Logger(path, startFresh, maxChunkMiB);
  if (logger == nullptr) return nullptr;
  g_logger = logger;
  logger->Configure(SettingsSectionOrEmpty(kLoggingSection));
  if (!openLazily) logger->Open();
  return logger;
}

void DestroyProcessLogger() {
  Logger* logger = g_logger;
  // Cleared before the delete so that g_logger is not left pointing to a destroyed logger; when
  // none was created, deleting null does nothing.
  g_logger = nullptr;
  delete logger;
}
