// State shared by every stage of one chain: geometry, pool sizes, time-outs,
// the disk's progress record, the job's running flag, the chain result and
// the clock that stage timing and throttling read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class Logger;
class ChainProgress;

// The job's running flag: non-zero while chains may run. Atomic because
// stage threads, the engine and signal handlers all read and clear it.
using RunFlag = std::atomic<uint8_t>;

// Chain result values (IOContext::ChainResult).
constexpr uint32_t kChainRunning = 0;
constexpr uint32_t kChainOk = 1;
constexpr uint32_t kChainFailed = 2;

// The engine's clock. One tick is 10 microseconds; ticks count from start.
struct TimingBase {
  uint64_t start_counter = 0;   // Counter() at the start
  uint64_t units_per_tick = 0;  // counter units per 10 us; 0 = no clock

  // Monotonic counter in nanoseconds.
  static uint64_t Counter();
  // A clock that starts now (10000 ns per tick).
  static TimingBase StartNow();
  // Ticks since the start; 0 when the clock has no units.
  uint64_t Ticks() const;
};

class IOContext {
 public:
  IOContext();
  IOContext(const IOContext&) = delete;
  IOContext& operator=(const IOContext&) = delete;

  Logger* logger;                       // the process logger; may be null
  uint64_t sectors_per_block = 8192;    // block size in sectors
  uint32_t sector_size = 512;           // bytes per sector
  uint32_t initial_pool_size = 2;       // blocks a source allocates at first
  uint32_t max_pool_size = 8;           // blocks a source may own at most
  uint64_t idle_timeout_s = 300;        // channel stages' idle time-out
  uint64_t wait_timeout_ms = 2000;      // longest single wait of a stage loop
  uint64_t pool_grow_wait_us = 100000;  // a source's wait before growing its pool
  uint32_t connection_retry_limit = 3;  // channel stages
  uint32_t connect_attempts = 5;        // connecting connectors
  uint8_t ignore_errors = 0;            // drop failing blocks as skipped
  uint8_t profiling = 0;                // block timing and chain profile
  ChainProgress* progress = nullptr;    // the disk's record (not owned)
  RunFlag* running;                     // the job's flag; starts at own_running
  const RunFlag* cancelled = nullptr;   // set by the engine before a cancel clears `running`
  const TimingBase* timing = nullptr;   // the engine's clock (not owned)
  std::function<void()> on_result;      // called once the chain result is set (may be empty)
  uint64_t source_bytes = 0;            // the source's length in bytes, once its reader
                                        // learnt it at Start (0: unknown)

  // Non-zero while the chain may run.
  bool IsRunning() const { return running->load(std::memory_order_acquire) != 0; }
  // Clears the running flag: every stage of every chain sharing it ends.
  void StopRunning() { running->store(0, std::memory_order_release); }

  // Ticks of the timing base; 0 without one.
  uint64_t Now() const { return timing ? timing->Ticks() : 0; }

  // Records the chain's first error in the progress record (only while
  // none is recorded; marks the record changed). Status 0 is ignored.
  void RecordFirstError(uint16_t status);
  // Adds sectors to the record's skipped count (not while skips are uncounted).
  void AddSkipped(uint64_t sectors);
  // A source's start: the record's total becomes `total` and `skipped` sectors count as skipped.
  void StartProgress(uint64_t total, uint64_t skipped);

  // Called once by the sink as the last step of its Run: a pending status
  // of the record becomes the first error and the result 2; otherwise the
  // result is 1 when ok, else 2.
  void SetChainResult(bool ok);
  uint32_t ChainResult() const { return chain_result_.load(std::memory_order_acquire); }
  // Waits at most `ms` for the sink to set the chain result; returns it.
  uint32_t WaitChainResult(uint64_t ms);

 private:
  RunFlag own_running_{1};  // used until a builder points running elsewhere
  std::atomic<uint32_t> chain_result_{kChainRunning};
  std::mutex result_lock_;  // with result_wake_: the end of the chain reaches a waiter at once
  std::condition_variable result_wake_;
};
