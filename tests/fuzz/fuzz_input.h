// Fuzz helpers: a byte channel that plays back the fuzzer's input, and a cursor that takes
// small choices off the input's front.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/data_channel.h"

namespace fuzz {

// Takes bytes off the front of the input; past its end every value is 0.
class Cursor {
 public:
  Cursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  const uint8_t* Rest() const { return data_ + at_; }
  size_t RestSize() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Splits the input at its first "\n--\n": the part before it and the rest (all of it in the
// first part when there is no separator). Lets seeds stay readable text.
inline void SplitAtMark(const uint8_t* data, size_t size, std::string* first, std::string* rest) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t mark = all.find("\n--\n");
  if (mark == std::string::npos) {
    *first = all;
    rest->clear();
    return;
  }
  *first = all.substr(0, mark + 1);
  *rest = all.substr(mark + 4);
}

// A folder of this fuzz process under /tmp, made once and removed when the process exits;
// programs that need files work there.
inline const std::string& ScratchFolder() {
  // Never freed: the exit handler below may run after the statics are gone.
  static const std::string* folder = [] {
    char name[] = "/tmp/ferro-fuzz-scratch-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return new std::string(name);
  }();
  return *folder;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Hands out the bytes at most `step` at a time (0: as much as asked), then reports the peer's
// close. Never blocks: it always has something to report, so nobody polls its socket. What is
// written to it is kept.
class PlaybackChannel : public DataChannel {
 public:
  PlaybackChannel(const uint8_t* data, size_t size, size_t step)
      : data_(data), size_(size), step_(step) {}

  int64_t Read(void* buffer, size_t length) override { return Take(buffer, length, true); }
  int64_t Peek(void* buffer, size_t length) override { return Take(buffer, length, false); }
  int64_t Write(const void* buffer, size_t length) override {
    if (!open_) return -1;
    written.append(static_cast<const char*>(buffer), length);
    return static_cast<int64_t>(length);
  }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool HasPending() const override { return open_; }
  uint32_t LastError(int64_t) const override {
    return open_ ? kChannelPeerClosed : kChannelNotOpen;
  }
  int NativeSocket() const override { return kInvalidSocket; }

  std::string written;

 private:
  int64_t Take(void* buffer, size_t length, bool consume) {
    if (!open_) return -1;
    size_t n = std::min(length, size_ - at_);
    if (step_ != 0) n = std::min(n, step_);
    if (n > 0) std::memcpy(buffer, data_ + at_, n);
    if (consume) at_ += n;
    return static_cast<int64_t>(n);
  }

  const uint8_t* data_;
  size_t size_;
  size_t step_;
  size_t at_ = 0;
  bool open_ = true;
};

}  // namespace fuzz
