#include "worker/proxy_connect_action.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/socket_channel.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {

constexpr int kForwardRounds = 8;
constexpr int kWritableWaitMs = 200;
constexpr uint32_t kCodeConnectFailed = 30;
constexpr uint32_t kCodeNoMemory = 2;

bool ReadyToRead(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

bool Transient(uint32_t code) { return code == kChannelInterrupted || code == kChannelWouldBlock; }

}  // namespace

ActionHandler::ActionHandler(DataChannel* master, uint8_t* buffer, uint32_t size)
    : master_(master), buffer_(buffer), size_(size) {}

ActionHandler::~ActionHandler() = default;

int ForwardChannelData(DataChannel* from, DataChannel* to, uint8_t* buffer, uint32_t size) {
  for (int round = 0; round < kForwardRounds; ++round) {
    int64_t got = from->Read(buffer, size);
    if (got == 0) return kForwardPeerClosed;
    if (got < 0) {
      uint32_t code = from->LastError(got);
      return Transient(code) ? 0 : static_cast<int>(code);
    }
    size_t sent = 0;
    while (sent < static_cast<size_t>(got)) {
      int64_t w = to->Write(buffer + sent, static_cast<size_t>(got) - sent);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        continue;
      }
      uint32_t code = to->LastError(w);
      if (!Transient(code)) return static_cast<int>(code);
      short rev = 0;
      if (net::PollOne(to->NativeSocket(), POLLOUT, kWritableWaitMs, &rev) < 0 && errno != EINTR) return errno;
    }
    if (static_cast<uint32_t>(got) < size) break;
  }
  return 0;
}

ProxyConnectAction::ProxyConnectAction(DataChannel* master, uint8_t* buffer, uint32_t size,
                                       const ProxyRelayTimings& timings)
    : ActionHandler(master, buffer, size), timings_(timings) {}

int ProxyConnectAction::Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                                RunFlag* stop) {
  const PrimaryProtocol::Request_ProxyEndpoint& endpoint = request.proxies(0);
  const std::string& host = endpoint.host();
  const uint16_t port = static_cast<uint16_t>(endpoint.port() & 0xFFFF);
  int fd = -1;
  int rc = net::ConnectTcp(host, port, timings_.connectMs, &fd);
  if (rc != 0) {
    LOG_ERROR(LogSource::Action, "Failed to establish connection to \"%s:%hu\" (%d)...", host.c_str(), port, rc);
    status->set_code(kCodeConnectFailed);
    SendStatus(master_, *status, buffer_, size_);
    return static_cast<int>(status->code());
  }
  SocketChannel* peer = new (std::nothrow) SocketChannel(fd);
  if (peer == nullptr) {
    LOG_ERROR(LogSource::Action, "Failed to initialize connection to \"%s:%hu\" (%d)...", host.c_str(), port, ENOMEM);
    status->set_code(kCodeNoMemory);
    SendStatus(master_, *status, buffer_, size_);
    net::Shutdown(fd, SHUT_RDWR);
    net::CloseSocket(fd);
    return static_cast<int>(status->code());
  }
  status->set_state(PrimaryProtocol::STATE_DONE);
  status->set_code(0);
  SendStatus(master_, *status, buffer_, size_);
  // From here on both channels carry raw bytes.
  while (stop->load() != 0) {
    pollfd fds[2] = {{master_->NativeSocket(), POLLIN, 0}, {peer->NativeSocket(), POLLIN, 0}};
    int n = net::PollMany(fds, 2, (master_->HasPending() || peer->HasPending()) ? 0 : timings_.pollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR(LogSource::Channel, "Socket(s) poll error (%d)...", errno);
      break;
    }
    int result = 0;
    if (peer->HasPending() || ReadyToRead(fds[1].revents)) {
      result = ForwardChannelData(peer, master_, buffer_, size_);
      if (result != 0 && result != kForwardPeerClosed) {
        LOG_ERROR(LogSource::Channel, "Failed to forward proxy->primary (%d)...", result);
      }
      if (result != 0) break;
    }
    if (master_->HasPending() || ReadyToRead(fds[0].revents)) {
      result = ForwardChannelData(master_, peer, buffer_, size_);
      if (result != 0 && result != kForwardPeerClosed) {
        LOG_ERROR(LogSource::Channel, "Failed to forward primary->proxy (%d)...", result);
      }
      if (result != 0) break;
    }
  }
  Env::Current()->SleepMillis(static_cast<uint32_t>(timings_.settleMs));
  delete peer;
  return static_cast<int>(status->code());
}
