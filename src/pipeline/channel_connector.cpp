#include "pipeline/channel_connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "pipeline/chain_progress.h"
#include "pipeline/channel_format.h"
#include "platform/net.h"
#include "primary_constants.h"

namespace cf = channel_format;

namespace {

constexpr short kPollErrorBits = POLLERR | POLLHUP | POLLNVAL;
constexpr uint32_t kProxyFlagBit = 0x10000;
constexpr uint32_t kRequestPortsFlagTls = kFlagDataTls;
constexpr uint32_t kRequestFlagBit14 = kFlagGrowSocketBuffers;
constexpr char kLocalTarget[] = "127.0.0.1";

bool Running(const RunFlag* run) { return run == nullptr || run->load(std::memory_order_acquire) != 0; }

int PollMs(uint64_t ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms); }

// Longest single poll of a connector's waits: a cancel or stop is seen within it.
constexpr int kStopCheckMs = 250;

// Polls fd for `events` for up to `ms`, in slices so that a cleared run flag ends the wait
// soon: >0 ready (revents set), 0 time up or stopped, <0 poll failure (errno set).
int PollWhileRunning(int fd, short events, int ms, const RunFlag* run, short* revents) {
  int waited = 0;
  for (;;) {
    const int step = std::max(0, std::min(kStopCheckMs, ms - waited));
    int rc = net::PollOne(fd, events, step, revents);
    if (rc != 0) return rc;
    waited += step;
    if (waited >= ms || !Running(run)) return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- ChannelConnector

ChannelConnector::ChannelConnector(std::shared_ptr<IOContext> context, std::shared_ptr<BandLimitProvider> band,
                                   uint32_t buffer_mode)
    : context_(std::move(context)), band_(std::move(band)), buffer_mode_(buffer_mode) {}

ChannelConnector::~ChannelConnector() {
  // The token is a secret of the job: do not leave it in freed memory.
  if (!token_.empty()) OPENSSL_cleanse(&token_[0], token_.size());
}

void ChannelConnector::SetToken(const void* bytes, size_t length) {
  if (!token_.empty()) OPENSSL_cleanse(&token_[0], token_.size());
  token_.assign(static_cast<const char*>(bytes), length);
}

void ChannelConnector::GrowSocketBuffer(int socket) {
  if (buffer_mode_ != kBufferModeReceive && buffer_mode_ != kBufferModeSend) return;
  const bool receive = buffer_mode_ == kBufferModeReceive;
  const char* name = receive ? "receive" : "send";
  Logger* logger = context_->logger;
  int previous = -1;
  int size = 0;
  while (true) {
    if (!net::GetSocketBuffer(socket, receive, &size)) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to get socket %s buffer size (%d)...", name, errno);
      return;
    }
    // The system doubles and clamps what it is given: stop once the size stops growing.
    if (size == previous || size >= kMaxSocketBuffer) break;
    previous = size;
    int wanted = size > kMaxSocketBuffer / 2 ? kMaxSocketBuffer : size * 2;
    if (!net::SetSocketBuffer(socket, receive, wanted)) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to set socket %s buffer size (%d %d)...", name, wanted,
                   errno);
      return;
    }
  }
  LOGGER_DEBUG(logger, LogSource::Channel, "Configured socket %s buffer size %d...", name, size);
}

void ChannelConnector::LogSocketBuffers(int socket, const char* label) {
  Logger* logger = context_->logger;
  if (!logger) return;
  int send = -1, receive = -1;
  if (!net::GetSocketBuffer(socket, false, &send)) send = -1;
  if (!net::GetSocketBuffer(socket, true, &receive)) receive = -1;
  logger->Debug(LogSource::Channel, "Socket buffers on %s: send %d, receive %d (as reported by the OS)...", label,
                send, receive);
}

// ---------------------------------------------------------------- ServerConnector

ServerConnector::ServerConnector(std::shared_ptr<IOContext> context, const std::string& certificate_path,
                                 uint32_t current_port, uint32_t last_port, uint32_t step, uint32_t buffer_mode)
    : ChannelConnector(std::move(context), nullptr, buffer_mode),
      certificate_path_(certificate_path),
      current_port_(current_port),
      last_port_(last_port),
      step_(step == 0 ? 1 : step) {}

ServerConnector::~ServerConnector() {
  if (listen_fd_ >= 0) {
    net::Shutdown(listen_fd_, SHUT_RDWR);
    net::CloseSocket(listen_fd_);
  }
}

uint32_t ServerConnector::Listen() {
  Logger* logger = context_->logger;
  if (token_.size() > cf::kMaxTokenLength || token_.empty()) {
    LOGGER_ERROR(logger, LogSource::Channel, "Invalid security token...");
    return kConnectorBadArgument;
  }
  if (listen_fd_ >= 0) return 0;
  int fd = net::CreateTcpSocket();
  if (fd < 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to create socket (%d)...", errno);
    return kConnectorSocketFailure;
  }
  net::SetReuseAddress(fd);
  GrowSocketBuffer(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool bound = false;
  int bind_error = 0;
  if (current_port_ == 0) {
    address.sin_port = 0;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (!bound) bind_error = errno;
  } else {
    // Wide arithmetic: the walk ends at the last port (or the top of the port space) whatever
    // the range and step the request gave.
    uint64_t port = current_port_;
    uint64_t step = step_;
    while (!bound) {
      if (port > 0xFFFF) {
        bind_error = EADDRNOTAVAIL;
        break;
      }
      address.sin_port = htons(static_cast<uint16_t>(port));
      bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (!bound) bind_error = errno;
      const uint64_t tried = port;
      port += step;
      step = 1;
      if (bound) {
        current_port_ = static_cast<uint32_t>(tried);
        break;
      }
      if (port > last_port_) break;
    }
  }
  if (!bound) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to bind socket (%d)...", bind_error);
    net::CloseSocket(fd);
    return kConnectorSocketFailure;
  }
  if (listen(fd, 1) != 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to listen socket (%d)...", errno);
    net::CloseSocket(fd);
    return kConnectorSocketFailure;
  }
  uint16_t port = net::LocalPort(fd);
  if (port == 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to get socket port (%d)...", errno);
    net::CloseSocket(fd);
    return kConnectorSocketFailure;
  }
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
  int fd = -1;
  uint64_t waited_ms = 0;
  const uint64_t step = std::min<uint64_t>(poll_period_ms, kStopCheckMs);
  while (Running(run)) {
    if (waited_ms >= accept_limit_ms) break;
    short revents = 0;
    int rc = net::PollOne(listen_fd_, POLLIN, PollMs(step), &revents);
    waited_ms += step;
    if (rc > 0 && (revents & kPollErrorBits)) {
      LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure...");
      break;
    }
    if (rc > 0 && (revents & POLLIN)) {
      fd = net::AcceptOne(listen_fd_);
      if (fd >= 0) break;
    }
  }
  if (fd < 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to accept connection (timeout)...");
    return nullptr;
  }
  LogSocketBuffers(fd, "the accepted socket");
  DataChannel* channel = nullptr;
  if (!certificate_path_.empty()) {
    SecureChannel* secure = new (std::nothrow) SecureChannel(fd, certificate_path_.c_str());
    if (!secure) {
      net::CloseSocket(fd);
      LOGGER_ERROR(logger, LogSource::Channel, "Memory allocation failure...");
      return nullptr;
    }
    if (!secure->Accept()) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to accept secure connection...");
      delete secure;
      return nullptr;
    }
    channel = secure;
  } else {
    SocketChannel* plain = new (std::nothrow) SocketChannel(fd);
    if (!plain) {
      net::CloseSocket(fd);
      LOGGER_ERROR(logger, LogSource::Channel, "Memory allocation failure...");
      return nullptr;
    }
    channel = plain;
  }
  LOGGER_DEBUG(logger, LogSource::Channel, "Connected...");
  if (!Handshake(channel, run)) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to perform handshake (server)...");
    delete channel;
    return nullptr;
  }
  return channel;
}

bool ServerConnector::Handshake(DataChannel* channel, const RunFlag* run) {
  Logger* logger = context_->logger;
  uint8_t buffer[cf::kMaxHandshakeSize];
  size_t expected = cf::kHandshakeSize;
  size_t got = 0;
  int waits = 0;
  bool header_checked = false;
  const int period = PollMs(poll_period_ms);
  while (got < expected && Running(run)) {
    if (waits >= kHandshakeTries) return false;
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
      if ((revents & kPollErrorBits) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure...");
        return false;
      }
    }
    int64_t n = channel->Read(buffer + got, expected - got);
    if (n == 0) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", 32, unsigned(got));
      return false;
    }
    if (n < 0) {
      uint32_t code = channel->LastError(n);
      if (code == kChannelInterrupted) continue;
      if (code == kChannelWouldBlock) {
        ++waits;
        continue;
      }
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", int(code), unsigned(got));
      return false;
    }
    got += static_cast<size_t>(n);
    if (got < cf::kHandshakeSize || header_checked) ++waits;
    if (got >= cf::kHandshakeSize && !header_checked) {
      header_checked = true;
      const uint32_t word = cf::GetU32(buffer);
      const uint32_t command = word >> cf::kCommandShift;
      const uint32_t length = word & cf::kLengthMask;
      const uint16_t version = cf::GetU16(buffer + cf::kHandshakeVersion);
      const uint16_t token_length = cf::GetU16(buffer + cf::kHandshakeTokenLength);
      if (command != cf::kCommandHandshake) {
        LOGGER_ERROR(logger, LogSource::Channel, "Unexpected command on handshake (0x%08x)...", word & 0xE0000000u);
        return false;
      }
      // The length must be exactly the header plus the token it announces.
      if (length > cf::kMaxHandshakeSize || token_length > cf::kMaxTokenLength ||
          length != cf::kHandshakeSize + token_length) {
        LOGGER_ERROR(logger, LogSource::Channel, "Handshake packet overflow...");
        return false;
      }
      if (version != cf::kVersion) {
        LOGGER_ERROR(logger, LogSource::Channel, "Protocol version missmatch (%hu vs. %hu)...", version, cf::kVersion);
        return false;
      }
      expected = cf::kHandshakeSize + token_length;
    }
  }
  if (got < expected) return false;

  const size_t token_length = expected - cf::kHandshakeSize;
  // A listener always has a token (Listen refuses otherwise): an empty or different one is refused.
  if (token_length == 0 || token_length != token_.size() ||
      CRYPTO_memcmp(buffer + cf::kHandshakeToken, token_.data(), token_length) != 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Security token mismatch...");
    return false;
  }
  LOGGER_DEBUG(logger, LogSource::Channel, "Security token match...");
  if (!band_) fixed_rate_ = cf::GetU64(buffer + cf::kHandshakeRate);

  uint8_t answer[cf::kReplySize];
  cf::EncodeReply(answer, cf::kReplyHandshakeDone, 0, 0, 0, 0);
  size_t sent = 0;
  int attempts = 0;
  while (sent < sizeof answer && attempts < kHandshakeTries && Running(run)) {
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
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to send handshake (%d, %u)...", int(code), unsigned(sent));
      break;
    }
    sent += static_cast<size_t>(n);
    if (sent < sizeof answer) ++attempts;
  }
  if (sent < sizeof answer) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to send handshake (sent %u)...", unsigned(sent));
    return false;
  }
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "Handshake done...");
  return true;
}

// ---------------------------------------------------------------- ClientConnector

ClientConnector::ClientConnector(std::shared_ptr<IOContext> context, std::shared_ptr<BandLimitProvider> band,
                                 uint32_t buffer_mode, const std::string& host, uint16_t port, bool tls,
                                 const std::string& pin)
    : ChannelConnector(std::move(context), std::move(band), buffer_mode),
      host_(host),
      port_(port),
      tls_(tls),
      pin_(pin) {}

ClientConnector::~ClientConnector() {
  if (addresses_) freeaddrinfo(addresses_);
}

uint32_t ClientConnector::Prepare() {
  Logger* logger = context_->logger;
  if (token_.size() > cf::kMaxTokenLength) {
    LOGGER_ERROR(logger, LogSource::Channel, "Invalid security token...");
    return kConnectorBadArgument;
  }
  if (addresses_) {
    freeaddrinfo(addresses_);
    addresses_ = nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  int rc = getaddrinfo(host_.c_str(), nullptr, &hints, &addresses_);
  if (rc != 0) {
    hints.ai_flags = 0;
    addresses_ = nullptr;
    rc = getaddrinfo(host_.c_str(), nullptr, &hints, &addresses_);
  }
  if (rc != 0 || addresses_ == nullptr) {
    if (addresses_) freeaddrinfo(addresses_);
    addresses_ = nullptr;
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to resolve address \"%s\"...", host_.c_str());
    return kConnectorBadArgument;
  }
  for (addrinfo* entry = addresses_; entry; entry = entry->ai_next)
    if (entry->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(port_);
  return 0;
}

DataChannel* ClientConnector::ConnectSocket(const RunFlag* run) {
  Logger* logger = context_->logger;
  LOGGER_DEBUG(logger, LogSource::Channel, "Attempting to connect \"%s:%hu\"...", host_.c_str(), port_);
  int fd = -1;
  for (addrinfo* entry = addresses_; entry && fd < 0 && Running(run); entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    const uint32_t attempts = context_->connect_attempts == 0 ? 1 : context_->connect_attempts;
    for (uint32_t attempt = 0; attempt < attempts && fd < 0 && Running(run); ++attempt) {
      int s = net::CreateTcpSocket();
      if (s < 0) {
        LOGGER_ERROR(logger, LogSource::Channel, "Failed to create socket (%d)...", errno);
        break;
      }
      net::SetNonBlocking(s);
      GrowSocketBuffer(s);
      if (connect(s, entry->ai_addr, entry->ai_addrlen) == 0) {
        fd = s;
        break;
      }
      if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK) {
        LOGGER_ERROR(logger, LogSource::Channel, "Failed to connect to \"%s:%hu\" (%d)...", host_.c_str(), port_,
                     errno);
        net::CloseSocket(s);
        break;
      }
      bool next_entry = false, retry = false;
      // The attempt's wait goes in short slices, so that a stop ends it soon.
      const int slice = std::max(1, std::min({connect_poll_ms, PollMs(context_->wait_timeout_ms), kStopCheckMs}));
      int waited = 0;
      while (true) {
        short revents = 0;
        const int step = std::max(1, std::min(slice, connect_poll_ms - waited));
        int rc = net::PollOne(s, POLLOUT, step, &revents);
        if (rc < 0 && errno == EINTR && Running(run)) continue;
        if (rc == 0) {
          waited += step;
          if (waited < connect_poll_ms && Running(run)) continue;
        }
        if (rc > 0) {
          int so_error = 0;
          socklen_t len = sizeof so_error;
          getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len);
          if ((revents & (kPollErrorBits | POLLIN)) || so_error != 0) {
            LOGGER_ERROR(logger, LogSource::Channel, "Failed to connect to \"%s:%hu\" (%d)...", host_.c_str(), port_,
                         so_error);
            next_entry = true;
          } else {
            fd = s;
          }
        } else {
          retry = true;  // time-out or poll failure: a fresh socket
        }
        break;
      }
      if (fd >= 0) break;
      net::CloseSocket(s);
      if (!Running(run)) return nullptr;
      if (next_entry) break;
      (void)retry;
    }
  }
  if (fd < 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to connect to \"%s:%hu\"...", host_.c_str(), port_);
    return nullptr;
  }
  LogSocketBuffers(fd, "the connected socket");
  if (!tls_) {
    SocketChannel* plain = new (std::nothrow) SocketChannel(fd);
    if (!plain) net::CloseSocket(fd);
    return plain;
  }
  SecureChannel* secure = new (std::nothrow) SecureChannel(fd, nullptr);
  if (!secure) {
    net::CloseSocket(fd);
    return nullptr;
  }
  bool set = pin_.empty() ? secure->SetServerName(host_.c_str())
                          : secure->SetPin(reinterpret_cast<const uint8_t*>(pin_.data()), pin_.size());
  if (!set) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to setup secure connection to \"%s:%hu\"...", host_.c_str(),
                 port_);
    delete secure;
    return nullptr;
  }
  if (!secure->Connect()) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to establish secure connection to \"%s:%hu\"...", host_.c_str(),
                 port_);
    delete secure;
    return nullptr;
  }
  return secure;
}

DataChannel* ClientConnector::Connect(const RunFlag* run) {
  DataChannel* channel = ConnectSocket(run);
  if (!channel) return nullptr;
  LOGGER_DEBUG(context_->logger, LogSource::Channel, "Connected...");
  if (!Handshake(channel, run)) {
    LOGGER_ERROR(context_->logger, LogSource::Channel, "Failed to perform handshake...");
    delete channel;
    return nullptr;
  }
  return channel;
}

bool ClientConnector::Handshake(DataChannel* channel, const RunFlag* run) {
  Logger* logger = context_->logger;
  if (token_.size() > cf::kMaxTokenLength) {
    LOGGER_ERROR(logger, LogSource::Channel, "Invalid security token...");
    return false;
  }
  uint8_t packet[cf::kMaxHandshakeSize] = {};
  const size_t total = cf::kHandshakeSize + token_.size();
  cf::PutU32(packet, (cf::kCommandHandshake << cf::kCommandShift) | static_cast<uint32_t>(total));
  cf::PutU16(packet + cf::kHandshakeVersion, cf::kVersion);
  cf::PutU16(packet + cf::kHandshakeTokenLength, static_cast<uint16_t>(token_.size()));
  cf::PutU64(packet + cf::kHandshakeRate, band_ ? band_->Share() : 0);
  if (!token_.empty()) memcpy(packet + cf::kHandshakeToken, token_.data(), token_.size());

  const int wait = PollMs(context_->wait_timeout_ms);
  const int fd = channel->NativeSocket();
  // One step of polling: 1 ready, 0 counted wait, -1 failure.
  auto poll_for = [&](short events) -> int {
    short revents = 0;
    while (true) {
      int rc = PollWhileRunning(fd, events, wait, run, &revents);
      if (rc == 0) return 0;
      if (rc < 0) {
        if (errno == EINTR) continue;
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure (%d)...", errno);
        return -1;
      }
      if ((revents & kPollErrorBits) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure...");
        return -1;
      }
      return 1;
    }
  };

  size_t sent = 0;
  int tries = 0;
  while (sent < total && tries < kHandshakeTries && Running(run)) {
    if (tries > 0) {
      int p = poll_for(POLLOUT);
      if (p < 0) {
        OPENSSL_cleanse(packet, sizeof packet);
        return false;
      }
      if (p == 0) {
        ++tries;
        continue;
      }
    }
    int64_t n = channel->Write(packet + sent, total - sent);
    ++tries;
    if (n < 0) {
      uint32_t code = channel->LastError(n);
      if (code == kChannelInterrupted || code == kChannelWouldBlock) continue;
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to send handshake (%d, %u)...", int(code), unsigned(sent));
      OPENSSL_cleanse(packet, sizeof packet);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  OPENSSL_cleanse(packet, sizeof packet);
  if (sent < total) return false;
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "Handshake sent...");

  uint8_t answer[cf::kReplySize];
  size_t got = 0;
  tries = 0;
  while (got < sizeof answer && tries < kHandshakeTries && Running(run)) {
    if (!channel->HasPending()) {
      int p = poll_for(POLLIN);
      if (p < 0) return false;
      if (p == 0) {
        ++tries;
        continue;
      }
    }
    int64_t n = channel->Read(answer + got, sizeof answer - got);
    ++tries;
    if (n == 0) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", 32, unsigned(got));
      return false;
    }
    if (n < 0) {
      uint32_t code = channel->LastError(n);
      if (code == kChannelInterrupted || code == kChannelWouldBlock) continue;
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", int(code), unsigned(got));
      return false;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof answer) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (read %u)...", unsigned(got));
    return false;
  }
  const uint32_t word = cf::GetU32(answer);
  const uint32_t type = word >> cf::kReplyTypeShift;
  const uint32_t length = word & cf::kReplyLengthMask;
  const uint32_t code = (word >> cf::kReplyCodeShift) & cf::kReplyCodeMask;
  if (type != cf::kReplyHandshakeDone) {
    LOGGER_ERROR(logger, LogSource::Channel, "Unexpected reply on handshake (0x%08x)...", word & 0xF0000000u);
    return false;
  }
  if (length != cf::kReplySize) {
    LOGGER_ERROR(logger, LogSource::Channel, "Handshake packet overflow (%u)...", length);
    return false;
  }
  // An answer that carries an error code is not an acceptance.
  if (code != 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Unexpected reply on handshake (0x%08x)...", word);
    return false;
  }
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "Handshake done...");
  return true;
}

// ---------------------------------------------------------------- ClientProxyConnector

ClientProxyConnector::ClientProxyConnector(std::shared_ptr<IOContext> context,
                                           std::shared_ptr<BandLimitProvider> band, uint32_t buffer_mode,
                                           const std::string& proxy_host, uint16_t proxy_port,
                                           const std::string& proxy_pin, const std::string& request_id,
                                           const std::string& request_token, const std::string& target_host,
                                           uint16_t target_port, bool target_tls, const std::string& target_pin,
                                           bool proxy_flag)
    : ClientConnector(std::move(context), std::move(band), buffer_mode, proxy_host, proxy_port, true, proxy_pin),
      request_id_(request_id),
      request_token_(request_token),
      target_host_(target_host),
      target_port_(target_port),
      target_tls_(target_tls),
      target_pin_(target_pin),
      proxy_flag_(proxy_flag) {}

DataChannel* ClientProxyConnector::Connect(const RunFlag* run) {
  DataChannel* proxy = ConnectSocket(run);
  if (!proxy) return nullptr;
  DataChannel* channel = RequestProxy(run, proxy);
  if (!channel) {
    delete proxy;
    return nullptr;
  }
  if (!Handshake(channel, run)) {
    LOGGER_ERROR(context_->logger, LogSource::Proxy, "Failed to perform handshake...");
    delete channel;
    return nullptr;
  }
  return channel;
}

DataChannel* ClientProxyConnector::RequestProxy(const RunFlag* run, DataChannel* proxy) {
  Logger* logger = context_->logger;
  PrimaryProtocol::Request request;
  request.set_id(request_id_);
  request.set_type(kProxyConnectCommand);
  request.set_flags(proxy_flag_ ? kProxyFlagBit : 0);
  request.set_token(request_token_);
  PrimaryProtocol::Request_ProxyEndpoint* target = request.add_proxies();
  target->set_host(target_host_);
  target->set_port(target_port_);
  uint32_t rc = WriteDelimitedMessage(proxy, request);
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Proxy, "Failed to send proxy connect command (%d)...", int(rc));
    return nullptr;
  }
  MessageReader reader(proxy);
  PrimaryProtocol::Status status;
  const int wait = PollMs(context_->wait_timeout_ms);
  while (Running(run)) {
    if (!reader.HasBufferedData() && !proxy->HasPending()) {
      short revents = 0;
      int p = PollWhileRunning(proxy->NativeSocket(), POLLIN, wait, run, &revents);
      if (p < 0) {
        if (errno == EINTR) continue;
        LOGGER_ERROR(logger, LogSource::Proxy, "Socket poll failure (%d)...", errno);
        return nullptr;
      }
      if (p == 0) continue;
      if ((revents & kPollErrorBits) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Proxy, "Socket poll failure...");
        return nullptr;
      }
    }
    rc = ReceiveStatus(&reader, &status);
    if (rc == 11 || rc == 4) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::Proxy, "Proxy connection read failure (0x%08x)...", rc);
      return nullptr;
    }
    reader.Reset();
    const uint32_t state = status.state();
    if (state == PrimaryProtocol::STATE_ACCEPTED) {
      LOGGER_DEBUG(logger, LogSource::Proxy, "Proxy connection \"%s:%hu\" -> \"%s:%hu\" accepted...", host_.c_str(),
                   port_, target_host_.c_str(), target_port_);
      status.Clear();
      continue;
    }
    if (state == PrimaryProtocol::STATE_DONE) {
      LOGGER_DEBUG(logger, LogSource::Proxy, "Proxy connection \"%s:%hu\" -> \"%s:%hu\" done...", host_.c_str(), port_,
                   target_host_.c_str(), target_port_);
      if (reader.HasBufferedData()) {
        // Bytes behind the status belong to the tunnel; the framing reader would swallow them.
        LOGGER_ERROR(logger, LogSource::Proxy, "Proxy connection read failure (0x%08x)...", 22u);
        return nullptr;
      }
      if (!target_tls_) return proxy;
      SecureChannel* secure = new (std::nothrow) SecureChannel(proxy);
      if (!secure) {
        LOGGER_ERROR(logger, LogSource::Proxy, "Memory allocation failure...");
        return nullptr;
      }
      bool set = target_pin_.empty()
                     ? secure->SetServerName(target_host_.c_str())
                     : secure->SetPin(reinterpret_cast<const uint8_t*>(target_pin_.data()), target_pin_.size());
      if (!set || !secure->Connect()) {
        LOGGER_ERROR(logger, LogSource::Proxy, "Failed to establish secure connection...");
        secure->DetachLower();
        delete secure;
        return nullptr;
      }
      return secure;
    }
    if (state == PrimaryProtocol::STATE_FAILED) {
      LOGGER_ERROR(logger, LogSource::Proxy, "Proxy connection \"%s:%hu\" -> \"%s:%hu\" failed (%d)...", host_.c_str(),
                   port_, target_host_.c_str(), target_port_, int(status.code()));
      return nullptr;
    }
    LOGGER_ERROR(logger, LogSource::Proxy, "Proxy connection \"%s:%hu\" -> \"%s:%hu\" unexpected state (%u) ...",
                 host_.c_str(), port_, target_host_.c_str(), target_port_, state);
    return nullptr;
  }
  return nullptr;
}

// ---------------------------------------------------------------- factories

namespace {

struct PairView {
  uint32_t port = 0;
  bool has_relay = false;
  std::string name;
  std::string relay;
  uint32_t buffer_mode = kBufferModeLeave;
  int count = 0;
};

ChannelConnector* MakeConnector(const std::shared_ptr<IOContext>& context,
                                const std::shared_ptr<BandLimitProvider>& band,
                                const PrimaryProtocol::Request& request, int index, const PairView& pair,
                                const std::string& certificate_path, int role) {
  Logger* logger = context->logger;
  const uint32_t flags = request.flags();
  const bool listens = static_cast<uint32_t>(role) == ((flags & kFlagReversed) ? 1u : 0u);
  const bool tls = (flags & kRequestPortsFlagTls) != 0;
  ChannelConnector* connector = nullptr;
  if (listens) {
    uint32_t first = 0, last = 0, step = 1;
    if (request.has_data_ports()) {
      first = request.data_ports().first_port() + static_cast<uint32_t>(index);
      last = request.data_ports().last_port();
      step = static_cast<uint32_t>(pair.count);
    }
    connector = new (std::nothrow)
        ServerConnector(context, tls ? certificate_path : std::string(), first, last, step, pair.buffer_mode);
  } else {
    if (request.proxies_size() == 0) {
      LOGGER_ERROR(logger, LogSource::Channel, "Request has no peer endpoint for channel %d...", index);
      return nullptr;
    }
    const PrimaryProtocol::Request_ProxyEndpoint& peer = request.proxies(0);
    if (peer.port() > 0xFFFF || pair.port > 0xFFFF) {
      LOGGER_ERROR(logger, LogSource::Channel, "Invalid peer port for channel %d...", index);
      return nullptr;
    }
    if (pair.has_relay) {
      std::string target_host = kLocalTarget, target_pin;
      if (request.proxies_size() > 1) {
        target_host = request.proxies(1).host();
        target_pin = request.proxies(1).pin();
      }
      connector = new (std::nothrow) ClientProxyConnector(
          context, band, pair.buffer_mode, peer.host(), static_cast<uint16_t>(peer.port()), peer.pin(), pair.name,
          pair.relay, target_host, static_cast<uint16_t>(pair.port), tls, target_pin,
          (flags & kFlagDebugWorkers) != 0);
    } else {
      connector = new (std::nothrow) ClientConnector(context, band, pair.buffer_mode, peer.host(),
                                                     static_cast<uint16_t>(pair.port), tls, peer.pin());
    }
  }
  if (!connector) {
    LOGGER_ERROR(logger, LogSource::Channel, "Memory allocation failure...");
    return nullptr;
  }
  if (listens) {
    if (request.has_token()) connector->SetToken(request.token().data(), request.token().size());
  } else {
    const auto& last_peer = request.proxies(request.proxies_size() - 1);
    if (last_peer.has_token()) connector->SetToken(last_peer.token().data(), last_peer.token().size());
  }
  return connector;
}

}  // namespace

ChannelConnector* CreateDiskConnector(const std::shared_ptr<IOContext>& context,
                                      const std::shared_ptr<BandLimitProvider>& band,
                                      const PrimaryProtocol::Request& request, int index,
                                      const std::string& certificate_path, int role) {
  if (index < 0 || index >= request.disks_size()) {
    LOGGER_ERROR(context->logger, LogSource::Channel, "Invalid disk pair index %d...", index);
    return nullptr;
  }
  const auto& disk = request.disks(index);
  PairView pair;
  pair.port = disk.flags() & kPairPortMask;
  pair.has_relay = disk.has_relay_token();
  pair.name = disk.name();
  pair.relay = disk.relay_token();
  pair.count = request.disks_size();
  const bool multi = !disk.has_relay_token() && disk.connections() >= kMinConnections &&
                     disk.connections() <= kMaxConnections;
  if (multi || (request.flags() & kRequestFlagBit14)) pair.buffer_mode = static_cast<uint32_t>(role) + 1;
  return MakeConnector(context, band, request, index, pair, certificate_path, role);
}

ChannelConnector* CreateFolderConnector(const std::shared_ptr<IOContext>& context,
                                        const std::shared_ptr<BandLimitProvider>& band,
                                        const PrimaryProtocol::Request& request, int index,
                                        const std::string& certificate_path, int role) {
  if (index < 0 || index >= request.folders_size()) {
    LOGGER_ERROR(context->logger, LogSource::Channel, "Invalid folder pair index %d...", index);
    return nullptr;
  }
  const auto& folder = request.folders(index);
  PairView pair;
  pair.port = folder.flags() & kPairPortMask;
  pair.has_relay = folder.has_relay_token();
  pair.name = folder.id();
  pair.relay = folder.relay_token();
  pair.count = request.folders_size();
  return MakeConnector(context, band, request, index, pair, certificate_path, role);
}

int ConnectTcp(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) {
    hints.ai_flags = 0;
    list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return -1;
  }
  int result = -1;
  for (addrinfo* entry = list; entry && result < 0; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    int fd = net::CreateTcpSocket();
    if (fd < 0) continue;
    reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(port);
    if (connect(fd, entry->ai_addr, entry->ai_addrlen) == 0)
      result = fd;
    else
      net::CloseSocket(fd);
  }
  if (list) freeaddrinfo(list);
  return result;
}
