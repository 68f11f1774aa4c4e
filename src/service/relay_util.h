// Small steps shared by the job, action and manager relays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CondVar;
class DataChannel;
class MessageReader;
namespace PrimaryProtocol {
class Request;
class Request_Endpoint;
}  // namespace PrimaryProtocol

#include <string>

// Decides, as the listener did for the first request of a channel, whether a further
// request read from that relayed channel may pass: 0 when it may, else the refusal.
// `loopback` tells whether the channel's peer is 127.0.0.1.
using RequestAuthorizer =
    std::function<uint32_t(const PrimaryProtocol::Request& request, bool loopback)>;
// The refusal of a relay that was given no authorizer.
constexpr uint32_t kNoAuthorizer = 31;

// Drain limit that leaves a socket channel's own limit as it is.
constexpr int kKeepDrainLimit = -1;
// A channel the service closes waits this long for its peer to close too: long enough
// for a worker to notice, short enough that a management server keeping its end open
// holds up no cancel wait and no stop of the service.
constexpr int kCloseDrainSeconds = 2;

// Seconds of the monotonic clock.
uint64_t MonotonicSeconds();

// Closes and deletes a channel (null is fine); a socket channel first waits
// at most drainSeconds for its peer to close, unless kKeepDrainLimit.
void DeleteChannel(DataChannel* channel, int drainSeconds);
// Closes and deletes a channel at once (null is fine): a reset instead of a close
// that waits for the peer, for a connection cut short.
void AbortChannel(DataChannel* channel);

// With the lock of `wakeup` held: waits until `channel` is set, `running` is cleared
// or `seconds` have passed.
void WaitForChannel(CondVar* wakeup, const bool& running, DataChannel* const& channel,
                    uint32_t seconds);

// Makes the reader's stream return at once instead of waiting for input.
void NoWait(MessageReader* reader);

// Overwrites a secret held in memory, then empties it.
void WipeSecret(std::string* secret);
// Wipes and drops the cipher parameters of an endpoint (null is fine), or of both endpoints
// of a request.
void WipeCipherParams(PrimaryProtocol::Request_Endpoint* endpoint);
void WipeCipherParams(PrimaryProtocol::Request* request);

// Poll events that mean a read will not block.
bool Ready(short revents);

constexpr size_t kMaxPolledChannels = 3;

// Polls up to kMaxPolledChannels channels (null ones are skipped) for input, and the
// abort pipe `abortFd` (-1: none), whose byte ends the wait at once. A channel holding
// bytes it has read already (TLS) counts as ready and the poll does not wait. -1 on
// failure (errno set).
int PollChannels(DataChannel* const* channels, short* revents, size_t count, int timeoutMs,
                 int abortFd = -1);
// A reader that never waits for data that is not there yet.
std::unique_ptr<MessageReader> MakeReader(DataChannel* channel, size_t capacity = 4096);
