// Base of a background thread owned by another object.
#pragma once

#include <cstdint>

#include "common/request_handler.h"

class BackgroundHelper {
 public:
  // Allocates the lock and the condition variable; a shortage leaves the object unusable.
  explicit BackgroundHelper(Logger* logger);
  // Stops (clears running, wakes) and joins a thread that still runs. A derived class
  // whose Run uses its own members stops the thread in its own destructor first.
  virtual ~BackgroundHelper();
  BackgroundHelper(const BackgroundHelper&) = delete;
  BackgroundHelper& operator=(const BackgroundHelper&) = delete;

  // Starts the thread on Run; false when one exists, a resource is missing or creation failed.
  virtual bool Start();
  // With wake: clears running and wakes the thread; then joins it. Without: only joins.
  virtual void Stop(bool wake);

 protected:
  // The derived class's loop; its result becomes the thread's exit code.
  virtual uint32_t Run() = 0;
  // Waits up to ms (or until woken); true while running. Takes the lock itself.
  bool WaitWhileRunning(uint64_t ms);
  // running, read under the lock.
  bool IsRunning();

  Logger* logger_;
  ThreadHandle* thread_;
  Mutex* lock_;
  CondVar* wakeup_;
  bool wake_;     // a wake-up was requested by the owner
  bool running_;  // cleared to end the thread's loop

 private:
  static void* ThreadMain(void* self);
};
