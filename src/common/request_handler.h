// Base of a request served on a thread of its own, and the thread join helper.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "common/logger.h"
#include "platform/threads.h"

// A running thread's handle, allocated on its own; JoinThread frees it.
struct ThreadHandle {
  pthread_t thread;
  bool started = false;
};

// Waits without a time limit for the thread, frees the cell and returns the thread's
// exit code; 0 for none or a cell without a thread.
uint32_t JoinThread(ThreadHandle* handle);
// Creates a thread running entry(arg) into a new cell; null (and nothing running) on failure.
ThreadHandle* CreateThread(void* (*entry)(void*), void* arg);

class RequestHandler {
 public:
  // Allocates the lock, the condition variable and a work buffer of bufferSize bytes;
  // a shortage is logged and leaves the object unusable.
  RequestHandler(Logger* logger, uint64_t bufferSize);
  // Stops and joins a thread that still runs, then frees what the object owns. A derived
  // class whose Run uses its own members joins in its own destructor first.
  virtual ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Runs the thread once; false when one exists, a resource is missing or creation failed.
  virtual bool Start();
  // Clears running and wakes one waiter; does not wait.
  virtual void Stop();
  // Joins the thread (after Stop when stopFirst); nothing without a thread.
  virtual void Join(bool stopFirst);
  // True without a thread, else once the end-of-run step has run.
  virtual bool IsFinished();

 protected:
  // Called by the thread under the lock after Run.
  virtual void OnFinished() = 0;
  // The work; its result becomes the thread's exit code.
  virtual uint32_t Run() = 0;
  // Waits up to ms (or until Stop); true while running. Takes the lock itself.
  bool WaitWhileRunning(uint64_t ms);
  // running, read under the lock.
  bool IsRunning();

  Logger* logger_;
  ThreadHandle* thread_;
  Mutex* lock_;
  CondVar* wakeup_;
  bool running_;
  uint8_t* buffer_;
  uint64_t buffer_size_;
  bool finished_;

 private:
  static void* ThreadMain(void* self);
  bool destroying_;  // the derived part is gone: the end-of-run step skips OnFinished
};
