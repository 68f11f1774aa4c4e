// The connector a disk or folder pair of a request gets: the side, the token, the buffer mode
// and the listener's port within the request's range.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "channel_fixtures.h"
#include "pipeline/channel_connector_factory.h"
#include "pipeline/channel_proxy_connector.h"

namespace {

using channeltest::ConnectorTest;
using channeltest::FreePortBlock;

// Builds requests with three disks and a chosen number of peer endpoints, and checks which
// connector the factory makes of them. Role and flags decide the side, and the result is compared
// by dynamic type, buffer mode and token. The last part adds a port range and prepares a real
// listener to see which port it takes. Numbered peer tokens tell which endpoint was picked.
PrimaryProtocol::Request DiskRequest(uint32_t flags, int proxies, uint32_t connections,
                                     bool relay) {
  PrimaryProtocol::Request r;
  r.set_id("job-1");
  r.set_type(16);
  r.set_flags(flags);
  r.set_token("listener-token");
  for (int i = 0; i < 3; ++i) {
    auto* d = r.add_disks();
    d->set_disk_id(uint32_t(i));
    d->set_name("disk" + std::to_string(i));
    d->set_source_device("/dev/null");
    d->set_flags(4000u + uint32_t(i));
    d->set_connections(connections);
    if (relay) d->set_relay_token("relay");
  }
  for (int i = 0; i < proxies; ++i) {
    auto* p = r.add_proxies();
    p->set_host("127.0.0.1");
    p->set_port(9446);
    p->set_token("peer-token-" + std::to_string(i));
  }
  return r;
}

TEST_F(ConnectorTest, FactoriesChooseTheSideByRoleAndDirectionBit) {
  enum Kind { kNone, kServer, kClient, kProxy };
  struct Case {
    const char* name;
    int role;
    uint32_t flags;
    int proxies;
    uint32_t connections;
    bool relay;
    Kind kind;
    uint32_t buffer_mode;
    const char* token;
  };
  // The table is run for disk 1: with two endpoints it gets peer-token-1, with a single one
  // peer-token-0. Flag 0x4 swaps the sides, so the sender listens with the request's own token.
  // Four connections give mode 1 to the receiver and 2 to the sender, yet 0 through the proxy; 257
  // are treated as one and also give 0.
  const std::vector<Case> cases = {
      {"receiver listens", kRoleReceive, 0, 1, 1, false, kServer, 0, "listener-token"},
      {"receiver of 4 connections grows receive buffers", kRoleReceive, 0, 1, 4, false, kServer, 1,
       "listener-token"},
      {"sender connects", kRoleSend, 0, 2, 4, false, kClient, 2, "peer-token-1"},
      {"257 connections count as one", kRoleSend, 0, 1, 257, false, kClient, 0, "peer-token-0"},
      {"bit 14 grows buffers", kRoleSend, 0x4000, 1, 1, false, kClient, 2, "peer-token-0"},
      {"reversed: sender listens", kRoleSend, 0x4, 0, 1, false, kServer, 0, "listener-token"},
      {"reversed: receiver connects", kRoleReceive, 0x4, 1, 1, false, kClient, 0, "peer-token-0"},
      {"relay token: through the proxy", kRoleSend, 0, 1, 4, true, kProxy, 0, "peer-token-0"},
      {"connecting side without a peer endpoint", kRoleSend, 0, 0, 1, false, kNone, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = DiskRequest(c.flags, c.proxies, c.connections, c.relay);
    std::unique_ptr<ChannelConnector> connector(
        CreateDiskConnector(ctx_, nullptr, request, 1, "certificate.pem", c.role));
    if (c.kind == kNone) {
      EXPECT_EQ(connector, nullptr);
      // A null connector ends the case here, since the checks below dereference it.
      continue;
    }
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(dynamic_cast<ServerConnector*>(connector.get()) != nullptr, c.kind == kServer);
    // For kClient both casts must fail, which tells a direct client from one that goes through the
    // proxy.
    EXPECT_EQ(dynamic_cast<ClientProxyConnector*>(connector.get()) != nullptr, c.kind == kProxy);
    EXPECT_EQ(connector->BufferMode(), c.buffer_mode);
    EXPECT_EQ(connector->Token(), c.token);
  }
  auto request = DiskRequest(0, 1, 1, false);
  // Disks are numbered 0 to 2, so 3 is one past the last, and the request has no folder pairs, so
  // folder 0 is out of range too. Both must give null.
  EXPECT_EQ(CreateDiskConnector(ctx_, nullptr, request, 3, "certificate.pem", kRoleSend), nullptr);
  EXPECT_EQ(CreateFolderConnector(ctx_, nullptr, request, 0, "certificate.pem", kRoleSend),
            nullptr);

  // A listener with the request's port range: disk 2 of 3 starts at first + 2.
  const uint32_t base = FreePortBlock(7);
  ASSERT_NE(base, 0u) << "no free block of ports";
  request.mutable_data_ports()->set_first_port(base);
  // The last port belongs to the range: seven ports run from base to base + 6.
  request.mutable_data_ports()->set_last_port(base + 6);
  std::unique_ptr<ChannelConnector> server(
      CreateDiskConnector(ctx_, nullptr, request, 2, "certificate.pem", kRoleReceive));
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(server->Prepare(), 0u);
  // The cast relies on the table's first case, where a receiver without flag 0x4 gets a
  // ServerConnector. Prepare must come first, as it opens the listener whose port is read.
  EXPECT_EQ(static_cast<ServerConnector*>(server.get())->Port(), base + 2);
}

}  // namespace
