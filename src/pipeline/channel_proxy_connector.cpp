/*
 * Reaches a target through a proxy: it connects to the proxy in TLS, asks it for a tunnel, and
 * then runs the channel handshake with the target over that tunnel. The request step reads status
 * messages until one settles the outcome, and may lay a second TLS layer over the first for the
 * target. Ownership decides the cleanup: while no tunnel exists, the proxy channel belongs to
 * Connect, and afterwards the returned channel stands for the whole stack.
 */
#include "pipeline/channel_proxy_connector.h"

#include <cerrno>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "pipeline/channel_common.h"
#include "primary_constants.h"

// The base class receives the proxy's endpoint and pin with TLS forced on, so host_ and port_ mean
// the proxy here. target_tls_ governs just the inner layer.
ClientProxyConnector::ClientProxyConnector(
    std::shared_ptr<IOContext> context, std::shared_ptr<BandLimitProvider> band,
    uint32_t buffer_mode, const std::string& proxy_host, uint16_t proxy_port,
    const std::string& proxy_pin, const std::string& request_id, const std::string& request_token,
    const std::string& target_host, uint16_t target_port, bool target_tls,
    const std::string& target_pin, bool proxy_flag)
    : ClientConnector(std::move(context), std::move(band), buffer_mode, proxy_host, proxy_port,
                      true, proxy_pin),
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
    // RequestProxy leaves the proxy channel alone on every failure, so it is freed here and in no
    // other place.
    delete proxy;
    return nullptr;
  }
  // Must follow the tunnel request: until the tunnel is done, the bytes would reach the proxy
  // instead of the target.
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
  request.set_flags(proxy_flag_ ? kFlagDebugWorkers : 0);  // the job's debug flag goes along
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
  const int wait = channel_common::ClampMs(context_->wait_timeout_ms);
  while (Running(run)) {
    // Bytes already taken off the socket, by the reader or the channel, no longer make it
    // readable. Polling in spite of them could wait for data that has already arrived.
    if (!reader.HasBufferedData() && !proxy->HasPending()) {
      short revents = 0;
      int p = PollWhileRunning(proxy->NativeSocket(), POLLIN, wait, run, &revents);
      if (p < 0) {
        if (errno == EINTR) continue;
        LOGGER_ERROR(logger, LogSource::Proxy, "Socket poll failure (%d)...", errno);
        return nullptr;
      }
      // An expired wait just starts another; a cleared run flag is what ends the loop when the
      // proxy stays silent.
      if (p == 0) continue;
      // A hangup that comes together with readable data is not a failure yet: the proxy's last
      // status may still be waiting to be read.
      if ((revents & kPollErrorBits) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Proxy, "Socket poll failure...");
        return nullptr;
      }
    }
    rc = ReceiveStatus(&reader, &status);
    // These two results are retried after another look at the run flag; other nonzero results end
    // the request.
    if (rc == 11 || rc == 4) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::Proxy, "Proxy connection read failure (0x%08x)...", rc);
      return nullptr;
    }
    reader.Reset();
    const uint32_t state = status.state();
    // An interim answer: the tunnel is not usable yet, so the loop goes on to wait for the done or
    // failed state.
    if (state == PrimaryProtocol::STATE_ACCEPTED) {
      LOGGER_DEBUG(logger, LogSource::Proxy,
                   "Proxy connection \"%s:%hu\" -> \"%s:%hu\" accepted...", host_.c_str(), port_,
                   target_host_.c_str(), target_port_);
      status.Clear();
      continue;
    }
    if (state == PrimaryProtocol::STATE_DONE) {
      LOGGER_DEBUG(logger, LogSource::Proxy, "Proxy connection \"%s:%hu\" -> \"%s:%hu\" done...",
                   host_.c_str(), port_, target_host_.c_str(), target_port_);
      if (reader.HasBufferedData()) {
        // Bytes behind the status belong to the tunnel; the framing reader would swallow them.
        LOGGER_ERROR(logger, LogSource::Proxy, "Proxy connection read failure (0x%08x)...", 22u);
        return nullptr;
      }
      // Without inner TLS the tunnel is the proxy channel itself, so Connect gets back the pointer
      // it passed in.
      if (!target_tls_) return proxy;
      SecureChannel* secure = new (std::nothrow) SecureChannel(proxy);
      if (!secure) {
        LOGGER_ERROR(logger, LogSource::Proxy, "Memory allocation failure...");
        return nullptr;
      }
      // A pin takes precedence over the name. If setting either fails, the test below stops before
      // any TLS handshake is tried.
      bool set = target_pin_.empty()
                     ? secure->SetServerName(target_host_.c_str())
                     : secure->SetPin(reinterpret_cast<const uint8_t*>(target_pin_.data()),
                                      target_pin_.size());
      if (!set || !secure->Connect()) {
        LOGGER_ERROR(logger, LogSource::Proxy, "Failed to establish secure connection...");
        // Detached first so that deleting the TLS layer does not take the proxy channel along;
        // Connect still deletes that one after the null result.
        secure->DetachLower();
        delete secure;
        return nullptr;
      }
      return secure;
    }
    if (state == PrimaryProtocol::STATE_FAILED) {
      LOGGER_ERROR(logger, LogSource::Proxy,
                   "Proxy connection \"%s:%hu\" -> \"%s:%hu\" failed (%d)...", host_.c_str(), port_,
                   target_host_.c_str(), target_port_, int(status.code()));
      return nullptr;
    }
    LOGGER_ERROR(logger, LogSource::Proxy,
                 "Proxy connection \"%s:%hu\" -> \"%s:%hu\" unexpected state (%u) ...",
                 host_.c_str(), port_, target_host_.c_str(), target_port_, state);
    return nullptr;
  }
  // Reached when the run flag was cleared; a stop is not logged as an error.
  return nullptr;
}
