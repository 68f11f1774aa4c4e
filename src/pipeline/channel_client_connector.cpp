/*
 * Opens the client end of a data connection and agrees on it with the peer. Prepare must come
 * first: it resolves the host into addresses_, which ConnectSocket walks until a socket connects,
 * wrapping that in a plain or TLS channel. Connect then runs Handshake over the channel and
 * returns it when the peer has accepted. Waits are bounded and watch the run flag, so that a stop
 * can end them. ConnectTcp stands apart: it makes a bare socket with neither channel nor
 * handshake.
 */
#include "pipeline/channel_client_connector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/logger.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "pipeline/channel_common.h"
#include "pipeline/channel_format.h"
#include "platform/net.h"

namespace cf = channel_format;
using channel_common::ClampMs;

namespace {

// The host's addresses (to be freed): a numeric address as it stands, else a name lookup.
// Null when neither gives any.
addrinfo* Resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With this flag a host name fails at once instead of being looked up, so numeric addresses
  // never wait for a name server.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    hints.ai_flags = 0;
    list = nullptr;
    rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  }
  if (rc != 0) return nullptr;
  return list;
}

}  // namespace

ClientConnector::ClientConnector(std::shared_ptr<IOContext> context,
                                 std::shared_ptr<BandLimitProvider> band, uint32_t buffer_mode,
                                 const std::string& host, uint16_t port, bool tls,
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
  // Prepare may be called again; the list of the earlier call is freed first.
  if (addresses_) {
    freeaddrinfo(addresses_);
    addresses_ = nullptr;
  }
  addresses_ = Resolve(host_);
  if (addresses_ == nullptr) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to resolve address \"%s\"...", host_.c_str());
    return kConnectorBadArgument;
  }
  // The lookup was given no service, so the port is still missing from the addresses. IPv4 entries
  // alone get it, as ConnectSocket passes over the others.
  for (addrinfo* entry = addresses_; entry; entry = entry->ai_next)
    if (entry->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_port = htons(port_);
  return 0;
}

DataChannel* ClientConnector::ConnectSocket(const RunFlag* run) {
  Logger* logger = context_->logger;
  LOGGER_DEBUG(logger, LogSource::Channel, "Attempting to connect \"%s:%hu\"...", host_.c_str(),
               port_);
  int fd = -1;
  for (addrinfo* entry = addresses_; entry && fd < 0 && Running(run); entry = entry->ai_next) {
    if (entry->ai_family != AF_INET) continue;
    // Zero still means one attempt for each address.
    const uint32_t attempts = context_->connect_attempts == 0 ? 1 : context_->connect_attempts;
    for (uint32_t attempt = 0; attempt < attempts && fd < 0 && Running(run); ++attempt) {
      int s = net::CreateTcpSocket();
      if (s < 0) {
        LOGGER_ERROR(logger, LogSource::Channel, "Failed to create socket (%d)...", errno);
        break;
      }
      // Makes connect return at once with EINPROGRESS, so that the wait below can be cut into
      // slices.
      net::SetNonBlocking(s);
      // Comes before connect because TCP settles its window scaling while the connection is being
      // opened.
      GrowSocketBuffer(s);
      if (connect(s, entry->ai_addr, entry->ai_addrlen) == 0) {
        fd = s;
        break;
      }
      if (errno != EINPROGRESS && errno != EAGAIN && errno != EWOULDBLOCK) {
        LOGGER_ERROR(logger, LogSource::Channel, "Failed to connect to \"%s:%hu\" (%d)...",
                     host_.c_str(), port_, errno);
        net::CloseSocket(s);
        break;
      }
      bool next_entry = false, retry = false;
      // The attempt's wait goes in short slices, so that a stop ends it soon.
      const int slice = std::max(
          1, std::min({connect_poll_ms, ClampMs(context_->wait_timeout_ms), kStopCheckMs}));
      int waited = 0;
      while (true) {
        short revents = 0;
        // The last step is cut to the time left: with connect_poll_ms at 1000 and a slice of 300,
        // the steps are 300, 300, 300 and 100. An interrupted poll is repeated without being
        // counted.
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
          // A socket also turns writable when its connect has failed; SO_ERROR holds the real
          // outcome. Input this early counts as a failure too, since the client is the one to
          // speak first.
          getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &len);
          if ((revents & (kPollErrorBits | POLLIN)) || so_error != 0) {
            LOGGER_ERROR(logger, LogSource::Channel, "Failed to connect to \"%s:%hu\" (%d)...",
                         host_.c_str(), port_, so_error);
            // A refusal gives up this address and its remaining attempts, whereas a time-out tries
            // the same address again with a new socket.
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
      // Closed before the stop check, so that returning early leaks no socket.
      net::CloseSocket(s);
      if (!Running(run)) return nullptr;
      if (next_entry) break;
      (void)retry;
    }
  }
  if (fd < 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to connect to \"%s:%hu\"...", host_.c_str(),
                 port_);
    return nullptr;
  }
  LogSocketBuffers(fd, "the connected socket");
  if (!tls_) {
    SocketChannel* plain = new (std::nothrow) SocketChannel(fd);
    // The socket is closed by hand just when no channel could be allocated; the later failure
    // paths delete the channel instead.
    if (!plain) net::CloseSocket(fd);
    return plain;
  }
  SecureChannel* secure = new (std::nothrow) SecureChannel(fd, nullptr);
  if (!secure) {
    net::CloseSocket(fd);
    return nullptr;
  }
  // A pin takes the place of the server name: with one set, the host name is not handed to the
  // channel.
  bool set = pin_.empty()
                 ? secure->SetServerName(host_.c_str())
                 : secure->SetPin(reinterpret_cast<const uint8_t*>(pin_.data()), pin_.size());
  if (!set) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to setup secure connection to \"%s:%hu\"...",
                 host_.c_str(), port_);
    delete secure;
    return nullptr;
  }
  if (!secure->Connect()) {
    LOGGER_ERROR(logger, LogSource::Channel,
                 "Failed to establish secure connection to \"%s:%hu\"...", host_.c_str(), port_);
    delete secure;
    return nullptr;
  }
  return secure;
}

// The caller owns the returned channel. One that fails the handshake is deleted here, so null
// means nothing is left to release.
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
  // Checked here as well as in Prepare, because the token is copied into a packet of fixed size
  // below.
  if (token_.size() > cf::kMaxTokenLength) {
    LOGGER_ERROR(logger, LogSource::Channel, "Invalid security token...");
    return false;
  }
  uint8_t packet[cf::kMaxHandshakeSize] = {};
  const size_t total = cf::kHandshakeSize + token_.size();
  // The first word carries the command in its upper bits and the length of the whole packet, token
  // included, in the lower ones.
  cf::PutU32(packet, (cf::kCommandHandshake << cf::kCommandShift) | static_cast<uint32_t>(total));
  cf::PutU16(packet + cf::kHandshakeVersion, cf::kVersion);
  cf::PutU16(packet + cf::kHandshakeTokenLength, static_cast<uint16_t>(token_.size()));
  // A rate of 0 is sent when there is no band limit.
  cf::PutU64(packet + cf::kHandshakeRate, band_ ? band_->Share() : 0);
  if (!token_.empty()) memcpy(packet + cf::kHandshakeToken, token_.data(), token_.size());

  const int wait = ClampMs(context_->wait_timeout_ms);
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
      // Error bits together with POLLIN still count as ready: the peer may have answered and then
      // closed, and that answer can be read.
      if ((revents & kPollErrorBits) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Channel, "Socket poll failure...");
        return -1;
      }
      return 1;
    }
  };

  size_t sent = 0;
  int tries = 0;
  // Timed-out polls and writes draw on the same budget of kHandshakeTries, so a peer that takes a
  // few bytes at a time cannot hold the loop for ever. The first write goes out without a poll, as
  // a new connection normally has room.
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
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to send handshake (%d, %u)...", int(code),
                   unsigned(sent));
      OPENSSL_cleanse(packet, sizeof packet);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  // The packet holds the token, so it is wiped on each way out after the copy. Unlike a plain
  // memset, this call is not optimised away.
  OPENSSL_cleanse(packet, sizeof packet);
  // The loop also ends when the tries run out or a stop comes, leaving the packet partly sent.
  if (sent < total) return false;
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "Handshake sent...");

  uint8_t answer[cf::kReplySize];
  size_t got = 0;
  tries = 0;
  while (got < sizeof answer && tries < kHandshakeTries && Running(run)) {
    // A TLS channel may hold bytes it has already taken off the socket. Polling would not see them
    // and could wait for data that is already here.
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
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", 32,
                   unsigned(got));
      return false;
    }
    if (n < 0) {
      uint32_t code = channel->LastError(n);
      if (code == kChannelInterrupted || code == kChannelWouldBlock) continue;
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (%d, %u)...", int(code),
                   unsigned(got));
      return false;
    }
    got += static_cast<size_t>(n);
  }
  if (got < sizeof answer) {
    LOGGER_ERROR(logger, LogSource::Channel, "Failed to read handshake (read %u)...",
                 unsigned(got));
    return false;
  }
  // One word holds the reply type at the top, the error code below it and the length in the low
  // bits.
  const uint32_t word = cf::GetU32(answer);
  const uint32_t type = word >> cf::kReplyTypeShift;
  const uint32_t length = word & cf::kReplyLengthMask;
  const uint32_t code = (word >> cf::kReplyCodeShift) & cf::kReplyCodeMask;
  if (type != cf::kReplyHandshakeDone) {
    LOGGER_ERROR(logger, LogSource::Channel, "Unexpected reply on handshake (0x%08x)...",
                 word & 0xF0000000u);
    return false;
  }
  // Exactly kReplySize bytes were read, so a longer packet would leave its remainder in the
  // stream, to be taken for the start of the next reply.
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

// Tries the IPv4 addresses in turn with a blocking connect and no run flag, so a stop cannot cut
// it short. Returns a socket that the caller must close, or -1 when the name does not resolve or
// no address accepts.
int ConnectTcp(const std::string& host, uint16_t port) {
  addrinfo* list = Resolve(host);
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
