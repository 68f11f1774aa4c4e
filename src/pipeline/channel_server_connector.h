// The listening connector of a block-channel stage.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/channel_connector.h"

// Listens on a port of a range for one connection at a time, runs TLS as server when it has a
// certificate, and checks the handshake and token. A listener without a token of its own
// refuses to listen: a data connection is never taken unauthenticated.
class ServerConnector : public ChannelConnector {
 public:
  // current_port 0: any free port. Ports are tried current, current+step, then one by one up
  // to last_port.
  ServerConnector(std::shared_ptr<IOContext> context, const std::string& certificate_path,
                  uint32_t current_port, uint32_t last_port, uint32_t step, uint32_t buffer_mode);
  ~ServerConnector() override;

  uint32_t Prepare() override { return Listen(); }
  DataChannel* Connect(const RunFlag* run) override { return Accept(run); }

  // 0, 22 (token), or 5 (socket).
  uint32_t Listen();
  // A connection past its handshake, or none (time limit, stop, or a failure after the peer
  // proved the token). Peers that do not prove it are closed and the wait goes on.
  DataChannel* Accept(const RunFlag* run);
  // The server half of the handshake on an accepted channel; *proven (when given) is set once
  // the peer's token matched.
  bool Handshake(DataChannel* channel, const RunFlag* run, bool* proven = nullptr);

  uint16_t Port() const { return bound_port_; }

  // Waiting limits: the whole wait for a connection, and one poll period (the handshake waits
  // at most 15 of them). Tests shorten them.
  uint64_t accept_limit_ms = 300000;
  uint64_t poll_period_ms = 2000;
  // How long an accepted connection waits at its close for the peer to close first.
  uint64_t peer_close_wait_ms = 2000;

 private:
  // The next accepted socket, or -1 when the time since `started` ran out, the run flag
  // cleared or the poll failed.
  int WaitForPeer(const RunFlag* run, uint64_t started);
  // TLS (with a certificate) and the handshake on an accepted socket; none (closed) when they
  // fail, with *proven set when the failure is no stranger's.
  DataChannel* Admit(int fd, const RunFlag* run, bool* proven);

  std::string certificate_path_;
  uint32_t current_port_;
  uint32_t last_port_;
  uint32_t step_;
  int listen_fd_ = -1;
  uint16_t bound_port_ = 0;
};
