#pragma once
// Abstract byte channel over a non-blocking connection.
//
// A channel never waits (except while draining at close), never retries and
// never logs. A failed Read/Peek/Write returns -1; the caller then asks
// LastError(result) before touching the channel again, because the code lives
// in per-thread state that the next call overwrites. Interrupted is retried at
// once; would-block means: wait for readiness on NativeSocket() and retry
// (ask HasPending() first, a channel may hold bytes of its own). Every other
// code is a failure of the connection.

#include <cerrno>
#include <cstddef>
#include <cstdint>

// Channel error codes (the platform's errno values).
constexpr uint32_t kChannelInterrupted = EINTR;  // 4: retry at once
constexpr uint32_t kChannelWouldBlock = EAGAIN;  // 11: wait for readiness, retry
constexpr uint32_t kChannelNotOpen = EINVAL;     // 22: operation on a closed channel
constexpr uint32_t kChannelPeerClosed = EPIPE;   // 32: the peer has closed

// Largest byte count one Read/Peek/Write handles; longer requests are cut.
constexpr size_t kChannelMaxIo = 0x7FFFFFFF;

// The invalid socket value: a closed channel reports it from NativeSocket().
constexpr int kInvalidSocket = -1;

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  // Bytes received (> 0); 0 when the peer has shut down its sending side;
  // -1 when nothing could be read (see LastError).
  virtual int64_t Read(void* buffer, size_t length) = 0;
  // As Read, but the bytes stay queued.
  virtual int64_t Peek(void* buffer, size_t length) = 0;
  // Bytes accepted (may be fewer than asked); -1 when nothing could be sent.
  virtual int64_t Write(const void* buffer, size_t length) = 0;
  // Ends the connection; does nothing on a closed channel.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // True when the channel holds received bytes that a Read returns without
  // the socket becoming readable.
  virtual bool HasPending() const = 0;
  // Error code for the result of the failed call that just returned.
  virtual uint32_t LastError(int64_t result) const = 0;
  // The socket to poll; kInvalidSocket when closed.
  virtual int NativeSocket() const = 0;

 protected:
  DataChannel() = default;
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;
};
