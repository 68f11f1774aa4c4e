// Byte channels over real loopback sockets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/socket_channel.h"
#include "platform/net.h"
#include "support/test_util.h"

namespace {

// A connected loopback pair: `ours` wrapped by tests, `peer` a plain socket.
struct Pair {
  int ours = -1;
  int peer = -1;
};

Pair Connect(const std::string& source = std::string()) {
  Pair p;
  int lfd = -1;
  EXPECT_EQ(0, net::ListenTcp("127.0.0.1", 0, 4, &lfd));
  uint16_t port = net::LocalPort(lfd);
  EXPECT_EQ(0, net::ConnectTcp("127.0.0.1", port, 5000, &p.peer, source));
  p.ours = testutil::AcceptWithin(lfd, 10000);
  EXPECT_GE(p.ours, 0);
  net::CloseSocket(lfd);
  return p;
}

bool HasCloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Waits until the channel's socket is readable (bounded).
void WaitReadable(const SocketChannel& ch) {
  short rev = 0;
  ASSERT_GT(net::PollOne(ch.NativeSocket(), POLLIN, 5000, &rev), 0);
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(SocketChannel, ConstructionSetsSocketOptions) {
  Pair p = Connect();
  SocketChannel ch(p.ours);
  int fd = ch.NativeSocket();
  EXPECT_TRUE(HasCloexec(fd));
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  int keep = 0;
  socklen_t len = sizeof(keep);
  ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &len));
  EXPECT_EQ(1, keep);
  struct linger lg;
  len = sizeof(lg);
  ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len));
  EXPECT_EQ(1, lg.l_onoff);
  EXPECT_EQ(20, lg.l_linger);
  EXPECT_TRUE(HasCloexec(p.peer));
  ch.SetDrainLimit(0);
  net::CloseSocket(p.peer);
}

TEST(SocketChannel, ReadWouldBlockPeekReadAndPeerClose) {
  Pair p = Connect();
  SocketChannel ch(p.ours);
  ch.SetDrainLimit(0);
  char buf[64];

  // Nothing sent yet: would-block, not a failure and not end of stream.
  int64_t r = ch.Read(buf, sizeof(buf));
  EXPECT_EQ(-1, r);
  EXPECT_EQ(kChannelWouldBlock, ch.LastError(r));
  EXPECT_FALSE(ch.HasPending());

  ASSERT_EQ(5, net::Send(p.peer, "hello", 5));
  WaitReadable(ch);
  EXPECT_EQ(5, ch.Peek(buf, sizeof(buf)));
  EXPECT_EQ(5, ch.Read(buf, sizeof(buf)));  // peeked bytes are still there
  EXPECT_EQ(0, std::memcmp(buf, "hello", 5));

  EXPECT_EQ(3, ch.Write("abc", 3));
  char got[8] = {0};
  EXPECT_EQ(3, testutil::ReadWithin(p.peer, got, sizeof(got), 5000));
  EXPECT_STREQ("abc", got);

  net::CloseSocket(p.peer);
  WaitReadable(ch);
  EXPECT_EQ(0, ch.Read(buf, sizeof(buf)));
}

TEST(SocketChannel, ClosedChannelRefusesEverything) {
  struct Case {
    const char* name;
    bool from_invalid;
  } cases[] = {{"invalid handle", true}, {"closed twice", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (!c.from_invalid) p = Connect();
    SocketChannel ch(c.from_invalid ? kInvalidSocket : p.ours);
    ch.SetDrainLimit(0);
    if (!c.from_invalid) {
      net::CloseSocket(p.peer);
      ch.Close();
      ch.Close();  // a second close must not close an unrelated descriptor
    }
    char buf[4];
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_EQ(kInvalidSocket, ch.NativeSocket());
    EXPECT_EQ(-1, ch.Read(buf, 4));
    EXPECT_EQ(kChannelNotOpen, ch.LastError(-1));
    EXPECT_EQ(-1, ch.Peek(buf, 4));
    EXPECT_EQ(-1, ch.Write(buf, 4));
    EXPECT_EQ(kChannelNotOpen, ch.LastError(-1));
  }
}

TEST(SocketChannel, CloseClosesTheDescriptorOnce) {
  Pair p = Connect();
  int fd = p.ours;
  auto* ch = new SocketChannel(fd);
  ch->SetDrainLimit(0);
  net::CloseSocket(p.peer);
  ch->Close();
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  // The number is free again and is likely reused right away; neither a
  // second Close nor the destructor may touch the new descriptor.
  int other = net::CreateTcpSocket();
  ASSERT_GE(other, 0);
  ch->Close();
  delete ch;
  EXPECT_NE(-1, fcntl(other, F_GETFD));
  net::CloseSocket(other);
}

TEST(SocketChannel, CloseShutsDownSendingAndDrains) {
  struct Case {
    const char* name;
    bool peer_sends;   // peer keeps sending while we close
    bool peer_closes;  // peer closes once it sees our end of stream
  } cases[] = {
      {"peer closes at end of stream", false, true},
      {"peer keeps sending", true, false},
      {"peer silent and open", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    SocketChannel ch(p.ours);
    ch.SetDrainLimit(c.peer_closes ? 20 : 1);
    std::atomic<bool> closed{false};
    testutil::JoiningThread peer([&] {
      char buf[4096];
      std::memset(buf, 'x', sizeof(buf));
      bool saw_eof = false;
      auto t0 = std::chrono::steady_clock::now();
      while (!closed && SecondsSince(t0) < 30.0) {
        if (c.peer_sends) net::Send(p.peer, buf, sizeof(buf), MSG_DONTWAIT);
        short rev = 0;
        if (net::PollOne(p.peer, POLLIN, 10, &rev) > 0) {
          int64_t n = net::Recv(p.peer, buf, sizeof(buf), MSG_DONTWAIT);
          if (n == 0) {
            saw_eof = true;
            if (c.peer_closes) break;
          }
          if (n < 0 && errno != EAGAIN) break;
        }
      }
      EXPECT_TRUE(saw_eof);
      net::CloseSocket(p.peer);
    });
    auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    double took = SecondsSince(t0);
    closed = true;
    EXPECT_FALSE(ch.IsOpen());
    if (c.peer_closes) {
      EXPECT_LT(took, 15.0);  // did not sit out the 20 s limit
    } else {
      EXPECT_GE(took, 0.9);   // kept draining until the limit
      EXPECT_LT(took, 10.0);  // and stopped there, long before the peer gives up
    }
    peer.join();
  }
}

// A side that lets its peer close first keeps no TIME_WAIT on its own port: a listener
// without SO_REUSEADDR can bind that port again at once. A side that closes first cannot.
TEST(SocketChannel, PeerClosesFirstLeavesTheTimeWaitWithThePeer) {
  struct Case {
    const char* name;
    int wait_ms;
    bool port_free_after;
  } cases[] = {
      {"waits for the peer's close", 5000, true},
      {"closes first", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    const uint16_t port = net::LocalPort(p.ours);
    SocketChannel ch(p.ours);
    ch.SetDrainLimit(5);
    ch.SetPeerClosesFirst(c.wait_ms);
    testutil::JoiningThread peer([&] {
      // The peer closes on our end of stream, or on its own after 200 ms.
      short rev = 0;
      net::PollOne(p.peer, POLLIN, 200, &rev);
      net::CloseSocket(p.peer);
    });
    auto t0 = std::chrono::steady_clock::now();
    ch.Close();
    EXPECT_LT(SecondsSince(t0), 4.0);
    peer.join();
    auto bindable = [&] {
      int fd = -1;
      const int rc = net::ListenTcp("127.0.0.1", port, 1, &fd);
      net::CloseSocket(fd);
      return rc == 0;
    };
    if (c.port_free_after) {
      EXPECT_TRUE(testutil::WaitFor(bindable, 2000));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(bindable());
    }
  }
}

TEST(SocketChannel, ResetPeerDoesNotKillTheProcess) {
  // The child runs with the default SIGPIPE action, so only MSG_NOSIGNAL
  // keeps it alive when it writes to a reset connection.
  Pair p = Connect();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    net::CloseSocket(p.peer);
    SocketChannel ch(p.ours);
    ch.SetDrainLimit(0);
    char buf[4096] = {0};
    // The first write after the reset reports it; the later ones are
    // the writes that would raise SIGPIPE.
    int failures = 0;
    uint32_t err = 0;
    for (int i = 0; i < 2000 && failures < 5; ++i) {
      int64_t n = ch.Write(buf, sizeof(buf));
      if (n < 0) {
        err = ch.LastError(n);
        if (err != kChannelWouldBlock)
          ++failures;
        else
          usleep(1000);
      }
    }
    _exit(failures == 5 && err == EPIPE ? 0 : 3);
  }
  net::CloseSocket(p.ours);
  struct linger lg = {1, 0};  // close with a reset
  setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  net::CloseSocket(p.peer);
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(pid, &status, 30000)) << "the child hung";
  ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(Net, ConnectResolveAndPeerAddress) {
  // Refused port: take a free port and close it again.
  int lfd = -1;
  ASSERT_EQ(0, net::ListenTcp("127.0.0.1", 0, 1, &lfd));
  uint16_t port = net::LocalPort(lfd);
  net::CloseSocket(lfd);
  int fd = -1;
  EXPECT_EQ(ECONNREFUSED, net::ConnectTcp("127.0.0.1", port, 2000, &fd));
  EXPECT_EQ(-1, fd);

  sockaddr_in addr;
  ASSERT_EQ(0, net::ResolveIPv4("localhost", 80, &addr));
  EXPECT_EQ(127u, ntohl(addr.sin_addr.s_addr) >> 24);
  EXPECT_EQ(80, ntohs(addr.sin_port));

  Pair p = Connect("127.0.0.2");
  EXPECT_EQ("127.0.0.2", net::PeerAddress(p.ours));
  EXPECT_TRUE(net::IsLoopbackPeer(p.ours));
  EXPECT_TRUE(HasCloexec(p.ours));
  net::CloseSocket(p.ours);
  net::CloseSocket(p.peer);
}
