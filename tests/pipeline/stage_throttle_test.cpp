// Bandwidth budgets: shares over live stage threads and the measured rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "stage_fixtures.h"

using namespace stagetest;

namespace {

class ThrottleProbe : public TestStage {
 public:
  using TestStage::TestStage;
  int64_t ThrottleNow(uint64_t start, uint64_t bytes, uint64_t rate) {
    std::unique_lock<std::mutex> lk(lock_);
    return Throttle(lk, start, bytes, rate);
  }
};

}  // namespace

TEST(StageThrottle, ProviderSharesOverLiveStages) {
  BandLimitProvider band(3, 900);
  EXPECT_EQ(band.Share(), 300u);
  band.StageEnded();
  EXPECT_EQ(band.LiveStages(), 2u);
  EXPECT_EQ(band.Share(), 450u);
  band.StageEnded();
  band.StageEnded();  // never below one live stage
  EXPECT_EQ(band.LiveStages(), 1u);
  EXPECT_EQ(band.Share(), 900u);
  // A budget smaller than the stage count still limits: the share never
  // drops to 0, which every throttling stage reads as "unlimited".
  struct Tiny {
    uint64_t live, total, share;
  };
  for (Tiny t : {Tiny{3, 2, 1}, Tiny{8, 7, 1}, Tiny{2, 0, 0}}) {
    BandLimitProvider tiny(t.live, t.total);
    EXPECT_EQ(tiny.Share(), t.share) << t.live << " " << t.total;
    tiny.StageEnded();
    EXPECT_EQ(tiny.Share(), t.total == 0 ? 0u : std::max<uint64_t>(1, t.total / (t.live - 1)));
  }
  EXPECT_EQ(ThrottleTargetTicks(1000, 1000), 100000u);
  EXPECT_EQ(ThrottleTargetTicks(UINT64_MAX, 1), UINT64_MAX);
}

TEST(StageThrottle, TimeAlreadyPassedOrClearedFlagReturnsAtOnce) {
  TimingBase clock = TimingBase::StartNow();
  clock.start_counter -= 10ull * 1000000000ull;  // the clock has run 10 s
  auto ctx = MakeContext(nullptr, nullptr, &clock);
  ThrottleProbe probe(ctx);
  auto t0 = std::chrono::steady_clock::now();
  // Started 10 s ago, needed 1 s: nothing left to wait.
  EXPECT_LE(probe.ThrottleNow(0, 1000, 1000), 0);
  // A cleared running flag ends the wait at once, with time still missing.
  ctx->StopRunning();
  EXPECT_GT(probe.ThrottleNow(ctx->Now(), 3600ull * 1000, 1000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(StageThrottle, ChainsShareTheBudgetAndMeetTheLimit) {
  constexpr uint64_t kRate = 8ull << 20;     // 8 MiB/s for the whole job
  constexpr uint64_t kBlock = 256ull << 10;  // 256 KiB blocks
  TimingBase clock = TimingBase::StartNow();
  RunFlag running{1};
  auto band = std::make_shared<BandLimitProvider>(2, kRate);
  DiskProgress pa, pb;
  auto ca = MakeContext(&pa, &running, &clock);
  auto cb = MakeContext(&pb, &running, &clock);
  for (auto* c : {ca.get(), cb.get()}) c->sectors_per_block = kBlock / 512;
  // Chain A moves 1 MiB, chain B 3 MiB: A ends half-way, B then gets it all.
  auto* a = new TestSource(ca, 4);
  auto* b = new TestSource(cb, 12);
  a->SetNext(new TestStage(ca));
  b->SetNext(new TestStage(cb));
  a->SetBandLimit(band);
  b->SetBandLimit(band);

  ASSERT_EQ(a->Start(), 0);
  ASSERT_EQ(b->Start(), 0);
  ASSERT_TRUE(WaitResult(*ca));
  ASSERT_TRUE(WaitResult(*cb));
  a->Stop(false);
  b->Stop(false);

  // Rates on the chains' own clock (ticks of 10 us), from the first block
  // started to the last one let go.
  auto secs = [](uint64_t from, uint64_t to) { return static_cast<double>(to - from) / 100000.0; };
  // While both ran, A had half of the budget: never more. A loaded machine may run slower than
  // the limit, so the lower bound only shows that the budget was not cut far below its share.
  double a_secs = secs(a->first_tick, a->last_tick);
  EXPECT_LE(4.0 * kBlock / a_secs, kRate / 2.0 * 1.10) << a_secs;
  EXPECT_GE(4.0 * kBlock / a_secs, kRate / 2.0 * 0.50) << a_secs;
  // The job as a whole ran at the limit, never above it.
  double all_secs =
      secs(std::min(a->first_tick, b->first_tick), std::max(a->last_tick, b->last_tick));
  EXPECT_LE(16.0 * kBlock / all_secs, static_cast<double>(kRate) * 1.10) << all_secs;
  EXPECT_GE(16.0 * kBlock / all_secs, static_cast<double>(kRate) * 0.50) << all_secs;
  EXPECT_EQ(band->LiveStages(), 1u);
  EXPECT_EQ(band->Share(), kRate);
  delete a;
  delete b;
}
