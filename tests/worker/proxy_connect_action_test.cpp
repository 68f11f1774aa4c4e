// The proxy connection action and its byte pump over real loopback sockets.
#include "worker/proxy_connect_action.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/socket_channel.h"
#include "primary_constants.h"
#include "support/farlink_peer.h"

namespace {

// Two connected channels on 127.0.0.1.
void Pair(std::unique_ptr<SocketChannel>* a, std::unique_ptr<SocketChannel>* b) {
  // Port 0 lets the kernel pick a free port, which LocalPort then reads back for the client. One
  // thread can play both sides because the connection completes in the listen backlog before
  // AcceptOne is called.
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  int c = -1;
  ASSERT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 3000, &c), 0);
  int s = net::AcceptOne(lfd);
  net::CloseSocket(lfd);
  ASSERT_GE(s, 0);
  a->reset(new SocketChannel(c));
  b->reset(new SocketChannel(s));
  (*a)->SetDrainLimit(0);
  (*b)->SetDrainLimit(0);
}

// Each call does at most eight rounds with the four-byte buffer, so the first moves 32 of the 40
// bytes, the second the remaining 8, and the third finds nothing. All three return 0, so only the
// byte count read from outB shows the limit.
TEST(ForwardChannelData, MovesAtMostEightFullBuffersAndSeesTheEnd) {
  std::unique_ptr<SocketChannel> inA, inB, outA, outB;
  Pair(&inA, &inB);
  Pair(&outA, &outB);
  ASSERT_EQ(inA->Write("0123456789abcdefghijklmnopqrstuvwxyzABCD", 40), 40);
  short rev = 0;
  ASSERT_GT(net::PollOne(inB->NativeSocket(), POLLIN, 3000, &rev), 0);
  uint8_t buffer[4];
  EXPECT_EQ(ForwardChannelData(inB.get(), outA.get(), buffer, sizeof(buffer)), 0u);
  char got[64];
  ASSERT_GT(net::PollOne(outB->NativeSocket(), POLLIN, 3000, &rev), 0);
  EXPECT_EQ(outB->Read(got, sizeof(got)), 32);  // eight rounds of four bytes
  EXPECT_EQ(ForwardChannelData(inB.get(), outA.get(), buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(ForwardChannelData(inB.get(), outA.get(), buffer, sizeof(buffer)),
            0u);  // nothing there: again later
  // Closing the sending end makes inB readable with end of stream. The poll waits for that to
  // arrive, as an earlier call could still see an empty socket and return 0.
  inA.reset();
  ASSERT_GT(net::PollOne(inB->NativeSocket(), POLLIN, 3000, &rev), 0);
  EXPECT_EQ(ForwardChannelData(inB.get(), outA.get(), buffer, sizeof(buffer)), kChannelPeerClosed);
}

TEST(ProxyConnectAction, UnreachableEndpointIsAnsweredWithCode30) {
  std::unique_ptr<SocketChannel> master, peer;
  Pair(&master, &peer);
  uint8_t buffer[512];
  ProxyConnectAction action(master.get(), buffer, sizeof(buffer));
  PrimaryProtocol::Request request;
  request.set_id("r1");
  request.set_type(kProxyConnectCommand);
  auto* hop = request.add_proxies();
  hop->set_host("127.0.0.1");
  hop->set_port(0x10000u + testutil::FreePort());  // only the low 16 bits count
  PrimaryProtocol::Status status;
  status.set_id("r1");
  status.set_state(PrimaryProtocol::STATE_FAILED);
  status.set_code(1);
  // The status starts with code 1, so the 30 read by the peer must have been set by Execute, which
  // both returns the code and sends it over the master channel.
  RunFlag running{1};
  EXPECT_EQ(action.Execute(request, &status, &running), 30);
  farlinkpeer::Link link(peer.release());
  PrimaryProtocol::Status sent;
  ASSERT_EQ(link.Read(&sent, 3000), 0u);
  EXPECT_EQ(sent.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(sent.code(), 30u);
}

}  // namespace
