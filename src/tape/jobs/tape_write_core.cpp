/*
 * Appends one image to the tape as the last stage of a chain. Run takes the drive, checks the
 * repository, fixes the block size, seeks to the end of data, and lets WriteQueue hand each queued
 * block to the format's Put. Afterwards it compares the drive's position with the blocks written,
 * has the format write its end record, and closes the image. The start position read before the
 * first write is the base of that comparison, and the first failure decides the result.
 */
#include "tape/jobs/tape_write_core.h"

#include <chrono>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "tape/disk_image_format.h"
#include "tape/jobs/drive_turns.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {
constexpr int kStageNotRun = 22;
}  // namespace

TapeWriteCore::TapeWriteCore(std::shared_ptr<IOContext> context) : IOWorker(std::move(context)) {}

int TapeWriteCore::Start() {
  // This stage ends the chain, so a following stage is a building error. A filled buffer_ means
  // the instance has already run.
  if (next_ != nullptr || deviceEntry == nullptr || !buffer_.empty()) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Invalid tape writer instance...");
    context_->RecordFirstError(kTapeBadArguments);
    return kStageNotRun;
  }
  return IOWorker::Start();
}

uint16_t TapeWriteCore::ReportWriteFailure(const char* label, uint64_t requested, int64_t written) {
  return ReportTapeWriteFailure(deviceEntry->device, deviceEntry->devicePath.c_str(), label,
                                requested, written, context_->logger);
}

// For failures before the first block is taken: they are recorded and stop the chain, but are not
// sent to the progress.
int TapeWriteCore::FailEarly(uint16_t code, int result) {
  context_->RecordFirstError(code);
  context_->StopRunning();
  FinishRun(false);
  return result;
}

void TapeWriteCore::Fail(uint16_t status, const IOBlock* block) {
  if (context_->progress) context_->progress->AddWritten(0, ProgressIndex(block), status);
  context_->RecordFirstError(status);
  context_->StopRunning();
}

// Writes what the queue brings until the input ends, the chain stops or a write fails.
uint16_t TapeWriteCore::WriteQueue(bool* input_ended) {
  std::unique_lock<std::mutex> lk(lock_);
  while (context_->IsRunning()) {
    // The end of input alone is not enough: blocks still queued must reach the tape first.
    if (end_of_input_ && queue_.empty()) {
      *input_ended = true;
      break;
    }
    if (queue_.empty()) {
      // The wait is limited, so a stopped chain is noticed even if nothing wakes this thread.
      wake_.wait_for(lk, std::chrono::milliseconds(context_->wait_timeout_ms));
      continue;
    }
    IOBlock* block = PopFront();
    // Other stages can queue blocks while the tape writes.
    lk.unlock();
    const uint64_t began = context_->Now();
    bool throttle = false;
    const uint16_t status = Put(block, &throttle);
    if (status != kTapeOk) {
      Fail(status, block);
      lk.lock();
      // A block that failed is not released here; the queue takes it back and owns it again.
      queue_.push_back(block);
      return status;
    }
    // Read before the release, after which the block must not be touched.
    const uint64_t length = block->length;
    IOBlock::Release(block);
    lk.lock();
    if (throttle && band_limit_ && context_->IsRunning())
      Throttle(lk, began, length, band_limit_->Share());
  }
  return kTapeOk;
}

// The position check while the chain runs; a mismatch fails the chain.
uint16_t TapeWriteCore::Verify(int64_t start) {
  // A stopped chain has already failed or been cancelled, so a position mismatch would add
  // nothing.
  if (!context_->IsRunning()) return kTapeOk;
  const uint16_t status = VerifyTapePosition(context_.get(), deviceEntry->device, start,
                                             blocks_written_, verifyLimitMs, VerifiesEndRecord());
  if (status != kTapeOk) Fail(status, nullptr);
  return status;
}

int TapeWriteCore::Run() {
  Logger* logger = context_->logger;
  DriveHold hold(turns, turn, context_.get(), deviceEntry, "writer");
  if (!hold.TurnTaken()) {
    FinishRun(false);
    return kStageNotRun;
  }
  if (!hold.Locked()) return FailEarly(kTapeBusy, kStageNotRun);
  if (expectedRepositoryId != deviceEntry->repositoryId) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid tape repository id \"%s\" != \"%s\" (writer)...",
                 expectedRepositoryId.c_str(), deviceEntry->repositoryId.c_str());
    return FailEarly(kTapeOtherRepository, kStageNotRun);
  }
  TapeDevice* device = deviceEntry->device;
  // A drive without a usable block size of its own takes the chain's sector size.
  const int64_t media_block = GetMediaBlockSize(device);
  const bool whole_blocks =
      media_block > 0 && static_cast<uint64_t>(media_block) <= kMaxImageBlockSize;
  // A size that is unknown, 0 or above the maximum is replaced by the sector size, whereas the
  // reader refuses negative and oversized values.
  block_size_ = whole_blocks ? static_cast<uint64_t>(media_block) : context_->sector_size;
  if (block_size_ < MinBlockSize()) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid block size: %lu...",
                 static_cast<unsigned long>(block_size_));
    return FailEarly(kTapeBadArguments, kStageNoThread);
  }
  AllocateBuffer(whole_blocks);
  // New images go behind everything already on the tape; writing from any other position would
  // overwrite existing data.
  if (!TapeSeekEndOfData(device)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek failure (%d)...", -1);
    return FailEarly(kTapeBadArguments, kStageNotRun);
  }
  const int64_t start = GetTapeBlockPosition(device);
  // A negative start leaves nothing to compare with, so both position checks below are skipped
  // while the writing itself goes on.
  if (start < 0)
    LOGGER_LOG(logger, LogSource::Tape,
               "Tape position unavailable - write verification skipped...");
  else
    LOGGER_LOG(logger, LogSource::Tape, "Tape write verification is enabled...");
  LOGGER_DEBUG(logger, LogSource::Tape, "Seek tape to offset = %lld,  block size = %lu ...",
               static_cast<long long>(start), static_cast<unsigned long>(block_size_));

  bool input_ended = false;
  uint16_t status = WriteQueue(&input_ended);
  LOGGER_DEBUG(
      logger, LogSource::Tape, "Finished tape offset = %lld,  block size = %lu, index = %llu ...",
      static_cast<long long>(GetTapeBlockPosition(device)), static_cast<unsigned long>(block_size_),
      static_cast<unsigned long long>(ProgressIndex(nullptr)));
  // Formats with an end record of its own are checked before it is written, so a mismatch is known
  // to WriteEndRecord through the status.
  if (status == kTapeOk && start >= 0 && !VerifiesEndRecord()) status = Verify(start);
  // At the end of the medium nothing more fits: no end record, no filemark.
  if (status != kTapeEndOfMedia) {
    // The image counts as complete only if the input ended by itself; a cancel also leaves
    // WriteQueue with kTapeOk, but with input_ended false.
    const bool clean = context_->IsRunning() && input_ended && status == kTapeOk;
    uint16_t end = WriteEndRecord(status, clean);
    // A folder image's last package holds its end record: only a check after
    // it covers every block of the image.
    if (end == kTapeOk && status == kTapeOk && start >= 0 && VerifiesEndRecord())
      status = Verify(start);
    // The image is closed after a failed or cancelled write as well, provided the end record call
    // succeeded.
    if (end == kTapeOk) end = CloseTapeImage(device, logger);
    // An error from the end record or the closing counts only if nothing failed before it; the
    // earlier cause is kept.
    if (status == kTapeOk && end != kTapeOk) {
      status = end;
      Fail(status, nullptr);
    }
  }
  // The tape now stands behind the image, not behind its header: a reader that
  // trusted the header state would step back over this filemark and miss.
  deviceEntry->positionState = kAtNothing;
  FinishRun(status == kTapeOk && context_->IsRunning() && input_ended);
  return status;
}
