/*
 * Reads a socket channel or a file into one buffer and lends out pointers into it. Bytes between
 * position_ and end_ are buffered but not consumed, and position_ <= end_ <= capacity_ holds
 * throughout. Next moves the unconsumed rest to the front, reads behind it when needed, and
 * HandOut then marks everything consumed. BackUp returns a tail, which the following Next lends
 * again. A lent pointer is therefore good only until the next call of Next.
 */
#include "common/buffered_stream.h"

#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "common/data_channel.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {
// Next reports its size as an int: keep every buffer within that.
size_t ClampCapacity(size_t capacity) {
  return capacity > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : capacity;
}
}  // namespace

BufferBackedStream::BufferBackedStream(size_t capacity) {
  capacity = ClampCapacity(capacity);
  if (capacity > 0) buffer_ = new (std::nothrow) uint8_t[capacity];
  if (buffer_ != nullptr) {
    owns_buffer_ = true;
    capacity_ = capacity;
  }
}

BufferBackedStream::BufferBackedStream(uint8_t* buffer, size_t capacity)
    : buffer_(buffer), owns_buffer_(false), capacity_(buffer ? ClampCapacity(capacity) : 0) {
  // A null pointer and a zero capacity end in the same state, so Next need only test buffer_.
  if (capacity_ == 0) buffer_ = nullptr;
}

BufferBackedStream::~BufferBackedStream() {
  if (owns_buffer_) delete[] buffer_;
}

void BufferBackedStream::BackUp(int count) {
  // After a first Next of 100 bytes, BackUp(30) leaves position_ at 70 and end_ at 100. A count
  // beyond position_ is ignored, with no error set.
  if (count < 0 || static_cast<uint64_t>(count) > position_) return;
  position_ -= count;
  byte_count_ -= count;
}

bool BufferBackedStream::Skip(int count) {
  // Only within what is buffered: a skip never waits on the source.
  if (count < 0 || position_ + static_cast<uint64_t>(count) > end_) return false;
  position_ += count;
  byte_count_ += count;
  return true;
}

int64_t BufferBackedStream::ByteCount() const { return byte_count_; }

uint32_t BufferBackedStream::LastError() const { return last_error_; }

bool BufferBackedStream::IsConsumed() const { return position_ == end_; }

bool BufferBackedStream::PeekBuffered(const void** data, int* size) const {
  if (buffer_ == nullptr || position_ >= end_) {
    *data = nullptr;
    *size = 0;
    return false;
  }
  *data = buffer_ + position_;
  *size = static_cast<int>(end_ - position_);
  return true;
}

void BufferBackedStream::Compact() {
  if (position_ > 0 && position_ < end_) {
    // memmove is needed because source and target overlap when the rest is longer than the
    // consumed part.
    std::memmove(buffer_, buffer_ + position_, end_ - position_);
  }
  end_ -= position_;
  position_ = 0;
}

// Must follow Compact: it lends from the start of buffer_, which is right only while position_ is
// 0.
void BufferBackedStream::HandOut(const void** data, int* size) {
  *data = buffer_;
  *size = static_cast<int>(end_);
  byte_count_ += static_cast<int64_t>(end_ - position_);
  position_ = end_;
}

// ---- socket form ----

BufferBackedSocketStream::BufferBackedSocketStream(DataChannel* channel, size_t capacity)
    : BufferBackedStream(capacity), channel_(channel) {}

BufferBackedSocketStream::BufferBackedSocketStream(DataChannel* channel, uint8_t* buffer,
                                                   size_t capacity)
    : BufferBackedStream(buffer, capacity), channel_(channel) {}

void BufferBackedSocketStream::SetWaitLimits(int polls, int poll_millis) {
  wait_polls_ = polls < 0 ? 0 : polls;
  // poll takes a negative timeout as an endless wait, so such a value becomes 0.
  poll_millis_ = poll_millis < 0 ? 0 : poll_millis;
}

bool BufferBackedSocketStream::ReadyNow() const {
  // Asked first, because bytes the channel has already taken off the socket would not show up in a
  // poll.
  if (channel_->HasPending()) return true;
  short rev = 0;
  return net::PollOne(channel_->NativeSocket(), POLLIN, 0, &rev) > 0;
}

bool BufferBackedSocketStream::Next(const void** data, int* size) {
  if (channel_ == nullptr || buffer_ == nullptr) {
    last_error_ = EINVAL;
    return false;
  }
  Compact();
  // A full buffer leaves no room to read, and backed-up bytes go out at once when nothing more is
  // ready, instead of waiting in Read.
  if (end_ == capacity_ || (end_ > 0 && !ReadyNow())) {
    HandOut(data, size);
    last_error_ = 0;
    return true;
  }
  int waits = 0;
  for (;;) {
    int64_t n = channel_->Read(buffer_ + end_, capacity_ - end_);
    if (n > 0) {
      end_ += static_cast<uint64_t>(n);
      HandOut(data, size);
      last_error_ = 0;
      return true;
    }
    if (n == 0) {
      // Set even when true is returned below, so the caller can get the last bytes and the end
      // mark from one call.
      last_error_ = kChannelPeerClosed;
      if (end_ == 0) return false;
      HandOut(data, size);  // still hand out what was buffered
      return true;
    }
    uint32_t err = channel_->LastError(n);
    if (err == kChannelInterrupted) continue;
    if (err == kChannelWouldBlock || err == EWOULDBLOCK) {
      if (end_ > 0) {
        // Buffered bytes are never held back to wait for more.
        HandOut(data, size);
        last_error_ = 0;
        return true;
      }
      bool ready = false;
      while (!ready) {
        // waits counts over the whole call, not per would-block result: with wait_polls_ 3 and
        // poll_millis_ 1000 the polls wait about 3 seconds at most, even if the reads between them
        // bring nothing.
        if (++waits > wait_polls_) {
          last_error_ = kChannelWouldBlock;
          return false;
        }
        if (channel_->HasPending()) break;
        short rev = 0;
        ready = net::PollOne(channel_->NativeSocket(), POLLIN, poll_millis_, &rev) > 0;
      }
      continue;
    }
    last_error_ = err;
    if (end_ == 0) return false;
    HandOut(data, size);  // the error stays for the next Next
    return true;
  }
}

// ---- file form ----

BufferBackedFileStream::BufferBackedFileStream(ReadOnlyFileSource* source, const std::string& path)
    : BufferBackedStream(kDefaultCapacity) {
  if (source == nullptr) {
    last_error_ = EINVAL;
    return;
  }
  int err = 0;
  file_ = source->OpenReadOnly(path, &err);
  if (file_ == nullptr) last_error_ = err != 0 ? static_cast<uint32_t>(err) : EIO;
}

BufferBackedFileStream::~BufferBackedFileStream() { CloseFile(); }

void BufferBackedFileStream::CloseFile() { file_.reset(); }

bool BufferBackedFileStream::Next(const void** data, int* size) {
  if (buffer_ == nullptr) {
    last_error_ = EINVAL;
    return false;
  }
  Compact();
  bool have = end_ > 0;
  if (file_ == nullptr) {
    // A failed open keeps its own error; a file that was opened and closed since reports
    // kChannelPeerClosed.
    if (last_error_ == 0) last_error_ = kChannelPeerClosed;
    if (!have) return false;
    HandOut(data, size);
    return true;
  }
  if (end_ == capacity_) {
    HandOut(data, size);
    last_error_ = 0;
    return true;
  }
  int retries = 0;
  for (;;) {
    last_error_ = 0;
    int err = 0;
    int64_t n = file_->Read(buffer_ + end_, capacity_ - end_, &err);
    if (n > 0) {
      end_ += static_cast<uint64_t>(n);
      HandOut(data, size);
      return true;
    }
    if (n == 0) {
      // Later calls find file_ null and do not read again, so bytes appended to the file after
      // this point are not seen.
      CloseFile();
      last_error_ = kChannelPeerClosed;
      if (!have) return false;
      HandOut(data, size);
      return true;
    }
    if (err == EINTR) continue;
    // These errors use up retries, while EINTR does not: a kReadRetries of 3 would allow three
    // such reads with two sleeps between them.
    if ((err == EAGAIN || err == EACCES || err == EBUSY) && ++retries < kReadRetries) {
      Env::Current()->SleepMillis(retry_delay_ms_);
      last_error_ = EINTR;
      continue;
    }
    // Error 1 passes through unchanged; any other becomes EIO, whether retries ran out or it was
    // never retried.
    last_error_ = (err == 1) ? 1 : EIO;
    if (!have) return false;
    HandOut(data, size);  // the error stays for the next Next
    return true;
  }
}
