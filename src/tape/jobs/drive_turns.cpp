#include "tape/jobs/drive_turns.h"

#include <chrono>

bool DriveTurns::Wait(size_t turn, const RunFlag* running, uint64_t sliceMs) {
  std::unique_lock<std::mutex> g(lock_);
  auto earlierEnded = [&]() {
    for (size_t i = 0; i < turn && i < ended_.size(); ++i)
      if (!ended_[i]) return false;
    return true;
  };
  // The running flag has no wake of its own: look at it once per slice.
  while (!earlierEnded()) {
    if (running->load(std::memory_order_acquire) == 0) return false;
    wake_.wait_for(g, std::chrono::milliseconds(sliceMs ? sliceMs : 1));
  }
  return running->load(std::memory_order_acquire) != 0;
}

void DriveTurns::End(size_t turn) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (turn < ended_.size()) ended_[turn] = 1;
  }
  wake_.notify_all();
}

namespace {
constexpr uint64_t kTurnSliceMs = 200;
}

DriveTurn::DriveTurn(DriveTurns* turns, size_t turn, const IOContext* context)
    : turns_(turns), turn_(turn), taken_(true) {
  if (turns_) taken_ = turns_->Wait(turn_, context->running, kTurnSliceMs);
}

DriveTurn::~DriveTurn() {
  if (turns_) turns_->End(turn_);
}
