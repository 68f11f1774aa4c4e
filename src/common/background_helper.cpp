/*
 * Runs a derived class's Run on one thread and ends it through running_, which lock_ guards and
 * wakeup_ announces. Start creates the thread, and Stop or the destructor joins it. running_
 * begins true and is only cleared here, so one object carries one run.
 */
#include "common/background_helper.h"

#include <cstdint>
#include <new>

BackgroundHelper::BackgroundHelper(Logger* logger)
    : logger_(logger),
      thread_(nullptr),
      lock_(new (std::nothrow) Mutex()),
      wakeup_(lock_ != nullptr ? new (std::nothrow) CondVar(lock_) : nullptr),
      wake_(false),
      running_(true) {
  if (lock_ == nullptr || wakeup_ == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
  }
}

BackgroundHelper::~BackgroundHelper() {
  // A non-null thread_ implies that the lock and the condition variable exist, as Start refuses
  // without them.
  if (thread_ != nullptr) {
    {
      MutexLock hold(lock_);
      running_ = false;
      wakeup_->Signal();
    }
    JoinThread(thread_);
    thread_ = nullptr;
  }
  delete wakeup_;
  delete lock_;
}

bool BackgroundHelper::Start() {
  if (thread_ != nullptr || lock_ == nullptr || wakeup_ == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Invalid handler instance...");
    return false;
  }
  thread_ = CreateThread(&BackgroundHelper::ThreadMain, this);
  if (thread_ == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to run handler...");
    return false;
  }
  return true;
}

void BackgroundHelper::Stop(bool wake) {
  if (thread_ == nullptr) return;
  if (wake) {
    MutexLock hold(lock_);
    running_ = false;
    wakeup_->Signal();
  }
  JoinThread(thread_);
  thread_ = nullptr;
}

bool BackgroundHelper::WaitWhileRunning(uint64_t ms) {
  MutexLock hold(lock_);
  // Testing first avoids sleeping through a stop signalled before the wait. The wait may end
  // early, so true does not mean that ms have passed.
  if (running_) wakeup_->WaitForMillis(ms);
  return running_;
}

bool BackgroundHelper::IsRunning() {
  MutexLock hold(lock_);
  return running_;
}

void* BackgroundHelper::ThreadMain(void* self) {
  BackgroundHelper* helper = static_cast<BackgroundHelper*>(self);
  uint32_t code = helper->Run();
  {
    MutexLock hold(helper->lock_);
    // A Run that returns on its own must clear the flag too, so that IsRunning tells the owner.
    if (helper->running_) {
      helper->running_ = false;
      helper->wakeup_->Signal();
    }
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}
