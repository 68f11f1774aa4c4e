/*
 * Runs a byte channel over a connected socket that the object owns and closes. The constructor
 * switches the socket to non-blocking, so a Read or Write that cannot proceed fails at once and
 * LastError tells why. Close ends the connection in stages, using ReadUntilPeerCloses to discard
 * late input within a time limit. kInvalidSocket marks the closed state, which makes a repeated
 * Close, such as the destructor's, do nothing.
 */
#include "common/socket_channel.h"

#include <sys/socket.h>

#include <chrono>

#include "platform/net.h"

SocketChannel::SocketChannel(int socket) : socket_(socket) {
  if (socket_ < 0) {
    socket_ = kInvalidSocket;
    return;
  }
  // Failures of these option calls are ignored: the socket stays usable.
  net::SetCloseOnExec(socket_);
  net::SetNonBlocking(socket_, true);
  net::SetLinger(socket_, kDrainSeconds);
  net::SetKeepAlive(socket_, true);
}

SocketChannel::~SocketChannel() {
  // Not virtual dispatch: a subclass has closed its own part already.
  SocketChannel::Close();
}

int64_t SocketChannel::Read(void* buffer, size_t length) {
  if (socket_ == kInvalidSocket) return -1;
  if (length > kChannelMaxIo) length = kChannelMaxIo;
  return net::Recv(socket_, buffer, length, 0);
}

int64_t SocketChannel::Peek(void* buffer, size_t length) {
  if (socket_ == kInvalidSocket) return -1;
  if (length > kChannelMaxIo) length = kChannelMaxIo;
  return net::Recv(socket_, buffer, length, MSG_PEEK);
}

int64_t SocketChannel::Write(const void* buffer, size_t length) {
  if (socket_ == kInvalidSocket) return -1;
  // Longer requests are cut, not refused, so the caller must go by the returned count and send the
  // rest itself.
  if (length > kChannelMaxIo) length = kChannelMaxIo;
  return net::Send(socket_, buffer, length, 0);
}

void SocketChannel::Close() {
  if (socket_ == kInvalidSocket) return;
  // With this wait set, a peer that closes in time spares the shutdown and drain; otherwise both
  // follow, and the two time limits add up.
  if (peer_close_wait_ms_ > 0 && ReadUntilPeerCloses(peer_close_wait_ms_)) {
    net::CloseSocket(socket_);
    socket_ = kInvalidSocket;
    return;
  }
  // Sending ends first so that the peer sees end of stream and can close while its last bytes are
  // drained; closing with unread input can make TCP reset the connection.
  net::Shutdown(socket_, SHUT_WR);
  Drain();
  net::Shutdown(socket_, SHUT_RDWR);
  net::CloseSocket(socket_);
  socket_ = kInvalidSocket;
}

bool SocketChannel::IsOpen() const { return socket_ != kInvalidSocket; }

bool SocketChannel::HasPending() const { return false; }

uint32_t SocketChannel::LastError(int64_t) const {
  if (socket_ == kInvalidSocket) return kChannelNotOpen;
  // Reads errno as it is now, so call this right after the failed operation, before anything else
  // changes it.
  return static_cast<uint32_t>(errno);
}

int SocketChannel::NativeSocket() const { return socket_; }

void SocketChannel::SetDrainLimit(int seconds) { drain_seconds_ = seconds < 0 ? 0 : seconds; }

void SocketChannel::SetPeerClosesFirst(int ms) { peer_close_wait_ms_ = ms < 0 ? 0 : ms; }

void SocketChannel::Drain() {
  if (socket_ != kInvalidSocket) ReadUntilPeerCloses(drain_seconds_ * 1000);
}

bool SocketChannel::ReadUntilPeerCloses(int ms) {
  if (socket_ == kInvalidSocket) return false;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char scratch[256];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait without limit.
    if (left < 0) left = 0;
    short rev = 0;
    // Waits in slices of at most a second: 2500 ms gives 1000, 1000 and about 500. A limit of 0
    // still polls once.
    int pr = net::PollOne(socket_, POLLIN, left < 1000 ? static_cast<int>(left) : 1000, &rev);
    if (pr < 0 && errno != EINTR) return false;
    if (pr > 0 && (rev & (POLLIN | POLLHUP | POLLERR))) {
      int64_t n;
      do {
        // A full buffer suggests more is queued: 600 bytes arrive as 256, 256 and 88, and the
        // short read ends the loop.
        n = net::Recv(socket_, scratch, sizeof(scratch), 0);
      } while (n == static_cast<int64_t>(sizeof(scratch)));
      if (n == 0) return true;  // the peer has closed
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    if (Clock::now() >= deadline) return false;
  }
}
