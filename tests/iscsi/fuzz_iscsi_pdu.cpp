// Fuzz target: arbitrary initiator bytes into a portal session before any backend exists
// (PDU framing, login, text, logout and reject paths).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/data_channel.h"
#include "iscsi/portal.h"
#include "iscsi/proxy_session.h"
#include "platform/net.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    net::IgnoreSigpipe();
    return true;
  }();
  (void)once;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  ISCSI::PortalConfig config;
  ISCSI::Portal portal(nullptr, true, config);
  // No backend host: a normal login is refused without any connection.
  portal.AddTarget("iqn.2024-01.org.ferrovan:t", "", 0);
  ISCSI::ProxySession* session = new ISCSI::ProxySession(nullptr, &portal, fds[0], 10);
  size_t at = 0;
  uint8_t sink[65536];
  for (int round = 0; round < 64; ++round) {
    if (at < size) {
      const ssize_t n = send(fds[1], data + at, size - at, MSG_NOSIGNAL);
      if (n > 0) at += size_t(n);
    } else {
      shutdown(fds[1], SHUT_WR);
    }
    DataChannel* backend = nullptr;
    const uint32_t rc = session->ProcessInitial(&backend);
    delete backend;
    while (read(fds[1], sink, sizeof sink) > 0) {
    }
    if (rc != 0 || backend != nullptr) break;
  }
  delete session;
  close(fds[1]);
  return 0;
}
