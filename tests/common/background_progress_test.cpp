// BackgroundProgress: periodic resends, owner sends, and the latch after a failed send.
#include "common/background_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Sent {
  bool periodic;  // the thread's copy, not the owner's
  uint32_t code;
  bool hadItemResults;
  Clock::time_point at;
};

// The owner's side: records every send and fails from the Nth on when asked to.
struct Recorder {
  std::mutex mu;
  std::vector<Sent> sent;
  const PrimaryProtocol::Status* periodicCopy = nullptr;
  size_t failFrom = SIZE_MAX;
  int32_t failWith = 32;

  static int32_t Send(void* context, PrimaryProtocol::Status* status, uint32_t code) {
    auto* self = static_cast<Recorder*>(context);
    std::lock_guard<std::mutex> hold(self->mu);
    if (!self->periodicCopy && status->progress() == 1) self->periodicCopy = status;
    status->set_progress(code);  // the callback may change the copy it is given
    self->sent.push_back({status == self->periodicCopy, code,
                          status->has_olr_results() && status->olr_results().has_text_1(),
                          Clock::now()});
    return self->sent.size() >= self->failFrom ? self->failWith : 0;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(mu);
    return sent.size();
  }
  bool WaitFor(size_t n, int ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Count() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

PrimaryProtocol::Status Initial() {
  PrimaryProtocol::Status st;
  st.set_id("snapshot-1");
  st.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  // The thread's copy is told apart by this mark until the callback rewrites it.
  st.set_progress(1);
  st.mutable_olr_results()->set_text_1("items");
  return st;
}

TEST(BackgroundProgressTest, StopWithinThePeriodSendsNothing) {
  Recorder rec;
  {
    BackgroundProgress progress(Initial(), &Recorder::Send, &rec, 10000);
    progress.Stop(true);
    progress.Stop(true);  // a second stop does nothing
  }
  EXPECT_EQ(rec.Count(), 0u);
}

TEST(BackgroundProgressTest, ResendsPeriodicallyAndOwnerSendsSkipTheNextResend) {
  constexpr int kPeriodMs = 150;
  Recorder rec;
  BackgroundProgress progress(Initial(), &Recorder::Send, &rec, kPeriodMs);
  ASSERT_TRUE(rec.WaitFor(2, 5000));
  // The owner's send goes out at once with its code and the item results, once.
  EXPECT_EQ(progress.SendFinal(7), 0);
  const size_t finalAt = rec.Count() - 1;
  EXPECT_EQ(progress.SendFinal(9), 0);
  ASSERT_TRUE(rec.WaitFor(finalAt + 4, 5000));
  progress.Stop(true);

  std::lock_guard<std::mutex> hold(rec.mu);
  for (size_t i = 0; i < finalAt; ++i) {
    EXPECT_TRUE(rec.sent[i].periodic) << i;
    EXPECT_EQ(rec.sent[i].code, 0u) << i;
  }
  const Sent& first = rec.sent[finalAt];
  const Sent& second = rec.sent[finalAt + 1];
  EXPECT_FALSE(first.periodic);
  EXPECT_EQ(first.code, 7u);
  EXPECT_TRUE(first.hadItemResults);
  EXPECT_FALSE(second.periodic);
  EXPECT_EQ(second.code, 9u);
  EXPECT_FALSE(second.hadItemResults);  // cleared after the first owner's send
  // Later resends carry the owner's last code; the one due right after the owner's
  // send was skipped, so the gap spans at least one more period.
  const Sent& resend = rec.sent[finalAt + 2];
  EXPECT_TRUE(resend.periodic);
  EXPECT_EQ(resend.code, 9u);
  EXPECT_GE(resend.at - rec.sent[finalAt - 1].at, std::chrono::milliseconds(kPeriodMs * 2 - 20));
}

TEST(BackgroundProgressTest, FailedSendEndsAllSending) {
  struct Case {
    const char* name;
    bool failPeriodic;  // else the owner's send fails first
  };
  for (const Case& c : {Case{"periodic send fails", true}, Case{"owner's send fails", false}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    rec.failFrom = 1;
    rec.failWith = 32;
    BackgroundProgress progress(Initial(), &Recorder::Send, &rec, c.failPeriodic ? 20 : 10000);
    if (c.failPeriodic) {
      ASSERT_TRUE(rec.WaitFor(1, 5000));
    } else {
      EXPECT_EQ(progress.SendFinal(3), 32);
    }
    // Nothing is sent any more, by the thread or by the owner; the error comes back.
    EXPECT_EQ(progress.SendFinal(4), 32);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    progress.Stop(true);
    EXPECT_EQ(rec.Count(), 1u);
  }
}

}  // namespace
