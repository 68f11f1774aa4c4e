/*
 * Runs each stage on its own thread and moves blocks down the chain through the stages' queues.
 * Start works from the head towards the sink, while Stop joins the sink first. RunStageLoop hands
 * queued blocks to ProcessBlock and passes them on; the end of input follows the same way through
 * FinishRun until the sink sets the chain result. The running flag in the shared context ends all
 * stages early, and a stage's lock_ covers both its queue and its sleep on wake_.
 */
#include "pipeline/io_worker.h"

#include <chrono>
#include <new>

#include "common/logger.h"

IOWorker::IOWorker(std::shared_ptr<IOContext> context) : context_(std::move(context)) {}

IOWorker::~IOWorker() {
  if (thread_) {
    if (next_) next_->Stop(true);
    {
      // Clearing the flag under lock_ means the stage either sees it before sleeping or is already
      // asleep and gets the notify.
      std::lock_guard<std::mutex> g(lock_);
      context_->StopRunning();
      wake_.notify_all();
    }
    thread_->join();
    thread_.reset();
  }
  // Blocks still queued in successors are destroyed by their destructors, not returned to the
  // pool.
  delete next_;
  next_ = nullptr;
  for (IOBlock* block : queue_) IOBlock::Destroy(block);
  queue_.clear();
}

void IOWorker::ThreadEntry(IOWorker* self) {
  self->finished_ = false;
  self->exit_code_ = self->Run();
  if (!self->finished_) {
    // A Run that returned without passing the end on would leave its
    // successor (and the engine) waiting forever, or let the chain end as a
    // success with data missing: it counts as a failure of the chain.
    if (self->context_->IsRunning()) self->context_->RecordFirstError(kStageEndedEarly);
    // Cleared before the successor's input ends, so that a sink using the default SinkSucceeded
    // reports failure even if it drains its queue.
    self->context_->StopRunning();
    self->FinishRun(false);
  }
  if (self->band_limit_) self->band_limit_->StageEnded();
}

int IOWorker::Start() {
  Logger* logger = context_->logger;
  if (thread_) {
    LOGGER_ERROR(logger, LogSource::General, "Invalid worker instance...");
    return kStageInvalid;
  }
  try {
    thread_.reset(new std::thread(ThreadEntry, this));
  } catch (...) {
    thread_.reset();
    LOGGER_ERROR(logger, LogSource::General, "Failed to start worker thread...");
    return kStageNoThread;
  }
  if (next_) {
    int rc = next_->Start();
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::General, "Failed to start next IOWorker in chain...");
      // This stage's thread is already running. It is only told to end here; joining it is left to
      // Stop or the destructor.
      std::lock_guard<std::mutex> g(lock_);
      context_->StopRunning();
      wake_.notify_all();
      return rc;
    }
  }
  return 0;
}

void IOWorker::Stop(bool abort) {
  if (!thread_) return;
  // Without abort, the joins return only once each stage has ended by itself, so the input must
  // end or the flag be cleared elsewhere.
  if (next_) next_->Stop(abort);
  if (abort) {
    std::lock_guard<std::mutex> g(lock_);
    context_->StopRunning();
    wake_.notify_all();
  }
  thread_->join();
  thread_.reset();
}

void IOWorker::StopThread() { IOWorker::Stop(true); }

void IOWorker::Complete(bool ok) {
  if (next_) next_->Complete(ok);
}

void IOWorker::Push(IOBlock* block) {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Charges the time since the previous stage's PopFront to the current slot, then moves to the
    // next: taken at tick 1200 and pushed at 1250 adds 50. Past the last slot nothing is charged.
    if (context_->profiling && block->timing_slot < kTimingSlots) {
      uint64_t now = context_->Now();
      StageTiming& slot = block->timing[block->timing_slot];
      slot.ticks += now - block->taken_at;
      slot.rounds += 1;
      block->timing_slot += 1;
    }
    queue_.push_back(block);
  }
  wake_.notify_all();
}

IOBlock* IOWorker::PopFront() {
  IOBlock* block = queue_.front();
  queue_.pop_front();
  if (context_->profiling && block->timing_slot < kTimingSlots) block->taken_at = context_->Now();
  return block;
}

int64_t IOWorker::Throttle(std::unique_lock<std::mutex>& held, uint64_t start_tick, uint64_t bytes,
                           uint64_t rate) {
  // Without a running clock no wait could ever end: such a chain is not throttled.
  if (rate == 0 || !context_->timing || context_->timing->units_per_tick == 0) return 0;
  // The 128-bit difference can go below zero when the time has passed, where unsigned ticks would
  // wrap.
  auto remaining = [&]() -> int64_t {
    __int128 left = static_cast<__int128>(start_tick) + ThrottleTargetTicks(bytes, rate) -
                    static_cast<__int128>(context_->Now());
    if (left > INT64_MAX) return INT64_MAX;
    return static_cast<int64_t>(left);
  };
  int64_t left = remaining();
  while (context_->IsRunning() && left >= 1) {
    // 250 ticks left gives (250 + 99) / 100 = 3 ms. A Push can end the wait early, so the rest is
    // computed afresh each round.
    int64_t ms = (left + 99) / 100;  // ticks of 10 us, rounded up to whole ms
    wake_.wait_for(held, std::chrono::milliseconds(ms));
    left = remaining();
  }
  return left;
}

size_t IOWorker::QueueSize() {
  std::lock_guard<std::mutex> g(lock_);
  return queue_.size();
}

void IOWorker::EndInput() {
  std::lock_guard<std::mutex> g(lock_);
  end_of_input_ = true;
  wake_.notify_all();
}

void IOWorker::FinishRun(bool sink_ok) {
  // Tells ThreadEntry that the end was passed on, so it does not treat the return as a failure.
  finished_ = true;
  if (next_)
    next_->EndInput();
  else
    context_->SetChainResult(sink_ok);
}

BlockAction IOWorker::ProcessBlock(IOBlock*) { return BlockAction::kForward; }

int IOWorker::OnLoopEnd(bool) { return 0; }

bool IOWorker::SinkSucceeded(bool input_ended) { return input_ended && context_->IsRunning(); }

void IOWorker::DropBlock(IOBlock* block) {
  // Counted before the release, after which the owner may refill the block.
  if (block->sector_size) context_->AddSkipped(block->Sectors());
  IOBlock::Release(block);
}

// Takes lock_ itself, so the caller must not hold it.
void IOWorker::FailWithBlock(IOBlock* block, uint16_t status) {
  context_->RecordFirstError(status);
  context_->StopRunning();
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back(block);
}

int IOWorker::RunStageLoop() {
  bool input_ended = false;
  const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
  std::unique_lock<std::mutex> lk(lock_);
  while (context_->IsRunning()) {
    // The end counts only with an empty queue, so blocks pushed before EndInput are still
    // processed.
    if (end_of_input_ && queue_.empty()) {
      input_ended = true;
      break;
    }
    while (context_->IsRunning() && !queue_.empty()) {
      IOBlock* block = PopFront();
      // Unlocked during the work so that the predecessor can keep pushing.
      lk.unlock();
      switch (ProcessBlock(block)) {
        case BlockAction::kForward:
          if (next_)
            next_->Push(block);
          else
            IOBlock::Release(block);
          break;
        case BlockAction::kRelease:
          IOBlock::Release(block);
          break;
        case BlockAction::kKeep:
          context_->StopRunning();
          lk.lock();
          queue_.push_back(block);
          lk.unlock();
          break;
      }
      lk.lock();
    }
    while (context_->IsRunning() && !end_of_input_ && queue_.empty()) wake_.wait_for(lk, wait);
  }
  lk.unlock();
  // Runs before FinishRun, so a failure here can still turn the sink's result into a failure.
  int rc = OnLoopEnd(input_ended);
  if (rc != 0) {
    context_->RecordFirstError(static_cast<uint16_t>(rc));
    context_->StopRunning();
    input_ended = false;
  }
  FinishRun(SinkSucceeded(input_ended));
  return 0;
}

void IOWorker::LogProfile() {
  Logger* logger = context_->logger;
  if (!logger || !context_->profiling) return;
  StageTiming sum[kTimingSlots];
  auto line = [logger](int slot, const StageTiming& t) {
    // A tick is 10 us, so 250000 ticks print as 2.50 s.
    float seconds = static_cast<float>(t.ticks) * 10.0f / 1000000.0f;
    logger->Log(LogSource::General, "  worker %d rounds %llu - %0.2f s (%llu ticks)", slot,
                static_cast<unsigned long long>(t.rounds), static_cast<double>(seconds),
                static_cast<unsigned long long>(t.ticks));
  };
  std::lock_guard<std::mutex> g(lock_);
  int n = 0;
  for (IOBlock* block : queue_) {
    logger->Log(LogSource::General, "Block %d:", n++);
    for (uint32_t k = 0; k < kTimingSlots; ++k) {
      line(static_cast<int>(k), block->timing[k]);
      sum[k].rounds += block->timing[k].rounds;
      sum[k].ticks += block->timing[k].ticks;
    }
  }
  logger->Log(LogSource::General, "Summary:");
  for (uint32_t k = 0; k < kTimingSlots; ++k) line(static_cast<int>(k), sum[k]);
}
