// The portal's own rules: start results, the address list, the target registry and the
// answers of a proxy Ferrovan while a proxied backend is opened.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/secure_channel.h"
#include "iscsi/portal.h"
#include "iscsi_fixture.h"
#include "support/test_certs.h"

namespace {

using namespace iscsitest;

// kA sorts before kB, which the registry test uses to show that listing is ordered by name and not
// by registration.
const std::string kA = std::string(kPrefix) + "a";
const std::string kB = std::string(kPrefix) + "b";

// The common starting point for the tests, which override single fields. Port 0 makes the system
// choose a free port, so parallel runs do not collide.
ISCSI::PortalConfig LoopbackConfig() {
  ISCSI::PortalConfig c;
  c.bindAddress = "127.0.0.1";
  c.port = 0;
  c.pollMs = 100;
  c.backendConnectMs = 2000;
  return c;
}

// Builds the address with the first octet in the highest byte: Ip(10, 2, 0, 7) is 0x0A020007. Each
// octet is cast before the shift, because shifting an int such as 192 by 24 would overflow it.
uint32_t Ip(int a, int b, int c, int d) {
  return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
}

TEST(PortalAddressesTest, OrderAndSources) {
  ISCSI::PortalConfig all;  // every address: derived from the interfaces
  all.bindAddress = "";
  const std::vector<net::InterfaceAddress> wirelessFirst = {
      {"lo", Ip(127, 0, 0, 1), true, false},  {"wlan0", Ip(10, 1, 0, 5), true, false},
      {"eth0", Ip(10, 2, 0, 7), true, true},  {"eth1", Ip(10, 3, 0, 9), true, true},
      {"eth2", Ip(10, 4, 0, 1), false, true}, {"lo2", Ip(127, 0, 0, 2), true, false},
  };
  EXPECT_EQ(ISCSI::PortalAddresses(all, 3260, wirelessFirst),
            (std::vector<std::string>{"10.2.0.7:3260", "10.1.0.5:3260", "10.3.0.9:3260",
                                      "127.0.0.2:3260"}));
  EXPECT_TRUE(ISCSI::PortalAddresses(all, 3260, {{"lo", Ip(127, 0, 0, 1), true, false}}).empty());

  ISCSI::PortalConfig one = LoopbackConfig();
  // A fixed bind address is used alone, and the interfaces are not consulted.
  EXPECT_EQ(ISCSI::PortalAddresses(one, 4000, wirelessFirst),
            std::vector<std::string>{"127.0.0.1:4000"});
  // Advertised addresses replace the bound one in the list, and each gets the port actually in
  // use.
  one.advertised = {"192.0.2.10", "192.0.2.11"};
  EXPECT_EQ(ISCSI::PortalAddresses(one, 4000, wirelessFirst),
            (std::vector<std::string>{"192.0.2.10:4000", "192.0.2.11:4000"}));
}

TEST(PortalConfigTest, SettingsAreCheckedBeforeUse) {
  // Covers the limits of each setting. Port 0 is valid for portal_port but not as the low end of a
  // range. A range may hold a single port, as in "3250 - 3250", but must not run backwards, and
  // "3250" without a dash is refused. Addresses must be complete dotted numbers, so "localhost"
  // and "10.0.0" fail.
  struct Case {
    SettingsSection section;
    bool ok;
  } cases[] = {
      {{{"portal_address", "127.0.0.1"},
        {"portal_port", "0"},
        {"portal_advertise", "127.0.0.1, 127.0.0.2"}},
       true},
      {{{"portal_address", ""}}, true},
      {{{"portal_port", "65536"}}, false},
      {{{"portal_port", "-1"}}, false},
      {{{"portal_address", "localhost"}}, false},
      {{{"portal_advertise", "127.0.0.1,10.0.0"}}, false},
      {{{"portal_fallback_ports", "3250-3259"}}, true},
      {{{"portal_fallback_ports", "3250 - 3250"}}, true},
      {{{"portal_fallback_ports", ""}}, true},
      {{{"portal_fallback_ports", "3259-3250"}}, false},
      {{{"portal_fallback_ports", "0-10"}}, false},
      {{{"portal_fallback_ports", "3250-65536"}}, false},
      {{{"portal_fallback_ports", "3250"}}, false},
      {{{"portal_fallback_ports", "a-b"}}, false},
  };
  for (const Case& c : cases) {
    ISCSI::PortalConfig config;
    EXPECT_EQ(ISCSI::ReadPortalConfig(c.section, &config), c.ok);
  }
  ISCSI::PortalConfig config;
  ASSERT_TRUE(ISCSI::ReadPortalConfig(cases[0].section, &config));
  EXPECT_EQ(config.bindAddress, "127.0.0.1");
  EXPECT_EQ(config.port, 0);
  // The blank after the comma in the setting is not part of the second address.
  EXPECT_EQ(config.advertised, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  // Zero at both ends means that no fallback range is set.
  EXPECT_EQ(config.fallbackLow, 0);
  EXPECT_EQ(config.fallbackHigh, 0);
  ASSERT_TRUE(ISCSI::ReadPortalConfig({{"portal_fallback_ports", "3250 - 3259"}}, &config));
  EXPECT_EQ(config.fallbackLow, 3250);
  EXPECT_EQ(config.fallbackHigh, 3259);
}

class PortalTest : public LoggedTest {};

TEST_F(PortalTest, StartResults) {
  int taken = -1;
  // A live listener holds the port, so the portal's bind must fail. Closing it before the first
  // Start would remove the conflict.
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &taken), 0);
  ISCSI::PortalConfig config = LoopbackConfig();
  config.port = net::LocalPort(taken);
  {
    ISCSI::Portal busy(logger_.get(), true, config);
    EXPECT_EQ(busy.Start(), ISCSI::kPortalBindFailed);
  }
  net::CloseSocket(taken);
  EXPECT_NE(Log().find("Failed to bind iSCSI portal socket ("), std::string::npos);

  ISCSI::Portal portal(logger_.get(), true, LoopbackConfig());
  ASSERT_EQ(portal.Start(), ISCSI::kPortalStarted);
  EXPECT_NE(portal.Port(), 0);
  EXPECT_EQ(portal.PortText(), std::to_string(portal.Port()));
  // A second Start on a running portal is turned down with its own result, distinct from a bind
  // failure.
  EXPECT_EQ(portal.Start(), ISCSI::kPortalInvalid);
}

// Listening sockets on `count` consecutive loopback ports, held until Release or the end.
class HeldPorts {
 public:
  // Takes a first port from the system, then tries the ones right after it. The inner loop stops
  // at the first gap, because fds_ then stays shorter than i. With base 40000 and 40002 in use,
  // two sockets are held when i reaches 3; they are closed and a new base is tried, up to 50
  // times.
  explicit HeldPorts(size_t count) {
    for (int attempt = 0; attempt < 50 && fds_.empty(); ++attempt) {
      int first = -1;
      if (net::ListenTcp("127.0.0.1", 0, 1, &first) != 0) return;
      const uint16_t base = net::LocalPort(first);
      fds_.push_back(first);
      for (size_t i = 1; i < count && fds_.size() == i; ++i) {
        int fd = -1;
        // Without the bound, 65534 + 2 would wrap to port 0 in the cast, and the system would hand
        // out an unrelated port.
        if (base + i <= 65535 && net::ListenTcp("127.0.0.1", uint16_t(base + i), 1, &fd) == 0)
          fds_.push_back(fd);
      }
      if (fds_.size() == count) {
        // Set only when the whole run is held, so Ok() can test for a nonzero base.
        base_ = base;
        break;
      }
      CloseAll();
    }
  }
  ~HeldPorts() { CloseAll(); }
  bool Ok() const { return base_ != 0; }
  uint16_t Port(size_t i) const { return uint16_t(base_ + i); }
  // The slot is kept and marked -1. Indexes still match ports, and CloseAll does not close the
  // descriptor again, by which time its number may belong to another socket.
  void Release(size_t i) {
    net::CloseSocket(fds_[i]);
    fds_[i] = -1;
  }

 private:
  void CloseAll() {
    for (int fd : fds_)
      if (fd >= 0) net::CloseSocket(fd);
    fds_.clear();
  }
  std::vector<int> fds_;
  uint16_t base_ = 0;
};

// When the port is taken, the fallback range is tried from its upper end down; with no free
// port there (or no range) the start fails with 101 and leaves no thread.
TEST_F(PortalTest, FallbackRangeWhenThePortIsTaken) {
  // The columns name ports by their index in HeldPorts, since the real numbers are known only at
  // run time. In the second case 1 and 2 are freed with range 1 to 3: 3 is still held, so the
  // portal gets 2, although 1 is free too.
  struct Case {
    const char* what;
    std::vector<size_t> freed;  // of the held ports 1..3 (port 0 is the configured one)
    bool range;
    size_t low, high;  // the range, as held ports
    int bound;         // the held port the portal gets; -1: none (101)
  } cases[] = {
      {"no range", {1, 2, 3}, false, 0, 0, -1},
      {"upper end taken, next free", {1, 2}, true, 1, 3, 2},
      {"upper end free", {1, 2, 3}, true, 1, 3, 3},
      {"lower end the only free one", {1}, true, 0, 3, 1},
      {"range of the taken port alone", {1, 2, 3}, true, 0, 0, -1},
      {"no free port in the range", {}, true, 0, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the portal, so the held ports outlive it and the ones not released stay
    // taken through both starts.
    HeldPorts held(4);
    ASSERT_TRUE(held.Ok());
    for (size_t i : c.freed) held.Release(i);
    ISCSI::PortalConfig config = LoopbackConfig();
    config.port = held.Port(0);
    if (c.range) {
      config.fallbackLow = held.Port(c.low);
      config.fallbackHigh = held.Port(c.high);
    }
    ISCSI::Portal portal(logger_.get(), true, config);
    if (c.bound < 0) {
      EXPECT_EQ(portal.Start(), ISCSI::kPortalBindFailed);
      EXPECT_EQ(portal.Start(), ISCSI::kPortalBindFailed);  // no thread was left: it tries again
      continue;
    }
    ASSERT_EQ(portal.Start(), ISCSI::kPortalStarted);
    EXPECT_EQ(portal.Port(), held.Port(size_t(c.bound)));
    EXPECT_EQ(portal.PortText(), std::to_string(held.Port(size_t(c.bound))));
    // The address list must show the port that was bound, not the one configured.
    EXPECT_EQ(portal.Addresses(), std::vector<std::string>{"127.0.0.1:" + portal.PortText()});
    int fd = -1;
    // A real connection shows that the fallback port is being listened on, beyond what the getters
    // report.
    EXPECT_EQ(net::ConnectTcp("127.0.0.1", portal.Port(), 2000, &fd), 0);
    if (fd >= 0) net::CloseSocket(fd);
  }
  EXPECT_NE(
      Log().find("Failed to bind iSCSI portal socket (" + std::to_string(EADDRINUSE) + ")..."),
      std::string::npos);
}

// Stop from another thread while the accept loop polls, and the destructor alone: either way
// the loop ends at once (not after its poll round) and the port is closed.
TEST_F(PortalTest, StopEndsTheAcceptLoopAtOnce) {
  ISCSI::PortalConfig config = LoopbackConfig();
  // The poll round of 20 s is far longer than the 5 s allowed below, so a loop that waited for its
  // round to end would be caught.
  config.pollMs = 20000;
  for (const bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "Stop, then destroy" : "destroy only");
    uint16_t port = 0;
    const auto started = std::chrono::steady_clock::now();
    {
      ISCSI::Portal portal(logger_.get(), true, config);
      ASSERT_EQ(portal.Start(), ISCSI::kPortalStarted);
      port = portal.Port();
      int fd = -1;
      ASSERT_EQ(net::ConnectTcp("127.0.0.1", port, 2000, &fd), 0);
      net::CloseSocket(fd);
      // Time for the loop to take the connection and go back to its (long) poll.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (stopFirst) {
        // Stop runs on another thread here, and the destructor then meets a portal that is already
        // stopped.
        std::thread stopper([&portal] { portal.Stop(); });
        stopper.join();
        EXPECT_FALSE(portal.IsRunning());
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    int fd = -1;
    // A failed connect shows that the listening socket is gone, not merely that the loop has
    // ended.
    EXPECT_NE(net::ConnectTcp("127.0.0.1", port, 2000, &fd), 0);
    if (fd >= 0) net::CloseSocket(fd);
  }
  // Waking the loop for a stop must not be reported as an accept error.
  EXPECT_EQ(Log().find("Failed to accept connection"), std::string::npos);
}

// Two listeners stand for two backends, so the test can tell which one a name leads to by seeing
// where the connection arrives.
TEST_F(PortalTest, RegistryCountsRegistrations) {
  int first = -1, second = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 2, &first), 0);
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 2, &second), 0);
  ISCSI::Portal portal(logger_.get(), true, LoopbackConfig());
  ASSERT_EQ(portal.Start(), ISCSI::kPortalStarted);

  // kB is registered twice and kA once. That makes two names but three registrations, and the
  // releases below depend on the difference.
  ASSERT_TRUE(portal.AddTarget(kB, "127.0.0.1", net::LocalPort(first)));
  ASSERT_TRUE(
      portal.AddTarget(kB, "127.0.0.1", net::LocalPort(second)));  // keeps the first backend
  ASSERT_TRUE(portal.AddTarget(kA, "127.0.0.1", net::LocalPort(second)));
  std::vector<std::string> names;
  // The return value is the number of matches; an empty filter matches all names.
  EXPECT_EQ(portal.ListTargets(&names, ""), 2);
  EXPECT_EQ(names, (std::vector<std::string>{kA, kB}));
  names.clear();
  EXPECT_EQ(portal.ListTargets(&names, kB), 1);
  EXPECT_EQ(portal.ListTargets(&names, std::string(kPrefix) + "none"), 0);

  std::unique_ptr<DataChannel> channel(portal.ConnectBackend(kB));
  ASSERT_NE(channel, nullptr);
  // The connection waits in the listener's backlog, so it can be accepted after ConnectBackend has
  // returned. Its arrival at first shows that the second registration did not replace the backend.
  const int accepted = testutil::AcceptWithin(first, 5000);
  EXPECT_GE(accepted, 0);
  net::CloseSocket(accepted);
  channel.reset();
  EXPECT_EQ(portal.ConnectBackend(std::string(kPrefix) + "none"), nullptr);

  // Releasing an unknown name succeeds and changes nothing.
  EXPECT_TRUE(portal.ReleaseTarget(std::string(kPrefix) + "none"));
  EXPECT_EQ(portal.TargetCount(), 2u);
  // The first release only lowers the count of kB, so two names remain. The second one removes it
  // and leaves kA.
  EXPECT_TRUE(portal.ReleaseTarget(kB));
  EXPECT_EQ(portal.TargetCount(), 2u);
  EXPECT_TRUE(portal.ReleaseTarget(kB));
  EXPECT_EQ(portal.TargetCount(), 1u);

  // A stopped portal takes nothing and lists nothing.
  portal.Stop();
  EXPECT_FALSE(portal.AddTarget(kB, "127.0.0.1", 9));
  // -1 means the portal is not running, as opposed to 0 for a name without a match.
  EXPECT_EQ(portal.ListTargets(&names, ""), -1);
  EXPECT_EQ(portal.TargetCount(), 0u);
  net::CloseSocket(first);
  net::CloseSocket(second);
}

// A TLS peer that answers one proxy-connect request with the given states.
class ProxyAnswers {
 public:
  // The thread captures the certificate path by value, because callers pass a temporary string
  // that is gone once the constructor returns. states_ is filled before the thread starts.
  ProxyAnswers(const std::string& certificate, std::vector<int> states)
      : states_(std::move(states)) {
    net::ListenTcp("127.0.0.1", 0, 2, &listen_);
    thread_ = testutil::JoiningThread([this, certificate] {
      int s = -1;
      // Waits up to 10 s in steps of 100 ms, so that a stop is noticed even when nobody connects.
      for (int waited = 0; s < 0 && !stop_ && waited < 10000; waited += 100)
        s = testutil::AcceptWithin(listen_, 100);
      if (s < 0) return;
      // Set as soon as the TCP connection is taken, before TLS, so a false value means that no
      // connection arrived at all.
      accepted_ = true;
      PrimaryProtocol::Request request;
      std::unique_ptr<SecureChannel> tls = AcceptProxyConnect(s, certificate, &request);
      if (!tls) return;
      // State 4 alone carries an error code, the 9 that the expected log line shows in brackets.
      for (int st : states_)
        SendStatusReport(tls.get(), request.id(), PrimaryProtocol::StatusState(st),
                         st == 4 ? 9 : 0);
      // Hold the connection until the portal side has decided.
      uint8_t byte;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        // Zero means the portal side has closed. Other results lead to another try after a short
        // sleep.
        if (tls->Read(&byte, 1) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    thread_.OnUnwind([this] { stop_ = true; });
  }
  ~ProxyAnswers() {
    stop_ = true;
    thread_.join();
    net::CloseSocket(listen_);
  }
  uint16_t Port() const { return net::LocalPort(listen_); }
  bool Accepted() const { return accepted_; }
  // Ends the peer before its scope does. The destructor joins again afterwards, so join must
  // accept a second call.
  void Finish() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<int> states_;
  int listen_ = -1;
  std::atomic<bool> stop_{false}, accepted_{false};
  // The thread uses the flags, the socket and the states, so it is declared after them and
  // destroyed first.
  testutil::JoiningThread thread_;
};

TEST_F(PortalTest, ProxyAnswersDecideTheBackendChannel) {
  std::string output;
  ASSERT_EQ(testcerts::MakeSelfSigned(dir_, "proxy", dir_ + "/server.pem", &output), 0) << output;
  const std::string pin = testcerts::Sha256Pin(dir_ + "/cert.pem");
  struct Case {
    const char* name;
    std::vector<int> states;
    bool connected;
    const char* log;
  };
  // Each expected line contains the connection id, built from the case's position. The log is
  // shared by the cases, so the id ties a line to its case; inserting or moving a case means
  // renumbering the texts.
  const std::vector<Case> cases = {
      {"accepted then connected", {1, 3}, true, "Proxy connection c-0 done..."},
      {"unexpected state", {2}, false, "Proxy connection c-1 unexpected state (2) ..."},
      {"failed", {4}, false, "Proxy connection c-2 failed (9)..."},
      {"no answer", {}, false, "Proxy connection c-3 failed (timeout)..."},
  };
  ISCSI::PortalConfig config = LoopbackConfig();
  // The case without states must wait this time out. The peer holds the connection for up to 10 s,
  // so the failure is the portal's timeout and not a closed socket.
  config.proxyAnswerMs = 600;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyAnswers proxy(dir_ + "/server.pem", c.states);
    ISCSI::TargetBinding binding;
    binding.proxyHost = "127.0.0.1";
    binding.proxyPort = proxy.Port();
    binding.proxyCertDigest = pin;
    binding.connectId = "c-" + std::to_string(i++);
    binding.backendHost = "127.0.0.1";
    binding.backendPort = 3260;
    std::unique_ptr<DataChannel> channel(ISCSI::ConnectThroughProxy(
        logger_.get(), [] { return true; }, binding, config));
    EXPECT_EQ(channel != nullptr, c.connected);
    channel.reset();
    // The channel is closed first and the peer joined next, so nothing of this case is still
    // running when the log is searched.
    proxy.Finish();
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }

  // A digest longer than any pin fails before any connection is made.
  ProxyAnswers unused(dir_ + "/server.pem", {1, 3});
  ISCSI::TargetBinding binding;
  binding.proxyHost = "127.0.0.1";
  binding.proxyPort = unused.Port();
  binding.proxyCertDigest = std::string(65, 'x');
  binding.backendHost = "127.0.0.1";
  EXPECT_EQ(ISCSI::ConnectThroughProxy(
                logger_.get(), [] { return true; }, binding, config),
            nullptr);
  // The peer polls in rounds of 100 ms, so 200 ms gives it time to take a connection if one had
  // been made. Without the pause a false flag would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(unused.Accepted());
  // The wording differs from the "Failed to establish" line of a wrong pin: here the setup fails
  // before any connection is tried.
  EXPECT_NE(Log().find("Failed to setup secure connection to proxy \"127.0.0.1:"),
            std::string::npos);
}

}  // namespace
