// Action 11: a TCP relay between the master channel and a connection the
// worker opens to the requested host and port. Targets are logged; an
// allow-list in the worker's settings ("actions" section, "relay_allow":
// comma-separated "host" or "host:port" entries) limits them when present.
#pragma once

#include <string>

#include "action_engine.h"

constexpr char kActionSettingsSection[] = "actions";
constexpr char kRelayAllowKey[] = "relay_allow";
// Code of a relay target the allow-list does not hold (access denied).
constexpr uint32_t kCodeRelayRefused = 15;
// Code of a failed connection to the target.
constexpr uint32_t kCodeRelayConnect = 30;

// True when `allow` (the setting's text) is empty or holds host or host:port.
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
