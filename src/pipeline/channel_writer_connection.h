// A sending connection of a ChannelWriter: its socket, its send state and the replies not yet read.
// Shared by the writer's source files only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/data_channel.h"
#include "pipeline/band_limit.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_writer.h"

struct ChannelWriter::Connection {
  static constexpr size_t kReplyBufferSize = 8 * channel_format::kReplySize;  // eight replies

  uint32_t index = 0;
  std::thread thread;
  DataChannel* channel = nullptr;
  std::shared_ptr<BandLimitProvider> band;
  uint64_t fixed_rate = 0;
  uint64_t target = 1;
  bool last = false;
  bool finish_sent = false;
  bool cancel_sent = false;
  bool finished = false;
  bool error_received = false;
  uint64_t last_reply_ms = 0;
  uint64_t last_send_ms = 0;
  uint64_t last_keepalive_ms = 0;
  uint64_t sent = 0;
  uint64_t committed = 0;
  bool total = false;
  uint8_t replies[kReplyBufferSize];
  size_t fill = 0;
};
