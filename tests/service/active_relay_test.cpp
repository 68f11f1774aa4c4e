// The service's Active relay of one outward-link channel against a worker
// played by the test over loopback.
#include "service/active_relay.h"

#include <gtest/gtest.h>

#include "job_test_peers.h"
#include "support/test_util.h"

namespace {

using peers::Peer;
using PrimaryProtocol::Status;

ActiveRelayTimings Fast(uint32_t attachSeconds = 2) {
  ActiveRelayTimings t;
  t.attachSeconds = attachSeconds;
  t.pollMs = 50;
  t.busyPollMs = 10;
  return t;
}

// The state the worker reported, once the Active has ended; 0 when none came.
uint32_t ReportedState(Active* a) {
  EXPECT_TRUE(testutil::WaitFor([&] { return a->IsFinished(); }, 10000));
  return a->Report().has_state() ? a->Report().state() : 0;
}

TEST(ActiveRelay, ReadsTheWorkersOneReport) {
  struct Case {
    PrimaryProtocol::StatusState state;
    uint32_t code;
  } cases[] = {{PrimaryProtocol::STATE_DONE, 0},
               {PrimaryProtocol::STATE_FAILED, 30},
               {PrimaryProtocol::STATE_CANCELED, 3},
               {PrimaryProtocol::STATE_IN_PROGRESS, 0}};
  for (const Case& k : cases) {
    Active active(nullptr, "chan-1", Fast());
    ASSERT_TRUE(active.Start());
    Peer worker;
    DataChannel* w = worker.Open();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(active.AttachWorker(w));
    Peer second;
    DataChannel* again = second.Open();
    EXPECT_FALSE(active.AttachWorker(again));  // one worker per channel
    delete again;
    Status report;
    report.set_id("chan-1");
    report.set_state(k.state);
    report.set_code(k.code);
    ASSERT_TRUE(worker.SendStatusMsg(report));
    EXPECT_EQ(ReportedState(&active), static_cast<uint32_t>(k.state));
    EXPECT_EQ(active.Report().code(), k.code);
    EXPECT_TRUE(worker.ClosedWithin(3000));  // the worker's channel is closed after its report
  }
}

TEST(ActiveRelay, EndsWithoutAWorkerOrWhenStopped) {
  {
    Active active(nullptr, "chan-2", Fast(1));
    ASSERT_TRUE(active.Start());
    EXPECT_TRUE(testutil::WaitFor([&] { return active.IsFinished(); }, 5000));
    EXPECT_FALSE(active.Runs());
    Peer late;
    DataChannel* w = late.Open();
    EXPECT_FALSE(active.AttachWorker(w));  // too late: the caller keeps the channel
    delete w;
  }
  {
    Active active(nullptr, "chan-3", Fast(60));
    ASSERT_TRUE(active.Start());
    EXPECT_TRUE(active.Runs());
    active.Stop();
    EXPECT_TRUE(testutil::WaitFor([&] { return active.IsFinished(); }, 5000));
    EXPECT_FALSE(active.Report().has_state());
  }
}

}  // namespace
