#include "service/relay_util.h"

#include <poll.h>

#include <chrono>

#include "common/buffered_stream.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"

uint64_t MonotonicSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void DeleteChannel(DataChannel* channel, int drainSeconds) {
  if (channel == nullptr) return;
  if (drainSeconds != kKeepDrainLimit) {
    if (SocketChannel* socket = dynamic_cast<SocketChannel*>(channel)) socket->SetDrainLimit(drainSeconds);
  }
  channel->Close();
  delete channel;
}

void NoWait(MessageReader* reader) {
  if (reader && reader->Stream()) static_cast<BufferBackedSocketStream*>(reader->Stream())->SetWaitLimits(0, 0);
}

bool Ready(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }
