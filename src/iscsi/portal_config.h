// Where the iSCSI portal listens and which addresses it hands to initiators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/settings.h"
#include "platform/interfaces.h"

namespace ISCSI {

// The portal's settings file, relative to the worker's folder: one "key=value" per line,
// "#" starts a comment line. (The worker's "qm.cfg" takes no dotted values.)
constexpr char kPortalSettingsPath[] = "qm-cfg/iscsi.conf";
constexpr size_t kPortalSettingsMaxLine = 1024;
constexpr char kPortalAddressKey[] = "portal_address";          // IPv4 address to bind; empty: all
constexpr char kPortalPortKey[] = "portal_port";                // 0: any free port
constexpr char kPortalAdvertiseKey[] = "portal_advertise";      // comma-separated IPv4 addresses
constexpr char kPortalFallbackKey[] = "portal_fallback_ports";  // "LOW-HIGH"; empty: none
constexpr uint16_t kDefaultPortalPort = 3260;

constexpr int kPortalPollMs = 2000;
constexpr int kProxyAnswerWaitMs = 300000;
constexpr int kBackendConnectMs = 30000;
constexpr uint32_t kLoopbackAddress = 0x7F000001;

struct PortalConfig {
  std::string bindAddress;  // empty or "0.0.0.0": every address
  uint16_t port = kDefaultPortalPort;
  // Ports tried from fallbackHigh down to fallbackLow when `port` cannot be bound; 0 and 0: none.
  uint16_t fallbackLow = 0;
  uint16_t fallbackHigh = 0;
  std::vector<std::string> advertised;  // addresses without port; empty: derived
  int pollMs = kPortalPollMs;           // accept and session poll rounds
  int proxyAnswerMs = kProxyAnswerWaitMs;
  int backendConnectMs = kBackendConnectMs;
};

// Applies the keys; false (and a log line) when a value is not usable. Unknown keys are
// logged and passed over.
bool ReadPortalConfig(const SettingsSection& section, PortalConfig* config);
// Reads the settings file at `path`; a missing file leaves the defaults. False when a line
// is not "key=value" or a value is not usable.
bool LoadPortalConfig(const char* path, PortalConfig* config);

// The portal addresses "a.b.c.d:port". Advertised addresses win; a portal bound to one
// address offers that one; otherwise every address of an up interface but exactly
// 127.0.0.1, the first one on an Ethernet adapter in front, the rest in the system's order.
std::vector<std::string> PortalAddresses(const PortalConfig& config, uint16_t port,
                                         const std::vector<net::InterfaceAddress>& interfaces);

}  // namespace ISCSI
