#pragma once
// The worker's file API over UTF-8 paths. Only opening, reading and closing
// are here so far; the file-based backup subsystem extends it.

#include <cstddef>
#include <cstdint>
#include <string>

// An open file of a Storage; made by OpenRetry, freed by Close.
struct StorageFile {
    int fd = -1;
};

class Storage {
public:
    // Open modes.
    static constexpr int kModeRead = 1;
    // Transient open failures (interrupted, access denied, busy) are retried
    // this many times, this far apart.
    static constexpr int kOpenAttempts = 60;
    static constexpr uint32_t kRetryDelayMs = 250;

    Storage() = default;
    virtual ~Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Opens a file; nullptr on failure (LastErrno tells why; EINVAL for an
    // unknown mode or an empty path).
    virtual StorageFile* OpenRetry(const std::string& path, int mode);
    // Up to length bytes; 0 at end of file; -1 on failure (LastErrno; EINVAL
    // without a file).
    virtual int64_t Read(StorageFile* file, void* buffer, size_t length);
    // Closes and frees the file; nullptr is ignored.
    virtual void Close(StorageFile* file);
    // The calling thread's last error number.
    virtual int LastErrno();

    // Shortens the pause between open attempts (tests).
    void SetRetryDelay(uint32_t ms) { retry_delay_ms_ = ms; }

protected:
    uint32_t retry_delay_ms_ = kRetryDelayMs;
};
