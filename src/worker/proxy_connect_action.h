// Actions a worker runs for one request: the handler base and the proxy
// connection, which opens a TCP connection named by the request and then
// relays raw bytes between it and the channel the request came on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PrimaryProtocol.pb.h"
#include "pipeline/io_context.h"

class DataChannel;

// One action over the channel its request came on (not owned) and the engine's
// work buffer (not owned).
class ActionHandler {
 public:
  ActionHandler(DataChannel* master, uint8_t* buffer, uint32_t size);
  virtual ~ActionHandler();
  ActionHandler(const ActionHandler&) = delete;
  ActionHandler& operator=(const ActionHandler&) = delete;

  // Serves the request; sends `status` (pre-filled: id, state 4, code 1) itself.
  // `stop` is the worker's running flag.
  virtual int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status, RunFlag* stop) = 0;

 protected:
  DataChannel* master_;
  uint8_t* buffer_;
  uint32_t size_;
};

// Waits of a proxy relay; tests shorten them.
struct ProxyRelayTimings {
  int connectMs = 30000;  // opening the named connection
  int pollMs = 2000;      // one poll of both sides
  int settleMs = 1000;    // pause after the relay before the connection is closed
};

class ProxyConnectAction : public ActionHandler {
 public:
  ProxyConnectAction(DataChannel* master, uint8_t* buffer, uint32_t size,
                     const ProxyRelayTimings& timings = ProxyRelayTimings());

  // Connects to the first proxy endpoint; answers 30 when that fails, else
  // state 3 and relays until a side closes or *stop clears. Returns the status code.
  int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status, RunFlag* stop) override;

 private:
  ProxyRelayTimings timings_;
};

// Result of ForwardChannelData when `from` was closed by its peer.
constexpr int kForwardPeerClosed = 32;
// Moves what `from` has (at most 8 buffer-fulls) to `to`: 0 when the call may
// be repeated, kForwardPeerClosed, or the channel error.
int ForwardChannelData(DataChannel* from, DataChannel* to, uint8_t* buffer, uint32_t size);
