// A bandwidth budget shared by the throttling stages of a job's chains.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class BandLimitProvider {
 public:
  // live_stages: stage threads sharing the budget (at least 1);
  // total_rate: the whole budget in bytes per second.
  BandLimitProvider(uint64_t live_stages, uint64_t total_rate);

  // The rate each live stage may use now (bytes per second; at least 1 for a
  // non-zero budget); read without lock.
  uint64_t Share() const { return share_.load(std::memory_order_acquire); }
  uint64_t TotalRate() const;
  uint64_t LiveStages() const;

  // A throttling stage thread has ended: the others get a larger share.
  // The live count never drops below 1.
  void StageEnded();

 private:
  mutable std::mutex lock_;
  uint64_t live_stages_;
  uint64_t total_rate_;
  std::atomic<uint64_t> share_;
};

// Ticks (10 us) that `bytes` need at `rate` bytes per second; rate must not be 0.
uint64_t ThrottleTargetTicks(uint64_t bytes, uint64_t rate);
