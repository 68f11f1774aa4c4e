// Where the iSCSI portal listens and which addresses it hands to initiators.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/interfaces.h"

namespace ISCSI {

// Settings of the worker's "qm-cfg/qm.cfg", section "iscsi".
constexpr char kIscsiSection[] = "iscsi";
constexpr char kPortalAddressKey[] = "portal_address";      // IPv4 address to bind; empty: all
constexpr char kPortalPortKey[] = "portal_port";            // 0: any free port
constexpr char kPortalAdvertiseKey[] = "portal_advertise";  // comma-separated IPv4 addresses
constexpr uint16_t kDefaultPortalPort = 3260;

constexpr int kPortalPollMs = 2000;
constexpr int kProxyAnswerWaitMs = 300000;
constexpr int kBackendConnectMs = 30000;
constexpr uint32_t kLoopbackAddress = 0x7F000001;

struct PortalConfig {
  std::string bindAddress;              // empty or "0.0.0.0": every address
  uint16_t port = kDefaultPortalPort;
  std::vector<std::string> advertised;  // addresses without port; empty: derived
  int pollMs = kPortalPollMs;           // accept and session poll rounds
  int proxyAnswerMs = kProxyAnswerWaitMs;
  int backendConnectMs = kBackendConnectMs;
};

// Reads the "iscsi" section; false (and a log line) when a value is not usable.
bool ReadPortalConfig(const SettingsSection& section, PortalConfig* config);

// The portal addresses "a.b.c.d:port". Advertised addresses win; a portal bound to one
// address offers that one; otherwise every address of an up interface but exactly
// 127.0.0.1, the first one on an Ethernet adapter in front, the rest in the system's order.
std::vector<std::string> PortalAddresses(const PortalConfig& config, uint16_t port,
                                         const std::vector<net::InterfaceAddress>& interfaces);

}  // namespace ISCSI
