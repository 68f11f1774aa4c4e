// The engine of worker mode "d" against a stand-in management server (pinned
// TLS on 127.0.0.1), a master channel played by the test, and a TCP endpoint
// that the proxy-connect request names.
#include "worker/active_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "primary_constants.h"
#include "support/farlink_peer.h"

namespace {

using farlinkpeer::Link;
using farlinkpeer::Server;
using farlinkpeer::TestCert;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

// Short waits keep the tests quick. The idle limit stays at 30 seconds so that it does not end a
// test about something else; the idle test lowers it itself.
ActiveTimings Fast() {
  ActiveTimings t;
  t.pollMs = 50;
  t.retryReadMs = 20;
  t.idleSeconds = 30;
  t.connect.connectMs = 3000;
  t.connect.handshakeMs = 3000;
  t.connect.ioMs = 1000;
  t.connect.drainSeconds = 0;
  t.relay.pollMs = 50;
  t.relay.settleMs = 10;
  return t;
}

// A worker's surroundings: its folder with the configuration, its master channel.
class ActiveEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/ferro-active-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_ = dir_ + "/activefl.conf";
    ASSERT_FALSE(TestCert(0).pin.empty());
    int lfd = -1;
    // Builds a connected pair on one thread: the kernel completes the connect from the listen
    // queue before anyone accepts. The listener can then go, since the accepted socket does not
    // depend on it.
    ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
    int c = -1;
    ASSERT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 3000, &c), 0);
    int s = net::AcceptOne(lfd);
    net::CloseSocket(lfd);
    ASSERT_GE(s, 0);
    SocketChannel* engineSide = new SocketChannel(c);
    engineSide->SetDrainLimit(0);
    master_.reset(engineSide);
    SocketChannel* testSide = new SocketChannel(s);
    testSide->SetDrainLimit(0);
    service_.reset(new Link(testSide));
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The temporary stream closes at the end of the statement, so the file is complete before an
  // engine reads it.
  void WriteConfig(const std::string& text) { std::ofstream(config_) << text; }

  // Runs the engine on a thread of its own; Join() returns its result.
  void Start(const ActiveTimings& timings = Fast()) {
    // May be called again after Join(). Each run gets a new engine but shares the master channel
    // and the running flag.
    engine_.reset(new ActiveEngine(nullptr, "chan-1", timings, config_));
    thread_ = testutil::JoiningThread([this] { result_ = engine_->Run(master_.get(), &running_); });
    // If a failed assertion leaves the test early, clearing the flag lets the engine stop, so that
    // the thread can be joined.
    thread_.OnUnwind([this] { running_.store(0); });
  }
  int Join() {
    // The engine's thread writes result_ without a lock, so it may be read only after the join.
    thread_.join();
    return result_;
  }
  Status ReadReport() {
    Status report;
    EXPECT_EQ(service_->Read(&report, 10000), 0u);
    return report;
  }

  std::string dir_;
  std::string config_;
  std::unique_ptr<DataChannel> master_;
  std::unique_ptr<Link> service_;
  std::unique_ptr<ActiveEngine> engine_;
  RunFlag running_{1};
  int result_ = -100;
  // Declared last and so destroyed first, while the engine, channel and flag its thread uses still
  // exist.
  testutil::JoiningThread thread_;
};

Request Ping(const std::string& id) {
  Request r;
  r.set_id(id);
  r.set_type(kPingCommand);
  return r;
}

// Port 0 makes the endpoint unusable, which one test uses for its refusal.
Request ProxyConnect(const std::string& id, uint16_t port) {
  Request r;
  r.set_id(id);
  r.set_type(kProxyConnectCommand);
  auto* p = r.add_proxies();
  p->set_host("127.0.0.1");
  p->set_port(port);
  return r;
}

TEST_F(ActiveEngineTest, HelloPingsAndARelayToTheNamedEndpoint) {
  Server vaelor(TestCert(0).combined);
  WriteConfig(farlinkpeer::ConfigText(vaelor.Port(), TestCert(0).pin));
  // The endpoint the relay reaches: answers every chunk reversed.
  int target = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &target), 0);
  const uint16_t targetPort = net::LocalPort(target);
  // The accept and the reads have time limits, so this thread ends even if the relay never
  // connects.
  testutil::JoiningThread endpoint([&] {
    int s = testutil::AcceptWithin(target, 10000);
    if (s < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = testutil::ReadWithin(s, buf, sizeof(buf), 10000);
      if (n <= 0) break;
      // Reversing shows that the answer came from the endpoint and was not merely echoed on the
      // way: "abcdef" must return as "fedcba".
      std::reverse(buf, buf + n);
      testutil::SendAll(s, std::vector<uint8_t>(buf, buf + n));
    }
    net::CloseSocket(s);
  });
  Start();
  std::unique_ptr<Link> link = vaelor.Accept(5000);
  ASSERT_TRUE(link);
  Request hello;
  // The engine speaks first and gives the channel id it received in Start().
  ASSERT_EQ(link->Read(&hello, 5000), 0u);
  EXPECT_EQ(hello.id(), "chan-1");
  EXPECT_EQ(hello.type(), kFarlinkNewChannelCommand);

  ASSERT_TRUE(link->Send(Ping("")));  // not answered
  ASSERT_TRUE(link->Send(Ping("p1")));
  Status s;
  // Had the ping without an id been answered, that answer would arrive here ahead of the one for
  // "p1".
  ASSERT_EQ(link->Read(&s, 5000), 0u);
  EXPECT_EQ(s.id(), "p1");
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(s.code(), 0u);

  ASSERT_TRUE(link->Send(ProxyConnect("x0", 0)));  // no usable endpoint: the link stays
  ASSERT_EQ(link->Read(&s, 5000), 0u);
  EXPECT_EQ(s.id(), "x0");
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(s.code(), kActiveNoEndpoint);

  ASSERT_TRUE(link->Send(ProxyConnect("x1", targetPort)));
  ASSERT_EQ(link->Read(&s, 5000), 0u);
  EXPECT_EQ(s.id(), "x1");
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
  // Raw bytes from here on, both ways.
  ASSERT_TRUE(link->SendBytes("abcdef"));
  EXPECT_EQ(link->ReadBytes(6, 5000), "fedcba");
  // The relay runs until one side closes, so this must come before Join().
  link.reset();  // the management server ends the sub-connection

  EXPECT_EQ(Join(), kActiveEngineRelayed);
  // The final report goes over the master channel and bears the channel's id, not that of the
  // relay request "x1".
  Status report = ReadReport();
  EXPECT_EQ(report.id(), "chan-1");
  EXPECT_EQ(report.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(report.code(), 0u);
  net::CloseSocket(target);
}

TEST_F(ActiveEngineTest, StartFailuresAreReported) {
  Server vaelor(TestCert(0).combined);
  const std::string pin = TestCert(0).pin;
  const uint16_t port = vaelor.Port();
  // The server keeps presenting certificate 0 throughout, so pinning certificate 1 must fail the
  // connection. The value "True" counts as disabled because the comparison is case-sensitive.
  struct Case {
    const char* what;
    std::string config;  // empty: no file
    uint32_t code;
  } cases[] = {
      {"no file", "", kActiveReportFailed},
      {"no fingerprint", "host=127.0.0.1\nport=" + std::to_string(port) + "\nenable=true\n",
       kActiveReportFailed},
      {"disabled", farlinkpeer::ConfigText(port, pin, false), kActiveReportDisabled},
      {"True is not true",
       "host=127.0.0.1\nport=" + std::to_string(port) + "\nenable=True\nfingerprint=" + pin,
       kActiveReportDisabled},
      {"another server's pin", farlinkpeer::ConfigText(port, TestCert(1).pin),
       kActiveReportNoConnection},
      {"nobody listens", farlinkpeer::ConfigText(testutil::FreePort(), pin),
       kActiveReportNoConnection},
  };
  for (const Case& k : cases) {
    // Removes the previous row's file, so an empty config really means that there is none.
    unlink(config_.c_str());
    if (!k.config.empty()) WriteConfig(k.config);
    Start();
    // The refused handshake needs the peer's side of it.
    if (k.code == kActiveReportNoConnection) vaelor.Accept(1000);
    // These failures share one engine result; only the report's code tells them apart. Each report
    // is read before the next run, as all runs use the same master channel.
    EXPECT_EQ(Join(), kActiveEngineEnded) << k.what;
    Status report = ReadReport();
    EXPECT_EQ(report.state(), PrimaryProtocol::STATE_FAILED) << k.what;
    EXPECT_EQ(report.code(), k.code) << k.what;
  }
}

TEST_F(ActiveEngineTest, PingsWithoutIdDoNotKeepTheLinkAlive) {
  Server vaelor(TestCert(0).combined);
  WriteConfig(farlinkpeer::ConfigText(vaelor.Port(), TestCert(0).pin));
  ActiveTimings t = Fast();
  t.idleSeconds = 1;
  Start(t);
  std::unique_ptr<Link> link = vaelor.Accept(5000);
  ASSERT_TRUE(link);
  Request hello;
  ASSERT_EQ(link->Read(&hello, 5000), 0u);
  // Up to 30 pings about 100 ms apart last some three seconds, well past the one-second limit. If
  // they counted as activity, the link would still be open when the loop ends.
  for (int i = 0; i < 30 && !link->ClosedWithin(100); ++i) link->Send(Ping(""));
  EXPECT_EQ(Join(), kActiveEngineIdle);
  Status report = ReadReport();
  EXPECT_EQ(report.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(report.code(), kActiveReportIdle);
}

TEST_F(ActiveEngineTest, StopWhileIdleReportsCancelled) {
  Server vaelor(TestCert(0).combined);
  WriteConfig(farlinkpeer::ConfigText(vaelor.Port(), TestCert(0).pin));
  Start();
  std::unique_ptr<Link> link = vaelor.Accept(5000);
  ASSERT_TRUE(link);
  Request hello;
  ASSERT_EQ(link->Read(&hello, 5000), 0u);
  // The hello has arrived, so the engine is connected and waiting. It polls every 50 ms and sees
  // the cleared flag long before the 30-second idle limit, so the report says cancelled rather
  // than idle.
  running_.store(0);
  Join();
  Status report = ReadReport();
  EXPECT_EQ(report.state(), PrimaryProtocol::STATE_CANCELED);
  EXPECT_EQ(report.code(), kActiveReportStopped);
}

}  // namespace
