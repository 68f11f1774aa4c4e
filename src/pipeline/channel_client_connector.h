// The connecting connector of a block-channel stage.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>

#include "pipeline/channel_connector.h"

// Connects to host:port (IPv4 entries), optionally in TLS pinned to a certificate digest.
class ClientConnector : public ChannelConnector {
 public:
  ClientConnector(std::shared_ptr<IOContext> context, std::shared_ptr<BandLimitProvider> band,
                  uint32_t buffer_mode, const std::string& host, uint16_t port, bool tls,
                  const std::string& pin);
  ~ClientConnector() override;

  uint32_t Prepare() override;
  DataChannel* Connect(const RunFlag* run) override;

  // The TCP (and TLS) connection alone.
  DataChannel* ConnectSocket(const RunFlag* run);
  // The client half of the handshake.
  bool Handshake(DataChannel* channel, const RunFlag* run);

  // One connect attempt's wait for the socket to become writable (tests shorten it).
  int connect_poll_ms = 60000;

 protected:
  std::string host_;
  uint16_t port_;
  bool tls_;
  std::string pin_;
  addrinfo* addresses_ = nullptr;
};

// A blocking TCP connection to host:port over the first IPv4 address that answers, or -1.
int ConnectTcp(const std::string& host, uint16_t port);
