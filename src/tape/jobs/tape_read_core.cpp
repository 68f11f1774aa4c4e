/*
 * Drives the restore side of a tape job. Run waits for its turn on the drive, Prepare checks the
 * repository and settles block_size_, and Position rewinds and spaces from image to image until
 * ReadHeader accepts one; that order matters, because ReadHeader works on buffers sized from
 * block_size_. The loop then takes free blocks from the queue, lets ReadBlock fill them and
 * Deliver judge them, and pushes them to the next stage. A format signals the end of its image
 * through ended_ and the end of a part through kTapeEndOfPart.
 */
#include "tape/jobs/tape_read_core.h"

#include "common/logger.h"
#include "fbb/file_metadata_format.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/backup_records.h"
#include "tape/disk_image_format.h"
#include "tape/jobs/drive_turns.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

namespace {
// A stage result for a run that never reached its read loop; later exits of Run return a tape
// status instead.
constexpr int kStageNotRun = 22;
}  // namespace

TapeReadCore::TapeReadCore(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first)
    : IOReader(std::move(context), total, first) {}

int TapeReadCore::Start() {
  // A source stage needs a following stage to push to. A block_size_ other than 0 means Prepare
  // has already run, so an instance serves one run only.
  if (next_ == nullptr || deviceEntry == nullptr || block_size_ != 0) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Invalid tape reader instance...");
    context_->RecordFirstError(kTapeBadArguments);
    return kStageNotRun;
  }
  return IOReader::Start();
}

uint16_t TapeReadCore::Prepare() {
  Logger* logger = context_->logger;
  // Compared before the drive is asked for anything, so a wrong tape is refused without being
  // moved.
  if (expectedRepositoryId != deviceEntry->repositoryId) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid tape repository id \"%s\" != \"%s\" (reader)...",
                 expectedRepositoryId.c_str(), deviceEntry->repositoryId.c_str());
    return kTapeOtherRepository;
  }
  const int64_t size = GetMediaBlockSize(deviceEntry->device);
  if (size < 0) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Tape drive did not report its block size (%d) (reader)...",
                 deviceEntry->device ? deviceEntry->device->lastError : -1);
    return kTapeDeviceError;
  }
  if (static_cast<uint64_t>(size) > kMaxImageBlockSize) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Tape block size %lld is out of range (max %llu) (reader)...",
                 static_cast<long long>(size), static_cast<unsigned long long>(kMaxImageBlockSize));
    return kTapeBadBlockSize;
  }
  // A reported size of 0 selects the chain's sector size; any other value up to the maximum is
  // taken as it is.
  block_size_ = size == 0 ? context_->sector_size : static_cast<uint64_t>(size);
  // The format parses its record head out of a single tape block, so a smaller block could not
  // hold it.
  if (block_size_ < MinBlockSize()) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid block size: %lu...",
                 static_cast<unsigned long>(block_size_));
    return kTapeBadArguments;
  }
  AllocateBuffers();
  return kTapeOk;
}

// Leaves the tape behind the object's header. ReadHeader consumes that header here, so *needHeader
// turns false and Run must not read it a second time.
uint16_t TapeReadCore::Position(bool* needHeader) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  *needHeader = true;
  LOGGER_DEBUG(logger, LogSource::Tape, "Tape reader position state %d",
               deviceEntry->positionState);
  auto space = [&](int64_t count) -> uint16_t {
    if (TapeSpaceFilemarks(device, count)) return kTapeOk;
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekFilemark,
                 device ? device->lastError : -1);
    return TapeErrorToStatus(device, logger);
  };
  // Always from the beginning: a position left by another command says
  // nothing about which backup the tape stands in, and an object of the same
  // id in a later backup must never be restored in place of this one.
  if (TapeRewind(device))
    deviceEntry->positionState = kAtNothing;
  else
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekRewind,
                 device ? device->lastError : -1);
  PrimaryProtocol::Status found;
  uint16_t status =
      FindBackup([this] { return context_->IsRunning(); }, deviceEntry, backupInfo, &found, logger);
  if (status != kTapeOk) return status;
  // One filemark is stepped over for the backup's record, one more for a config hint and one for
  // each file hint. With a config hint and three file hints that is 1 + 1 + 3 = 5; without a
  // recovery point it stays 1.
  int64_t files = 1;
  if (found.repository_content().backups_size() > 0 &&
      found.repository_content().backups(0).recovery_points_size() > 0) {
    const BackupProtocol::RecoveryPoint& rp =
        found.repository_content().backups(0).recovery_points(0);
    files += (rp.has_config_hint() ? 1 : 0) + rp.file_hints_size();
  }
  status = space(files);
  if (status != kTapeOk) return status;
  // The object's header may follow images of other objects of the same backup.
  while (context_->IsRunning()) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Rewind to next tape backup object...");
    uint64_t start = 0;
    status = ReadHeader(&start);
    if (status == kTapeOk) {
      *needHeader = false;
      LOGGER_DEBUG(logger, LogSource::Tape, "Head index %llu ...",
                   static_cast<unsigned long long>(start));
      // With ended_ set here the loop in Run is never entered, yet EndRead still runs and the
      // empty image counts as a complete one.
      if (start == EmptyIndex()) {
        LOGGER_LOG(logger, LogSource::Tape, "Empty %s...", Kind());
        ended_ = true;
      }
      return kTapeOk;
    }
    // Only another object's image lets the search go on. One filemark further, the tape stands
    // behind that image, where the next header is tried.
    if (status != kTapeBoxMismatch) return status;
    status = space(1);
    if (status != kTapeOk) return status;
  }
  // Reached when the chain was stopped during the search. The status is then kTapeOk from the last
  // spacing, and Run reads nothing because its loop tests IsRunning first.
  return status;
}

// The error is recorded before the chain is stopped, so the cause is already there when other
// stages notice the stop.
void TapeReadCore::Fail(uint16_t status, const IOBlock* block, bool report) {
  if (report && context_->progress) context_->progress->AddWritten(0, ProgressIndex(block), status);
  context_->RecordFirstError(status);
  context_->StopRunning();
}

int TapeReadCore::Run() {
  Logger* logger = context_->logger;
  DriveHold hold(turns, turn, context_.get(), deviceEntry, "reader");
  if (!hold.TurnTaken()) {
    FinishRun(false);
    return kStageNotRun;
  }
  bool needHeader = true;
  // This value stands when the turn came but the drive could not be locked.
  uint16_t status = kTapeBusy;
  if (hold.Locked()) {
    status = Prepare();
    if (status != kTapeOk) {
      LOGGER_ERROR(logger, LogSource::Tape, "Failed to initialize tape device (%hu)...", status);
    } else {
      status = Position(&needHeader);
      if (status != kTapeOk)
        LOGGER_ERROR(logger, LogSource::Tape, "Failed to get position of %s %s (%hu)...", Kind(),
                     ObjectId().c_str(), status);
    }
  }
  if (status != kTapeOk) {
    // BeginRead has not announced the source yet, so the progress is not told of this failure.
    Fail(status, nullptr, false);
    FinishRun(false);
    return kStageNotRun;
  }
  BeginRead();
  {
    std::unique_lock<std::mutex> lk(lock_);
    while (context_->IsRunning() && !ended_) {
      if (queue_.empty()) {
        // The wait gets the lock, so the stages that give blocks back can reach the queue
        // meanwhile.
        WaitFreeBlock(lk);
        continue;
      }
      IOBlock* block = PopFront();
      // Tape reads are slow; the lock is dropped for them. Every path back to the loop's head or
      // out of it must hold it again, which giveBack does for the blocks that are not pushed.
      lk.unlock();
      auto giveBack = [&] {
        lk.lock();
        queue_.push_back(block);
      };
      if (needHeader) {
        uint64_t start = 0;
        // Behind a part's filemark only this object's header will do: unlike in Position,
        // kTapeBoxMismatch is not searched past here but fails the chain.
        status = ReadHeader(&start);
        if (status != kTapeOk) {
          LOGGER_ERROR(logger, LogSource::Tape, "Header of %s is not found...", Kind());
          Fail(status, block, true);
          giveBack();
          break;
        }
        needHeader = false;
        if (start == EmptyIndex()) {
          LOGGER_LOG(logger, LogSource::Tape, "Empty %s...", Kind());
          ended_ = true;
          giveBack();
          break;
        }
      }
      // A block given back after a failed or skipped read may still carry its tags.
      for (const char* name :
           {fbb::kFileMetadataTag, kHashTagName, key_data::kTagName, key_check::kTagName})
        block->ClearTag(name);
      block->flags = 0;
      block->length = block->capacity;
      if (context_->profiling) block->taken_at = context_->Now();
      const uint64_t began = context_->Now();
      status = static_cast<uint16_t>(ReadBlock(block));
      if (status == kTapeEndOfPart) {
        LOGGER_DEBUG(logger, LogSource::Tape, "Incomplete %s on tape, move to continue ...",
                     Kind());
        if (!TapeSpaceFilemarks(deviceEntry->device, 1)) {
          LOGGER_WARN(logger, LogSource::Tape, "Failed to seek trailing FM (%d)...",
                      deviceEntry->device ? deviceEntry->device->lastError : -1);
          status = TapeErrorToStatus(deviceEntry->device, logger);
          // The spacing did fail, so a device error that maps to kTapeOk must not be recorded as a
          // success.
          if (status == kTapeOk) status = kTapeDeviceError;
          Fail(status, block, true);
          giveBack();
          break;
        }
        status = kTapeOk;
        // The format adjusts its start before the next header is read, so blocks repeated in the
        // next part can be recognised.
        EndOfPart();
        needHeader = true;
        giveBack();
        continue;
      }
      if (status != kTapeOk) {
        if (status != kTapeNoData)
          LOGGER_ERROR(logger, LogSource::Tape, "Failed to read data from tape (%d)...",
                       deviceEntry->device ? deviceEntry->device->lastError : -1);
        // An image that stops without its end record is not whole: never a quiet success.
        Fail(status, block, true);
        giveBack();
        break;
      }
      // The end record returns kTapeOk but carries no data, so its block goes back to the queue
      // instead of down the chain.
      if (ended_) {
        giveBack();
        break;
      }
      const Delivery delivery = Deliver(block, &status);
      if (delivery != Delivery::kPush) {
        if (delivery == Delivery::kFail) Fail(status, block, false);
        giveBack();
        if (delivery == Delivery::kFail) break;
        continue;
      }
      // Taken before the push, because the block belongs to the next stage afterwards and may
      // change there.
      const uint64_t length = block->length;
      next_->Push(block);
      lk.lock();
      if (band_limit_ && context_->IsRunning()) Throttle(lk, began, length, band_limit_->Share());
    }
  }
  // A loop left through ended_ finds the chain still running; after Fail or a cancel it does not,
  // and the read is not reported as whole.
  EndRead(context_->IsRunning());
  FinishRun(context_->IsRunning());
  return status;
}
