// The connector of a block-channel stage whose peer is reached through a proxy.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/channel_client_connector.h"

// Reaches the peer through another instance: a TLS control connection to it, a type-11
// request naming the target, then (optionally) TLS to the target through that connection.
class ClientProxyConnector : public ClientConnector {
 public:
  ClientProxyConnector(std::shared_ptr<IOContext> context, std::shared_ptr<BandLimitProvider> band,
                       uint32_t buffer_mode, const std::string& proxy_host, uint16_t proxy_port,
                       const std::string& proxy_pin, const std::string& request_id,
                       const std::string& request_token, const std::string& target_host,
                       uint16_t target_port, bool target_tls, const std::string& target_pin,
                       bool proxy_flag);

  DataChannel* Connect(const RunFlag* run) override;
  // Asks the proxy for the connection; the tunnelled channel (the same one, or TLS over it).
  DataChannel* RequestProxy(const RunFlag* run, DataChannel* proxy);

 private:
  std::string request_id_;
  std::string request_token_;
  std::string target_host_;
  uint16_t target_port_;
  bool target_tls_;
  std::string target_pin_;
  bool proxy_flag_;
};
