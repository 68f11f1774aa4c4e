/*
 * Ends an image on tape in two independent steps: one polls the drive's block position until it
 * matches the count written, the other writes a filemark. Both log their own failures and return a
 * tape status, with kTapeOk for success.
 */
#include "tape/jobs/tape_image_end.h"

#include <chrono>
#include <thread>

#include "common/logger.h"
#include "pipeline/io_context.h"
#include "tape/tape_device.h"
#include "tape/tape_status.h"

uint16_t VerifyTapePosition(IOContext* context, TapeDevice* device, int64_t start, uint64_t written,
                            uint64_t limitMs, bool folder) {
  Logger* logger = context->logger;
  int64_t position = GetTapeBlockPosition(device);
  // With start 100 and 50 blocks written, the loop ends at position 150. A position before start
  // turns into a huge unsigned value and counts as a mismatch. The limit adds up sleep steps, not
  // clock time: 180000 ms is 720 steps.
  for (uint64_t waited = 0; waited < limitMs && context->IsRunning() && position >= 0 &&
                            static_cast<uint64_t>(position - start) != written;
       waited += kTapeVerifyStepMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kTapeVerifyStepMs));
    position = GetTapeBlockPosition(device);
  }
  // One last reading after the limit, skipped when the job is stopping.
  if (position >= 0 && static_cast<uint64_t>(position - start) != written && context->IsRunning())
    position = GetTapeBlockPosition(device);
  if (position < 0) {
    if (!folder) LOGGER_WARN(logger, LogSource::Tape, "Tape write verification does not work...");
    return kTapeOk;
  }
  const int64_t difference = position - start;
  if (static_cast<uint64_t>(difference) == written) return kTapeOk;
  LOGGER_ERROR(logger, LogSource::Tape,
               folder ? "The tape position does not match of excpected (%lld : %llu)..."
                      : "The tape position does not match of excpected: %lld != %llu ...",
               static_cast<long long>(difference), static_cast<unsigned long long>(written));
  return kTapeDeviceError;
}

uint16_t CloseTapeImage(TapeDevice* device, Logger* logger) {
  if (TapeWriteFilemarks(device, 1)) return kTapeOk;
  LOGGER_ERROR(logger, LogSource::Tape, "Failed to write FM (%d)...",
               device ? device->lastError : -1);
  const uint16_t status = TapeErrorToStatus(device, logger);
  // A failed filemark whose device error maps to 0 must still not look like success.
  return status ? status : kTapeDeviceError;
}
