// What the full ping reply says of the installation: the capability list of each
// build flavour and the order of the host's addresses.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

#include "PrimaryProtocol.pb.h"
#include "service/build_flavour.h"
#include "service/ping_reply.h"

namespace {

// Checks the two parts of the full ping reply that depend on the machine, using facts and
// interface lists made by hand so that the results do not vary with the host. Kinds builds a whole
// reply and returns just its capability numbers in the order sent. That order is part of what is
// compared, as it is for the joined address text.
std::vector<int> Kinds(const PingFacts& facts) {
  PrimaryProtocol::Status st;
  BuildFullPingReply("p", facts, &st);
  return std::vector<int>(st.kinds().begin(), st.kinds().end());
}

TEST(PingReply, CapabilitiesFollowTheFlavour) {
  struct Case {
    const char* name;
    bool windows, java, vddk, vddk67, encryptedMount;
    const char* hostId;
    // Compared element by element. On Windows, setting every flag and the host id adds only 18,
    // between 26 and 29. On Linux it adds 3, 21 and 4 after the 2, 9 after the 8, and 18 after the
    // 26.
    std::vector<int> want;
  } cases[] = {
      {"windows", true, false, false, false, false, "", {1, 5, 16, 11, 15, 24, 26, 29, 30}},
      // The VDDK folders and the mount script say nothing to the Windows list.
      {"windows with java",
       true,
       true,
       true,
       true,
       true,
       "host",
       {1, 5, 16, 11, 15, 24, 26, 18, 29, 30}},
      {"linux",
       false,
       false,
       false,
       false,
       false,
       "",
       {2, 5, 6, 7, 8, 10, 12, 11, 13, 14, 20, 26, 27, 28, 32, 30, 31}},
      {"linux with all", false, true, true, true, true, "host", {2,  3,  21, 4,  5,  6,  7,  8,
                                                                 9,  10, 12, 11, 13, 14, 20, 26,
                                                                 18, 27, 28, 32, 30, 31}},
  };
  for (const Case& c : cases) {
    PingFacts f;
    f.windows = c.windows;
    f.javaFolder = c.java;
    f.vddk = c.vddk;
    f.vddk67 = c.vddk67;
    f.encryptedMount = c.encryptedMount;
    f.hostId = c.hostId;
    EXPECT_EQ(Kinds(f), c.want) << c.name;
  }
  // The engine's flavour decides which list its facts give.
  EXPECT_TRUE(GatherPingFacts("u", "", 1, BuildFlavour::Windows()).windows);
  EXPECT_FALSE(GatherPingFacts("u", "", 1, BuildFlavour::Linux()).windows);
}

net::InterfaceAddress If(const char* name, const char* address, bool up, bool ethernet) {
  net::InterfaceAddress a;
  a.name = name;
  in_addr parsed{};
  inet_pton(AF_INET, address, &parsed);
  a.address = ntohl(parsed.s_addr);
  a.up = up;
  a.ethernet = ethernet;
  return a;
}

TEST(PingReply, FirstEthernetAddressGoesFirst) {
  struct Case {
    const char* name;
    std::vector<net::InterfaceAddress> list;
    const char* want;
  } cases[] = {
      {"none", {}, ""},
      {"wireless before ethernet",
       {If("wlan0", "10.0.0.5", true, false), If("eth0", "192.168.1.2", true, true)},
       "192.168.1.2,10.0.0.5"},
      {"only the first address of the first ethernet moves",
       {If("wlan0", "10.0.0.5", true, false), If("eth0", "192.168.1.2", true, true),
        If("eth0", "192.168.1.3", true, true), If("eth1", "172.16.0.1", true, true)},
       "192.168.1.2,10.0.0.5,192.168.1.3,172.16.0.1"},
      {"no ethernet keeps the system's order",
       {If("wlan0", "10.0.0.5", true, false), If("tun0", "10.8.0.1", true, false)},
       "10.0.0.5,10.8.0.1"},
      {"down interfaces and 127.0.0.1 are left out",
       {If("lo", "127.0.0.1", true, false), If("eth0", "192.168.1.2", false, true),
        If("wlan0", "10.0.0.5", true, false), If("eth1", "172.16.0.1", true, true),
        If("lo", "127.0.0.2", true, false)},
       "172.16.0.1,10.0.0.5,127.0.0.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinLocalAddresses(c.list), c.want) << c.name;
}

}  // namespace
