// Data-connection connectors against raw peers on 127.0.0.1: handshake bytes both ways, the
// listener's refusals, the port walk and its publication, buffer growth, the factories and a
// connection through a TLS proxy that speaks the control protocol.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "common/secure_channel.h"
#include "pipeline/channel_connector.h"
#include "platform/net.h"
#include "support/test_certs.h"
#include "worker/fake_service.h"
#include "worker/progress_reporter.h"
#include "support/test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Handshake(uint32_t word, uint16_t version, uint16_t token_length, uint64_t rate, const std::string& token) {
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

using testutil::SendAll;

using testcerts::ReadFile;

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSigpipe();
    dir_ = fakesvc::MakeTempDir("chconn");
    ASSERT_FALSE(dir_.empty());
    log_path_ = dir_ + "/channel.log";
    logger_.reset(new Logger(log_path_.c_str(), true, 0));
    logger_->SetDebug(true);
    logger_->SetSources(0xFFFFFFFF);
    logger_->Open();
    ctx_ = std::make_shared<IOContext>();
    ctx_->logger = logger_.get();
    ctx_->wait_timeout_ms = 200;
    ctx_->progress = &progress_;
    ctx_->connect_attempts = 2;
  }
  void TearDown() override {
    logger_.reset();
    fakesvc::Child rm("/bin/rm", {"-rf", dir_}, "/");
    rm.Wait(10000);
  }
  std::string Log() { return ReadFile(log_path_); }

  std::string dir_, log_path_;
  std::unique_ptr<Logger> logger_;
  DiskProgress progress_;
  std::shared_ptr<IOContext> ctx_;
  RunFlag run_{1};
};

// The first port of a block of `count` ports below the ephemeral range that are all free
// now, so parallel tests' outgoing connections cannot land in it; 0 when none is found.
uint32_t FreePortBlock(uint32_t count) {
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t first = 20000 + ((uint32_t(getpid()) + i * 97) % 1000) * 12;
    bool free = true;
    for (uint32_t p = first; free && p < first + count; ++p) {
      int fd = -1;
      free = net::ListenTcp("", uint16_t(p), 1, &fd) == 0 && fd >= 0;
      if (fd >= 0) net::CloseSocket(fd);
    }
    if (free) return first;
  }
  return 0;
}

TEST_F(ConnectorTest, ClientSendsGoldenHandshakeAndChecksTheAnswer) {
  struct Case {
    const char* name;
    uint32_t answer;
    bool accepted;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"handshake done", 0xE000001C, true, "Handshake done..."},
      {"length 27", 0xE000001B, false, "Handshake packet overflow (27)..."},
      {"error code in the answer", 0xE000301C, false, "Unexpected reply on handshake (0xe000301c)..."},
      {"an ack instead", 0x1000001C, false, "Unexpected reply on handshake (0x10000000)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lfd = -1;
    ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
    auto band = std::make_shared<BandLimitProvider>(1, 0x0102030405ull);
    ClientConnector client(ctx_, band, kBufferModeLeave, "127.0.0.1", net::LocalPort(lfd), false, "");
    client.SetToken("tok", 3);
    ASSERT_EQ(client.Prepare(), 0u);
    DataChannel* channel = nullptr;
    testutil::JoiningThread t([&] { channel = client.Connect(&run_); });
    t.OnUnwind([&] { run_.store(0); });
    int s = testutil::AcceptWithin(lfd, 10000);
    ASSERT_GE(s, 0);
    Bytes got = fakesvc::ReadBytes(s, 29, 3000);
    const Bytes expected = {0x20, 0x00, 0x00, 0x1D, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04,
                            0x05, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    't',  'o',  'k'};
    EXPECT_EQ(got, expected);
    Bytes answer(28, 0);
    for (int i = 0; i < 4; ++i) answer[i] = uint8_t(c.answer >> (24 - 8 * i));
    ASSERT_TRUE(SendAll(s, answer));
    net::Shutdown(s, SHUT_WR);  // a refused channel drains until the peer closes
    t.join();
    EXPECT_EQ(channel != nullptr, c.accepted);
    delete channel;
    net::CloseSocket(s);
    net::CloseSocket(lfd);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }
}

TEST_F(ConnectorTest, ListenerChecksHeaderLengthVersionAndToken) {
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
  const uint32_t hs = 0x20000000;
  const std::vector<Case> cases = {
      {"matching token", Handshake(hs | uint32_t(26 + token.size()), 1, uint16_t(token.size()), 777, token), 0, true,
       "Security token match..."},
      {"other token", Handshake(hs | uint32_t(26 + other.size()), 1, uint16_t(other.size()), 0, other), 0, false,
       "Security token mismatch..."},
      {"no token", Handshake(hs | 26, 1, 0, 0, ""), 0, false, "Security token mismatch..."},
      {"token of 65 bytes", Handshake(hs | 91, 1, 65, 0, long_token), 0, false, "Handshake packet overflow..."},
      {"length 26 with a token of 1", Handshake(hs | 26, 1, 1, 0, "x"), 0, false, "Handshake packet overflow..."},
      {"length beyond the token", Handshake(hs | uint32_t(30 + token.size()), 1, uint16_t(token.size()), 0, token + "pad!"),
       0, false, "Handshake packet overflow..."},
      {"version 2", Handshake(hs | uint32_t(26 + token.size()), 2, uint16_t(token.size()), 0, token), 0, false,
       "Protocol version missmatch (2 vs. 1)..."},
      {"keepalive as handshake", Handshake(0x4000001A, 1, 0, 0, ""), 0, false,
       "Unexpected command on handshake (0x40000000)..."},
      {"one byte at a time", Handshake(hs | uint32_t(26 + token.size()), 1, uint16_t(token.size()), 0, token), 5, false,
       "Failed to perform handshake (server)..."},
      {"silence", Bytes(), 0, false, "Failed to perform handshake (server)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConnector server(ctx_, "", 0, 0, 1, kBufferModeLeave);
    server.poll_period_ms = 50;
    server.accept_limit_ms = 5000;
    server.SetToken(token.data(), token.size());
    ASSERT_EQ(server.Listen(), 0u);
    DataChannel* channel = nullptr;
    testutil::JoiningThread t([&] { channel = server.Accept(&run_); });
    t.OnUnwind([&] { run_.store(0); });
    int fd = ConnectTcp("127.0.0.1", server.Port());
    ASSERT_GE(fd, 0);
    if (c.byte_gap_ms > 0) {
      for (uint8_t b : c.bytes) {
        if (net::Send(fd, &b, 1) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(c.byte_gap_ms));
      }
    } else if (!c.bytes.empty()) {
      ASSERT_TRUE(SendAll(fd, c.bytes));
    }
    Bytes answer = fakesvc::ReadBytes(fd, 28, 5000);
    net::CloseSocket(fd);
    t.join();
    if (c.accepted) {
      Bytes expected(28, 0);
      expected[0] = 0xE0;
      expected[3] = 0x1C;
      EXPECT_EQ(answer, expected);
      ASSERT_NE(channel, nullptr);
      EXPECT_EQ(server.FixedRate(), 777u);  // taken from the peer: the listener has no budget of its own
    } else {
      EXPECT_TRUE(answer.empty()) << answer.size();
      EXPECT_EQ(channel, nullptr);
    }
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
  const uint32_t base = FreePortBlock(11);
  ASSERT_NE(base, 0u) << "no free block of ports";
  struct Case {
    const char* name;
    uint32_t first, last, step;
    std::vector<uint32_t> taken;
    uint32_t result;
    uint32_t port;  // expected port; 0: any
  };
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
    progress_.SetDataPort(0);
    ServerConnector server(ctx_, "", c.first, c.last, c.step, kBufferModeLeave);
    server.SetToken("t", 1);
    EXPECT_EQ(server.Listen(), c.result);
    if (c.result == 0) {
      if (c.port) {
        EXPECT_EQ(server.Port(), c.port);
      }
      EXPECT_NE(server.Port(), 0);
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
    EXPECT_GE(after, before);
    grow.GrowSocketBuffer(fd);
    ASSERT_TRUE(net::GetSocketBuffer(fd, receive, &again));
    EXPECT_EQ(again, after);
    ServerConnector leave(ctx_, "", 0, 0, 1, kBufferModeLeave);
    leave.GrowSocketBuffer(fd);
    ASSERT_TRUE(net::GetSocketBuffer(fd, receive, &again));
    EXPECT_EQ(again, after);
    net::CloseSocket(fd);
    const std::string line =
        std::string("Configured socket ") + (receive ? "receive" : "send") + " buffer size " + std::to_string(after);
    EXPECT_NE(Log().find(line), std::string::npos) << Log();
  }
}

PrimaryProtocol::Request DiskRequest(uint32_t flags, int proxies, uint32_t connections, bool relay) {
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
  const std::vector<Case> cases = {
      {"receiver listens", kRoleReceive, 0, 1, 1, false, kServer, 0, "listener-token"},
      {"receiver of 4 connections grows receive buffers", kRoleReceive, 0, 1, 4, false, kServer, 1, "listener-token"},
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
      continue;
    }
    ASSERT_NE(connector, nullptr);
    EXPECT_EQ(dynamic_cast<ServerConnector*>(connector.get()) != nullptr, c.kind == kServer);
    EXPECT_EQ(dynamic_cast<ClientProxyConnector*>(connector.get()) != nullptr, c.kind == kProxy);
    EXPECT_EQ(connector->BufferMode(), c.buffer_mode);
    EXPECT_EQ(connector->Token(), c.token);
  }
  auto request = DiskRequest(0, 1, 1, false);
  EXPECT_EQ(CreateDiskConnector(ctx_, nullptr, request, 3, "certificate.pem", kRoleSend), nullptr);
  EXPECT_EQ(CreateFolderConnector(ctx_, nullptr, request, 0, "certificate.pem", kRoleSend), nullptr);

  // A listener with the request's port range: disk 2 of 3 starts at first + 2.
  const uint32_t base = FreePortBlock(7);
  ASSERT_NE(base, 0u) << "no free block of ports";
  request.mutable_data_ports()->set_first_port(base);
  request.mutable_data_ports()->set_last_port(base + 6);
  std::unique_ptr<ChannelConnector> server(
      CreateDiskConnector(ctx_, nullptr, request, 2, "certificate.pem", kRoleReceive));
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(server->Prepare(), 0u);
  EXPECT_EQ(static_cast<ServerConnector*>(server.get())->Port(), base + 2);
}

// The proxy's side: a TLS server that reads one framed request, answers with the given
// statuses and, when told, then answers the block-channel handshake through the tunnel.
class ConnectorProxyTest : public ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    const std::string d = dir_ + "/";
    std::string output;
    ASSERT_EQ(testcerts::MakeSelfSigned(dir_, "proxy", d + "server.pem", &output), 0) << output;
    pin_ = testcerts::Sha256Pin(d + "cert.pem");
    ASSERT_FALSE(pin_.empty());
  }
  std::string pin_;
};

TEST_F(ConnectorProxyTest, ProxyStatesDecideTheTunnel) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint32_t>> statuses;  // state, code
    bool connected;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"accepted, then done", {{1, 0}, {3, 0}}, true, "Proxy connection \"127.0.0.1:"},
      {"failed with 5", {{4, 5}}, false, "\" -> \"10.9.8.7:4711\" failed (5)..."},
      {"unexpected state", {{6, 0}}, false, "unexpected state (6) ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lfd = -1;
    ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
    // The target is never contacted: the stand-in proxy answers for it.
    ClientProxyConnector proxy(ctx_, nullptr, kBufferModeLeave, "127.0.0.1", net::LocalPort(lfd), pin_, "disk0",
                               "relay-token", "10.9.8.7", 4711, false, "", true);
    proxy.SetToken("data-token", 10);
    ASSERT_EQ(proxy.Prepare(), 0u);
    DataChannel* channel = nullptr;
    testutil::JoiningThread t([&] { channel = proxy.Connect(&run_); });
    t.OnUnwind([&] { run_.store(0); });

    int s = testutil::AcceptWithin(lfd, 10000);
    ASSERT_GE(s, 0);
    SecureChannel server(s, (dir_ + "/server.pem").c_str());
    server.SetDrainLimit(0);
    ASSERT_TRUE(server.Accept());
    MessageReader reader(&server);
    PrimaryProtocol::Request request;
    uint32_t rc;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      rc = ReceiveRequest(&reader, &request);
    } while ((rc == 11 || rc == 4) && std::chrono::steady_clock::now() < give_up);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(request.type(), 11u);
    EXPECT_EQ(request.id(), "disk0");
    EXPECT_EQ(request.token(), "relay-token");
    EXPECT_EQ(request.flags(), 0x10000u);
    ASSERT_EQ(request.proxies_size(), 1);
    EXPECT_EQ(request.proxies(0).host(), "10.9.8.7");
    EXPECT_EQ(request.proxies(0).port(), 4711u);
    for (const auto& st : c.statuses) {
      PrimaryProtocol::Status status;
      status.set_id("disk0");
      status.set_state(static_cast<PrimaryProtocol::StatusState>(st.first));
      if (st.second) status.set_code(st.second);
      ASSERT_EQ(SendStatus(&server, status), 0u);
    }
    if (c.connected) {
      // The block-channel handshake arrives through the tunnel.
      uint8_t hs[36];
      size_t got = 0;
      for (int i = 0; i < 200 && got < sizeof hs; ++i) {
        int64_t n = server.Read(hs + got, sizeof hs - got);
        if (n > 0) {
          got += size_t(n);
        } else if (n == 0) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      ASSERT_EQ(got, sizeof hs);
      EXPECT_EQ(hs[3], 36);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(hs) + 26, 10), "data-token");
      uint8_t answer[28] = {0xE0, 0, 0, 0x1C};
      ASSERT_EQ(server.Write(answer, sizeof answer), 28);
    }
    // This side closes first, without waiting long for the other's goodbye: the connector's
    // end (or the channel it returned) then closes at once.
    server.SetWaitLimits(200, 200);
    server.Close();
    t.join();
    EXPECT_EQ(channel != nullptr, c.connected);
    delete channel;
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
  client.connect_poll_ms = 60000;
  ASSERT_EQ(client.Prepare(), 0u);
  RunFlag run{1};
  std::packaged_task<DataChannel*()> task([&] { return client.Connect(&run); });
  std::future<DataChannel*> result = task.get_future();
  testutil::JoiningThread t(std::move(task));
  t.OnUnwind([&] { run.store(0); });
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);  // really pending
  run.store(0);
  EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  t.join();
  EXPECT_EQ(result.get(), nullptr);
  net::CloseSocket(filler);
  net::CloseSocket(lfd);
  EXPECT_NE(Log().find("Attempting to connect \"127.0.0.1:" + std::to_string(port) + "\"..."), std::string::npos)
      << Log();
}

TEST_F(ConnectorTest, ConnectTcpReachesListenerOrFails) {
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  int fd = ConnectTcp("127.0.0.1", net::LocalPort(lfd));
  EXPECT_GE(fd, 0);
  net::CloseSocket(fd);
  const uint16_t closed_port = net::LocalPort(lfd);
  net::CloseSocket(lfd);
  EXPECT_EQ(ConnectTcp("127.0.0.1", closed_port), -1);
  EXPECT_EQ(ConnectTcp("no-such-host.invalid", 80), -1);
}

}  // namespace
