// Small steps shared by the job, action and manager relays.
#pragma once

#include <cstdint>

class DataChannel;
class MessageReader;

// Drain limit that leaves a socket channel's own limit as it is.
constexpr int kKeepDrainLimit = -1;

// Seconds of the monotonic clock.
uint64_t MonotonicSeconds();

// Closes and deletes a channel (null is fine); a socket channel first waits
// at most drainSeconds for its peer to close, unless kKeepDrainLimit.
void DeleteChannel(DataChannel* channel, int drainSeconds);

// Makes the reader's stream return at once instead of waiting for input.
void NoWait(MessageReader* reader);

// Poll events that mean a read will not block.
bool Ready(short revents);
