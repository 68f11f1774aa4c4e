// The connecting connector against raw listeners on 127.0.0.1: the handshake's golden bytes
// and the checks of the answer, a stop during a pending connect, and the plain TCP connect.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "channel_fixtures.h"
#include "platform/net.h"
#include "support/test_util.h"
#include "worker/fake_service.h"

namespace {

using channeltest::Bytes;
using channeltest::ConnectorTest;
using testutil::SendAll;

// Plays the listening peer by hand to see what ClientConnector sends and how it takes the reply,
// then stops a connect that cannot finish, and last tries ConnectTcp alone. Connect blocks, so the
// first two tests run it on a second thread while the test thread acts as the peer or clears the
// run flag. An accepted handshake yields a channel that the caller must delete; a refused or
// stopped one yields null.
TEST_F(ConnectorTest, ClientSendsGoldenHandshakeAndChecksTheAnswer) {
  struct Case {
    const char* name;
    uint32_t answer;
    bool accepted;
    const char* log;
  };
  // The good word 0xE000001C has E as its top digit and a length of 0x1C, the 28 bytes of the
  // answer. The others change one thing each: length 0x1B, a 3 from bit 12 up, or a top digit of
  // 1.
  const std::vector<Case> cases = {
      {"handshake done", 0xE000001C, true, "Handshake done..."},
      {"length 27", 0xE000001B, false, "Handshake packet overflow (27)..."},
      {"error code in the answer", 0xE000301C, false,
       "Unexpected reply on handshake (0xe000301c)..."},
      {"an ack instead", 0x1000001C, false, "Unexpected reply on handshake (0x10000000)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lfd = -1;
    ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
    // The distinct bytes of this number make its place and order visible: it is sent as a
    // big-endian 64-bit value in bytes 8 to 15 of the handshake.
    auto band = std::make_shared<BandLimitProvider>(1, 0x0102030405ull);
    ClientConnector client(ctx_, band, kBufferModeLeave, "127.0.0.1", net::LocalPort(lfd), false,
                           "");
    client.SetToken("tok", 3);
    ASSERT_EQ(client.Prepare(), 0u);
    DataChannel* channel = nullptr;
    testutil::JoiningThread t([&] { channel = client.Connect(&run_); });
    // If an assertion leaves the test early, clearing the flag lets Connect give up, so joining
    // the thread does not wait on a peer that will not answer.
    t.OnUnwind([&] { run_.store(0); });
    int s = testutil::AcceptWithin(lfd, 10000);
    ASSERT_GE(s, 0);
    // 29 bytes are the 26 fixed ones and the token "tok", which is also the length 0x1D in the
    // first word.
    Bytes got = fakesvc::ReadBytes(s, 29, 3000);
    const Bytes expected = {0x20, 0x00, 0x00, 0x1D, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00,
                            0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    't',  'o',  'k'};
    EXPECT_EQ(got, expected);
    Bytes answer(28, 0);
    for (int i = 0; i < 4; ++i) answer[i] = uint8_t(c.answer >> (24 - 8 * i));
    ASSERT_TRUE(SendAll(s, answer));
    net::Shutdown(s, SHUT_WR);  // a refused channel drains until the peer closes
    // The thread writes channel, so it may be read only after this join.
    t.join();
    EXPECT_EQ(channel != nullptr, c.accepted);
    delete channel;
    net::CloseSocket(s);
    net::CloseSocket(lfd);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }
}

// A peer whose accept queue is full never completes the connect; a stop must end the wait well
// before the attempt's own minute is up.
TEST_F(ConnectorTest, StopEndsAPendingConnectAttempt) {
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 0, &lfd), 0);
  const uint16_t port = net::LocalPort(lfd);
  int filler = ConnectTcp("127.0.0.1", port);  // takes the one place in the queue
  ASSERT_GE(filler, 0);
  ctx_->connect_attempts = 1;
  ClientConnector client(ctx_, nullptr, kBufferModeLeave, "127.0.0.1", port, false, "");
  client.SetToken("tok", 3);
  // A minute is far longer than the 10 seconds allowed below, so a poll that simply runs out
  // cannot pass for a stop.
  client.connect_poll_ms = 60000;
  ASSERT_EQ(client.Prepare(), 0u);
  RunFlag run{1};
  // The future allows waiting with a time limit, which a plain join does not.
  std::packaged_task<DataChannel*()> task([&] { return client.Connect(&run); });
  std::future<DataChannel*> result = task.get_future();
  testutil::JoiningThread t(std::move(task));
  t.OnUnwind([&] { run.store(0); });
  // Without this check an attempt that failed at once would also return null and pass.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)),
            std::future_status::timeout);  // really pending
  run.store(0);
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.join();
  EXPECT_EQ(result.get(), nullptr);
  net::CloseSocket(filler);
  net::CloseSocket(lfd);
  EXPECT_NE(Log().find("Attempting to connect \"127.0.0.1:" + std::to_string(port) + "\"..."),
            std::string::npos)
      << Log();
}

TEST_F(ConnectorTest, ConnectTcpReachesListenerOrFails) {
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  int fd = ConnectTcp("127.0.0.1", net::LocalPort(lfd));
  EXPECT_GE(fd, 0);
  net::CloseSocket(fd);
  // The port has to be read while the socket is open; once closed, nothing listens there and the
  // connect is refused.
  const uint16_t closed_port = net::LocalPort(lfd);
  net::CloseSocket(lfd);
  EXPECT_EQ(ConnectTcp("127.0.0.1", closed_port), -1);
  EXPECT_EQ(ConnectTcp("no-such-host.invalid", 80), -1);
}

}  // namespace
