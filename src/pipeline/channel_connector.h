// What every connector of a block-channel stage shares: the security token, the socket-buffer
// mode and the waits that a cleared run flag ends soon. The listening, connecting and proxied
// connectors live in files of their own; every connection they hand out has passed the
// connection handshake.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/band_limit.h"
#include "pipeline/io_context.h"

class DataChannel;

// Socket-buffer modes.
constexpr uint32_t kBufferModeLeave = 0;
constexpr uint32_t kBufferModeReceive = 1;  // the receiving stage grows its receive buffer
constexpr uint32_t kBufferModeSend = 2;     // the sending stage grows its send buffer

// Results of Prepare.
constexpr uint32_t kConnectorBadArgument = 22;   // token too long, host not resolved
constexpr uint32_t kConnectorSocketFailure = 5;  // listening socket could not be set up

// A buffer is never grown past this.
constexpr int kMaxSocketBuffer = 0x800000;
// Attempts of the handshake's reads and writes.
constexpr int kHandshakeTries = 15;

class ChannelConnector {
 public:
  ChannelConnector(std::shared_ptr<IOContext> context, std::shared_ptr<BandLimitProvider> band,
                   uint32_t buffer_mode);
  virtual ~ChannelConnector();
  ChannelConnector(const ChannelConnector&) = delete;
  ChannelConnector& operator=(const ChannelConnector&) = delete;

  // 0 when the connector is ready; called once by the stage's Start.
  virtual uint32_t Prepare() = 0;
  // A new, owned channel that passed the handshake, or null. Gives up when *run becomes 0.
  virtual DataChannel* Connect(const RunFlag* run) = 0;

  // Replaces the security token (at most 64 bytes are accepted by Prepare).
  void SetToken(const void* bytes, size_t length);
  // Doubles the receive (mode 1) or send (mode 2) buffer until the size read back stops growing
  // or reaches 8 MiB. Mode 0 leaves the socket alone.
  void GrowSocketBuffer(int socket);
  // Logs the socket's buffer sizes as the system reports them.
  void LogSocketBuffers(int socket, const char* label);

  const std::shared_ptr<BandLimitProvider>& BandLimit() const { return band_; }
  // Rate used when there is no band limit provider (0 = unlimited).
  uint64_t FixedRate() const { return fixed_rate_; }
  uint32_t BufferMode() const { return buffer_mode_; }
  const std::string& Token() const { return token_; }
  const std::shared_ptr<IOContext>& Context() const { return context_; }

 protected:
  // Longest single poll of a connector's waits: a cancel or stop is seen within it.
  static constexpr int kStopCheckMs = 250;
  static constexpr short kPollErrorBits = POLLERR | POLLHUP | POLLNVAL;

  static bool Running(const RunFlag* run);
  // Polls fd for `events` for up to `ms`, in slices so that a cleared run flag ends the wait
  // soon: >0 ready (revents set), 0 time up or stopped, <0 poll failure (errno set).
  static int PollWhileRunning(int fd, short events, int ms, const RunFlag* run, short* revents);

  std::shared_ptr<IOContext> context_;
  std::shared_ptr<BandLimitProvider> band_;
  uint32_t buffer_mode_;
  uint64_t fixed_rate_ = 0;
  std::string token_;
};
