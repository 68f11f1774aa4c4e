// Keeps a peer informed during a long operation: resends a status every 30 s
// through the owner's callback, and lets the owner send it at once with a new
// code. The first failed send ends all further sending.
#pragma once

#include <cstdint>

#include "PrimaryProtocol.pb.h"
#include "common/background_helper.h"

// The owner's sender: 0 means sent. It may change the status it is given.
typedef int32_t (*ProgressSendFn)(void* context, PrimaryProtocol::Status* status, uint32_t code);

class BackgroundProgress : public BackgroundHelper {
 public:
  static constexpr uint32_t kResendMs = 30000;

  // Copies the status and starts the resending thread at once.
  BackgroundProgress(const PrimaryProtocol::Status& initial, ProgressSendFn send, void* context,
                     uint32_t resendMs = kResendMs);
  ~BackgroundProgress() override;

  // Sends the status now with `code` (unless a send has failed before) and
  // returns the first send error, 0 while all is well.
  int32_t SendFinal(uint32_t code);
  // Ends the thread without a further send and joins it.
  void Stop(bool wake) override;

 protected:
  uint32_t Run() override;

 private:
  PrimaryProtocol::Status status_;
  ProgressSendFn send_;
  void* context_;
  PrimaryProtocol::Status periodic_status_;
  uint32_t code_ = 0;
  int32_t send_error_ = 0;
  uint32_t resend_ms_;
};
