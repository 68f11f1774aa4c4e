// The ping replies the listener can give by itself: the limited reply of an
// unauthorised bare ping and the full reply that describes this installation.
// Measuring round trips to listed hosts belongs to the ping handler proper.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/interfaces.h"

class BuildFlavour;

namespace PrimaryProtocol {
class Status;
}

// Version text of this build, reported in every ping reply.
constexpr char kBuildVersionText[] = "1.0.0";
constexpr char kJavaVersionFile[] = "java/version";
constexpr size_t kJavaVersionMaxBytes = 64;

// What the full reply describes, gathered once when the engine starts listening.
struct PingFacts {
  std::string uuid;
  std::string hostId;
  uint16_t port = 0;
  std::string addresses;    // IPv4 addresses of the host, joined by ','
  bool javaFolder = false;  // folder "java" exists
  std::string javaVersion;  // first line of java/version
  bool vddk = false, vddk60 = false, vddk67 = false;
  bool encryptedMount = false;  // scripts/encrypted_mount.sh exists
  bool windows = false;         // the capability list of the Windows build
};

// Looks at the working folder and the host's adapters; the capabilities follow the flavour.
PingFacts GatherPingFacts(const std::string& uuid, const std::string& hostId, uint16_t port,
                          const BuildFlavour& flavour);
// IPv4 addresses of the interfaces that are up, 127.0.0.1 left out, joined by ','
// (JoinLocalAddresses of the system's list).
std::string GetLocalAddresses();
// The addresses of the interfaces that are up, in the list's order but for the
// first address of the first wired Ethernet interface, which goes first.
std::string JoinLocalAddresses(const std::vector<net::InterfaceAddress>& list);
// Id, state 3, version and uuid.
void BuildLimitedPingReply(const std::string& id, const PingFacts& facts,
                           PrimaryProtocol::Status* status);
// The limited reply plus host id, capabilities, Java version and "port;addresses".
void BuildFullPingReply(const std::string& id, const PingFacts& facts,
                        PrimaryProtocol::Status* status);
