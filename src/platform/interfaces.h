// The host's network interfaces as the iSCSI portal advertises them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace net {

struct InterfaceAddress {
  std::string name;
  uint32_t address = 0;  // IPv4, host byte order
  bool up = false;
  bool ethernet = false;  // wired Ethernet (not wireless, not loopback)
};

// Every IPv4 unicast address of every interface, in the system's order. False when the
// system list cannot be read (errno set).
bool ListInterfaceAddresses(std::vector<InterfaceAddress>* out);

}  // namespace net
