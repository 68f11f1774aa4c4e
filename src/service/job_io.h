// Channel steps shared by the files of the job relays.
#pragma once

#include <cstddef>
#include <memory>

class DataChannel;
class MessageReader;

namespace jobio {

constexpr size_t kMaxPolledChannels = 3;

// Polls up to kMaxPolledChannels channels for input, and the abort pipe, whose
// byte ends the wait at once; -1 on failure (errno set).
int PollChannels(DataChannel* const* channels, short* revents, size_t count, int timeoutMs, int abortFd);
// A reader that never waits for data that is not there yet.
std::unique_ptr<MessageReader> MakeReader(DataChannel* channel, size_t capacity = 4096);

}  // namespace jobio
