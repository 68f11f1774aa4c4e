// The proxied way to a target's backend: TLS to a proxy Ferrovan and its proxy-connect answer.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "common/secure_channel.h"
#include "iscsi/portal.h"
#include "platform/net.h"
#include "primary_constants.h"

namespace ISCSI {

namespace {

// poll reports these bits without being asked, so they can arrive although only POLLIN is
// requested.
constexpr short kPollErrorBits = POLLERR | POLLHUP | POLLNVAL;

// Waits for the proxy's answer; true once it says connected.
bool AwaitProxyAnswer(Logger* logger, const std::function<bool()>& running, SecureChannel* channel,
                      const std::string& id, const PortalConfig& config) {
  MessageReader reader(channel);
  if (auto* stream = dynamic_cast<BufferBackedSocketStream*>(reader.Stream()))
    stream->SetWaitLimits(1, 0);
  PrimaryProtocol::Status status;
  // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
  const auto began = std::chrono::steady_clock::now();
  while (running()) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    // The limit covers the whole exchange, and an accepted message does not restart it. It is
    // tested once per round, so a silent proxy may be noticed about one pollMs late.
    if (waited.count() > config.proxyAnswerMs) {
      LOGGER_ERROR(logger, LogSource::Iscsi, "Proxy connection %s failed (timeout)...", id.c_str());
      return false;
    }
    // Bytes already taken from the socket, held by the reader or the TLS layer, do not make poll
    // report anything, so the wait is skipped while either has some.
    if (!reader.HasBufferedData() && !channel->HasPending()) {
      short revents = 0;
      const int n = net::PollOne(channel->NativeSocket(), POLLIN, config.pollMs, &revents);
      if (n < 0) {
        // An interrupted or empty poll only starts another round, which looks at `running` and the
        // deadline again.
        if (errno == EINTR) continue;
        LOGGER_ERROR(logger, LogSource::Iscsi, "Socket poll failure %s (%d)...", id.c_str(), errno);
        return false;
      }
      if (n == 0) continue;
      // A hangup with readable data is not a failure yet: the proxy may have answered just before
      // closing, so the data is read first.
      if ((revents & kPollErrorBits) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Iscsi, "Socket poll failure %s...", id.c_str());
        return false;
      }
    }
    const uint32_t rc = ReceiveStatus(&reader, &status);
    // This one result goes back to waiting; every other nonzero result ends the attempt.
    if (rc == 11) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::Iscsi, "Proxy connection %s read failure (0x%08x)...",
                   id.c_str(), rc);
      return false;
    }
    reader.Reset();
    const uint32_t state = status.state();
    // Accepted is an interim answer: the status object is emptied for the next message and the
    // wait goes on.
    if (state == PrimaryProtocol::STATE_ACCEPTED) {
      LOGGER_DEBUG(logger, LogSource::Iscsi, "Proxy connection %s accepted...", id.c_str());
      status.Clear();
      continue;
    }
    if (state == PrimaryProtocol::STATE_DONE) {
      LOGGER_DEBUG(logger, LogSource::Iscsi, "Proxy connection %s done...", id.c_str());
      // Bytes already read behind the answer belong to the tunnel and would be lost here.
      if (reader.HasBufferedData()) {
        LOGGER_ERROR(logger, LogSource::Iscsi, "Proxy connection %s read failure (0x%08x)...",
                     id.c_str(), 22u);
        return false;
      }
      return true;
    }
    if (state == PrimaryProtocol::STATE_FAILED) {
      LOGGER_ERROR(logger, LogSource::Iscsi, "Proxy connection %s failed (%d)...", id.c_str(),
                   int(status.code()));
      return false;
    }
    LOGGER_ERROR(logger, LogSource::Iscsi, "Proxy connection %s unexpected state (%u) ...",
                 id.c_str(), state);
    return false;
  }
  // Reached only when `running` turns false, which ends the wait without an error in the log.
  return false;
}

}  // namespace

// Returns a heap-allocated channel that the caller must delete, or null. `running` is looked at
// only while waiting for the proxy's answer; the TCP connect is given backendConnectMs as its
// limit instead.
DataChannel* ConnectThroughProxy(Logger* logger, const std::function<bool()>& running,
                                 const TargetBinding& binding, const PortalConfig& config) {
  const char* host = binding.proxyHost.c_str();
  const uint16_t port = binding.proxyPort;
  // A digest that cannot be a pin is refused before anything is sent.
  if (binding.proxyCertDigest.size() > SecureChannel::kMaxPinLength) {
    LOGGER_ERROR(logger, LogSource::Iscsi,
                 "Failed to setup secure connection to proxy \"%s:%hu\"...", host, port);
    return nullptr;
  }
  int fd = -1;
  const int error = net::ConnectTcp(binding.proxyHost, port, config.backendConnectMs, &fd);
  if (error != 0) {
    LOGGER_ERROR(logger, LogSource::Iscsi, "Failed to connect to proxy \"%s:%hu\" (%d)...", host,
                 port, error);
    return nullptr;
  }
  // Until this succeeds the socket has to be closed by hand; afterwards the failure paths delete
  // the channel instead.
  SecureChannel* channel = new (std::nothrow) SecureChannel(fd, nullptr);
  if (channel == nullptr) {
    LOGGER_ERROR(logger, LogSource::Iscsi, "Memory allocation failure...");
    net::CloseSocket(fd);
    return nullptr;
  }
  channel->SetDrainLimit(0);
  // Without a pin the proxy's name is checked along with its chain.
  const bool set =
      binding.proxyCertDigest.empty()
          ? channel->SetServerName(host)
          : channel->SetPin(reinterpret_cast<const uint8_t*>(binding.proxyCertDigest.data()),
                            binding.proxyCertDigest.size());
  if (!set || !channel->HasContext()) {
    LOGGER_ERROR(logger, LogSource::Iscsi,
                 "Failed to setup secure connection to proxy \"%s:%hu\"...", host, port);
    delete channel;
    return nullptr;
  }
  // The pin or name has to be set before the handshake, and the handshake has to succeed before
  // the request goes out, because the request carries the access token.
  if (!channel->Connect()) {
    LOGGER_ERROR(logger, LogSource::Iscsi,
                 "Failed to establish secure connection to proxy \"%s:%hu\"...", host, port);
    delete channel;
    return nullptr;
  }
  PrimaryProtocol::Request request;
  request.set_id(binding.connectId);
  request.set_type(kProxyConnectCommand);
  request.set_token(binding.accessToken);
  PrimaryProtocol::Request_ProxyEndpoint* backend = request.add_proxies();
  backend->set_host(binding.backendHost);
  backend->set_port(binding.backendPort);
  const uint32_t rc = SendRequest(channel, request);
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Iscsi, "Failed to send proxy connect %s (%d)...",
                 binding.connectId.c_str(), int(rc));
    delete channel;
    return nullptr;
  }
  // The helper logs its own errors, so only the channel is cleaned up here.
  if (!AwaitProxyAnswer(logger, running, channel, binding.connectId, config)) {
    delete channel;
    return nullptr;
  }
  return channel;
}

}  // namespace ISCSI
