// A block-channel connector for fuzz programs: one connection that plays the input back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "pipeline/channel_connector.h"

namespace fuzz {

// Hands out one connection over the input, then none.
class PlaybackConnector : public ChannelConnector {
 public:
  PlaybackConnector(std::shared_ptr<IOContext> context, const uint8_t* data, size_t size,
                    size_t step)
      : ChannelConnector(std::move(context), nullptr, kBufferModeLeave),
        data_(data),
        size_(size),
        step_(step) {}
  uint32_t Prepare() override { return 0; }
  DataChannel* Connect(const RunFlag*) override {
    if (given_) return nullptr;
    given_ = true;
    return new PlaybackChannel(data_, size_, step_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t step_;
  bool given_ = false;
};

}  // namespace fuzz
