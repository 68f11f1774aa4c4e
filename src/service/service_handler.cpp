/*
 * Reads the thread pointer and the running flag under one lock, so the answer fits one moment.
 */
#include "service/service_handler.h"

#include "platform/threads.h"

bool ServiceHandler::Runs() {
  MutexLock hold(lock_);
  return thread_ != nullptr && running_;
}
