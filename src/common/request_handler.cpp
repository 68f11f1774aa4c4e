/*
 * Runs one piece of work on its own pthread and lets other threads stop it, wait for it and ask
 * whether it is done. Start launches ThreadMain, which calls the derived Run and then, under
 * lock_, clears running_, calls OnFinished and sets finished_. Stopping is cooperative: Stop
 * clears running_ and signals, and Run has to notice that through IsRunning or WaitWhileRunning.
 */
#include "common/request_handler.h"

#include <cstdint>
#include <new>

ThreadHandle* CreateThread(void* (*entry)(void*), void* arg) {
  ThreadHandle* cell = new (std::nothrow) ThreadHandle();
  if (cell == nullptr) return nullptr;
  if (pthread_create(&cell->thread, nullptr, entry, arg) != 0) {
    delete cell;
    return nullptr;
  }
  cell->started = true;
  return cell;
}

uint32_t JoinThread(ThreadHandle* handle) {
  if (handle == nullptr) return 0;
  uint32_t code = 0;
  if (handle->started) {
    if (pthread_equal(handle->thread, pthread_self())) {
      // A thread cannot wait for itself: let it end on its own.
      pthread_detach(handle->thread);
    } else {
      void* result = nullptr;
      if (pthread_join(handle->thread, &result) == 0)
        code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(result));
    }
  }
  delete handle;
  return code;
}

RequestHandler::RequestHandler(Logger* logger, uint64_t bufferSize)
    : logger_(logger),
      thread_(nullptr),
      lock_(new (std::nothrow) Mutex()),
      wakeup_(lock_ != nullptr ? new (std::nothrow) CondVar(lock_) : nullptr),
      running_(true),
      buffer_(bufferSize <= SIZE_MAX ? new (std::nothrow) uint8_t[static_cast<size_t>(bufferSize)]
                                     : nullptr),
      buffer_size_(bufferSize),
      finished_(false),
      destroying_(false) {
  if (lock_ == nullptr || wakeup_ == nullptr || buffer_ == nullptr) {
    LOG_ERROR(LogSource::RequestHandlerBase, "Memory allocation failure...");
  }
}

RequestHandler::~RequestHandler() {
  if (thread_ != nullptr) {
    {
      MutexLock hold(lock_);
      // Set under the lock that ThreadMain takes after Run. The derived part is already destroyed
      // at this point, so OnFinished would be a pure virtual call.
      destroying_ = true;
      running_ = false;
      wakeup_->Signal();
    }
    JoinThread(thread_);
    thread_ = nullptr;
  }
  delete[] buffer_;
  delete wakeup_;
  delete lock_;
}

bool RequestHandler::Start() {
  if (thread_ != nullptr || lock_ == nullptr || wakeup_ == nullptr || buffer_ == nullptr) {
    LOGGER_ERROR(logger_, LogSource::RequestHandlerBase, "Invalid handler instance...");
    return false;
  }
  thread_ = CreateThread(&RequestHandler::ThreadMain, this);
  if (thread_ == nullptr) {
    LOGGER_ERROR(logger_, LogSource::RequestHandlerBase, "Failed to run handler...");
    return false;
  }
  return true;
}

void RequestHandler::Stop() {
  // Start refuses to run without these two, so no handler thread can be reading running_ here.
  if (lock_ == nullptr || wakeup_ == nullptr) {
    running_ = false;
    return;
  }
  MutexLock hold(lock_);
  running_ = false;
  wakeup_->Signal();
}

void RequestHandler::Join(bool stopFirst) {
  if (thread_ == nullptr) return;
  if (stopFirst) Stop();
  JoinThread(thread_);
  thread_ = nullptr;
}

bool RequestHandler::IsFinished() {
  if (thread_ == nullptr) return true;
  MutexLock hold(lock_);
  return finished_;
}

bool RequestHandler::WaitWhileRunning(uint64_t ms) {
  MutexLock hold(lock_);
  // Testing running_ under the lock first means that a Stop which came earlier is not slept
  // through. The wait is made once, so an early wake-up can return true before ms has passed.
  if (running_) wakeup_->WaitForMillis(ms);
  return running_;
}

bool RequestHandler::IsRunning() {
  MutexLock hold(lock_);
  return running_;
}

void* RequestHandler::ThreadMain(void* self) {
  RequestHandler* handler = static_cast<RequestHandler*>(self);
  uint32_t code = handler->Run();
  {
    MutexLock hold(handler->lock_);
    handler->running_ = false;
    if (!handler->destroying_) handler->OnFinished();
    // Set last, so that while the thread handle exists IsFinished turns true only after OnFinished
    // has returned.
    handler->finished_ = true;
  }
  return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}
