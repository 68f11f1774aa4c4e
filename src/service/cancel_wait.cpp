/*
 * Joins a cancelled job, polls the managers until none that runs still holds the id, then sends
 * the prepared status and closes the channel. A timeout ends only the polling; the status is sent
 * all the same.
 */
#include "service/cancel_wait.h"

#include <chrono>
#include <thread>

#include "common/control_messages.h"
#include "common/logger.h"
#include "service/relay_util.h"

namespace {

constexpr uint32_t kSrc = LogSource::General;

}  // namespace

CancelWait::~CancelWait() {
  if (thread) thread->Join();
  job.reset();
  DeleteChannel(channel, kCloseDrainSeconds);
}

void CancelWait::Run() {
  auto start = std::chrono::steady_clock::now();
  // Set before the join, so the join uses up the same time: after one of 130 s with a limit of
  // 120, the managers are asked just once.
  auto deadline = start + std::chrono::seconds(waitSeconds);
  if (job) job->Join(false);
  for (;;) {
    bool holding = false;
    for (Manager* m : managers)
      if (m->HasPendingCancel(id) && m->Runs()) holding = true;
    if (!holding) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      LOGGER_WARN(logger, kSrc, "Handler \"%s\" wait timeout...", id.c_str());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  uint32_t rc = SendStatus(channel, status, nullptr, 0, 10000);
  if (rc != 0) LOGGER_ERROR(logger, kSrc, "Failed to send status (%u)...", rc);
  DeleteChannel(channel, kCloseDrainSeconds);
  // Keeps the destructor from deleting the channel twice.
  channel = nullptr;
  done = true;
}
