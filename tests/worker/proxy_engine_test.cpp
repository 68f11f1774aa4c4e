// The proxy engine of worker mode "p": register and release requests against its portal, the
// checks that refuse a request, its master-channel loop, and the real `qm` in mode p.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/socket_channel.h"
#include "iscsi/iscsi_fixture.h"
#include "iscsi/portal.h"
#include "primary_constants.h"
#include "worker/proxy_engine.h"

namespace {

using namespace iscsitest;

// The names share the prefix that registration demands; a name outside it is among the refused
// cases below.
const std::string kDisk0 = std::string(kPrefix) + "disk0";
const std::string kDisk1 = std::string(kPrefix) + "disk1";
const std::string kDisk2 = std::string(kPrefix) + "disk2";

// One backend address for a request. An empty pin leaves the protobuf field unset instead of
// setting it to an empty string.
struct Endpoint {
  std::string host;
  uint32_t port;
  std::string pin;
};

// Builds both register and release requests. With tokens at -1 the number follows the endpoints:
// several endpoints get one token per name, a single one or none gets no tokens. Passing a count
// overrides this, so two names, two endpoints and tokens = 1 give a request that is one token
// short.
PrimaryProtocol::Request Targets(uint32_t type, const std::vector<std::string>& names,
                                 const std::vector<Endpoint>& endpoints, int tokens = -1) {
  PrimaryProtocol::Request r;
  r.set_id("req-" + std::to_string(type));
  r.set_type(type);
  for (const Endpoint& e : endpoints) {
    auto* p = r.add_proxies();
    p->set_host(e.host);
    p->set_port(e.port);
    if (!e.pin.empty()) p->set_pin(e.pin);
  }
  auto* hint = r.mutable_flr_request()->mutable_iscsi_hint();
  hint->set_portal("127.0.0.1:3260");
  for (const std::string& n : names) hint->add_iqns(n);
  const int count = tokens < 0 ? (endpoints.size() > 1 ? int(names.size()) : 0) : tokens;
  for (int i = 0; i < count; ++i) {
    auto* t = hint->add_proxy_tokens();
    t->set_id("connect-" + std::to_string(i));
    t->set_token("token");
  }
  return r;
}

// Holds the portal settings and run flag that the in-process engines share. Each engine takes
// config_ at construction, so a test that needs another port must change it before creating its
// engine.
class ProxyEngineTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    config_.bindAddress = "127.0.0.1";
    // With port 0 the system chooses the portal's port, so tests must ask the running portal for
    // it through PortText.
    config_.port = 0;
    config_.pollMs = 100;
  }
  // Calls the engine directly, without a master channel. The answer starts as failed, so a test
  // that sees STATE_DONE knows the engine set it.
  PrimaryProtocol::Status Handle(ProxyEngine& engine, const PrimaryProtocol::Request& request) {
    PrimaryProtocol::Status answer;
    answer.set_id(request.id());
    answer.set_state(PrimaryProtocol::STATE_FAILED);
    engine.HandleCommand(request, &answer);
    return answer;
  }
  // Gives an empty list both for no portal and for a portal without targets; tests that care about
  // the difference check HasPortal as well.
  std::vector<std::string> Names(ProxyEngine& engine) {
    std::vector<std::string> names;
    if (engine.GetPortal()) engine.GetPortal()->ListTargets(&names, "");
    return names;
  }

  ISCSI::PortalConfig config_;
  std::atomic<uint8_t> running_{1};
};

// Registrations of one name are counted: two rounds bring disk0 to 2, the first release leaves it
// listed at 1, and the second removes it and closes the portal with it.
TEST_F(ProxyEngineTest, RegisteringAndReleasingTwiceIsHarmless) {
  Tgtd tgtd(dir_, kDisk0, 8 << 20);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Output();
  ProxyEngine engine(logger_.get(), &running_, config_);
  const Endpoint backend{"127.0.0.1", tgtd.Port(), ""};
  for (int round = 0; round < 2; ++round) {
    const PrimaryProtocol::Status st =
        Handle(engine, Targets(kRegisterProxyTargetsCommand, {kDisk0}, {backend}));
    ASSERT_EQ(st.state(), PrimaryProtocol::STATE_DONE) << st.code();
    const auto& result = st.flr_results().iscsi_result();
    ASSERT_TRUE(engine.HasPortal());
    // The address is built from the live portal's port, so the answer must carry the port really
    // bound and not the configured 0.
    const std::string address = "127.0.0.1:" + engine.GetPortal()->PortText();
    EXPECT_EQ(result.portal(), address);
    ASSERT_EQ(result.portals_size(), 1);
    EXPECT_EQ(result.portals(0), address);
    ASSERT_EQ(result.target_hints_size(), 1);
    EXPECT_EQ(result.target_hints(0).iqn(), kDisk0);
  }
  // The port text is saved now because the portal is gone by the time the closed port is probed
  // below.
  const std::string port = engine.GetPortal()->PortText();
  std::string out;
  ASSERT_EQ(
      RunTool({"/usr/bin/iscsi-inq", "iscsi://127.0.0.1:" + port + "/" + kDisk0 + "/1"}, &out), 0)
      << out;

  // Two registrations need two releases; a third finds no portal and is still fine.
  const auto release = Targets(kReleaseProxyTargetsCommand, {kDisk0}, {});
  EXPECT_EQ(Handle(engine, release).state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Names(engine), std::vector<std::string>{kDisk0});
  EXPECT_EQ(Handle(engine, release).state(), PrimaryProtocol::STATE_DONE);
  EXPECT_FALSE(engine.HasPortal());
  // A failed connect shows that the listening socket itself was closed, not just that the engine
  // forgot its portal.
  EXPECT_LT(Connect(uint16_t(std::stoi(port))), 0);
  EXPECT_EQ(Handle(engine, release).state(), PrimaryProtocol::STATE_DONE);
  // The next registration starts a fresh portal.
  EXPECT_EQ(Handle(engine, Targets(kRegisterProxyTargetsCommand, {kDisk0}, {backend})).state(),
            PrimaryProtocol::STATE_DONE);
  EXPECT_TRUE(engine.HasPortal());
}

TEST_F(ProxyEngineTest, RequestsWithoutWhatTheyNeedAreRefused) {
  // No server is started for these endpoints, since each case must be refused on the content of
  // the request alone.
  const Endpoint a{"127.0.0.1", 9, ""}, b{"127.0.0.1", 10, ""};
  PrimaryProtocol::Request noHint = Targets(kRegisterProxyTargetsCommand, {kDisk0}, {a});
  // The iSCSI hint lives inside flr_request, so clearing that takes the names and portal away
  // while the endpoint stays.
  noHint.clear_flr_request();
  PrimaryProtocol::Request releaseNoNames = Targets(kReleaseProxyTargetsCommand, {}, {});
  struct Case {
    const char* name;
    PrimaryProtocol::Request request;
  } cases[] = {
      {"no endpoint", Targets(kRegisterProxyTargetsCommand, {kDisk0}, {})},
      {"no names", Targets(kRegisterProxyTargetsCommand, {}, {a})},
      {"no hint", noHint},
      {"fewer tokens than names",
       Targets(kRegisterProxyTargetsCommand, {kDisk0, kDisk1}, {a, b}, 1)},
      {"name without the prefix",
       Targets(kRegisterProxyTargetsCommand, {"iqn.1999-01.com.other:disk"}, {a})},
      {"name with a NUL",
       Targets(kRegisterProxyTargetsCommand, {kDisk0 + std::string(1, '\0') + "x=y"}, {a})},
      {"release without names", releaseNoNames},
      {"unknown type", Targets(86, {kDisk0}, {a})},
  };
  // One engine serves all the cases, so a portal left behind by one refused request would also
  // show up in the cases after it.
  ProxyEngine engine(logger_.get(), &running_, config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrimaryProtocol::Status st = Handle(engine, c.request);
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(st.code(), kProxyCodeBadRequest);
    EXPECT_FALSE(engine.HasPortal());
  }
  EXPECT_NE(Log().find("Unexpected command received (86)..."), std::string::npos);
}

TEST_F(ProxyEngineTest, APortAlreadyInUseGivesCode101) {
  // This listener keeps its port occupied until the end of the test, so the portal's bind to the
  // same address fails with EADDRINUSE.
  int taken = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &taken), 0);
  config_.port = net::LocalPort(taken);
  ProxyEngine engine(logger_.get(), &running_, config_);
  const PrimaryProtocol::Status st =
      Handle(engine, Targets(kRegisterProxyTargetsCommand, {kDisk0}, {{"127.0.0.1", 9, ""}}));
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(st.code(), ISCSI::kPortalBindFailed);
  EXPECT_FALSE(engine.HasPortal());
  EXPECT_NE(
      Log().find("Failed to bind iSCSI portal socket (" + std::to_string(EADDRINUSE) + ")..."),
      std::string::npos);
  net::CloseSocket(taken);
}

// Refuses one chosen name, as a portal that stopped half way through a request would.
class FailingEngine : public ProxyEngine {
 public:
  using ProxyEngine::ProxyEngine;
  std::string refuse;

 protected:
  // The engine adds the names of a request one at a time by index. Refusing at one index leaves
  // the earlier names already added, which is the state the rollback has to undo.
  bool AddOne(const PrimaryProtocol::Request& request, int index) override {
    if (request.flr_request().iscsi_hint().iqns(index) == refuse) return false;
    return ProxyEngine::AddOne(request, index);
  }
};

// Disk0 starts with one registration. The second request raises disk1 to 1 and disk0 to 2 before
// disk2 is refused; the rollback must bring them to 0 and 1. Removing disk0 outright would break
// the first request's registration, and leaving it at 2 would keep the portal open after the
// single release below.
TEST_F(ProxyEngineTest, AFailedRegistrationGivesBackOnlyWhatItAdded) {
  FailingEngine engine(logger_.get(), &running_, config_);
  const Endpoint a{"127.0.0.1", 9, ""};
  ASSERT_EQ(Handle(engine, Targets(kRegisterProxyTargetsCommand, {kDisk0}, {a})).state(),
            PrimaryProtocol::STATE_DONE);
  engine.refuse = kDisk2;
  const PrimaryProtocol::Status st =
      Handle(engine, Targets(kRegisterProxyTargetsCommand, {kDisk1, kDisk0, kDisk2}, {a}));
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(st.code(), kProxyCodeFailed);
  EXPECT_NE(Log().find("Failed to register iSCSI proxy targets..."), std::string::npos);
  // disk0 keeps the registration of the first request; disk1 is gone again.
  EXPECT_EQ(Names(engine), std::vector<std::string>{kDisk0});
  EXPECT_EQ(Handle(engine, Targets(kReleaseProxyTargetsCommand, {kDisk0}, {})).state(),
            PrimaryProtocol::STATE_DONE);
  EXPECT_FALSE(engine.HasPortal());

  // A failure that leaves nothing registered drops the portal.
  engine.refuse = kDisk1;
  // Here the refused name is the only one, so the portal opened for this request has no targets
  // left and must not stay behind.
  EXPECT_EQ(Handle(engine, Targets(kRegisterProxyTargetsCommand, {kDisk1}, {a})).code(),
            kProxyCodeFailed);
  EXPECT_FALSE(engine.HasPortal());
}

// Runs the engine's own loop on a second thread while the test plays the service at the other end
// of a socket pair. The short poll and idle times let the idle report come within the ten seconds
// that readStatus waits.
TEST_F(ProxyEngineTest, MasterChannelLoopAnswersAndReportsIdle) {
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  int workerSide = Connect(net::LocalPort(lfd));
  ASSERT_GE(workerSide, 0);
  const int serviceSide = testutil::AcceptWithin(lfd, 5000);
  ASSERT_GE(serviceSide, 0);
  net::CloseSocket(lfd);
  SocketChannel master(workerSide);
  master.SetDrainLimit(0);
  SocketChannel service(serviceSide);
  service.SetDrainLimit(0);

  ProxyEngine engine(logger_.get(), &running_, config_);
  engine.pollMs = 50;
  engine.idleSeconds = 1;
  // Written by the engine thread and read only after join; -1 stands until Run has returned.
  int result = -1;
  testutil::JoiningThread run([&] { result = engine.Run(&master); });
  // If an assertion leaves the test early, clearing the run flag lets the loop stop, so joining
  // the thread does not wait forever.
  run.OnUnwind([&] { running_.store(0); });

  MessageReader reader(&service);
  // Return codes 11 and 4 are tried again until ten seconds have passed; any other code ends the
  // wait. The reader is reset after each status so that the next call starts on a new message.
  auto readStatus = [&](PrimaryProtocol::Status* st) {
    uint32_t rc;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      rc = ReceiveStatus(&reader, st);
    } while ((rc == 11 || rc == 4) && std::chrono::steady_clock::now() < until);
    reader.Reset();
    return rc;
  };
  // Two requests in one write are both answered, in order.
  PrimaryProtocol::Request bad = Targets(86, {kDisk0}, {});
  // The two ids tell the answers apart: the first request is refused for its unknown type, and the
  // second must still be handled after that refusal.
  bad.set_id("first");
  PrimaryProtocol::Request release = Targets(kReleaseProxyTargetsCommand, {kDisk0}, {});
  release.set_id("second");
  ASSERT_EQ(SendRequest(&service, bad), 0u);
  ASSERT_EQ(SendRequest(&service, release), 0u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(readStatus(&st), 0u);
  EXPECT_EQ(st.id(), "first");
  EXPECT_EQ(st.code(), kProxyCodeBadRequest);
  ASSERT_EQ(readStatus(&st), 0u);
  EXPECT_EQ(st.id(), "second");
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  // Without a portal the engine says it is idle, and keeps running.
  ASSERT_EQ(readStatus(&st), 0u);
  // The idle report answers no request, so it carries this fixed id instead of "first" or
  // "second".
  EXPECT_EQ(st.id(), "fake-id");
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_IDLE);
  // The master closing ends the engine.
  service.Close();
  run.join();
  EXPECT_EQ(result, kProxyEngineDone);
}

// Covers the whole path with the real program: settings file, attach, registration, a read through
// the portal by an outside iSCSI tool, and the exit code.
TEST_F(ProxyEngineTest, WorkerModePServesTargetsFromItsSettings) {
  Tgtd tgtd(dir_, kDisk0, 8 << 20);
  ASSERT_TRUE(tgtd.Ok()) << tgtd.Output();
  const std::string work = dir_ + "/worker";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work + "/qm-logs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work + "/qm-cfg").c_str(), 0755), 0);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the worker starts. The two settings are written with and without spaces around the
  // equals sign.
  std::ofstream(work + "/qm-cfg/iscsi.conf")
      << "# tests stay on loopback\nportal_address = 127.0.0.1\nportal_port=0\n";

  fakesvc::FakeService svc;
  fakesvc::Child qm(std::string(FERRO_BINARY_DIR) + "/src/qm",
                    {"-P", "127.0.0.1", std::to_string(svc.Port()), "p1"}, work);
  ASSERT_TRUE(svc.Accept(10000));
  // The worker speaks first. Its attach request has to be read off the channel before the test
  // sends the registration and waits for a status.
  PrimaryProtocol::Request attach;
  ASSERT_EQ(svc.ReadRequest(&attach), 0u);
  EXPECT_EQ(attach.type(), kAttachCommand);
  EXPECT_EQ(attach.id(), "p1");
  EXPECT_NE(attach.flags(), 0u);

  ASSERT_EQ(
      svc.Send(Targets(kRegisterProxyTargetsCommand, {kDisk0}, {{"127.0.0.1", tgtd.Port(), ""}})),
      0u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(svc.ReadStatus(&st), 0u);
  ASSERT_EQ(st.state(), PrimaryProtocol::STATE_DONE) << st.code();
  const std::string portal = st.flr_results().iscsi_result().portal();
  // Searching with rfind from position 0 is a prefix test. Only the host is fixed, because
  // portal_port=0 leaves the port to the system.
  ASSERT_EQ(portal.rfind("127.0.0.1:", 0), 0u) << portal;
  std::string out;
  ASSERT_EQ(
      RunTool({"/usr/bin/iscsi-readcapacity16", "iscsi://" + portal + "/" + kDisk0 + "/1"}, &out),
      0)
      << out;
  // The backend was created with 8 << 20 bytes, which is 8388608, so this size shows that the tool
  // reached that disk through the portal.
  EXPECT_NE(out.find("Total size:8388608"), std::string::npos) << out;

  // Closing the master channel is what ends the worker; its exit code is then the same value that
  // Run returns in the test above.
  svc.CloseChannel();
  EXPECT_EQ(qm.Wait(20000), kProxyEngineDone);
  EXPECT_NE(testutil::ReadFile(work + "/qm-logs/proxy.log").find("Version "), std::string::npos);
}

}  // namespace
