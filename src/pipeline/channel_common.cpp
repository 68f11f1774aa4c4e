/*
 * Decides when a block-channel stage opens a further connection, which flag its connect attempt
 * waits on, and when failed attempts end the effort. The functions keep no state of their own: the
 * caller holds the target, done and failure counters and passes them in again, so one call's
 * decision shapes the next. A failed preparation is recorded in the chain's context, while used-up
 * retries are logged and left to the caller.
 */
#include "pipeline/channel_common.h"

#include <chrono>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/channel_connector.h"
#include "pipeline/channel_format.h"

namespace channel_common {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

int ClampMs(uint64_t ms) { return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms); }

bool OpenAnother(bool input_ended, size_t active, uint64_t* target, uint64_t* done) {
  // Tested before input_ended, so even an empty input gets one connection. Below, finished
  // connections count as well: target 4 with 2 active and 1 done opens another (3 < 4), with 3
  // active it does not.
  if (active == 0) return true;
  if (input_ended) {
    *target = active;
    *done = 0;
    return false;
  }
  return active + *done < *target;
}

bool MustTellPeer(const IOContext& context) {
  const bool cancelled = context.cancelled != nullptr && context.cancelled->load() != 0;
  return !context.IsRunning() && !cancelled && context.progress != nullptr &&
         context.progress->HasError();
}

const RunFlag* ConnectFlag(const IOContext& context, bool first, bool any_active,
                           const RunFlag* always, RunFlag* more_wanted) {
  if (first && MustTellPeer(context)) return always;
  if (!any_active) return context.running;
  // The running flag is read after this store; in the opposite order, a stop landing between the
  // two would be overwritten by the 1.
  more_wanted->store(1);
  // A stop that cleared the flag just before must still end the wait.
  if (context.running->load() == 0) more_wanted->store(0);
  return more_wanted;
}

bool ConnectRetriesExceeded(const IOContext& context, uint32_t channel, size_t active,
                            uint64_t* target, uint64_t* failed) {
  LOGGER_ERROR(context.logger, LogSource::Channel, "[%02u] Failed to establish connection...",
               channel);
  if (active != 0) {
    *target = active;
    return false;
  }
  // With a limit of 3, two failures return false and the third returns true; a limit of 0 or 1
  // gives up at the first.
  if (++*failed < context.connection_retry_limit) return false;
  LOGGER_ERROR(context.logger, LogSource::Channel, "[%02u] Connection retries exceeded...",
               channel);
  return true;
}

int PrepareConnector(IOContext* context, ChannelConnector* connector, uint32_t channel,
                     const char* what) {
  uint32_t rc = connector->Prepare();
  if (rc == 0) return 0;
  LOGGER_ERROR(context->logger, LogSource::Channel, "[%02u] Failed to initialize %s (%d)...",
               channel, what, int(rc));
  context->RecordFirstError(channel_format::kCodeConnect);
  return static_cast<int>(rc);
}

void LogThreadStartFailure(const IOContext& context, uint32_t channel, uint32_t index) {
  LOGGER_ERROR(context.logger, LogSource::Channel, "[%02u:%u] Failed to start channel thread...",
               channel, index);
}

}  // namespace channel_common
