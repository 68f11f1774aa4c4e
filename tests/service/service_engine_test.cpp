// The listener against real clients over loopback: plain TCP from 127.0.0.1, TLS from
// 127.0.0.2, authorisation, dispatch, and peers that misbehave.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/logger.h"
#include "engine_fixture.h"
#include "platform/env.h"
#include "primary_constants.h"
#include "service/dispatch.h"
#include "support/test_util.h"

using enginetest::RunningEngine;
using enginetest::TempFolder;
using enginetest::WaitFor;

namespace {

bool HasKind(const PrimaryProtocol::Status& s, int kind) {
  for (int k : s.kinds()) {
    if (k == kind) return true;
  }
  return false;
}

TEST(ServiceEngineTest, PingPlainAndTlsGetFullReplyAndBarePingIsLimited) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(1));
  ASSERT_EQ(svc.InitResult(), 0u);
  struct Case {
    const char* name;
    bool tls;
    bool signedPing;
    bool full;
  } cases[] = {
      {"plain signed", false, true, true},
      {"tls signed", true, true, true},
      {"plain bare", false, false, false},
      {"tls bare", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrimaryProtocol::Request ping =
        mgmt::MakeRequest("ping-1", 0, c.signedPing ? svc.Key() : nullptr);
    PrimaryProtocol::Status st;
    ASSERT_EQ(mgmt::RoundTrip(c.tls ? svc.Tls() : svc.Plain(), ping, &st), 0u);
    EXPECT_EQ(st.id(), "ping-1");
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(st.source_id(), "0A1B2C3D-0000-1111-2222-333344445555");
    EXPECT_FALSE(st.version().empty());
    EXPECT_EQ(st.has_address(), c.full);
    EXPECT_EQ(HasKind(st, 2), c.full);
    if (c.full) {
      EXPECT_EQ(st.address().substr(0, st.address().find(';')), std::to_string(svc.Port()));
    }
  }
}

TEST(ServiceEngineTest, TlsPeerIsNeverServedInPlainText) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(1));
  ASSERT_EQ(svc.InitResult(), 0u);
  // A plain frame from 127.0.0.2 is taken as the start of a TLS handshake and fails it.
  std::vector<int> fds = mgmt::OpenIdleConnections(svc.Port(), 1, true);
  ASSERT_EQ(fds.size(), 1u);
  std::string frame = mgmt::Frame(mgmt::MakeRequest("p", 0, svc.Key()));
  ASSERT_EQ(write(fds[0], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  char buf[256];
  ssize_t n =
      testutil::ReadWithin(fds[0], buf, sizeof(buf), 10000);  // TLS alert or close, never a status
  ASSERT_NE(n, testutil::kReadTimedOut) << "neither an answer nor a close";
  EXPECT_TRUE(n <= 0 || static_cast<uint8_t>(buf[0]) == 0x15) << n;
  mgmt::CloseAll(&fds);
}

// Key or none, by type, with no, short, wrong and right tokens: served (a status comes
// back) or refused (closed without an answer; a bare ping is served limited instead).
TEST(ServiceEngineTest, AuthorisationOverTheWire) {
  TempFolder dir;
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "keyless");
    RunningEngine svc(keyed ? enginetest::FixedKey(9) : nullptr);
    ASSERT_EQ(svc.InitResult(), 0u);
    std::unique_ptr<KeyBind> other = enginetest::FixedKey(77);
    enum Token { kNone, kShort, kWrong, kRight };
    for (uint32_t type : {0u, 16u, 79u}) {
      for (Token t : {kNone, kShort, kWrong, kRight}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " token " << t);
        PrimaryProtocol::Request r = mgmt::MakeRequest("req-7", type);
        if (t == kShort) r.set_token(std::string(31, 'x'));
        if (t == kWrong) mgmt::SignRequest(*other, &r);
        if (t == kRight && keyed) mgmt::SignRequest(*svc.Key(), &r);
        if (t == kRight && !keyed) continue;  // no key, no right token
        mgmt::Client c;
        ASSERT_EQ(c.Connect(svc.Plain()), 0u);
        ASSERT_EQ(c.Send(r), 0u);
        PrimaryProtocol::Status st;
        uint32_t rc = c.ReadStatus(&st);
        const bool served = keyed && t == kRight;
        if (type == 0 && t == kNone) {
          ASSERT_EQ(rc, 0u);
          EXPECT_FALSE(st.has_address()) << "bare ping must be limited";
        } else if (served) {
          ASSERT_EQ(rc, 0u);
          EXPECT_EQ(st.id(), "req-7");
        } else {
          EXPECT_EQ(rc, mgmt::kClosedWithoutAnswer);
        }
      }
    }
  }
}

TEST(ServiceEngineTest, KeylessInstallOpenedBySettingFollowsTheKeylessRules) {
  TempFolder dir;
  RunningEngine svc(nullptr, /*allowUnauthenticated=*/true);
  ASSERT_EQ(svc.InitResult(), 0u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("p", 0), &st), 0u);
  EXPECT_TRUE(st.has_address()) << "a bare ping is served in full";
  ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("j", 16), &st), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_ACCEPTED) << "the job was let through and started";
  for (uint32_t type : {2u, 10u, 11u}) {
    EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("x", type), &st),
              mgmt::kClosedWithoutAnswer)
        << type;
  }
  PrimaryProtocol::Request withToken = mgmt::MakeRequest("t", 16);
  withToken.set_token(std::string(64, 'a'));
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), withToken, &st), mgmt::kClosedWithoutAnswer);
  // Hosts make a ping no longer bare; the setting lets it through as well.
  PrimaryProtocol::Request hosts = mgmt::MakeRequest("h", 0);
  hosts.add_hosts("127.0.0.1");
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), hosts, &st), 0u);
}

TEST(ServiceEngineTest, KeylessInstallServesOnlyTheLimitedPingByDefault) {
  TempFolder dir;
  RunningEngine svc(nullptr);
  ASSERT_EQ(svc.InitResult(), 0u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("p", 0), &st), 0u);
  EXPECT_FALSE(st.has_address());
  PrimaryProtocol::Request hosts = mgmt::MakeRequest("h", 0);
  hosts.add_hosts("127.0.0.1");
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), hosts, &st), mgmt::kClosedWithoutAnswer);
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("j", 16), &st),
            mgmt::kClosedWithoutAnswer);
}

TEST(ServiceEngineTest, TypeTwoIsSignedOverTheWholeRequest) {
  TempFolder dir;
  // A worker that starts and goes at once: the action then waits for its attach.
  enginetest::WriteFile("qm.exe", "#!/bin/sh\nexit 0\n", 0700);
  RunningEngine svc(enginetest::FixedKey(3), false,
                    [](ServiceEngine& e) { e.SetFlavour(BuildFlavour::Windows()); });
  ASSERT_EQ(svc.InitResult(), 0u);
  PrimaryProtocol::Request cmd = mgmt::MakeRequest("cmd-1", 2);
  cmd.mutable_execute_request()->set_command("/bin/true");
  mgmt::SignRequest(*svc.Key(), &cmd);
  PrimaryProtocol::Status st;
  // Taken (its action waits for a worker), not closed as refused.
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), cmd, &st), mgmt::kNoAnswerYet);

  PrimaryProtocol::Request changed(cmd);
  changed.mutable_execute_request()->set_command("/bin/false");
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), changed, &st), mgmt::kClosedWithoutAnswer);
  // The id-and-type token of other types does not sign a type-2 request.
  PrimaryProtocol::Request byId = cmd;
  uint8_t mac[kRequestMacLength];
  ASSERT_TRUE(ComputeRequestMac(*svc.Key(), "cmd-1", 2, mac));
  byId.set_token(std::string(reinterpret_cast<char*>(mac), sizeof(mac)));
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(), byId, &st), mgmt::kClosedWithoutAnswer);
}

// With a field repeated, the parser keeps the last value; the token must fit that value,
// and the reply names it: what is checked is what is served.
TEST(ServiceEngineTest, DuplicateFieldsServeTheCheckedRequest) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(5));
  ASSERT_EQ(svc.InitResult(), 0u);
  const std::string padding(1500, 'p');
  auto body = [&](const std::string& tokenFor) {
    std::string token = mgmt::RequestToken(*svc.Key(), mgmt::MakeRequest(tokenFor, 0));
    return mgmt::FieldBytes(1, "first") + mgmt::VarintFieldBytes(2, 0) +
           mgmt::FieldBytes(4, token) + mgmt::FieldBytes(14, padding) +
           mgmt::FieldBytes(1, "second");
  };
  PrimaryProtocol::Status st;
  mgmt::Client c;
  ASSERT_EQ(c.Connect(svc.Plain()), 0u);
  ASSERT_EQ(c.SendRaw(mgmt::FrameBody(body("second"))), 0u);
  ASSERT_EQ(c.ReadStatus(&st), 0u);
  EXPECT_EQ(st.id(), "second");
  EXPECT_TRUE(st.has_address());

  mgmt::Client d;
  ASSERT_EQ(d.Connect(svc.Plain()), 0u);
  ASSERT_EQ(d.SendRaw(mgmt::FrameBody(body("first"))), 0u);
  EXPECT_TRUE(d.ClosedWithoutAnswer());
}

TEST(ServiceEngineTest, SlowAndSilentClientsDoNotStallOthers) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(2));
  ASSERT_EQ(svc.InitResult(), 0u);
  std::vector<int> silentTls = mgmt::OpenIdleConnections(svc.Port(), 3, true);
  std::vector<int> silentPlain = mgmt::OpenIdleConnections(svc.Port(), 3, false);
  ASSERT_EQ(silentTls.size(), 3u);
  ASSERT_EQ(silentPlain.size(), 3u);

  // A client that sends half a request and stops.
  std::string frame = mgmt::Frame(mgmt::MakeRequest("slow", 0, svc.Key()));
  mgmt::Client slow;
  ASSERT_EQ(slow.Connect(svc.Tls()), 0u);
  ASSERT_EQ(slow.SendRaw(frame.substr(0, frame.size() / 2)), 0u);

  for (bool tls : {false, true}) {
    auto start = std::chrono::steady_clock::now();
    PrimaryProtocol::Status st;
    ASSERT_EQ(mgmt::RoundTrip(tls ? svc.Tls() : svc.Plain(),
                              mgmt::MakeRequest("fast", 0, svc.Key()), &st),
              0u);
    EXPECT_EQ(st.id(), "fast");
    // Served at once, not after one idle handshake's 3 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  }
  // The slow one is still served once the rest arrives, even in one-byte pieces.
  ASSERT_EQ(slow.SendRaw(frame.substr(frame.size() / 2), 1, 2), 0u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(slow.ReadStatus(&st), 0u);
  EXPECT_EQ(st.id(), "slow");

  // Silent connections are dropped after the first-request deadline (3 s here).
  char b;
  EXPECT_EQ(testutil::ReadWithin(silentPlain[0], &b, 1, 10000), 0);
  EXPECT_TRUE(WaitFor([&] { return svc.Engine().PendingCount() == 0; }, 5000));
  mgmt::CloseAll(&silentTls);
  mgmt::CloseAll(&silentPlain);
}

TEST(ServiceEngineTest, OversizeAndMalformedFirstFramesAreClosedUnanswered) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(4));
  ASSERT_EQ(svc.InitResult(), 0u);
  PrimaryProtocol::Request noType;
  noType.set_id("x");
  const std::string cases[] = {
      mgmt::LengthPrefix(262145) + std::string(100, 'a'),  // above the cap before authorisation
      mgmt::LengthPrefix(0),                               // empty frame
      mgmt::Frame(noType),                                 // no type
      mgmt::FrameBody(std::string("\xff\xff\xff", 3)),     // not a message
  };
  for (const std::string& bytes : cases) {
    mgmt::Client c;
    ASSERT_EQ(c.Connect(svc.Plain()), 0u);
    ASSERT_EQ(c.SendRaw(bytes), 0u);
    EXPECT_TRUE(c.ClosedWithoutAnswer());
  }
  // A frame just at the cap is read and served.
  PrimaryProtocol::Request big = mgmt::MakeRequest("big", 0, svc.Key());
  big.set_text_20(std::string(262144 - 200, 'b'));
  big.mutable_text_20()->resize(big.text_20().size() + (262144 - big.ByteSizeLong()));
  ASSERT_EQ(big.ByteSizeLong(), 262144u);
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), big, &st), 0u);
  EXPECT_EQ(st.id(), "big");
}

TEST(ServiceEngineTest, IdleConnectionsGrowThePollSet) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(6), false, [](ServiceEngine& e) {
    ServiceLimits l = e.Limits();
    l.firstRequestMs = 30000;
    e.SetLimits(l);
  });
  ASSERT_EQ(svc.InitResult(), 0u);
  std::vector<int> idle = mgmt::OpenIdleConnections(svc.Port(), 126);
  ASSERT_EQ(idle.size(), 126u);
  ASSERT_TRUE(WaitFor([&] { return svc.Engine().PendingCount() == 126; }));
  EXPECT_EQ(svc.Engine().PollSlots(), 128u);
  std::vector<int> more = mgmt::OpenIdleConnections(svc.Port(), 3);
  ASSERT_TRUE(WaitFor([&] { return svc.Engine().PendingCount() == 129; }));
  EXPECT_EQ(svc.Engine().PollSlots(), 256u);
  // Still answering.
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("p", 0, svc.Key()), &st), 0u);
  mgmt::CloseAll(&idle);
  mgmt::CloseAll(&more);
  EXPECT_TRUE(WaitFor([&] { return svc.Engine().PendingCount() == 0; }));
  EXPECT_EQ(svc.Engine().PollSlots(), 256u) << "the set never shrinks";
}

TEST(ServiceEngineTest, DispatchAnswersByType) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(8));
  ASSERT_EQ(svc.InitResult(), 0u);
  struct Case {
    uint32_t type;
    uint32_t code;
  } cases[] = {
      {7, kCodeFailed},           // unknown
      {42, kCodeFailed},          // no tape discovery in this build
      {0x7FFFFFFF, kCodeFailed},  // unknown
      {1, 1},                     // cancel of no job
      {67, 5},                    // file engine: never served
      {66, 4},                    // file engine: a download without a file hint
      {0xFFFFFFFFu, 4},           // manager relay, no endpoint
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    PrimaryProtocol::Status st;
    ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), mgmt::MakeRequest("d-1", c.type, svc.Key()), &st), 0u);
    EXPECT_EQ(st.id(), "d-1");
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(st.code(), c.code);
  }
}

PrimaryProtocol::Request CipherRequest(uint32_t type, uint32_t flags, const KeyBind& key) {
  PrimaryProtocol::Request r =
      mgmt::MakeRequest("0123456789abcdef0123456789abcdef0123-tail", type, &key);
  r.set_flags(flags);
  auto* cp = r.mutable_source()->mutable_cipher_params();
  cp->set_master_key("m");
  cp->set_backup_token("b");
  return r;
}

// Test wall clock: stands still at a fixed start plus an offset the test sets.
class ShiftedClock : public EnvWrapper {
 public:
  ShiftedClock() : EnvWrapper(Env::Default()), start_(Env::Default()->NowMicros()) {}
  int64_t NowMicros() override { return start_ + shift.load(); }
  std::atomic<int64_t> shift{0};

 private:
  const int64_t start_;
};

// The store belongs to the listener thread: while Run goes on the test follows it through
// the engine's log lines (each written before the request's answer), and reads the store
// itself only after Run returned.
TEST(ServiceEngineTest, CipherParamsAreStoredOnceAndExpire) {
  TempFolder dir;
  ShiftedClock clock;
  Env* previous = Env::SetCurrent(&clock);
  {
    Logger log("engine.log", true, 0);
    log.SetDebug(true);
    auto lines = [&](const std::string& text) {
      const std::string all = testutil::ReadFile(dir.Path() + "/engine.log");
      size_t count = 0;
      for (size_t at = all.find(text); at != std::string::npos;
           at = all.find(text, at + text.size()))
        ++count;
      return count;
    };
    const std::string stored = "New CipherParams on source-side", erased = "Erase CipherParams";
    RunningEngine svc(enginetest::FixedKey(10), false, nullptr, &log);
    ASSERT_EQ(svc.InitResult(), 0u);
    PrimaryProtocol::Status st;
    ASSERT_EQ(mgmt::RoundTrip(svc.Plain(), CipherRequest(149, 0, *svc.Key()), &st), 0u);
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED)
        << "without the encryption bit nothing is stored";
    EXPECT_EQ(lines(stored), 0u);
    ASSERT_EQ(
        mgmt::RoundTrip(svc.Plain(), CipherRequest(149, kFlagSourceEncryption, *svc.Key()), &st),
        0u);
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(lines(stored), 1u);
    // A job that stores parameters and then cannot start (its proxy side names no
    // endpoint manager) is answered as failed; what was stored stays as it was.
    ASSERT_EQ(
        mgmt::RoundTrip(svc.Plain(),
                        CipherRequest(17, kFlagSourceEncryption | kFlagProxySide, *svc.Key()), &st),
        0u);
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(st.code(), 4u);
    EXPECT_EQ(lines(stored), 1u);
    clock.shift = 1800LL * 1000000;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // two sweeps at 200 ms polls
    EXPECT_EQ(lines(erased), 0u) << "kept for 1800 s";
    clock.shift = 1801LL * 1000000;
    EXPECT_TRUE(WaitFor([&] { return lines(erased) == 1; }));
    svc.Stop();
    EXPECT_EQ(svc.Engine().CipherParamsCount(), 0u);
  }
  Env::SetCurrent(previous);
}

TEST(ServiceEngineTest, AttachIsTakenOnlyFromLoopbackWithItsToken) {
  TempFolder dir;
  for (bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "keyed" : "keyless");
    RunningEngine svc(keyed ? enginetest::FixedKey(11) : nullptr);
    ASSERT_EQ(svc.InitResult(), 0u);
    ServiceEngine& e = svc.Engine();
    HandlerToken text;
    ASSERT_TRUE(e.MakeHandlerTokenFor("job-1", &text));
    uint8_t mac[kRequestMacLength];
    ASSERT_TRUE(ParseHandlerToken(text, mac));
    PrimaryProtocol::Request attach = mgmt::MakeRequest("job-1", 15);
    attach.set_token(std::string(reinterpret_cast<char*>(mac), sizeof(mac)));
    EXPECT_EQ(e.AuthorizeRequest(attach, true), kAuthOk);
    EXPECT_EQ(e.AuthorizeRequest(attach, false), kAuthRefused);
    PrimaryProtocol::Request proxy(attach);
    proxy.set_id("job-1-proxy");
    EXPECT_EQ(e.AuthorizeRequest(proxy, true), kAuthRefused);
    PrimaryProtocol::Request bare = mgmt::MakeRequest("job-1", 15);
    EXPECT_EQ(e.AuthorizeRequest(bare, true), kAuthRefused);
    // Nothing waits for it yet: the connection is closed without an answer.
    mgmt::Client c;
    ASSERT_EQ(c.Connect(svc.Plain()), 0u);
    ASSERT_EQ(c.Send(attach), 0u);
    EXPECT_TRUE(c.ClosedWithoutAnswer());
  }
}

TEST(ServiceEngineTest, StopsPromptlyAndRefusesASecondListenerOnThePort) {
  TempFolder dir;
  std::unique_ptr<RunningEngine> svc(new RunningEngine(enginetest::FixedKey(12)));
  ASSERT_EQ(svc->InitResult(), 0u);
  ServiceEngine second(nullptr, "id", "");
  EXPECT_EQ(second.Init(svc->Port(), nullptr), static_cast<uint32_t>(EADDRINUSE));
  // Two TLS handshakes that never progress are running when the stop comes.
  std::vector<int> idle = mgmt::OpenIdleConnections(svc->Port(), 2, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  svc->Stop();
  // Well before the pending handshakes' 3 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  svc.reset();
  char b;
  for (int fd : idle) {
    const ssize_t r = testutil::ReadWithin(fd, &b, 1, 10000);
    EXPECT_TRUE(r == 0 || r == -1) << r;  // closed (or reset), not left open
  }
  mgmt::CloseAll(&idle);
}

}  // namespace
