// The listening connector against raw writers on 127.0.0.1: the handshake's header, length,
// version and token checks (a peer that fails them is closed and the wait goes on), the time
// limit, and the port walk and its publication.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixtures.h"
#include "pipeline/channel_reader.h"
#include "pipeline/raw_writer.h"
#include "platform/net.h"
#include "support/test_util.h"
#include "worker/fake_service.h"

namespace {

using channeltest::Bytes;
using channeltest::ConnectorTest;
using channeltest::FreePortBlock;
using testutil::SendAll;

// Drives the listening connector with hand-built handshakes from raw loopback sockets and checks
// which peers get a channel, how long the wait lasts and which port is taken. The accepting call
// blocks, so tests that need it run it on a second thread and play the peer on the main one; its
// results are plain variables that are read only after the join. A refused peer is recognised by a
// connection that ends without the 28-byte answer. One test puts the connector under a whole
// receiving chain, to show that refused peers do not count as lost connections.
Bytes Handshake(uint32_t word, uint16_t version, uint16_t token_length, uint64_t rate,
                const std::string& token) {
  // The fixed part is 26 bytes, big-endian: word at 0, version at 4, token length at 6, rate at 8,
  // and bytes 16 to 25 left zero. The length inside the word, the token length and the token
  // itself are independent arguments, so a case can make them contradict each other.
  Bytes b(26, 0);
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(word >> (24 - 8 * i));
  b[4] = uint8_t(version >> 8);
  b[5] = uint8_t(version);
  b[6] = uint8_t(token_length >> 8);
  b[7] = uint8_t(token_length);
  for (int i = 0; i < 8; ++i) b[8 + i] = uint8_t(rate >> (56 - 8 * i));
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

TEST_F(ConnectorTest, ListenerChecksHeaderLengthVersionAndToken) {
  // The two tokens have the same length and differ in the last character alone, so a comparison
  // that stopped early or looked only at the length would let the wrong one in.
  const std::string token = "secret-token-0123";
  const std::string other = "secret-token-0124";
  const std::string long_token(65, 'x');
  struct Case {
    const char* name;
    Bytes bytes;
    int byte_gap_ms;  // > 0: one byte at a time
    bool accepted;
    const char* log;
  };
  // Command 1 sits in the top three bits and the low bits take the whole packet's length. With the
  // 17-character token that is 26 + 17 = 43, giving the word 0x2000002B.
  const uint32_t hs = 0x20000000;
  // Each refused row breaks one thing and keeps the rest consistent. The 65-byte token states its
  // true length, 26 + 65 = 91, so only the token's size can refuse it; the row after it states 26
  // where 27 bytes are needed. The slow row sends a correct handshake, but its 43 bytes at 5 ms
  // apart take over 200 ms.
  const std::vector<Case> cases = {
      {"matching token",
       Handshake(hs | uint32_t(26 + token.size()), 1, uint16_t(token.size()), 777, token), 0, true,
       "Security token match..."},
      {"other token",
       Handshake(hs | uint32_t(26 + other.size()), 1, uint16_t(other.size()), 0, other), 0, false,
       "Security token mismatch..."},
      {"no token", Handshake(hs | 26, 1, 0, 0, ""), 0, false, "Security token mismatch..."},
      {"token of 65 bytes", Handshake(hs | 91, 1, 65, 0, long_token), 0, false,
       "Handshake packet overflow..."},
      {"length 26 with a token of 1", Handshake(hs | 26, 1, 1, 0, "x"), 0, false,
       "Handshake packet overflow..."},
      {"length beyond the token",
       Handshake(hs | uint32_t(30 + token.size()), 1, uint16_t(token.size()), 0, token + "pad!"), 0,
       false, "Handshake packet overflow..."},
      {"version 2",
       Handshake(hs | uint32_t(26 + token.size()), 2, uint16_t(token.size()), 0, token), 0, false,
       "Protocol version missmatch (2 vs. 1)..."},
      {"keepalive as handshake", Handshake(0x4000001A, 1, 0, 0, ""), 0, false,
       "Unexpected command on handshake (0x40000000)..."},
      {"one byte at a time",
       Handshake(hs | uint32_t(26 + token.size()), 1, uint16_t(token.size()), 0, token), 5, false,
       "Failed to perform handshake (server)..."},
      {"silence", Bytes(), 0, false, "Failed to perform handshake (server)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConnector server(ctx_, "", 0, 0, 1, kBufferModeLeave);
    server.poll_period_ms = 50;
    // This limit covers the whole wait, so it has to hold both the refused peer and the real one
    // that follows it.
    server.accept_limit_ms = 5000;
    server.SetToken(token.data(), token.size());
    ASSERT_EQ(server.Listen(), 0u);
    DataChannel* channel = nullptr;
    testutil::JoiningThread t([&] { channel = server.Accept(&run_); });
    // A failed assertion returns from the test early; clearing the run flag then lets the
    // accepting thread end, so that the join does not wait for the limit.
    t.OnUnwind([&] { run_.store(0); });
    int fd = ConnectTcp("127.0.0.1", server.Port());
    ASSERT_GE(fd, 0);
    if (c.byte_gap_ms > 0) {
      for (uint8_t b : c.bytes) {
        // A failed send is no test failure here: the listener may hang up on the slow peer before
        // its last byte.
        if (net::Send(fd, &b, 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.byte_gap_ms));
      }
    } else if (!c.bytes.empty()) {
      ASSERT_TRUE(SendAll(fd, c.bytes));
    }
    Bytes answer = fakesvc::ReadBytes(fd, 28, 5000);
    net::CloseSocket(fd);
    // The answer's word is 0xE000001C: command 7 in the top three bits and the length 28. All
    // other bytes are zero.
    Bytes expected(28, 0);
    expected[0] = 0xE0;
    expected[3] = 0x1C;
    if (c.accepted) {
      t.join();
      EXPECT_EQ(answer, expected);
      ASSERT_NE(channel, nullptr);
      EXPECT_EQ(server.FixedRate(),
                777u);  // taken from the peer: the listener has no budget of its own
    } else {
      // Closed without an answer; the same wait then lets the real peer in.
      EXPECT_TRUE(answer.empty()) << answer.size();
      // No second call to Accept is made: the thread is still inside the first one, so this
      // connection succeeds only if the refusal left that wait running.
      int real = ConnectTcp("127.0.0.1", server.Port());
      ASSERT_GE(real, 0);
      ASSERT_TRUE(SendAll(
          real, Handshake(hs | uint32_t(26 + token.size()), 1, uint16_t(token.size()), 0, token)));
      EXPECT_EQ(fakesvc::ReadBytes(real, 28, 5000), expected);
      t.join();
      net::CloseSocket(real);
      EXPECT_NE(channel, nullptr);
    }
    // The returned channel belongs to the caller. It is null only when an expectation above has
    // failed, and deleting null does nothing.
    delete channel;
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }
}

TEST_F(ConnectorTest, ListenWalksPastOccupiedPortsAndPublishesThePort) {
  auto occupy = [](uint32_t port) {
    int fd = -1;
    net::ListenTcp("", uint16_t(port), 1, &fd);
    return fd;  // -1 when someone else holds it: occupied either way
  };
  // The cases use offsets 1 to 10 from the base, hence a block of eleven ports.
  const uint32_t base = FreePortBlock(11);
  ASSERT_NE(base, 0u) << "no free block of ports";
  struct Case {
    const char* name;
    uint32_t first, last, step;
    std::vector<uint32_t> taken;
    uint32_t result;
    uint32_t port;  // expected port; 0: any
  };
  // The walk tries the first port, then one step further, then each following port up to the last.
  // With base + 1 and base + 4 taken and a step of 3 it ends at base + 5. In the last row 65535 +
  // 3 would become 2 in 16 bits, so the walk must stop with code 5 instead of wrapping round.
  const std::vector<Case> cases = {
      {"system port", 0, 0, 1, {}, 0, 0},
      {"disk 1 of 3 takes first + 1", base + 1, base + 10, 3, {}, 0, base + 1},
      {"taken: + step, then one by one", base + 1, base + 10, 3, {base + 1, base + 4}, 0, base + 5},
      {"whole range taken", base + 8, base + 9, 3, {base + 8, base + 9}, 5, 0},
      {"top of the port space does not wrap", 65535, 65535, 3, {65535}, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> held;
    for (uint32_t p : c.taken) held.push_back(occupy(p));
    // Clears what the previous case published; otherwise the check that a failed walk publishes
    // nothing would see an old port.
    progress_.SetDataPort(0);
    ServerConnector server(ctx_, "", c.first, c.last, c.step, kBufferModeLeave);
    server.SetToken("t", 1);
    EXPECT_EQ(server.Listen(), c.result);
    if (c.result == 0) {
      if (c.port) {
        EXPECT_EQ(server.Port(), c.port);
      }
      EXPECT_NE(server.Port(), 0);
      // The record's fields are read under its own lock, and Changed is called with that lock
      // held.
      std::lock_guard<std::mutex> g(progress_.lock);
      EXPECT_EQ(progress_.data_port, server.Port());
      EXPECT_TRUE(progress_.Changed());
    } else {
      std::lock_guard<std::mutex> g(progress_.lock);
      EXPECT_EQ(progress_.data_port, 0);
    }
    for (int fd : held) net::CloseSocket(fd);
  }
  EXPECT_NE(Log().find("Failed to bind socket"), std::string::npos);
}

// Another job's listener between its bind and its listen holds a port of the range: the walk
// moves past it, and that listener still gets to listen. A listener with SO_REUSEADDR would
// bind the same port, and one of the two listens would fail.
TEST_F(ConnectorTest, ListenNeverSharesAPortBoundByAListenerNotListeningYet) {
  const uint32_t base = FreePortBlock(4);
  ASSERT_NE(base, 0u) << "no free block of ports";
  // On Linux two sockets that both set SO_REUSEADDR can bind one port as long as neither listens,
  // so the first round would expose a connector that sets the option. The second round is the
  // plain conflict.
  for (const bool peer_reuses : {true, false}) {
    SCOPED_TRACE(peer_reuses ? "peer with SO_REUSEADDR" : "peer without");
    const int peer = net::CreateTcpSocket();
    ASSERT_GE(peer, 0);
    if (peer_reuses) {
      ASSERT_TRUE(net::SetReuseAddress(peer));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(uint16_t(base));
    // Bound but deliberately not listening yet, which is the state the walk has to respect.
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&address), sizeof address));
    {
      ServerConnector server(ctx_, "", base, base + 3, 1, kBufferModeLeave);
      server.SetToken("t", 1);
      ASSERT_EQ(server.Listen(), 0u);
      EXPECT_EQ(server.Port(), base + 1);
      // Has to run while the connector is still in scope and holds its port; after its destruction
      // the call would prove nothing about sharing.
      EXPECT_EQ(0, listen(peer, 1)) << errno;
    }
    net::CloseSocket(peer);
  }
}

}  // namespace

namespace {

class StrangerTest : public channeltest::ChannelFixture {};

// More strangers at a listening reader's data port than the stage has connection retries, each
// closed without an answer: the real writer still gets in and the channel completes.
TEST_F(StrangerTest, PeersWithoutTheTokenUseUpNoRetries) {
  using namespace channeltest;
  const std::string wrong = "stage-tokem";
  const std::vector<Bytes> strangers = {
      Handshake(0x20000000 | uint32_t(26 + wrong.size()), 1, uint16_t(wrong.size()), 0, wrong),
      Handshake(0x2000001A, 1, 0, 0, ""), Handshake(0x4000001A, 1, 0, 0, ""),
      Bytes(),  // connects and hangs up
  };
  const std::string image = dir_ + "/target.img";
  std::ofstream(image, std::ios::binary | std::ios::trunc) << std::string(64 * 1024, '\0');
  DiskProgress progress;
  RunFlag run{1};
  auto ctx = Context(&progress, &run);
  // Two rounds of four strangers make eight refused peers against a limit of three, so counting
  // even half of them would end the channel.
  ctx->connection_retry_limit = 3;
  auto* listener = new ServerConnector(ctx, "", 0, 0, 1, kBufferModeLeave);
  listener->SetToken(kToken.data(), kToken.size());
  listener->poll_period_ms = 50;
  auto* reader = new ChannelReader(ctx, listener, 0, 1);
  reader->SetNext(new RawWriter(ctx, image, "", 0));
  std::unique_ptr<IOWorker> head(reader);
  ASSERT_EQ(reader->Start(), 0);
  for (int round = 0; round < 2; ++round)
    for (const Bytes& bytes : strangers) {
      int fd = ConnectTcp("127.0.0.1", listener->Port());
      ASSERT_GE(fd, 0);
      if (!bytes.empty()) {
        ASSERT_TRUE(SendAll(fd, bytes));
      }
      // Waiting for the listener to hang up makes the strangers come strictly one after another.
      EXPECT_TRUE(fakesvc::ReadBytes(fd, 28, 5000).empty());
      net::CloseSocket(fd);
    }
  int fd = ConnectRawWriter(listener->Port());
  ASSERT_GE(fd, 0) << Log();
  // Command 3 marks a block that also finishes the channel, so this one packet is the whole
  // stream.
  SendAll(fd, Packet(3, 1, 0, {}, kBlockBytes, 1));
  EXPECT_EQ(FinalReplyWord(fd), 0x2000001Cu);
  net::Shutdown(fd, SHUT_WR);
  ASSERT_TRUE(WaitResult(*ctx));
  head->Stop(false);
  head.reset();
  net::CloseSocket(fd);
  EXPECT_EQ(FirstStatus(progress), 0) << Log();
  EXPECT_NE(Log().find("Security token mismatch..."), std::string::npos);
  EXPECT_EQ(Log().find("Connection retries exceeded"), std::string::npos);
}

// Strangers that keep coming do not stretch the wait past its limit.
TEST_F(ConnectorTest, AcceptEndsAtItsLimitWhileStrangersKeepComing) {
  ServerConnector server(ctx_, "", 0, 0, 1, kBufferModeLeave);
  server.poll_period_ms = 50;
  server.accept_limit_ms = 1500;
  server.SetToken("right", 5);
  ASSERT_EQ(server.Listen(), 0u);
  DataChannel* channel = nullptr;
  // Atomic because the main thread polls it while the other one runs; the channel and the measured
  // time need no such care, being read after the join.
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  double seconds = 0;
  testutil::JoiningThread t([&] {
    channel = server.Accept(&run_);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
  });
  t.OnUnwind([&] { run_.store(0); });
  int strangers = 0;
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    int fd = ConnectTcp("127.0.0.1", server.Port());
    if (fd < 0) break;
    // The length 0x1F is 31 = 26 + 5, and both tokens have five characters, so each stranger gets
    // as far as the token comparison.
    SendAll(fd, Handshake(0x2000001F, 1, 5, 0, "wrong"));
    fakesvc::ReadBytes(fd, 28, 1000);
    net::CloseSocket(fd);
    ++strangers;
  }
  t.join();
  EXPECT_EQ(channel, nullptr);
  // Several strangers must have come and gone during the wait, or the limit would have been
  // measured on a quiet port.
  EXPECT_GT(strangers, 3);
  // The limit is 1.5 s; the lower bound leaves a tenth of a second for timer differences.
  EXPECT_GE(seconds, 1.4);
  EXPECT_LT(seconds, 9.0);  // well inside the 10 s the strangers keep coming
  EXPECT_NE(Log().find("Failed to accept connection (timeout)..."), std::string::npos);
}

}  // namespace
