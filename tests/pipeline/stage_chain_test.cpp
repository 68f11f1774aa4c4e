// Chains of real stages on real threads: block flow, first error, early
// returns, start failures, stop and deletion, profiling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/logger.h"
#include "stage_fixtures.h"

using namespace stagetest;

namespace {

// mkdtemp replaces the X's in place, so the template has to be a writable array and not a string
// literal. If it fails, the test is marked failed but goes on in /tmp, so callers always get a
// usable path.
std::string TempDir() {
  char tmpl[] = "/tmp/stage_chain_XXXXXX";
  char* dir = mkdtemp(tmpl);
  EXPECT_NE(dir, nullptr);
  return dir ? dir : "/tmp";
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a count of
// 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// source -> `middles` stages -> sink; returns the head, fills the stage pointers.
TestSource* BuildChain(std::shared_ptr<IOContext> ctx, uint64_t blocks, int middles,
                       std::vector<TestStage*>* stages) {
  auto* head = new TestSource(ctx, blocks);
  IOWorker* tail = head;
  // The loop runs middles + 1 times and the last stage made is the sink. With middles 1, stages[0]
  // is the middle stage and stages[1] the sink.
  for (int i = 0; i <= middles; ++i) {
    auto* s = new TestStage(ctx);
    stages->push_back(s);
    tail->SetNext(s);
    tail = s;
  }
  // Deleting the head deletes the whole chain, so the pointers in `stages` are borrowed and must
  // not be used after that.
  return head;
}

}  // namespace

TEST(StageChain, BlocksFlowFromPoolToEndAndBack) {
  struct Case {
    int middles;
    uint64_t blocks;
  };
  for (Case c : {Case{0, 1}, Case{1, 100}, Case{3, 257}}) {
    SCOPED_TRACE(testing::Message() << "middles " << c.middles << " blocks " << c.blocks);
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    std::vector<TestStage*> stages;
    TestSource* head = BuildChain(ctx, c.blocks, c.middles, &stages);
    ASSERT_EQ(head->Start(), 0);
    ASSERT_TRUE(WaitResult(*ctx));
    EXPECT_EQ(ctx->ChainResult(), kChainOk);
    // Abort is asked for only if the flag was already cleared. After a good run this is
    // Stop(false), which is why the flag must still be set on the next line.
    head->Stop(!ctx->IsRunning());
    EXPECT_TRUE(ctx->IsRunning());
    for (TestStage* s : stages) EXPECT_EQ(s->SeenCount(), c.blocks);
    TestStage* sink = stages.back();
    // An index counts sectors, not blocks: at 8 sectors a block, the third block has index 16.
    // Comparing by position also proves that the order was kept.
    for (uint64_t i = 0; i < c.blocks; ++i) ASSERT_EQ(sink->seen[i], i * ctx->sectors_per_block);
    // Every block is back in the source's pool, none lost or duplicated.
    std::vector<IOBlock*> pool = head->Pool();
    EXPECT_EQ(pool.size(), head->PoolSize());
    // The pool holds four blocks however many are sent, so the run of 257 has to recycle them many
    // times.
    EXPECT_EQ(pool.size(), 4u);
    std::sort(pool.begin(), pool.end());
    // After sorting, a block returned twice would sit next to itself and unique would stop short
    // of the end. With the size check this means four different blocks.
    EXPECT_EQ(std::unique(pool.begin(), pool.end()), pool.end());
    EXPECT_EQ(progress.first_status, 0);
    delete head;
  }
}

TEST(StageChain, FailingStageRecordsFirstErrorOnceAndStopsEveryChainOfTheJob) {
  struct Case {
    bool in_sink;
    uint16_t status;
  };
  for (Case c : {Case{false, 17}, Case{true, 0x100A}}) {
    SCOPED_TRACE(testing::Message() << "sink " << c.in_sink << " status " << c.status);
    RunFlag running{1};
    DiskProgress pa, pb;
    auto ca = MakeContext(&pa, &running, nullptr);
    auto cb = MakeContext(&pb, &running, nullptr);
    std::vector<TestStage*> sa, sb;
    // Neither source runs out in practice, so chain b can end only through the flag it shares with
    // a.
    TestSource* a = BuildChain(ca, UINT64_MAX, 1, &sa);
    TestSource* b = BuildChain(cb, UINT64_MAX, 1, &sb);
    TestStage* failing = c.in_sink ? sa[1] : sa[0];
    // This is the 41st block, well past the four in the pool, so the failure hits a chain that is
    // already recycling blocks.
    failing->fail_index = 40 * ca->sectors_per_block;
    failing->fail_status = c.status;
    // b starts first so that it is up before a can fail and clear the shared flag.
    ASSERT_EQ(b->Start(), 0);
    ASSERT_EQ(a->Start(), 0);
    ASSERT_TRUE(WaitResult(*ca));
    ASSERT_TRUE(WaitResult(*cb));
    EXPECT_EQ(ca->ChainResult(), kChainFailed);
    EXPECT_EQ(cb->ChainResult(), kChainFailed);
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(pa.first_status, c.status);
    EXPECT_TRUE(pa.Changed());
    // The chain that was merely stopped reports a failed result but records no status of its own,
    // so the error stays with the job part that caused it.
    EXPECT_EQ(pb.first_status, 0);
    // A later failure does not replace the first one.
    ca->RecordFirstError(19);
    EXPECT_EQ(pa.first_status, c.status);
    a->Stop(true);
    b->Stop(true);
    // The failed block is kept by the failing stage until the chain is deleted.
    EXPECT_TRUE(failing->Holds(failing->fail_index));
    // The counter runs on across chains and tests, so only the difference counts: two chains of
    // source, middle stage and sink make 6.
    int before = Destroyed();
    delete a;
    delete b;
    EXPECT_EQ(Destroyed() - before, 6);
  }
}

// A stage whose thread returns before its input ended must not leave the chain hanging: the wait
// for the result has to finish both when a sink follows it and when it is the last stage itself.
TEST(StageChain, EarlyReturnStillEndsTheSuccessorAndFailsTheChain) {
  for (bool as_sink : {false, true}) {
    SCOPED_TRACE(as_sink ? "early sink" : "early middle");
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    auto* head = new TestSource(ctx, 1000);
    auto* early = new EarlyReturnStage(ctx);
    head->SetNext(early);
    TestStage* sink = nullptr;
    if (!as_sink) {
      sink = new TestStage(ctx);
      early->SetNext(sink);
    }
    ASSERT_EQ(head->Start(), 0);
    ASSERT_TRUE(WaitResult(*ctx));
    EXPECT_EQ(ctx->ChainResult(), kChainFailed);
    EXPECT_EQ(progress.first_status, kStageEndedEarly);
    EXPECT_FALSE(ctx->IsRunning());
    head->Stop(true);
    // The exit code is read after Stop, when the thread has been joined.
    EXPECT_EQ(early->ExitCode(), 5);
    if (sink) {
      EXPECT_EQ(sink->SeenCount(), 0u);
    }
    delete head;
  }
}

TEST(StageChain, ThirdStageRefusingToStartStopsTheStartedOnes) {
  std::string dir = TempDir();
  std::string log = dir + "/chain.log";
  {
    // The context holds a plain pointer to this logger, so the chain is stopped and deleted inside
    // the scope, and the log is read only once the logger is gone.
    Logger logger(log.c_str(), true, 0);
    DiskProgress progress;
    auto ctx = MakeContext(&progress, nullptr, nullptr);
    ctx->logger = &logger;
    auto* head = new TestSource(ctx, UINT64_MAX);
    auto* second = new TestStage(ctx);
    auto* third = new RefusingStage(ctx);
    auto* sink = new TestStage(ctx);
    head->SetNext(second);
    second->SetNext(third);
    third->SetNext(sink);
    EXPECT_EQ(head->Start(), kStageInvalid);
    EXPECT_FALSE(ctx->IsRunning());
    // A failed Start does not join the threads it had already started. The caller still has to
    // call Stop(true), which does so below.
    EXPECT_TRUE(head->HasThread());
    EXPECT_TRUE(second->HasThread());
    EXPECT_FALSE(third->HasThread());
    EXPECT_FALSE(sink->HasThread());
    head->Stop(true);
    EXPECT_FALSE(head->HasThread());
    EXPECT_FALSE(second->HasThread());
    // The sink never ran: no result.
    EXPECT_EQ(ctx->ChainResult(), kChainRunning);
    EXPECT_EQ(progress.first_status, 1);
    delete head;
  }
  std::string text = ReadFile(log);
  // The line is logged by each stage whose successor did not start: second because of third, then
  // head because second passed the error up.
  EXPECT_EQ(CountOf(text, "Failed to start next IOWorker in chain..."), 2u) << text;
}

TEST(StageChain, StopAndDeletion) {
  // A head that never started is deleted with its stages and pool, flag untouched.
  {
    RunFlag running{1};
    auto ctx = MakeContext(nullptr, &running, nullptr);
    std::vector<TestStage*> stages;
    TestSource* head = BuildChain(ctx, 10, 1, &stages);
    int before = Destroyed();
    delete head;
    EXPECT_EQ(Destroyed() - before, 3);
    EXPECT_EQ(running.load(), 1);
  }
  // Stop without abort after the chain ended; a second Start is refused.
  {
    auto ctx = MakeContext(nullptr, nullptr, nullptr);
    std::vector<TestStage*> stages;
    TestSource* head = BuildChain(ctx, 10, 1, &stages);
    ASSERT_EQ(head->Start(), 0);
    // The refused call must not disturb the chain already started, which still has to reach its
    // result below.
    EXPECT_EQ(head->Start(), kStageInvalid);
    ASSERT_TRUE(WaitResult(*ctx));
    head->Stop(false);
    EXPECT_FALSE(head->HasThread());
    EXPECT_FALSE(stages[1]->HasThread());
    EXPECT_TRUE(ctx->IsRunning());
    delete head;
  }
  // Stop with abort on a running chain clears the flag and joins every thread.
  {
    auto ctx = MakeContext(nullptr, nullptr, nullptr);
    ctx->wait_timeout_ms = 60000;  // only the abort's wake can end the waits
    std::vector<TestStage*> stages;
    TestSource* head = BuildChain(ctx, UINT64_MAX, 2, &stages);
    // The slow sink lets the few pool blocks pile up in front of it, so the stages before it are
    // likely to be waiting when the abort comes.
    stages[2]->delay_ms = 1;
    ASSERT_EQ(head->Start(), 0);
    while (stages[2]->SeenCount() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = std::chrono::steady_clock::now();
    head->Stop(true);
    // The bound is half the 60 s wait timeout, so a thread that was not woken would sleep past it
    // and fail the check.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_FALSE(ctx->IsRunning());
    for (TestStage* s : stages) EXPECT_FALSE(s->HasThread());
    EXPECT_EQ(ctx->ChainResult(), kChainFailed);
    delete head;
  }
}

TEST(StageChain, LoopDrainsItsQueueAfterTheInputEnded) {
  auto ctx = MakeContext(nullptr, nullptr, nullptr);
  TestStage holder(ctx);  // pool that released blocks go back to
  auto* sink = new TestStage(ctx);
  for (uint64_t i = 0; i < 6; ++i) {
    IOBlock* b = IOBlock::Create(8, 512, &holder);
    ASSERT_NE(b, nullptr);
    b->index = i;
    sink->Push(b);
  }
  // The blocks and the end of input are all queued before the thread exists, so the loop sees the
  // end already set at its first look and must still handle all six blocks.
  sink->EndInput();
  ASSERT_EQ(sink->Start(), 0);
  ASSERT_TRUE(WaitResult(*ctx));
  sink->Stop(false);
  EXPECT_EQ(ctx->ChainResult(), kChainOk);
  EXPECT_EQ(sink->seen, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
  // The holder is never started and serves only as the queue that blocks return to. The sink is
  // deleted while the holder still exists.
  EXPECT_EQ(holder.QueueSize(), 6u);
  delete sink;
}

TEST(StageChain, BlockBufferAndTags) {
  IOBlock* none = IOBlock::Create(0, 512, nullptr);
  EXPECT_EQ(none, nullptr);

  auto ctx = MakeContext(nullptr, nullptr, nullptr);
  TestStage owner(ctx);
  IOBlock* b = IOBlock::Create(16, 4096, &owner);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->capacity, 16u * 4096u);
  EXPECT_EQ(b->length, b->capacity);
  // One page of headroom lies before the data. As the buffer starts on a page boundary, the data
  // does too.
  EXPECT_EQ(b->headroom, PageSize());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->buffer) % PageSize(), 0u);
  EXPECT_EQ(b->data, b->buffer + b->headroom);
  memset(b->data, 0xAB, b->capacity);  // the whole capacity is writable

  const uint8_t digest[4] = {1, 2, 3, 4};
  ASSERT_TRUE(b->SetTag("SHA512", digest, 4));
  // Without a source pointer, SetTag returns the tag's buffer for the caller to fill.
  ASSERT_NE(b->SetTag("KEY_DATA", 64), nullptr);
  uint32_t len = 0;
  const uint8_t* found = b->FindTag("SHA512", &len);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(memcmp(found, digest, 4), 0);
  EXPECT_EQ(b->FindTag("MD5"), nullptr);

  // Length and flags are changed first so that the reset in Release can be seen: the length goes
  // from 10 back to 65536.
  b->length = 10;
  b->flags = kBlockSnappy | kBlockEncrypted;
  IOBlock::Release(b);
  ASSERT_EQ(owner.QueueSize(), 1u);
  // Released tags are no longer found although their entries stay in the map, so presence must be
  // asked of FindTag and not of `tags`.
  EXPECT_EQ(b->FindTag("SHA512"), nullptr);
  EXPECT_EQ(b->FindTag("KEY_DATA"), nullptr);
  EXPECT_EQ(b->tags.size(), 2u);  // buffers kept for reuse
  EXPECT_EQ(b->length, b->capacity);
  EXPECT_EQ(b->flags, 0u);
  // A smaller tag reuses the kept buffer.
  uint8_t* kept = b->tags["KEY_DATA"].data;
  // The 32 bytes fit in the 64 allocated before, so the same pointer comes back.
  EXPECT_EQ(b->SetTag("KEY_DATA", 32), kept);
}

TEST(StageChain, ProfileLogsTimingOnlyWhenOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "profiling on" : "profiling off");
    std::string dir = TempDir();
    std::string log = dir + "/profile.log";
    TimingBase clock = TimingBase::StartNow();
    TestSource* head = nullptr;
    {
      Logger logger(log.c_str(), true, 0);
      auto ctx = MakeContext(nullptr, nullptr, &clock);
      ctx->logger = &logger;
      ctx->profiling = on ? 1 : 0;
      std::vector<TestStage*> stages;
      head = BuildChain(ctx, 20, 1, &stages);
      stages[0]->delay_ms = 1;
      ASSERT_EQ(head->Start(), 0);
      ASSERT_TRUE(WaitResult(*ctx));
      head->Stop(false);
      // The timings live in the blocks, so they are logged and summed after Stop, when the blocks
      // are back in the pool.
      head->LogProfile();
      uint64_t rounds[kTimingSlots] = {};
      uint64_t ticks1 = 0;
      for (IOBlock* b : head->Pool()) {
        // How the 20 rounds spread over the four blocks depends on scheduling, so only the sum per
        // slot can be checked. The slot is the stage's place in the chain.
        for (uint32_t k = 0; k < kTimingSlots; ++k) rounds[k] += b->timing[k].rounds;
        ticks1 += b->timing[1].ticks;
      }
      if (on) {
        // source, stage and sink each charged every block once
        EXPECT_EQ(rounds[0], 20u);
        EXPECT_EQ(rounds[1], 20u);
        EXPECT_EQ(rounds[2], 20u);
        EXPECT_EQ(rounds[3], 0u);
        // Twenty sleeps of 1 ms take at least 20 ms, so the bound of 2000 ticks holds for any tick
        // of 10 µs or shorter.
        EXPECT_GE(ticks1, 20u * 100u);  // the middle stage slept 1 ms per block
      } else {
        for (uint32_t k = 0; k < kTimingSlots; ++k) EXPECT_EQ(rounds[k], 0u);
      }
      delete head;
    }
    std::string text = ReadFile(log);
    if (on) {
      // One entry for each of the four pool blocks.
      EXPECT_EQ(CountOf(text, "Block "), 4u) << text;
      EXPECT_EQ(CountOf(text, "Summary:"), 1u);
      EXPECT_NE(text.find("  worker 0 rounds "), std::string::npos);
      EXPECT_NE(text.find("  worker 1 rounds 20 - "), std::string::npos) << text;
      // Slots without a stage are printed as zeros, once for each of the four blocks and once in
      // the summary.
      EXPECT_EQ(CountOf(text, "  worker 9 rounds 0 - 0.00 s (0 ticks)"), 5u);
    } else {
      EXPECT_EQ(text.find("Block"), std::string::npos) << text;
    }
  }
}
