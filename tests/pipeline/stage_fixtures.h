// Small real stages for exercising the stage framework over real threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/io_worker.h"
#include "worker/progress_reporter.h"

namespace stagetest {

inline std::atomic<int>& Destroyed() {
  static std::atomic<int> count{0};
  return count;
}

// A source that sends `blocks` blocks from its pool (all when UINT64_MAX
// means "until stopped"), throttled by its band limit when it has one.
class TestSource : public IOWorker {
 public:
  TestSource(std::shared_ptr<IOContext> ctx, uint64_t blocks)
      : IOWorker(std::move(ctx)), total_(blocks) {
    for (uint32_t i = 0; i < context_->initial_pool_size; ++i) {
      IOBlock* b = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
      if (b) {
        queue_.push_back(b);
        ++pool_size_;
      }
    }
  }
  ~TestSource() override {
    StopThread();
    ++Destroyed();
  }
  int Start() override {
    bool empty;
    {
      // A second Start meets a running thread that takes blocks from the pool.
      std::lock_guard<std::mutex> g(lock_);
      empty = queue_.empty();
    }
    if (!next_ || empty) return kStageInvalid;
    return IOWorker::Start();
  }
  int Run() override {
    const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
    std::unique_lock<std::mutex> lk(lock_);
    uint64_t i = 0;
    while (i < total_ && context_->IsRunning()) {
      if (queue_.empty()) {
        wake_.wait_for(lk, wait);
        continue;
      }
      IOBlock* b = PopFront();
      uint64_t start = context_->Now();
      b->timing_slot = 0;
      b->taken_at = start;
      b->index = i * context_->sectors_per_block;
      b->length = b->capacity;
      b->uncompressed_length = b->length;
      memset(b->data, static_cast<int>(i & 0xFF), 16);
      if (i == 0) first_tick = start;
      if (band_limit_) Throttle(lk, start, b->length, band_limit_->Share());
      last_tick = context_->Now();
      lk.unlock();
      next_->Push(b);
      lk.lock();
      ++i;
    }
    sent = i;
    lk.unlock();
    FinishRun(true);
    return 0;
  }
  uint64_t sent = 0;
  uint64_t first_tick = 0;  // when the first block was started
  uint64_t last_tick = 0;   // when the last block was let go
  std::vector<IOBlock*> Pool() {
    std::lock_guard<std::mutex> g(lock_);
    return std::vector<IOBlock*>(queue_.begin(), queue_.end());
  }

 private:
  uint64_t total_;
};

// A middle stage or a sink (no successor) running the common loop. It
// fails with `fail_status` on the block whose index is `fail_index`.
class TestStage : public IOWorker {
 public:
  explicit TestStage(std::shared_ptr<IOContext> ctx) : IOWorker(std::move(ctx)) {}
  ~TestStage() override {
    StopThread();
    ++Destroyed();
  }
  int Run() override { return RunStageLoop(); }
  BlockAction ProcessBlock(IOBlock* b) override {
    if (b->index == fail_index) {
      context_->RecordFirstError(fail_status);
      return BlockAction::kKeep;
    }
    {
      std::lock_guard<std::mutex> g(seen_lock);
      seen.push_back(b->index);
    }
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    return next_ ? BlockAction::kForward : BlockAction::kRelease;
  }
  // True when a block of this index waits in the stage's queue.
  bool Holds(uint64_t index) {
    std::lock_guard<std::mutex> g(lock_);
    for (IOBlock* b : queue_)
      if (b->index == index) return true;
    return false;
  }
  size_t SeenCount() {
    std::lock_guard<std::mutex> g(seen_lock);
    return seen.size();
  }
  uint64_t fail_index = UINT64_MAX;
  uint16_t fail_status = 0;
  int delay_ms = 0;
  std::mutex seen_lock;
  std::vector<uint64_t> seen;
};

// A stage whose Run returns at once without passing the end on.
class EarlyReturnStage : public IOWorker {
 public:
  explicit EarlyReturnStage(std::shared_ptr<IOContext> ctx) : IOWorker(std::move(ctx)) {}
  ~EarlyReturnStage() override { ++Destroyed(); }
  int Run() override { return 5; }
};

// A stage whose own precondition fails at Start.
class RefusingStage : public TestStage {
 public:
  using TestStage::TestStage;
  int Start() override {
    context_->RecordFirstError(1);
    return kStageInvalid;
  }
};

inline std::shared_ptr<IOContext> MakeContext(DiskProgress* progress, RunFlag* running,
                                              const TimingBase* timing) {
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sectors_per_block = 8;
  ctx->sector_size = 512;
  ctx->initial_pool_size = 4;
  ctx->max_pool_size = 4;
  ctx->wait_timeout_ms = 50;
  ctx->progress = progress;
  if (running) ctx->running = running;
  ctx->timing = timing;
  return ctx;
}

// Waits until the chain has a result; false after `seconds`.
inline bool WaitResult(const IOContext& ctx, int seconds = 10) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ctx.ChainResult() == kChainRunning) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace stagetest
