// Connectors that open the data connections of a block-channel stage: a listening one over a
// port range, a connecting one, and one that reaches its peer through another instance acting
// as a proxy. Every connection they hand out has passed the connection handshake.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/band_limit.h"
#include "pipeline/io_context.h"

class DataChannel;
namespace PrimaryProtocol {
class Request;
}

// Socket-buffer modes.
constexpr uint32_t kBufferModeLeave = 0;
constexpr uint32_t kBufferModeReceive = 1;  // the receiving stage grows its receive buffer
constexpr uint32_t kBufferModeSend = 2;     // the sending stage grows its send buffer

// Results of Prepare.
constexpr uint32_t kConnectorBadArgument = 22;  // token too long, host not resolved
constexpr uint32_t kConnectorSocketFailure = 5; // listening socket could not be set up

// A buffer is never grown past this.
constexpr int kMaxSocketBuffer = 0x800000;
// Attempts of the handshake's reads and writes.
constexpr int kHandshakeTries = 15;

class ChannelConnector {
 public:
  ChannelConnector(std::shared_ptr<IOContext> context, std::shared_ptr<BandLimitProvider> band,
                   uint32_t buffer_mode);
  virtual ~ChannelConnector();
  ChannelConnector(const ChannelConnector&) = delete;
  ChannelConnector& operator=(const ChannelConnector&) = delete;

  // 0 when the connector is ready; called once by the stage's Start.
  virtual uint32_t Prepare() = 0;
  // A new, owned channel that passed the handshake, or null. Gives up when *run becomes 0.
  virtual DataChannel* Connect(const RunFlag* run) = 0;

  // Replaces the security token (at most 64 bytes are accepted by Prepare).
  void SetToken(const void* bytes, size_t length);
  // Doubles the receive (mode 1) or send (mode 2) buffer until the size read back stops growing
  // or reaches 8 MiB. Mode 0 leaves the socket alone.
  void GrowSocketBuffer(int socket);
  // Logs the socket's buffer sizes as the system reports them.
  void LogSocketBuffers(int socket, const char* label);

  const std::shared_ptr<BandLimitProvider>& BandLimit() const { return band_; }
  // Rate used when there is no band limit provider (0 = unlimited).
  uint64_t FixedRate() const { return fixed_rate_; }
  uint32_t BufferMode() const { return buffer_mode_; }
  const std::string& Token() const { return token_; }
  const std::shared_ptr<IOContext>& Context() const { return context_; }

 protected:
  std::shared_ptr<IOContext> context_;
  std::shared_ptr<BandLimitProvider> band_;
  uint32_t buffer_mode_;
  uint64_t fixed_rate_ = 0;
  std::string token_;
};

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
  DataChannel* Accept(const RunFlag* run);
  // The server half of the handshake on an accepted channel.
  bool Handshake(DataChannel* channel, const RunFlag* run);

  uint16_t Port() const { return bound_port_; }

  // Waiting limits: the whole wait for a connection, and one poll period (the handshake waits
  // at most 15 of them). Tests shorten them.
  uint64_t accept_limit_ms = 300000;
  uint64_t poll_period_ms = 2000;

 private:
  std::string certificate_path_;
  uint32_t current_port_;
  uint32_t last_port_;
  uint32_t step_;
  int listen_fd_ = -1;
  uint16_t bound_port_ = 0;
};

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

// Role of a chain side for the factories.
constexpr int kRoleReceive = 0;
constexpr int kRoleSend = 1;

// The connector of disk pair `index`: this side listens when `role` equals request flag bit 2.
// Null (logged) when the pair does not exist or the connecting side has no peer endpoint.
ChannelConnector* CreateDiskConnector(const std::shared_ptr<IOContext>& context,
                                      const std::shared_ptr<BandLimitProvider>& band,
                                      const PrimaryProtocol::Request& request, int index,
                                      const std::string& certificate_path, int role);
// The same for folder pair `index` (one connection, buffers left alone).
ChannelConnector* CreateFolderConnector(const std::shared_ptr<IOContext>& context,
                                        const std::shared_ptr<BandLimitProvider>& band,
                                        const PrimaryProtocol::Request& request, int index,
                                        const std::string& certificate_path, int role);

// A blocking TCP connection to host:port over the first IPv4 address that answers, or -1.
int ConnectTcp(const std::string& host, uint16_t port);
