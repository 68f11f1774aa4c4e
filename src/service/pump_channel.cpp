/*
 * Copies raw bytes between two channels in bounded steps. PumpChannel reads into the caller's
 * buffer and hands each chunk to WriteAllBytes, which loops until the destination has taken it all
 * or fails. An idle source ends the step with 0, while a blocked destination is waited for.
 */
#include "service/pump_channel.h"

#include <poll.h>

#include "common/data_channel.h"
#include "platform/net.h"

uint32_t WriteAllBytes(DataChannel* channel, const uint8_t* data, size_t length,
                       uint32_t stall_ms) {
  if (channel == nullptr) return kChannelNotOpen;
  size_t sent = 0;
  uint32_t waited_ms = 0;
  while (sent < length) {
    int64_t n = channel->Write(data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      // Progress restarts the count: at the defaults, 300000 / 200 = 1500 polls in a row without
      // an accepted byte end the write.
      waited_ms = 0;
      continue;
    }
    uint32_t err = channel->LastError(n);
    if (err == kChannelInterrupted) continue;
    if (err != kChannelWouldBlock) return err;
    // A destination that never drains must not hold a relay thread forever.
    if (waited_ms >= stall_ms) return kChannelWouldBlock;
    short rev = 0;
    net::PollOne(channel->NativeSocket(), POLLOUT, kPumpWritePollMs, &rev);
    waited_ms += kPumpWritePollMs;
  }
  return 0;
}

uint32_t PumpChannel(DataChannel* source, DataChannel* destination, uint8_t* buffer, size_t size,
                     int reads, uint32_t stall_ms) {
  if (source == nullptr || destination == nullptr || buffer == nullptr || size == 0)
    return kChannelNotOpen;
  for (int i = 0; i < reads; ++i) {
    int64_t n = source->Read(buffer, size);
    if (n == 0) return kPumpPeerClosed;
    if (n < 0) {
      uint32_t err = source->LastError(n);
      if (err == kChannelInterrupted || err == kChannelWouldBlock) return 0;
      return err;
    }
    uint32_t rc = WriteAllBytes(destination, buffer, static_cast<size_t>(n), stall_ms);
    if (rc != 0) return rc;
    // With size 4096 and reads 4, chunks of 4096, 4096 and 100 bytes stop after the third.
    if (static_cast<size_t>(n) < size) break;
  }
  return 0;
}
