#pragma once
// Plain TCP form of DataChannel.

#include "common/data_channel.h"

class SocketChannel : public DataChannel {
 public:
  // Seconds Drain keeps reading at close before it gives up.
  static constexpr int kDrainSeconds = 20;

  // Takes ownership of a connected socket (from accept or a finished
  // connect) and makes it non-blocking, close-on-exec, keep-alive and
  // lingering 20 s. kInvalidSocket gives a channel that is closed from the
  // start.
  explicit SocketChannel(int socket);
  ~SocketChannel() override;

  int64_t Read(void* buffer, size_t length) override;
  int64_t Peek(void* buffer, size_t length) override;
  int64_t Write(const void* buffer, size_t length) override;
  // Shuts down sending, drains the peer (at most the drain limit), shuts
  // down both directions and closes the socket.
  void Close() override;
  bool IsOpen() const override;
  bool HasPending() const override;
  uint32_t LastError(int64_t result) const override;
  int NativeSocket() const override;

  // Reads and discards what the peer still sends until it closes or the
  // drain limit has passed.
  virtual void Drain();

  // Shortens the drain limit (tests); values below 0 count as 0.
  void SetDrainLimit(int seconds);

  // Close first waits up to `ms` for the peer to close, reading and discarding what it
  // still sends, before it shuts down its own side: the connection's TIME_WAIT then stays
  // with the peer. 0 (the default): no wait.
  void SetPeerClosesFirst(int ms);

 protected:
  // Reads and discards until the peer's end of stream, a failure or `ms` have passed; true
  // at the end of stream.
  bool ReadUntilPeerCloses(int ms);

  int socket_ = kInvalidSocket;
  int drain_seconds_ = kDrainSeconds;
  int peer_close_wait_ms_ = 0;
};
