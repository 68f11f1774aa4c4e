/*
 * Turns the monotonic clock into 10 us ticks, passes progress calls on to the progress record if
 * there is one, and hands the chain's outcome from the sink to whoever waits for it.
 */
#include "pipeline/io_context.h"

#include <time.h>

#include <chrono>

#include "common/logger.h"
#include "pipeline/chain_progress.h"

namespace {
constexpr uint64_t kNanosPerTick = 10000;  // one tick is 10 us
}

uint64_t TimingBase::Counter() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

TimingBase TimingBase::StartNow() {
  TimingBase base;
  base.start_counter = Counter();
  base.units_per_tick = kNanosPerTick;
  return base;
}

uint64_t TimingBase::Ticks() const {
  // A default-constructed base has zero units, so this test also prevents a division by zero.
  if (units_per_tick == 0) return 0;
  // Division drops the remainder: 25000 ns after the start is 2 ticks.
  return (Counter() - start_counter) / units_per_tick;
}

IOContext::IOContext() : logger(g_logger), running(&own_running_) {}

void IOContext::RecordFirstError(uint16_t status) {
  if (progress) progress->RecordFirstError(status);
}

void IOContext::AddSkipped(uint64_t sectors) {
  if (progress) progress->AddSkipped(sectors);
}

void IOContext::StartProgress(uint64_t total, uint64_t skipped) {
  if (progress) progress->StartSource(total, skipped);
}

void IOContext::SetChainResult(bool ok) {
  uint32_t result = ok ? kChainOk : kChainFailed;
  if (progress && progress->TakePendingStatus()) result = kChainFailed;
  {
    // Storing under the lock keeps a waiter from testing the old value and then sleeping through
    // the notify.
    std::lock_guard<std::mutex> g(result_lock_);
    chain_result_.store(result, std::memory_order_release);
  }
  result_wake_.notify_all();
  // The engine waits on its master channel; this lets it see the end at once.
  if (on_result) on_result();
}

uint32_t IOContext::WaitChainResult(uint64_t ms) {
  std::unique_lock<std::mutex> lk(result_lock_);
  result_wake_.wait_for(lk, std::chrono::milliseconds(ms),
                        [this] { return ChainResult() != kChainRunning; });
  // Still kChainRunning when the time ran out first.
  return ChainResult();
}
