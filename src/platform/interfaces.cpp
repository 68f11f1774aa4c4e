/*
 * Walks the system's address list and copies out the IPv4 entries, asking sysfs by interface name
 * whether each is wired. An interface with several IPv4 addresses yields one entry for each.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>

namespace net {

namespace {

// sysfs: type 1 is ARPHRD_ETHER, which wireless adapters share; they have a "wireless" folder.
bool IsWiredEthernet(const std::string& name) {
  const std::string base = "/sys/class/net/" + name;
  std::ifstream type(base + "/type");
  int value = 0;
  // An unreadable type counts as not wired.
  if (!(type >> value) || value != 1) return false;
  struct stat st;
  return stat((base + "/wireless").c_str(), &st) != 0;
}

}  // namespace

bool ListInterfaceAddresses(std::vector<InterfaceAddress>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    entry.name = a->ifa_name ? a->ifa_name : "";
    entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    entry.up = (a->ifa_flags & IFF_UP) != 0;
    // Loopback is ruled out first, which spares it the sysfs reads.
    entry.ethernet = !(a->ifa_flags & IFF_LOOPBACK) && IsWiredEthernet(entry.name);
    out->push_back(entry);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace net
