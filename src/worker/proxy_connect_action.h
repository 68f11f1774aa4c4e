// Action 11: a TCP relay between the channel the request came on and a
// connection the worker opens to the requested host and port. The action
// worker runs it on its master channel, the outward link's worker (mode d) on
// its sub-connection. Targets are logged; an allow-list file among the
// worker's settings limits them when it exists.
#pragma once

#include <string>

#include "worker/action_engine.h"

// Allow-list of relay targets: one "host" or "host:port" a line; "#" starts a comment.
constexpr char kRelayAllowListPath[] = "qm-cfg/relay_allow.cfg";
// Code of a relay target the allow-list does not hold (access denied).
constexpr uint32_t kCodeRelayRefused = 15;
// Code of a failed connection to the target.
constexpr uint32_t kCodeRelayConnect = 30;

// True when the allow-list text holds host or host:port on a line of its own.
bool RelayTargetAllowed(const std::string& allow, const std::string& host, uint16_t port);

// Waits of a relay; tests shorten them.
struct ProxyRelayTimings {
  int connectMs = 30000;  // opening the named connection
  int pollMs = 2000;      // one poll of both sides
  int settleMs = 1000;    // pause after the relay before the connection is closed
};

class ProxyConnectAction : public ActionHandler {
 public:
  ProxyConnectAction(DataChannel* master, uint8_t* buffer, uint32_t size,
                     const ProxyRelayTimings& timings = ProxyRelayTimings());

  // Connects to the first proxy endpoint and answers on the master channel:
  // 15 when the allow-list refuses it, 30 when the connection fails, else
  // state 3 and relays raw bytes until a side closes or *running clears.
  // Returns the code of the status sent.
  int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
              RunFlag* running) override;

 private:
  ProxyRelayTimings timings_;
};
