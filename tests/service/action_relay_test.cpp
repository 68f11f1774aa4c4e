// The action relay against real loopback peers: the test plays the
// management server and the action worker.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "job_test_peers.h"
#include "primary_constants.h"
#include "service/action_relay.h"

using peers::Peer;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

namespace {

ActionTimings Fast() {
  ActionTimings t;
  t.attachSeconds = 2;
  t.pollMs = 100;
  t.busyPollMs = 10;
  return t;
}

struct Running {
  Peer master;
  Peer worker;
  std::unique_ptr<Action> action;

  ActionTimings timings = Fast();

  bool Start(const std::string& id, const Request& first, bool attach = true) {
    DataChannel* m = master.Open();
    if (m == nullptr) return false;
    action.reset(new Action(nullptr, id, m, &first, nullptr, timings));
    if (!action->Start()) return false;
    if (!attach) return true;
    DataChannel* w = worker.Open();
    return w != nullptr && action->AttachWorker(w);
  }
  ~Running() {
    if (action) action->Join(true);
  }
};

Request ActionRequest(const std::string& id, uint32_t type) {
  Request r;
  r.set_id(id);
  r.set_type(type);
  return r;
}

// Runs a proxy connection action up to its switch to raw bytes.
void ReachRawMode(Running* run) {
  ASSERT_TRUE(run->Start("act-11", ActionRequest("act-11", kProxyConnectCommand)));
  Request got;
  ASSERT_EQ(run->worker.ReadRequest(&got, 3000), 0u);
  EXPECT_EQ(got.type(), kProxyConnectCommand);
  Status accepted;
  accepted.set_id("act-11");
  accepted.set_state(PrimaryProtocol::STATE_ACCEPTED);
  ASSERT_TRUE(run->worker.SendStatusMsg(accepted));
  Status done = accepted;
  done.set_state(PrimaryProtocol::STATE_DONE);
  ASSERT_TRUE(run->worker.SendStatusMsg(done));
  Status s;
  ASSERT_EQ(run->master.ReadStatus(&s, 3000), 0u);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_ACCEPTED);
  ASSERT_EQ(run->master.ReadStatus(&s, 3000), 0u);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
}

TEST(ActionRelay, ProxyConnectSwitchesToRawBytesBothWays) {
  Running run;
  ReachRawMode(&run);
  if (HasFatalFailure()) return;
  // From here on the bytes are not messages: they pass unchanged.
  std::string down(20000, '\0');
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(run.master.SendBytes(down.data(), down.size()));
  EXPECT_EQ(run.worker.ReadBytes(down.size(), 3000), down);
  ASSERT_TRUE(run.worker.SendBytes("\x16\x03\x01up", 5));
  EXPECT_EQ(run.master.ReadBytes(5, 3000), std::string("\x16\x03\x01up", 5));
  EXPECT_TRUE(run.action->RawMode());
  // A side that closes ends the relay without a reply.
  run.worker.Channel()->Close();
  EXPECT_TRUE(run.master.ClosedWithin(3000));
}

// Raw bytes are never dropped: a side that takes nothing for the stall limit
// ends the path, and what reached the other side has no gap.
TEST(ActionRelay, RawPathEndsRatherThanDropBytes) {
  Running run;
  run.timings.rawStallMs = 300;
  ReachRawMode(&run);
  if (HasFatalFailure()) return;
  std::string down(32 << 20, '\0');  // far more than the socket buffers hold
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>((i * 7) ^ (i >> 13));
  peers::PeerThread sender([&] { run.master.SendBytes(down.data(), down.size()); });
  // The worker reads nothing for a while, then everything there is.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string got = run.worker.ReadBytes(down.size(), 15000);
  run.worker.Channel()->Close();
  sender.Join();
  EXPECT_FALSE(run.action->Runs());
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), down.size());
  EXPECT_TRUE(got == down.substr(0, got.size())) << "a gap after " << got.size() << " bytes";
}

TEST(ActionRelay, EndsWithOneReply) {
  struct Case {
    const char* name;
    std::string requestId;
    PrimaryProtocol::StatusState workerState;  // 0: the worker answers nothing
    PrimaryProtocol::StatusState reply;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"wrong id refused", "other", PrimaryProtocol::StatusState(0), PrimaryProtocol::STATE_FAILED,
       4},
      {"worker failure passed once", "act", PrimaryProtocol::STATE_FAILED,
       PrimaryProtocol::STATE_FAILED, 77},
      {"done closes", "act", PrimaryProtocol::STATE_DONE, PrimaryProtocol::STATE_DONE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running run;
    ASSERT_TRUE(run.Start("act", ActionRequest(c.requestId, kLinuxActionCommand)));
    if (c.workerState != 0) {
      Request got;
      ASSERT_EQ(run.worker.ReadRequest(&got, 3000), 0u);
      Status s;
      s.set_id("act");
      s.set_state(c.workerState);
      if (c.code) s.set_code(c.code);
      ASSERT_TRUE(run.worker.SendStatusMsg(s));
    }
    Status s;
    ASSERT_EQ(run.master.ReadStatus(&s, 3000), 0u);
    EXPECT_EQ(s.state(), c.reply);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_NE(run.master.ReadStatus(&s, 300), 0u);  // exactly one
    EXPECT_TRUE(run.master.ClosedWithin(3000));
  }
}

TEST(ActionRelay, NoWorkerAndAbort) {
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted" : "no worker");
    Running run;
    ASSERT_TRUE(run.Start("act-n", ActionRequest("act-n", kLinuxActionCommand), false));
    if (abort) run.action->Stop();
    Status s;
    ASSERT_EQ(run.master.ReadStatus(&s, 4000), 0u);
    EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(s.code(), abort ? 3u : 1u);
  }
}

}  // namespace
