// What every connector shares, against real sockets: the token limits each side accepts and
// the growth of socket buffers.
#include <gtest/gtest.h>

#include "channel_fixtures.h"
#include "platform/net.h"

namespace {

using channeltest::ConnectorTest;

// Checks the limits on tokens and addresses before any connection is made, then the growth of a
// socket's buffer in either direction. A listener refuses an empty token as well as one of 65
// bytes, and a client refuses the long one; both report 22. The growth test compares the size the
// kernel reports before and after.
TEST_F(ConnectorTest, ListenRefusesMissingOrLongTokenAndClientRefusesLongToken) {
  const std::string long_token(65, 'k');
  for (const std::string& token : {std::string(), long_token}) {
    ServerConnector server(ctx_, "", 0, 0, 1, kBufferModeLeave);
    server.SetToken(token.data(), token.size());
    EXPECT_EQ(server.Listen(), 22u);
    EXPECT_EQ(server.Port(), 0);
  }
  ClientConnector client(ctx_, nullptr, kBufferModeLeave, "127.0.0.1", 9, false, "");
  client.SetToken(long_token.data(), long_token.size());
  EXPECT_EQ(client.Prepare(), 22u);
  // Exactly 64 bytes is still accepted, and the same client can be prepared again after a refusal.
  client.SetToken(long_token.data(), 64);
  EXPECT_EQ(client.Prepare(), 0u);
  ClientConnector unresolved(ctx_, nullptr, kBufferModeLeave, "no-such-host.invalid", 9, false, "");
  EXPECT_EQ(unresolved.Prepare(), 22u);
  EXPECT_NE(Log().find("Failed to resolve address \"no-such-host.invalid\"..."), std::string::npos);
}

TEST_F(ConnectorTest, SocketBufferGrowthStopsWhenTheSizeStopsGrowing) {
  for (uint32_t mode : {kBufferModeReceive, kBufferModeSend}) {
    const bool receive = mode == kBufferModeReceive;
    int fd = net::CreateTcpSocket();
    ASSERT_GE(fd, 0);
    int before = 0, after = 0, again = 0;
    ASSERT_TRUE(net::GetSocketBuffer(fd, receive, &before));
    ServerConnector grow(ctx_, "", 0, 0, 1, mode);
    grow.GrowSocketBuffer(fd);  // returns: the kernel clamps the size, the loop sees it stop
    ASSERT_TRUE(net::GetSocketBuffer(fd, receive, &after));
    // Equality is allowed, because the size may already be at the kernel's limit.
    EXPECT_GE(after, before);
    // Growing again from the reached size must change nothing.
    grow.GrowSocketBuffer(fd);
    ASSERT_TRUE(net::GetSocketBuffer(fd, receive, &again));
    EXPECT_EQ(again, after);
    ServerConnector leave(ctx_, "", 0, 0, 1, kBufferModeLeave);
    leave.GrowSocketBuffer(fd);
    ASSERT_TRUE(net::GetSocketBuffer(fd, receive, &again));
    EXPECT_EQ(again, after);
    // The test closes the socket itself; the connectors only adjusted it.
    net::CloseSocket(fd);
    const std::string line = std::string("Configured socket ") + (receive ? "receive" : "send") +
                             " buffer size " + std::to_string(after);
    EXPECT_NE(Log().find(line), std::string::npos) << Log();
  }
}

}  // namespace
