/*
 * Opens a TCP listener on a port from a range and turns an incoming socket into a channel whose
 * peer has proved the token. Listen has to succeed before Accept can return anything. Accept then
 * repeats one path: WaitForPeer yields a socket, Admit wraps it in a plain or TLS channel, and
 * Handshake checks the peer's first packet and answers it. The proven flag travels back along that
 * path and tells Accept whether a failed peer is simply replaced by the next one or ends the call.
 */
#include "pipeline/channel_server_connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/logger.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "pipeline/chain_progress.h"
#include "pipeline/channel_common.h"
#include "pipeline/channel_format.h"
#include "platform/net.h"

namespace cf = channel_format;
using channel_common::ClampMs;

// A step of 0 is taken as 1, because otherwise the first move of the port walk would stay on the
// port that has just failed.
ServerConnector::ServerConnector(std::shared_ptr<IOContext> context,
                                 const std::string& certificate_path, uint32_t current_port,
                                 uint32_t last_port, uint32_t step, uint32_t buffer_mode)
    : ChannelConnector(std::move(context), nullptr, buffer_mode),
      certificate_path_(certificate_path),
      current_port_(current_port),
      last_port_(last_port),
      step_(step == 0 ? 1 : step) {}

// Only the listening socket is closed here; a channel that Accept returned is not tracked and
// belongs to the caller.
ServerConnector::~ServerConnector() {
  if (listen_fd_ >= 0) {
    net::Shutdown(listen_fd_, SHUT_RDWR);
    net::CloseSocket(listen_fd_);
  }
}

uint32_t ServerConnector::Listen() {
  Logger* logger = context_->logger;
  // Handshake refuses a token longer than this limit, so a listener holding one could not be
  // matched by any peer.
  if (token_.size() > cf::kMaxTokenLength || token_.empty()) {
    LOGGER_ERROR(logger, LogSource::Channel, "Invalid security token...");
    return kConnectorBadArgument;
  }
  // A repeated call after success keeps the open socket and its port.
  if (listen_fd_ >= 0) return 0;
  // No SO_REUSEADDR: with it two sockets that are not listening yet may bind one port, and the
  // later listen fails. Without it a bind already refuses a port that another socket holds.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  int fd = -1;
  bool bound = false;
  int bind_error = 0;
  // Wide arithmetic: the walk ends at the last port (or the top of the port space) whatever
  // the range and step the request gave. Port 0 is one attempt at any free port.
  uint64_t candidate = current_port_;
  uint64_t step = step_;
  while (!bound) {
    if (candidate > 0xFFFF) {
      bind_error = EADDRNOTAVAIL;
      break;
    }
    // A failed bind leaves the socket unbound, so it is used again for the next port. The
    // descriptor is negative here only on the first pass and after a listen that lost its port.
    if (fd < 0) {
      fd = net::CreateTcpSocket();
      if (fd < 0) {
        LOGGER_ERROR(logger, LogSource::Channel, "Failed to create socket (%d)...", errno);
        return kConnectorSocketFailure;
      }
      GrowSocketBuffer(fd);
    }
    address.sin_port = htons(static_cast<uint16_t>(candidate));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!bound) bind_error = errno;
    if (bound && listen(fd, 1) != 0) {
      const int listen_error = errno;
      // A port that another socket took between our bind and listen is a taken port; a bound
      // socket cannot bind again, so the next port gets a fresh one.
      if (listen_error != EADDRINUSE || current_port_ == 0) {
        LOGGER_ERROR(logger, LogSource::Channel, "Failed to listen socket (%d)...", listen_error);
        net::CloseSocket(fd);
        return kConnectorSocketFailure;
      }
      net::CloseSocket(fd);
      fd = -1;
      bound = false;
      bind_error = listen_error;
    }
    if (bound) {
      // A request for port 0 keeps its 0, and the number the system picked is read back with
      // LocalPort below.
      if (current_port_ != 0) current_port_ = static_cast<uint32_t>(candidate);
      break;
    }
    if (current_port_ == 0) break;
    candidate += step;
    // The given step is used for the first move only. With current 5000, step 4 and last 5010 the
    // walk tries 5000, 5004, 5005 and so on up to 5010.
    step = 1;
    // The limit is tested after an attempt, so the first port is tried even when last_port_ is
    // below it.
    if (candidate > last_port_) break;
  }
  if (!bound) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to bind socket (%d)...", bind_error);
    net::CloseSocket(fd);
    return kConnectorSocketFailure;
  }
  uint16_t port = net::LocalPort(fd);
  if (port == 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to get socket port (%d)...", errno);
    net::CloseSocket(fd);
    return kConnectorSocketFailure;
  }
  // The descriptor is stored only once everything has worked, so after a failed call listen_fd_ is
  // still -1 and Listen can be called again.
  listen_fd_ = fd;
  bound_port_ = port;
  LOGGER_DEBUG(logger, LogSource::Channel, "Waiting for connection on port %hu", port);
  // The engine reports the port so that the other side can connect.
  if (context_->progress) context_->progress->SetDataPort(port);
  return 0;
}

DataChannel* ServerConnector::Accept(const RunFlag* run) {
  Logger* logger = context_->logger;
  LOGGER_DEBUG(logger, LogSource::Channel, "Waiting for connection...");
  if (listen_fd_ < 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to accept connection (timeout)...");
    return nullptr;
  }
  // The port listens on every address: a peer that never proves the job's token is closed and
  // the wait goes on within the same limit, so that no stranger uses up the stage's retries.
  const uint64_t started = channel_common::NowMs();
  while (Running(run)) {
    const int fd = WaitForPeer(run, started);
    if (fd < 0) break;
    bool proven = false;
    DataChannel* channel = Admit(fd, run, &proven);
    // A null channel with proven unset means a peer that was turned away, and the loop waits for
    // the next one. A null channel with proven set is a failure that another peer would not cure,
    // so the caller gets it at once.
    if (channel != nullptr || proven) return channel;
  }
  LOGGER_ERROR(logger, LogSource::Channel, "Failed to accept connection (timeout)...");
  return nullptr;
}

int ServerConnector::WaitForPeer(const RunFlag* run, uint64_t started) {
  Logger* logger = context_->logger;
  // The wait is cut into slices so that a cleared run flag is noticed soon. The limit is tested
  // before each slice and can be overrun by about one of them.
  const uint64_t step = std::min<uint64_t>(poll_period_ms, kStopCheckMs);
  while (Running(run)) {
    if (channel_common::NowMs() - started >= accept_limit_ms) break;
    short revents = 0;
    int rc = net::PollOne(listen_fd_, POLLIN, ClampMs(step), &revents);
    if (rc > 0 && (revents & kPollErrorBits)) {
      LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure...");
      break;
    }
    if (rc > 0 && (revents & POLLIN)) {
      const int fd = net::AcceptOne(listen_fd_);
      // A connection can be gone again between the poll and the accept; that is no error and the
      // wait goes on.
      if (fd >= 0) return fd;
    }
  }
  return -1;
}

// Takes over fd. Until a channel object exists it is closed by hand; after that the failure paths
// delete the channel and leave the descriptor to it.
DataChannel* ServerConnector::Admit(int fd, const RunFlag* run, bool* proven) {
  Logger* logger = context_->logger;
  LogSocketBuffers(fd, "the accepted socket");
  DataChannel* channel = nullptr;
  SocketChannel* accepted = nullptr;
  if (!certificate_path_.empty()) {
    SecureChannel* secure = new (std::nothrow) SecureChannel(fd, certificate_path_.c_str());
    if (!secure) {
      net::CloseSocket(fd);
      LOGGER_ERROR(logger, LogSource::Channel, "Memory allocation failure...");
      *proven = true;  // our own failure, not the peer's
      return nullptr;
    }
    // proven stays unset when TLS fails, so Accept goes on to the next peer.
    if (!secure->Accept()) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to accept secure connection...");
      delete secure;
      return nullptr;
    }
    channel = secure;
    accepted = secure;
  } else {
    SocketChannel* plain = new (std::nothrow) SocketChannel(fd);
    if (!plain) {
      net::CloseSocket(fd);
      LOGGER_ERROR(logger, LogSource::Channel, "Memory allocation failure...");
      *proven = true;
      return nullptr;
    }
    channel = plain;
    accepted = plain;
  }
  LOGGER_DEBUG(logger, LogSource::Channel, "Connected...");
  if (!Handshake(channel, run, proven)) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to perform handshake (server)...");
    delete channel;
    return nullptr;
  }
  // The peer closes first, so that the connection's TIME_WAIT stays on its port and not on
  // the range's port, which a listener without SO_REUSEADDR cannot bind for a minute.
  accepted->SetPeerClosesFirst(ClampMs(peer_close_wait_ms));
  return channel;
}

bool ServerConnector::Handshake(DataChannel* channel, const RunFlag* run, bool* proven) {
  Logger* logger = context_->logger;
  uint8_t buffer[cf::kMaxHandshakeSize];
  // Reading stops at the fixed part first. Once that part has been checked, expected grows by the
  // announced token length, whose limits keep the whole packet within buffer.
  size_t expected = cf::kHandshakeSize;
  size_t got = 0;
  int waits = 0;
  bool header_checked = false;
  const int period = ClampMs(poll_period_ms);
  while (got < expected && Running(run)) {
    // Empty polls, reads that would block and short reads all use up tries, so a peer that sends
    // byte by byte runs out of them too.
    if (waits >= kHandshakeTries) return false;
    // Bytes the channel has already buffered do not make the socket readable, so a poll could wait
    // for data that is already here.
    if (!channel->HasPending()) {
      short revents = 0;
      int rc = PollWhileRunning(channel->NativeSocket(), POLLIN, period, run, &revents);
      if (rc == 0) {
        ++waits;
        continue;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure (%d)...", errno);
        return false;
      }
      // Error bits that come together with POLLIN do not end the read yet, since data sent before
      // a hang-up can still be fetched.
      if ((revents & kPollErrorBits) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure...");
        return false;
      }
    }
    int64_t n = channel->Read(buffer + got, expected - got);
    if (n == 0) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", 32,
                   unsigned(got));
      return false;
    }
    if (n < 0) {
      uint32_t code = channel->LastError(n);
      if (code == kChannelInterrupted) continue;
      if (code == kChannelWouldBlock) {
        ++waits;
        continue;
      }
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", int(code),
                   unsigned(got));
      return false;
    }
    got += static_cast<size_t>(n);
    if (got < cf::kHandshakeSize || header_checked) ++waits;
    // Runs once, with exactly the fixed part in the buffer. The read that completes this part is
    // not counted as a wait.
    if (got >= cf::kHandshakeSize && !header_checked) {
      header_checked = true;
      const uint32_t word = cf::GetU32(buffer);
      const uint32_t command = word >> cf::kCommandShift;
      const uint32_t length = word & cf::kLengthMask;
      const uint16_t version = cf::GetU16(buffer + cf::kHandshakeVersion);
      const uint16_t token_length = cf::GetU16(buffer + cf::kHandshakeTokenLength);
      if (command != cf::kCommandHandshake) {
        LOGGER_ERROR(logger, LogSource::Channel, "Unexpected command on handshake (0x%08x)...",
                     word & 0xE0000000u);
        return false;
      }
      // The length must be exactly the header plus the token it announces.
      if (length > cf::kMaxHandshakeSize || token_length > cf::kMaxTokenLength ||
          length != cf::kHandshakeSize + token_length) {
        LOGGER_ERROR(logger, LogSource::Channel, "Handshake packet overflow...");
        return false;
      }
      if (version != cf::kVersion) {
        LOGGER_ERROR(logger, LogSource::Channel, "Protocol version missmatch (%hu vs. %hu)...",
                     version, cf::kVersion);
        return false;
      }
      expected = cf::kHandshakeSize + token_length;
    }
  }
  // Reached with too few bytes only when the run flag was cleared; the other failures have
  // returned above.
  if (got < expected) return false;

  // CRYPTO_memcmp takes the same time wherever the first difference lies, but it needs equal
  // lengths, so the sizes are compared before it.
  const size_t token_length = expected - cf::kHandshakeSize;
  // A listener always has a token (Listen refuses otherwise): an empty or different one is refused.
  if (token_length == 0 || token_length != token_.size() ||
      CRYPTO_memcmp(buffer + cf::kHandshakeToken, token_.data(), token_length) != 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Security token mismatch...");
    return false;
  }
  LOGGER_DEBUG(logger, LogSource::Channel, "Security token match...");
  // Set before the answer goes out: a peer that proved the token but could not be answered ends
  // Accept instead of being replaced.
  if (proven) *proven = true;
  // The peer's rate counts only when no band_ is set, and it is read only after the token matched,
  // so a refused peer cannot change it.
  if (!band_) fixed_rate_ = cf::GetU64(buffer + cf::kHandshakeRate);

  uint8_t answer[cf::kReplySize];
  cf::EncodeReply(answer, cf::kReplyHandshakeDone, 0, 0, 0, 0);
  size_t sent = 0;
  int attempts = 0;
  while (sent < sizeof answer && attempts < kHandshakeTries && Running(run)) {
    // The first write goes out without a poll, as a fresh connection normally has room for the
    // short answer. Later rounds wait for the socket to become writable.
    if (attempts > 0) {
      short revents = 0;
      int rc = PollWhileRunning(channel->NativeSocket(), POLLWRNORM, period, run, &revents);
      if (rc == 0) {
        ++attempts;
        continue;
      }
      if (rc < 0) {
        if (errno == EINTR) continue;
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure (%d)...", errno);
        break;
      }
      if (revents & kPollErrorBits) {
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure...");
        break;
      }
    }
    int64_t n = channel->Write(answer + sent, sizeof answer - sent);
    if (n < 0) {
      uint32_t code = channel->LastError(n);
      if (code == kChannelInterrupted) continue;
      if (code == kChannelWouldBlock) {
        ++attempts;
        continue;
      }
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to send handshake (%d, %u)...", int(code),
                   unsigned(sent));
      break;
    }
    sent += static_cast<size_t>(n);
    if (sent < sizeof answer) ++attempts;
  }
  // Errors, a stop and used-up attempts all end here, since a partly sent answer counts as a
  // failed handshake.
  if (sent < sizeof answer) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to send handshake (sent %u)...",
                 unsigned(sent));
    return false;
  }
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "Handshake done...");
  return true;
}
