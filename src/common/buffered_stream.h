#pragma once
// Buffered zero-copy input streams over a byte channel or a file.
// The protobuf parser reads the bytes in place from the stream's buffer.

#include <google/protobuf/io/zero_copy_stream.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/read_only_file.h"

class DataChannel;

class BufferBackedStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  static constexpr size_t kDefaultCapacity = 4096;

  ~BufferBackedStream() override;

  // Hands out every unread buffered byte plus whatever the source has ready.
  bool Next(const void** data, int* size) override = 0;
  // Gives back the last count bytes handed out; a larger count is ignored.
  void BackUp(int count) override;
  // Skips count bytes, only within what is buffered (false, and nothing changes, beyond it).
  bool Skip(int count) override;
  int64_t ByteCount() const override;

  // Code of the last failure; 0 after a Next that found fresh bytes.
  virtual uint32_t LastError() const;
  // True when no buffered byte is unread.
  virtual bool IsConsumed() const;
  // The unread buffered bytes, left in place; false when there are none.
  virtual bool PeekBuffered(const void** data, int* size) const;

 protected:
  // Owned buffer of the given size (no buffer when it cannot be allocated).
  explicit BufferBackedStream(size_t capacity);
  // Caller's buffer, not owned.
  BufferBackedStream(uint8_t* buffer, size_t capacity);

  // Moves unread bytes to the buffer start.
  void Compact();
  // Marks every buffered byte as handed out and reports it.
  void HandOut(const void** data, int* size);

  uint32_t last_error_ = 0;
  uint8_t* buffer_ = nullptr;
  bool owns_buffer_ = false;
  uint64_t capacity_ = 0;
  uint64_t end_ = 0;
  uint64_t position_ = 0;
  int64_t byte_count_ = 0;

 private:
  BufferBackedStream(const BufferBackedStream&) = delete;
  BufferBackedStream& operator=(const BufferBackedStream&) = delete;
};

// Over a DataChannel (not owned). A Next with nothing buffered waits at most
// kWaitPolls polls of kPollMillis for the first byte, then fails with 11.
class BufferBackedSocketStream : public BufferBackedStream {
 public:
  static constexpr int kWaitPolls = 30;
  static constexpr int kPollMillis = 10000;

  explicit BufferBackedSocketStream(DataChannel* channel, size_t capacity = kDefaultCapacity);
  BufferBackedSocketStream(DataChannel* channel, uint8_t* buffer, size_t capacity);

  bool Next(const void** data, int* size) override;

  // Shortens the wait for data (tests).
  void SetWaitLimits(int polls, int poll_millis);

 private:
  // True when the channel has bytes ready without waiting.
  bool ReadyNow() const;

  DataChannel* channel_;
  int wait_polls_ = kWaitPolls;
  int poll_millis_ = kPollMillis;
};

// Over a file of a ReadOnlyFileSource (not owned); the file is closed at its end.
class BufferBackedFileStream : public BufferBackedStream {
 public:
  // Busy, access-denied and try-again read failures are retried this many
  // times in a row, this far apart.
  static constexpr int kReadRetries = 20;
  static constexpr uint32_t kRetryDelayMs = 250;

  BufferBackedFileStream(ReadOnlyFileSource* source, const std::string& path);
  ~BufferBackedFileStream() override;

  bool Next(const void** data, int* size) override;

  bool IsFileOpen() const { return file_ != nullptr; }
  // Shortens the pause between read retries (tests).
  void SetRetryDelay(uint32_t ms) { retry_delay_ms_ = ms; }

 private:
  void CloseFile();

  std::unique_ptr<ReadOnlyFile> file_;
  uint32_t retry_delay_ms_ = kRetryDelayMs;
};
