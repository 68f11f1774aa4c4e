// Action 11: a TCP relay between the master channel and a connection the
// worker opens to the requested host and port. Targets are logged; an
// allow-list file among the worker's settings limits them when it exists.
#pragma once

#include <string>

#include "action_engine.h"

// Allow-list of relay targets: one "host" or "host:port" a line; "#" starts a comment.
constexpr char kRelayAllowListPath[] = "qm-cfg/relay_allow.cfg";
// Code of a relay target the allow-list does not hold (access denied).
constexpr uint32_t kCodeRelayRefused = 15;
// Code of a failed connection to the target.
constexpr uint32_t kCodeRelayConnect = 30;

// True when the allow-list text holds host or host:port on a line of its own.
bool RelayTargetAllowed(const std::string& allow, const std::string& host, uint16_t port);

class ProxyConnectAction : public ActionHandler {
 public:
  using ActionHandler::ActionHandler;
  int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
              RunFlag* running) override;

  // Connect time-out and the pause before the target connection is closed.
  static constexpr int kConnectTimeoutMs = 30000;
  static constexpr uint32_t kCloseDelayMs = 1000;
  static constexpr int kPollMs = 2000;
};
