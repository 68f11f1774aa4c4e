// The listener under pressure: many idle connections, silent TLS peers, failing
// polls and bursts of connections, against real loopback clients.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>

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
      ++listenerPolls_;
      if (failures_ > 0) {
        --failures_;
        l.unlock();
        errno = ENOMEM;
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
  void Fail(int times) {
    std::lock_guard<std::mutex> l(mu_);
    failures_ = times;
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
      if (getsockopt(fds[i].fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) return true;
    }
    return false;
  }

  std::atomic<uint16_t> port_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  int failures_ = 0;
  bool hold_ = false;
  bool holding_ = false;
  uint64_t listenerPolls_ = 0;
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
  for (uint64_t limit : {16ull, 64ull, 128ull, 1024ull, 4096ull, 20000ull, ~0ull}) {
    SCOPED_TRACE(limit);
    WaitingCaps caps = ComputeWaitingCaps(limits, limit);
    // A quarter of the descriptors stays for the rest of the service.
    EXPECT_LE(caps.total, limit - limit / 4);
    EXPECT_LE(caps.total, limits.maxWaiting);
    EXPECT_GE(caps.total, previousTotal);
    // One address never fills what may wait, nor every handshake.
    EXPECT_LE(caps.perPeer, std::max<size_t>(caps.total / 2, 1));
    EXPECT_LE(caps.handshakes, caps.total);
    EXPECT_LE(caps.handshakesPerPeer, std::min(caps.perPeer, limits.maxHandshakesPerPeer));
    previousTotal = caps.total;
  }
  EXPECT_GT(ComputeWaitingCaps(limits, 128).perPeer, 0u);
  EXPECT_EQ(ComputeWaitingCaps(limits, 4096).perPeer, limits.maxWaitingPerPeer);
}

// A failing poll is logged and tried again later; the service goes on serving.
TEST(ListenerLimits, PollFailuresDoNotEndTheService) {
  TempFolder dir;
  ListenerPollEnv env;
  UseEnv use(&env);
  RunningEngine svc(enginetest::FixedKey(21), false, WithLimits([](ServiceLimits& l) {
    l.acceptPauseMs = 20;
  }));
  ASSERT_EQ(svc.InitResult(), 0u);
  env.Watch(svc.Port());
  env.Fail(5);
  ASSERT_TRUE(WaitFor([&] { return env.FailuresLeft() == 0; }, 10000));
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("after-poll-failures", 0, svc.Key()), &st), 0u);
  EXPECT_EQ(st.id(), "after-poll-failures");
  svc.Stop();
}

// Connections that queued up while the listener was busy are all taken in one pass.
TEST(ListenerLimits, AcceptsEveryQueuedConnectionAtOnce) {
  TempFolder dir;
  ListenerPollEnv env;
  UseEnv use(&env);
  RunningEngine svc(enginetest::FixedKey(22), false, WithLimits([](ServiceLimits& l) {
    l.firstRequestMs = 30000;
  }));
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

// The newest connection beyond an address's share is refused; other addresses are
// still served, and so is the same address once its idle connections are gone.
TEST(ListenerLimits, OneAddressCannotTakeEveryWaitingSlot) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(23), false, WithLimits([](ServiceLimits& l) {
    l.maxWaitingPerPeer = 4;
    l.firstRequestMs = 30000;
  }));
  ASSERT_EQ(svc.InitResult(), 0u);
  std::vector<int> idle = mgmt::OpenIdleConnections(svc.Port(), 6);
  ASSERT_EQ(idle.size(), 6u);
  char b;
  for (size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(i);
    const ssize_t r = testutil::ReadWithin(idle[i], &b, 1, i < 4 ? 300 : 10000);
    if (i < 4)
      EXPECT_EQ(r, testutil::kReadTimedOut) << "kept waiting for its request";
    else
      EXPECT_TRUE(r == 0 || r == -1) << "refused: " << r;
  }
  EXPECT_EQ(svc.Engine().PendingCount(), 4u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc.Tls(), mgmt::MakeRequest("other-address", 0, svc.Key()), &st), 0u);
  EXPECT_EQ(st.id(), "other-address");
  mgmt::CloseAll(&idle);
  ASSERT_TRUE(WaitFor([&] { return svc.Engine().PendingCount() == 0; }));
  ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("same-address", 0, svc.Key()), &st), 0u);
  EXPECT_EQ(st.id(), "same-address");
  svc.Stop();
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
