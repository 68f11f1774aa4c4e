#include "pipeline/band_limit.h"

namespace {
constexpr uint64_t kTicksPerSecond = 100000;
}

namespace {
// A budget split over more stages than it has bytes per second still limits:
// a share of 0 would read as "unlimited" to every stage that throttles.
uint64_t ShareOf(uint64_t total_rate, uint64_t live_stages) {
  uint64_t share = total_rate / live_stages;
  return (share == 0 && total_rate != 0) ? 1 : share;
}
}  // namespace

BandLimitProvider::BandLimitProvider(uint64_t live_stages, uint64_t total_rate)
    : live_stages_(live_stages ? live_stages : 1),
      total_rate_(total_rate),
      share_(ShareOf(total_rate, live_stages ? live_stages : 1)) {}

uint64_t BandLimitProvider::TotalRate() const {
  std::lock_guard<std::mutex> g(lock_);
  return total_rate_;
}

uint64_t BandLimitProvider::LiveStages() const {
  std::lock_guard<std::mutex> g(lock_);
  return live_stages_;
}

void BandLimitProvider::StageEnded() {
  std::lock_guard<std::mutex> g(lock_);
  if (live_stages_ > 1) {
    --live_stages_;
    share_.store(ShareOf(total_rate_, live_stages_), std::memory_order_release);
  }
}

uint64_t ThrottleTargetTicks(uint64_t bytes, uint64_t rate) {
  // 128-bit product: a large block count times 100000 must not wrap.
  unsigned __int128 ticks = static_cast<unsigned __int128>(bytes) * kTicksPerSecond / rate;
  return ticks > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ticks);
}
