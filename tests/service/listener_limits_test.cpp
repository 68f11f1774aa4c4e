// The listener under pressure: many idle connections, silent TLS peers, failing
// polls and bursts of connections, against real loopback clients.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/settings.h"
#include "engine_fixture.h"
#include "platform/env.h"
#include "support/test_util.h"

using enginetest::RunningEngine;
using enginetest::TempFolder;
using enginetest::WaitFor;

namespace {

// Polls that watch the listening socket on `port` can be made to fail or be held.
class ListenerPollEnv : public EnvWrapper {
 public:
  ListenerPollEnv() : EnvWrapper(Env::Default()) {}

  int Poll(pollfd* fds, size_t n, int timeoutMs) override {
    if (WatchesListener(fds, n)) {
      std::unique_lock<std::mutex> l(mu_);
      ++listener_polls_;
      if (failures_ > 0) {
        --failures_;
        const int err = failure_errno_;
        l.unlock();
        errno = err;
        return -1;
      }
      holding_ = hold_;
      changed_.notify_all();
      changed_.wait(l, [&] { return !hold_; });
      holding_ = false;
    }
    return target()->Poll(fds, n, timeoutMs);
  }

  void Watch(uint16_t port) { port_ = port; }
  void Fail(int times, int err) {
    std::lock_guard<std::mutex> l(mu_);
    failures_ = times;
    failure_errno_ = err;
  }
  int FailuresLeft() {
    std::lock_guard<std::mutex> l(mu_);
    return failures_;
  }
  // Holds the next listener poll; true once the listener waits in it.
  bool Hold() {
    std::unique_lock<std::mutex> l(mu_);
    hold_ = true;
    return changed_.wait_for(l, std::chrono::seconds(10), [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = false;
    changed_.notify_all();
  }

 private:
  bool WatchesListener(const pollfd* fds, size_t n) {
    const uint16_t port = port_.load();
    if (port == 0) return false;
    for (size_t i = 0; i < n; ++i) {
      if (fds[i].fd < 0 || net::LocalPort(fds[i].fd) != port) continue;
      int listening = 0;
      socklen_t len = sizeof listening;
      if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
        return true;
    }
    return false;
  }

  std::atomic<uint16_t> port_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  int failures_ = 0;
  int failure_errno_ = ENOMEM;
  bool hold_ = false;
  bool holding_ = false;
  uint64_t listener_polls_ = 0;
};

// Installs an Env for the scope.
class UseEnv {
 public:
  explicit UseEnv(Env* env) : previous_(Env::SetCurrent(env)) {}
  ~UseEnv() { Env::SetCurrent(previous_); }

 private:
  Env* previous_;
};

// An engine tuning that changes only its limits.
std::function<void(ServiceEngine&)> WithLimits(const std::function<void(ServiceLimits&)>& change) {
  return [change](ServiceEngine& e) {
    ServiceLimits l = e.Limits();
    change(l);
    e.SetLimits(l);
  };
}

TEST(ListenerLimits, CapsStayBelowTheDescriptorLimit) {
  ServiceLimits limits;
  uint64_t previousTotal = 0;
  for (uint64_t limit : {16ull, 64ull, 128ull, 512ull, 1024ull, 4096ull, 20000ull, ~0ull}) {
    SCOPED_TRACE(limit);
    WaitingCaps caps = ComputeWaitingCaps(limits, limit);
    // A quarter of the descriptors stays for the rest of the service.
    EXPECT_LE(caps.total, limit - limit / 4);
    EXPECT_LE(caps.total, limits.maxWaiting);
    EXPECT_GE(caps.total, previousTotal);
    // 127.0.0.1 keeps a share, and remote peers keep the larger part.
    EXPECT_GE(caps.loopbackShare, caps.total / 4);
    EXPECT_LE(caps.loopbackShare, caps.total - caps.loopbackShare);
    // One remote address holds far less than the table, and than the handshakes.
    EXPECT_LE(caps.perPeer, std::max<size_t>(caps.total / 8, 1));
    EXPECT_LE(caps.handshakes, caps.total - caps.loopbackShare);
    EXPECT_LE(caps.handshakesPerPeer, std::min(caps.perPeer, limits.maxHandshakesPerPeer));
    previousTotal = caps.total;
  }
  EXPECT_GT(ComputeWaitingCaps(limits, 128).perPeer, 0u);
  EXPECT_EQ(ComputeWaitingCaps(limits, 4096).perPeer, limits.maxWaitingPerPeer);
  // The descriptor limit of the crowd tests: dozens of addresses fill the table.
  EXPECT_LE(ComputeWaitingCaps(limits, 512).perPeer * 8, ComputeWaitingCaps(limits, 512).total);
}

// The settings section "listener" sets the time limits; a value that is not a number of
// milliseconds from 1 to a day leaves the default.
TEST(ListenerLimits, TimeLimitsComeFromTheSettings) {
  const ServiceLimits defaults;
  struct Case {
    const char* value;
    int want;  // 0: the default
  } cases[] = {{"2500", 2500}, {"1", 1},  {"86400000", 86400000},
               {"0", 0},       {"-5", 0}, {"86400001", 0},
               {"12ms", 0},    {"", 0},   {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SettingsMap saved = ProcessSettings();
    ProcessSettings()["listener"] = {
        {"first_request_ms", c.value}, {"handshake_ms", c.value}, {"first_byte_ms", c.value}};
    ServiceEngine engine(nullptr, "0A1B2C3D-0000-1111-2222-333344445555", "");
    ProcessSettings() = saved;
    EXPECT_EQ(engine.Limits().firstRequestMs, c.want ? c.want : defaults.firstRequestMs);
    EXPECT_EQ(engine.Limits().handshakeMs, c.want ? c.want : defaults.handshakeMs);
    EXPECT_EQ(engine.Limits().firstByteMs, c.want ? c.want : defaults.firstByteMs);
  }
}

// An interrupted poll is tried again at once; any other poll failure ends the listener, and
// nobody answers afterwards.
TEST(ListenerLimits, OnlyAnInterruptedPollLetsTheListenerGoOn) {
  const struct {
    int err;
    bool serves;
  } cases[] = {{EINTR, true}, {ENOMEM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    TempFolder dir;
    ListenerPollEnv env;
    UseEnv use(&env);
    RunningEngine svc(enginetest::FixedKey(21), false);
    ASSERT_EQ(svc.InitResult(), 0u);
    env.Watch(svc.Port());
    env.Fail(3, c.err);
    ASSERT_TRUE(WaitFor([&] { return env.FailuresLeft() < 3; }, 10000));
    PrimaryProtocol::Status st;
    const uint32_t rc = mgmt::RoundTrip(svc.Plain(1500),
                                        mgmt::MakeRequest("after-poll-failure", 0, svc.Key()), &st);
    EXPECT_EQ(rc == 0, c.serves) << rc;
    if (c.serves) {
      EXPECT_EQ(st.id(), "after-poll-failure");
    }
    svc.Stop();
  }
}

// Connections that queued up while the listener was busy are all taken in one pass.
TEST(ListenerLimits, AcceptsEveryQueuedConnectionAtOnce) {
  TempFolder dir;
  ListenerPollEnv env;
  UseEnv use(&env);
  RunningEngine svc(enginetest::FixedKey(22), false,
                    WithLimits([](ServiceLimits& l) { l.firstRequestMs = 30000; }));
  ASSERT_EQ(svc.InitResult(), 0u);
  // A failed check must not leave the listener held.
  struct Releaser {
    ListenerPollEnv* env;
    ~Releaser() { env->Release(); }
  } releaser{&env};
  env.Watch(svc.Port());
  ASSERT_TRUE(env.Hold());
  std::vector<int> idle = mgmt::OpenIdleConnections(svc.Port(), 40);
  ASSERT_EQ(idle.size(), 40u);
  const uint64_t before = svc.Engine().Passes();
  env.Release();
  ASSERT_TRUE(WaitFor([&] { return svc.Engine().PendingCount() == 40; }));
  EXPECT_LE(svc.Engine().Passes() - before, 3u);
  mgmt::CloseAll(&idle);
  svc.Stop();
}

// True when the service closed the socket within ms (an end or a reset).
bool ClosedWithin(int fd, int ms) {
  char b;
  const ssize_t r = testutil::ReadWithin(fd, &b, 1, ms);
  return r == 0 || r == -1;
}

// When the table is full, the oldest connection of the busiest address makes room for
// the newcomer: nobody is refused, a remote crowd never takes the share of 127.0.0.1,
// and the loopback crowd never blocks a remote client.
TEST(ListenerLimits, TheOldestOfTheBusiestAddressGivesWay) {
  // A table of 40: 10 kept for 127.0.0.1, 3 per remote address.
  auto tune = WithLimits([](ServiceLimits& l) {
    l.maxWaiting = 40;
    l.firstRequestMs = 30000;
    l.firstByteMs = 30000;
    l.handshakeMs = 30000;
  });
  struct Wave {
    const char* source;  // "": 127.0.0.1
    size_t count;
    size_t closed;  // how many of the wave's oldest give way in the end
  };
  struct Case {
    const char* name;
    std::vector<Wave> waves;
  } cases[] = {
      {"loopback beyond the table", {{"", 45, 5}}},
      {"one remote address beyond its part", {{"127.0.0.3", 6, 3}}},
      // The remote part (30) is full when 127.0.0.13 comes: the addresses with the
      // oldest connections give way one each, the local sockets none.
      {"a remote crowd beside local sockets",
       {{"127.0.0.3", 3, 1},
        {"127.0.0.4", 3, 1},
        {"", 10, 0},
        {"127.0.0.5", 3, 1},
        {"127.0.0.6", 3, 0},
        {"127.0.0.7", 3, 0},
        {"127.0.0.8", 3, 0},
        {"127.0.0.9", 3, 0},
        {"127.0.0.10", 3, 0},
        {"127.0.0.11", 3, 0},
        {"127.0.0.12", 3, 0},
        {"127.0.0.13", 3, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    RunningEngine svc(enginetest::FixedKey(23), false, tune);
    ASSERT_EQ(svc.InitResult(), 0u);
    std::vector<std::vector<int>> opened;
    for (const Wave& w : c.waves) {
      opened.push_back(mgmt::OpenIdleConnectionsFrom(svc.Port(), w.count, w.source));
      ASSERT_EQ(opened.back().size(), w.count);
      // Accepts keep the order of the connects; a pause between waves keeps their ages apart.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (size_t i = 0; i < c.waves.size(); ++i) {
      SCOPED_TRACE(c.waves[i].source);
      for (size_t j = 0; j < opened[i].size(); ++j) {
        if (j < c.waves[i].closed)
          EXPECT_TRUE(ClosedWithin(opened[i][j], 10000)) << "old connection " << j << " gave way";
        else
          EXPECT_FALSE(ClosedWithin(opened[i][j], 20)) << "connection " << j << " kept waiting";
      }
    }
    PrimaryProtocol::Status st;
    EXPECT_EQ(mgmt::RoundTrip(svc.Tls(), mgmt::MakeRequest("remote", 0, svc.Key()), &st), 0u);
    EXPECT_EQ(st.id(), "remote");
    EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("local", 0, svc.Key()), &st), 0u);
    EXPECT_EQ(st.id(), "local");
    for (auto& fds : opened) mgmt::CloseAll(&fds);
    svc.Stop();
  }
}

// The first request is due a fixed time after the accept: bytes that trickle in do not
// move the deadline, over plain TCP or TLS.
TEST(ListenerLimits, TricklingBytesDoNotExtendTheFirstRequestDeadline) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempFolder dir;
    RunningEngine svc(enginetest::FixedKey(25), false,
                      WithLimits([](ServiceLimits& l) { l.firstRequestMs = 800; }));
    ASSERT_EQ(svc.InitResult(), 0u);
    mgmt::ClientOptions o = tls ? svc.Tls(10000) : svc.Plain(10000);
    mgmt::Client client;
    ASSERT_EQ(client.Connect(o), 0u);
    const auto start = std::chrono::steady_clock::now();
    // A ping of some 100 bytes, one byte each 50 ms: whole only after 5 s.
    PrimaryProtocol::Request ping = mgmt::MakeRequest(std::string(60, 'p'), 0, svc.Key());
    const std::string frame = mgmt::Frame(ping);
    ASSERT_GT(frame.size(), 100u);
    EXPECT_NE(client.SendRaw(frame, 1, 50), 0u) << "the service waited for the whole trickle";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000));
    svc.Stop();
  }
}

// Sockets from one address that never start TLS hold only a few handshakes, and only
// for the short first-byte wait: a TLS client from elsewhere is served meanwhile.
TEST(ListenerLimits, SilentTlsPeersLockNobodyOut) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(24), false, WithLimits([](ServiceLimits& l) {
                      l.handshakeMs = 30000;
                      l.firstByteMs = 300;
                    }));
  ASSERT_EQ(svc.InitResult(), 0u);
  std::vector<int> silent = mgmt::OpenIdleConnectionsFrom(svc.Port(), 64, "127.0.0.3");
  ASSERT_EQ(silent.size(), 64u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc.Tls(), mgmt::MakeRequest("tls-ping", 0, svc.Key()), &st), 0u);
  EXPECT_EQ(st.id(), "tls-ping");
  // Every silent socket is closed well before the 30 s handshake limit.
  char b;
  for (int fd : silent) {
    const ssize_t r = testutil::ReadWithin(fd, &b, 1, 10000);
    ASSERT_TRUE(r == 0 || r == -1) << r;
  }
  mgmt::CloseAll(&silent);
  svc.Stop();
}

}  // namespace
