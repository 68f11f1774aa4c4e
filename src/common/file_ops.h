// File operations that ride out transient errors (a scanner or backup tool
// holding the file for a moment) by retrying, over the current Env.
// Every call returns -1 with errno set on failure and logs nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Attempts of the path operations, and failures in a row of reads and writes.
constexpr int kFileRetryAttempts = 60;
// Pause between two attempts (through Env::SleepMillis).
constexpr uint32_t kFileRetryPauseMs = 250;

// Permission bits of files OpenRetry creates.
constexpr mode_t kFileModeDefault = 0660;
// Files that hold secrets (keys, certificates, ids).
constexpr mode_t kFileModeSecret = 0600;

// OpenRetry modes.
enum FileOpenMode : int {
  kOpenCreateNew = 0,      // write only, must not exist
  kOpenRead = 1,           // read only
  kOpenWriteTruncate = 2,  // write only, create, truncate
  kOpenAppend = 3,         // write only, create, append
  kOpenReadWrite = 4,      // read and write, create
  kOpenReadWriteSync = 5,  // see SetSyncOpenMode
  kOpenReadNoFollow = 6,   // read only; never through a link, never waiting for a pipe's writer
};

// What open mode 5 means in this process. The common runtime refuses it (EINVAL),
// as the worker and the Windows service expect; the Linux service's file layer
// opens it read and write, created, with every write reaching the device. The
// service's build flavour chooses at start; refused until then.
void SetSyncOpenMode(bool readWriteSync);
bool SyncOpenMode();

// Status codes that system errors map to.
enum FileStatus : int {
  kFileStatusOther = 1,
  kFileStatusNoResources = 2,
  kFileStatusNotSupported = 5,
  kFileStatusAccessDenied = 62,
  kFileStatusIsFolder = 63,
  kFileStatusNotFound = 65,
  kFileStatusExists = 66,
  kFileStatusNameTooLong = 67,
  kFileStatusIoError = 68,
  kFileStatusNoSpace = 69,
  kFileStatusReadOnly = 70,
  kFileStatusConnRefused = 71,
  kFileStatusInvalid = 73,
  kFileStatusOverflow = 79,
};

// rename/unlink/stat, retried while they fail with EINTR, EACCES or EBUSY.
int RenameRetry(const char* from, const char* to);
int UnlinkRetry(const char* path, bool noRetry = false);
// 0 when the path exists (st filled); lstat() unless followLinks.
int StatRetry(const char* path, struct stat* st, bool followLinks = true, bool noRetry = false);
bool IsRegularFile(const struct stat& st);

// Opens by FileOpenMode (close-on-exec). noRetry makes one attempt; EACCES
// ends the retries once `maxAccessDeniedAttempts` attempts were made. `perms`
// applies to a file the call creates. Mode 0 fails with EEXIST when the path
// exists; a mode not listed (and mode 5 unless SyncOpenMode) fails with EINVAL.
int OpenRetry(const char* path, int mode, bool noRetry, int maxAccessDeniedAttempts,
              mode_t perms = kFileModeDefault);
int CloseFile(int fd);

// Copies `src` over `dst` (created or truncated) and gives it the source's
// access and modification times (seconds). Refuses (EINVAL) when both name
// the same file, in any spelling. The copy goes to a temporary file beside
// `dst` that replaces it only once complete: a failure leaves `dst` as it was.
int CopyFileWithTimes(const char* src, const char* dst);

// lseek with the retry rule of the path operations; the new position or -1.
int64_t SeekRetry(int fd, int64_t offset, int origin);
// Writes everything; size, or -1. EINTR retried at once; EBUSY, EACCES and
// EAGAIN retried after a pause, failing at the 60th in a row.
int64_t WriteRetry(int fd, const void* buf, size_t size);
// Reads up to size; fewer only at end of file; -1 on failure.
int64_t ReadRetry(int fd, void* buf, size_t size);

// Maps an errno to the program's status code (1 for anything unlisted).
int ErrnoToStatus(int err);
