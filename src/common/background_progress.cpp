#include "common/background_progress.h"

#include <cerrno>

#include "common/logger.h"

BackgroundProgress::BackgroundProgress(const PrimaryProtocol::Status& initial, ProgressSendFn send,
                                       void* context, uint32_t resendMs)
    : BackgroundHelper(g_logger),
      status_(initial),
      send_(send),
      context_(context),
      periodic_status_(initial),
      resend_ms_(resendMs) {
  Start();  // a failure is logged there; the owner's SendFinal still works
}

BackgroundProgress::~BackgroundProgress() { BackgroundProgress::Stop(true); }

int32_t BackgroundProgress::SendFinal(uint32_t code) {
  if (!lock_) return ENOMEM;  // unusable: the constructor logged the shortage
  int32_t result;
  {
    MutexLock hold(lock_);
    code_ = code;
    if (send_error_ == 0) {
      send_error_ = send_ ? send_(context_, &status_, code) : 0;
      // The owner just sent: the thread skips the resend that falls due next.
      wake_ = true;
    }
    result = send_error_;
  }
  // The item results travel once; later sends carry an empty set.
  status_.mutable_olr_results()->Clear();
  return result;
}

void BackgroundProgress::Stop(bool) {
  if (lock_) {
    MutexLock hold(lock_);
    wake_ = true;
  }
  BackgroundHelper::Stop(true);
}

uint32_t BackgroundProgress::Run() {
  MutexLock hold(lock_);
  if (!running_) return 0;
  while (send_error_ == 0) {
    wake_ = false;
    wakeup_->WaitForMillis(resend_ms_);
    if (running_ && !wake_ && send_error_ == 0 && send_) {
      send_error_ = send_(context_, &periodic_status_, code_);
    }
    if (!running_) break;
  }
  return 0;
}
