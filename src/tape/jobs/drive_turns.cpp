/*
 * Lines up the stages that share a drive: each waits on one condition variable until all lower
 * turns are marked ended, then tries the device lock. Turns end in a destructor, so a stage that
 * stopped waiting or found the drive busy still lets the later ones through.
 */
#include "tape/jobs/drive_turns.h"

#include <chrono>

#include "common/logger.h"

bool DriveTurns::Wait(size_t turn, const RunFlag* running, uint64_t sliceMs) {
  std::unique_lock<std::mutex> g(lock_);
  auto earlierEnded = [&]() {
    // Turn 0 waits for nobody; a turn past the count waits for every entry.
    for (size_t i = 0; i < turn && i < ended_.size(); ++i)
      if (!ended_[i]) return false;
    return true;
  };
  // The running flag has no wake of its own: look at it once per slice.
  while (!earlierEnded()) {
    if (running->load(std::memory_order_acquire) == 0) return false;
    wake_.wait_for(g, std::chrono::milliseconds(sliceMs ? sliceMs : 1));
  }
  // The flag may have cleared while the last earlier turn ended, so it is read again before the
  // turn is granted.
  return running->load(std::memory_order_acquire) != 0;
}

void DriveTurns::End(size_t turn) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (turn < ended_.size()) ended_[turn] = 1;
  }
  // Waiters wait for different turns, and waking just one could pick a stage whose turn has not
  // come.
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

// Members initialize in declaration order, so turn_ is settled before lock_ asks for it.
DriveHold::DriveHold(DriveTurns* turns, size_t turn, const IOContext* context,
                     TapeDeviceEntry* entry, const char* side)
    : turn_(turns, turn, context),
      lock_(turn_.Taken() ? entry : nullptr),
      logger_(context->logger),
      entry_(entry) {
  if (!turn_.Taken()) return;
  if (!lock_.Held()) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Media drive is busy: %s (%s)...",
                 entry_->devicePath.c_str(), side);
    return;
  }
  LOGGER_DEBUG(logger_, LogSource::Tape, "Lock %s...", entry_->devicePath.c_str());
}

DriveHold::~DriveHold() {
  if (lock_.Held())
    LOGGER_DEBUG(logger_, LogSource::Tape, "Unlock %s...", entry_->devicePath.c_str());
}
