// The service's outward link against a stand-in management server: pinned TLS
// on 127.0.0.1, the hello, the requests served on the link, the configuration
// file it rewrites, reconnection, and a new channel served end to end by a real
// worker in mode "d".
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/settings.h"
#include "engine_fixture.h"
#include "primary_constants.h"
#include "service/farlink_channel.h"
#include "support/farlink_peer.h"

namespace {

namespace fs = std::filesystem;
using enginetest::RunningEngine;
using enginetest::TempFolder;
using farlinkpeer::Link;
using farlinkpeer::Server;
using farlinkpeer::TestCert;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;
using Clock = std::chrono::steady_clock;

constexpr char kServiceId[] = "0A1B2C3D-0000-1111-2222-333344445555";

FarlinkTimings Fast() {
  FarlinkTimings t;
  t.networkRetrySeconds = 1;
  t.retrySeconds = 1;
  t.idleSeconds = 30;
  t.awaitSeconds = 5;
  t.pinSwitchSeconds = 1;
  t.pollMs = 50;
  t.replyStallMs = 3000;
  t.connect.connectMs = 3000;
  t.connect.handshakeMs = 3000;
  t.connect.ioMs = 1000;
  t.connect.drainSeconds = 0;
  t.active.attachSeconds = 20;
  t.active.pollMs = 50;
  t.active.busyPollMs = 10;
  return t;
}

class FarlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.Path().empty());
    ASSERT_FALSE(TestCert(0).pin.empty());
    ASSERT_FALSE(TestCert(1).pin.empty());
    vaelor_.reset(new Server(TestCert(0).combined));
    ASSERT_TRUE(vaelor_->Listening());
  }

  void WriteConfig(const std::string& text) { std::ofstream(kFarlinkConfigFile) << text; }

  // The engine of the Windows flavour (which keeps the link) or of the Linux one.
  void StartEngine(const FarlinkTimings& timings = Fast(), bool windows = true) {
    engine_.reset(new RunningEngine(enginetest::FixedKey(3), false, [&](ServiceEngine& e) {
      e.SetFlavour(windows ? BuildFlavour::Windows() : BuildFlavour::Linux());
      e.SetFarlinkTimings(timings);
    }));
    ASSERT_EQ(engine_->InitResult(), 0u);
  }
  FarlinkChannel* Channel() { return engine_->Engine().Farlink(); }

  Request Signed(const std::string& id, uint32_t type) {
    return mgmt::MakeRequest(id, type, engine_->Key());
  }

  // Accepts the service's link and answers its hello; the hello is returned.
  std::unique_ptr<Link> AcceptLink(Request* hello, int ms = 5000) {
    std::unique_ptr<Link> link = vaelor_->Accept(ms);
    if (!link) return nullptr;
    if (link->Read(hello, 5000) != 0) return nullptr;
    Status progress;
    progress.set_id(hello->id());
    progress.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    Status accepted = progress;
    accepted.set_state(PrimaryProtocol::STATE_ACCEPTED);
    if (!link->Send(progress) || !link->Send(accepted)) return nullptr;
    return link;
  }

  Status Ask(Link* link, const Request& request) {
    Status s;
    EXPECT_TRUE(link->Send(request));
    EXPECT_EQ(link->Read(&s, 5000), 0u) << "no answer to type " << request.type();
    EXPECT_EQ(s.id(), request.id());
    return s;
  }

  static mode_t Mode(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  TempFolder folder_;
  std::unique_ptr<Server> vaelor_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(FarlinkTest, HelloCarriesTheServiceAndRequestsAreServedAsAuthorised) {
  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(0).pin));
  StartEngine();
  Request hello;
  std::unique_ptr<Link> link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  EXPECT_EQ(hello.id(), kServiceId);
  EXPECT_EQ(hello.type(), kFarlinkHelloCommand);
  EXPECT_EQ(hello.text_20(),
            "127.0.0.1;" + std::to_string(engine_->Port()) + ";tenant-7;link-password;1.0.0");
  ASSERT_TRUE(enginetest::WaitFor([&] { return Channel()->HellosAccepted() == 1; }));

  Status s =
      Ask(link.get(), mgmt::MakeRequest("ping-1", kPingCommand));  // bare ping: no token needed
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(s.version(), "1.0.0");
  EXPECT_EQ(s.source_id(), kServiceId);

  struct Case {
    Request request;
    PrimaryProtocol::StatusState state;
    uint32_t code;
  } cases[] = {
      {mgmt::MakeRequest("acc-0", kFarlinkAcceptCommand), PrimaryProtocol::STATE_FAILED,
       kAuthRefused},
      {Signed("acc-1", kFarlinkAcceptCommand), PrimaryProtocol::STATE_DONE, 0},
      {Signed("odd-1", 99), PrimaryProtocol::STATE_FAILED, 0},
      {Signed("pin-0", kFarlinkPinCommand), PrimaryProtocol::STATE_FAILED,
       kFarlinkCodeNoFingerprint},
      {Signed("chan/..", kFarlinkNewChannelCommand), PrimaryProtocol::STATE_FAILED,
       kFarlinkCodeBadRequest},
      {mgmt::MakeRequest("chan-0", kFarlinkNewChannelCommand), PrimaryProtocol::STATE_FAILED,
       kAuthRefused},
  };
  Request hostPing = mgmt::MakeRequest("ping-2", kPingCommand);
  hostPing.add_hosts("127.0.0.1");
  EXPECT_EQ(Ask(link.get(), hostPing).code(), kAuthRefused);  // a ping with hosts needs a token
  for (const Case& k : cases) {
    s = Ask(link.get(), k.request);
    EXPECT_EQ(s.state(), k.state) << k.request.id();
    EXPECT_EQ(s.code(), k.code) << k.request.id();
  }
  const std::string before = testutil::ReadFile(kFarlinkConfigFile);
  Request badPin = Signed("pin-1", kFarlinkPinCommand);
  badPin.set_text_20("AB:CD");
  s = Ask(link.get(), badPin);
  EXPECT_EQ(s.code(), kFarlinkCodeBadRequest);
  EXPECT_EQ(testutil::ReadFile(kFarlinkConfigFile), before);  // an unusable pin is never stored
}

TEST_F(FarlinkTest, NewPinIsWrittenAndPinnedFromTheNextConnection) {
  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(0).pin));
  chmod(kFarlinkConfigFile, 0644);
  StartEngine();
  Request hello;
  std::unique_ptr<Link> link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  Request pin = Signed("pin-2", kFarlinkPinCommand);
  pin.set_text_20(TestCert(1).pin);
  const auto asked = Clock::now();
  EXPECT_EQ(Ask(link.get(), pin).state(), PrimaryProtocol::STATE_DONE);
  // Rewritten whole, readable by the service alone, through a temporary file.
  EXPECT_EQ(testutil::ReadFile(kFarlinkConfigFile),
            "host=127.0.0.1\r\nport=" + std::to_string(vaelor_->Port()) +
                "\r\npassword=link-password\r\nenable=true\r\nfingerprint=" + TestCert(1).pin +
                "\r\ntenantuuid=tenant-7");
  EXPECT_EQ(Mode(kFarlinkConfigFile), 0600u);
  EXPECT_FALSE(fs::exists(std::string(kFarlinkConfigFile) + ".tmp"));
  // The link in use is dropped after the switch wait...
  EXPECT_TRUE(link->ClosedWithin(5000));
  EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(900));
  // ...and the next one accepts only the new certificate.
  vaelor_->SetCertificate(TestCert(1).combined);
  link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  EXPECT_EQ(hello.type(), kFarlinkHelloCommand);
  EXPECT_TRUE(enginetest::WaitFor([&] { return Channel()->HellosAccepted() == 2; }));
}

TEST_F(FarlinkTest, RejectionDisablesTheLinkForGood) {
  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(0).pin));
  StartEngine();
  Request hello;
  std::unique_ptr<Link> link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  // Served without a token: only the pinned server can send it.
  EXPECT_EQ(Ask(link.get(), mgmt::MakeRequest("rej-1", kFarlinkRejectCommand)).state(),
            PrimaryProtocol::STATE_DONE);
  EXPECT_TRUE(enginetest::WaitFor([&] { return Channel()->Ended(); }));
  EXPECT_TRUE(link->ClosedWithin(3000));
  std::string text = testutil::ReadFile(kFarlinkConfigFile);
  EXPECT_NE(text.find("\r\nenable=false\r\n"), std::string::npos) << text;
  EXPECT_EQ(Mode(kFarlinkConfigFile), 0600u);
  EXPECT_FALSE(vaelor_->Accept(1500));
  // At the next start the link is off from the beginning.
  engine_.reset();
  StartEngine();
  EXPECT_TRUE(enginetest::WaitFor([&] { return Channel() != nullptr && Channel()->Ended(); }));
  EXPECT_FALSE(vaelor_->Accept(1000));
}

TEST_F(FarlinkTest, LostRefusedAndIdleLinksAreMadeAgainAfterTheirWait) {
  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(0).pin));
  FarlinkTimings t = Fast();
  t.retrySeconds = 2;
  t.idleSeconds = 2;
  StartEngine(t);
  Request hello;
  std::unique_ptr<Link> link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  // Closed by the server: a new link after the wait.
  auto dropped = Clock::now();
  link.reset();
  link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  EXPECT_GE(Clock::now() - dropped, std::chrono::milliseconds(1500));
  // Cut off, then a refused hello (wrong password): closed, then tried again after the same wait.
  link->Drop();
  link.reset();
  std::unique_ptr<Link> refused = vaelor_->Accept(5000);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->Read(&hello, 5000), 0u);
  Status no;
  no.set_id(hello.id());
  no.set_state(PrimaryProtocol::STATE_FAILED);
  no.set_code(kFarlinkWrongPassword);
  ASSERT_TRUE(refused->Send(no));
  auto refusedAt = Clock::now();
  EXPECT_TRUE(refused->ClosedWithin(3000));
  refused->Drop();
  link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  EXPECT_GE(Clock::now() - refusedAt, std::chrono::milliseconds(1500));
  const auto idleFrom = Clock::now();
  // Nothing served for the idle time: the service closes and connects again at once.
  EXPECT_TRUE(link->ClosedWithin(5000));
  EXPECT_GE(Clock::now() - idleFrom, std::chrono::milliseconds(1500));
  link->Drop();
  link = AcceptLink(&hello, 3000);
  EXPECT_TRUE(link);
  EXPECT_EQ(Channel()->HellosAccepted(), 3u);
}

// After a refused hello the service closes the link, waiting for the server's close no longer
// than the drain limit (however long a TLS exchange may take), and tries again after the retry
// wait: whether the server closes its end at once or leaves it open and silent.
TEST_F(FarlinkTest, ARefusedHelloIsTriedAgainAfterTheRetryWhateverTheServerDoesWithItsEnd) {
  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(0).pin));
  FarlinkTimings t = Fast();
  t.retrySeconds = 1;
  t.connect.drainSeconds = 1;
  t.connect.handshakeMs = 10000;
  StartEngine(t);
  std::unique_ptr<Link> link = vaelor_->Accept(5000);
  std::vector<std::unique_ptr<Link>> leftOpen;
  for (bool keepOpen : {true, false, true}) {
    SCOPED_TRACE(keepOpen ? "left open" : "closed at once");
    ASSERT_TRUE(link);
    Request hello;
    ASSERT_EQ(link->Read(&hello, 5000), 0u);
    Status no;
    no.set_id(hello.id());
    no.set_state(PrimaryProtocol::STATE_FAILED);
    no.set_code(kFarlinkWrongPassword);
    ASSERT_TRUE(link->Send(no));
    const auto refusedAt = Clock::now();
    if (keepOpen) {
      leftOpen.push_back(std::move(link));  // neither read nor closed
    } else {
      link->Drop();
      link.reset();
    }
    link = vaelor_->Accept(15000);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refusedAt).count();
    ASSERT_TRUE(link);
    EXPECT_GE(waited, 900);
    EXPECT_LT(waited, 3500);  // drain 1 s, retry 1 s
  }
}

TEST_F(FarlinkTest, FirstConnectionRetriesNetworkFailuresButEndsOnAWrongCertificate) {
  const uint16_t port = testutil::FreePort();
  WriteConfig(farlinkpeer::ConfigText(port, TestCert(0).pin));
  StartEngine();
  ASSERT_TRUE(enginetest::WaitFor([&] { return Channel() != nullptr; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Channel()->Ended());  // refused: tried again
  Server late(TestCert(0).combined, true, port);
  ASSERT_TRUE(late.Listening());
  std::unique_ptr<Link> link = late.Accept(5000);
  ASSERT_TRUE(link);
  link.reset();
  engine_.reset();

  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(1).pin));
  StartEngine();
  EXPECT_FALSE(vaelor_->Accept(5000));  // the handshake fails on the pin
  EXPECT_TRUE(enginetest::WaitFor([&] { return Channel()->Ended(); }));
}

TEST_F(FarlinkTest, TheLinuxFlavourIgnoresTheConfiguration) {
  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(0).pin));
  StartEngine(Fast(), false);
  EXPECT_FALSE(vaelor_->Accept(1000));
  EXPECT_EQ(Channel(), nullptr);
}

// The worker program as the Windows flavour's command line names it: ".\\qm.exe" in the
// working folder.
std::string WorkerProgram(const std::string& folder) { return folder + "/qm.exe"; }

// Live worker processes started from the test folder.
std::vector<pid_t> WorkersIn(const std::string& folder) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
    if (!ec && exe == fs::path(WorkerProgram(folder))) found.push_back(pid);
  }
  if (proc) closedir(proc);
  return found;
}

TEST_F(FarlinkTest, NewChannelIsServedByAWorkerWhoseStatusesComeBack) {
  fs::copy_file(std::string(FERRO_BINARY_DIR) + "/src/qm", WorkerProgram(folder_.Path()));
  fs::create_directories("qm-logs");
  WriteConfig(farlinkpeer::ConfigText(vaelor_->Port(), TestCert(0).pin));
  StartEngine();
  struct Reap {
    std::string folder;
    ~Reap() {
      for (pid_t pid : WorkersIn(folder)) kill(pid, SIGKILL);
      testutil::WaitFor([&] { return WorkersIn(folder).empty(); }, 5000);
    }
  } reap{folder_.Path()};
  Request hello;
  std::unique_ptr<Link> link = AcceptLink(&hello);
  ASSERT_TRUE(link);
  EXPECT_EQ(Ask(link.get(), Signed("chan-9", kFarlinkNewChannelCommand)).state(),
            PrimaryProtocol::STATE_DONE);

  // The worker opens its own pinned sub-connection and names its channel.
  std::unique_ptr<Link> sub = vaelor_->Accept(15000);
  ASSERT_TRUE(sub);
  Request subHello;
  ASSERT_EQ(sub->Read(&subHello, 5000), 0u);
  EXPECT_EQ(subHello.id(), "chan-9");
  EXPECT_EQ(subHello.type(), kFarlinkNewChannelCommand);
  // The same channel again while it runs: no answer, nothing started.
  ASSERT_TRUE(link->Send(Signed("chan-9", kFarlinkNewChannelCommand)));
  Status none;
  EXPECT_EQ(link->Read(&none, 500), kChannelWouldBlock);
  EXPECT_EQ(Channel()->ActiveCount(), 1u);

  // A request relayed over the sub-connection reaches the worker; its statuses come back.
  Request ping = mgmt::MakeRequest("sub-ping", kPingCommand);
  Status s = Ask(sub.get(), ping);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
  int target = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &target), 0);
  Request connect = mgmt::MakeRequest("sub-connect", kProxyConnectCommand);
  auto* hop = connect.add_proxies();
  hop->set_host("127.0.0.1");
  hop->set_port(net::LocalPort(target));
  s = Ask(sub.get(), connect);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
  int t = testutil::AcceptWithin(target, 5000);
  ASSERT_GE(t, 0);
  ASSERT_TRUE(sub->SendBytes("to-endpoint"));
  char buf[32];
  EXPECT_EQ(testutil::ReadWithin(t, buf, sizeof(buf), 5000), 11);
  EXPECT_EQ(std::string(buf, 11), "to-endpoint");
  ASSERT_TRUE(testutil::SendAll(t, {'b', 'a', 'c', 'k'}));
  EXPECT_EQ(sub->ReadBytes(4, 5000), "back");
  net::CloseSocket(t);
  net::CloseSocket(target);

  // The relay's end reaches the service's Active as the worker's report.
  Status report;
  ASSERT_TRUE(enginetest::WaitFor([&] { return Channel()->ReportOf("chan-9", &report); }, 15000))
      << testutil::ReadFile("qm-logs/chan-9.log");
  EXPECT_EQ(report.id(), "chan-9");
  EXPECT_EQ(report.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(report.code(), 0u);
  // Once the worker has gone, its Active is freed.
  sub.reset();
  EXPECT_TRUE(enginetest::WaitFor([&] { return Channel()->ActiveCount() == 0; }, 30000));
}

}  // namespace

namespace {

// The settings section "farlink" shortens the waits of a running service; bad values keep the
// defaults.
TEST(FarlinkSettings, SectionShortensTheWaits) {
  struct Case {
    const char* text;
    uint32_t retry, network, idle, pin;
  } cases[] = {
      {"", 5, 30, 300, 5},
      {"[farlink]\nretry_seconds=1\nnetwork_retry_seconds=2\nidle_seconds=3\npin_switch_seconds="
       "4\n",
       1, 2, 3, 4},
      {"[farlink]\nretry_seconds=0\nnetwork_retry_seconds=x\nidle_seconds=86401\npin_switch_"
       "seconds=2s\n",
       5, 30, 300, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProcessSettings().erase(kFarlinkSection);
    std::istringstream in(c.text);
    ASSERT_TRUE(ReadSettings(in));
    FarlinkTimings t = FarlinkTimingsFromSettings();
    EXPECT_EQ(t.retrySeconds, c.retry);
    EXPECT_EQ(t.networkRetrySeconds, c.network);
    EXPECT_EQ(t.idleSeconds, c.idle);
    EXPECT_EQ(t.pinSwitchSeconds, c.pin);
  }
  ProcessSettings().erase(kFarlinkSection);
}

}  // namespace
