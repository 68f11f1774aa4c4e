#include "tape/jobs/tape_writer.h"

#include <chrono>
#include <cstring>
#include <new>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/disk_image_format.h"
#include "tape/jobs/drive_turns.h"
#include "tape/jobs/tape_image_end.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {
constexpr int kStageNotRun = 22;
}  // namespace

TapeWriter::TapeWriter(std::shared_ptr<IOContext> context) : IOWorker(std::move(context)) {}

TapeWriter::~TapeWriter() { StopThread(); }

int TapeWriter::Start() {
  if (next_ != nullptr || deviceEntry == nullptr || !buffer_.empty()) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Invalid tape writer instance...");
    context_->RecordFirstError(kTapeBadArguments);
    return kStageNotRun;
  }
  return IOWorker::Start();
}

uint16_t TapeWriter::WriteRecord(IOBlock* block, uint64_t* written) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  const uint64_t rounded = (block->length + blockSize_ - 1) / blockSize_ * blockSize_;
  if (rounded > block->capacity) {
    LOGGER_ERROR(logger, LogSource::Tape, "Block size overflow...");
    return kStageNotRun;
  }
  if (rounded > block->length) memset(block->data + block->length, 0, rounded - block->length);
  uint8_t* head = buffer_.data();
  uint64_t headBytes = blockSize_;
  if (headerPending_) {
    if (!BuildDiskHeader(buffer_.data(), blockSize_, block->index, diskId)) return kTapeBadArguments;
    headerPending_ = false;
    deviceEntry->positionState = kAfterDiskImageHeader;
    LOGGER_DEBUG(logger, LogSource::Tape, "Write disk header \"%s\" sector 0x%08llx...", diskId.c_str(),
                 static_cast<unsigned long long>(block->index));
    head += blockSize_;
    headBytes += blockSize_;
  }
  RecordHead rec;
  rec.marker = kRecordData;
  rec.length = static_cast<uint32_t>(block->length);
  rec.index = block->index;
  rec.sectors = static_cast<uint16_t>(block->sector_size ? block->uncompressed_length / block->sector_size : 0);
  rec.flags = block->flags;
  uint32_t tagLength = 0;
  const uint8_t* hash = block->FindTag(kHashTagName, &tagLength);
  if (hash && tagLength >= kHashTagBytes) {
    rec.marker = kRecordDataHashed;
    rec.hash = LoadLe64(hash);
    hashXor_ ^= rec.hash;
  }
  const uint8_t* key = block->FindTag(key_data::kTagName, &tagLength);
  if (key && tagLength >= kRecordKeyDataBytes) {
    rec.flags |= kRecordKeyDataFlag;
    memcpy(rec.keyData, key, kRecordKeyDataBytes);
    const uint8_t* check = block->FindTag(key_check::kTagName, &tagLength);
    if (check && tagLength == kRecordKeyCheckBytes) {
      rec.hasKeyCheck = true;
      memcpy(rec.keyCheck, check, kRecordKeyCheckBytes);
    }
  } else {
    rec.flags &= ~kRecordKeyDataFlag;
  }
  BuildRecordHead(head, blockSize_, rec);
  int64_t n = TapeWrite(device, buffer_.data(), headBytes);
  if (n != static_cast<int64_t>(headBytes))
    return ReportTapeWriteFailure(device, deviceEntry->devicePath.c_str(), "header", headBytes, n, logger);
  if (rounded) {
    n = TapeWrite(device, block->data, rounded);
    if (n != static_cast<int64_t>(rounded))
      return ReportTapeWriteFailure(device, deviceEntry->devicePath.c_str(), "payload", rounded, n, logger);
  }
  *written += headBytes / blockSize_ + rounded / blockSize_;
  return kTapeOk;
}

uint16_t TapeWriter::WriteTrailer(uint16_t status, bool clean, uint64_t nextIndex) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  uint64_t bytes = 0;
  uint8_t* end = buffer_.data();
  if (headerPending_) {
    const bool empty = status == kTapeOk && clean;
    LOGGER_DEBUG(logger, LogSource::Tape, empty ? "Writing empty disk marker..." : "Writing empty disk header...");
    if (!BuildDiskHeader(buffer_.data(), blockSize_, empty ? kEmptyDiskIndex : firstIndex, diskId))
      return kTapeBadArguments;
    bytes = blockSize_;
    end += blockSize_;
    if (empty) end = nullptr;
  }
  if (end) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Writing %s marker (index 0x%08llx)...", clean ? "EOD" : "EOM",
                 static_cast<unsigned long long>(nextIndex));
    RecordHead rec;
    rec.marker = clean ? kRecordEndOfDisk : kRecordEndOfPart;
    rec.index = nextIndex;
    rec.hash = hashXor_;
    BuildRecordHead(end, blockSize_, rec);
    bytes += blockSize_;
  }
  int64_t n = TapeWrite(device, buffer_.data(), bytes);
  if (n != static_cast<int64_t>(bytes))
    return ReportTapeWriteFailure(device, deviceEntry->devicePath.c_str(), "trailer", bytes, n, logger);
  return CloseTapeImage(device, logger);
}

int TapeWriter::Run() {
  Logger* logger = context_->logger;
  ChainProgress* progress = context_->progress;
  auto failEarly = [&](uint16_t code, int result) {
    context_->RecordFirstError(code);
    context_->StopRunning();
    FinishRun(false);
    return result;
  };
  // Declared before the lock: the next pair gets its turn only once the drive is free.
  DriveTurn driveTurn(turns, turn, context_.get());
  if (!driveTurn.Taken()) {
    FinishRun(false);
    return kStageNotRun;
  }
  DeviceLockTry lock(deviceEntry);
  if (!lock.Held()) {
    LOGGER_ERROR(logger, LogSource::Tape, "Media drive is busy: %s (writer)...", deviceEntry->devicePath.c_str());
    return failEarly(kTapeBusy, kStageNotRun);
  }
  LOGGER_DEBUG(logger, LogSource::Tape, "Lock %s...", deviceEntry->devicePath.c_str());
  struct Unlock {
    Logger* logger;
    TapeDeviceEntry* entry;
    ~Unlock() { LOGGER_DEBUG(logger, LogSource::Tape, "Unlock %s...", entry->devicePath.c_str()); }
  } unlockLine{logger, deviceEntry};
  if (expectedRepositoryId != deviceEntry->repositoryId) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid tape repository id %s != %s (writer)...",
                 expectedRepositoryId.c_str(), deviceEntry->repositoryId.c_str());
    return failEarly(kTapeOtherRepository, kStageNotRun);
  }
  TapeDevice* device = deviceEntry->device;
  int64_t mediaBlock = GetMediaBlockSize(device);
  blockSize_ = mediaBlock <= 0 || static_cast<uint64_t>(mediaBlock) > kMaxImageBlockSize
                   ? context_->sector_size
                   : static_cast<uint64_t>(mediaBlock);
  if (blockSize_ < kRecordHeadMin) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid block size: %lu...", static_cast<unsigned long>(blockSize_));
    return failEarly(kTapeBadArguments, kStageNoThread);
  }
  buffer_.assign(2 * blockSize_, 0);
  if (!TapeSeekEndOfData(device)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek failure (%d)...", -1);
    return failEarly(kTapeBadArguments, kStageNotRun);
  }
  const int64_t start = GetTapeBlockPosition(device);
  if (start < 0)
    LOGGER_LOG(logger, LogSource::Tape, "Tape position unavailable - write verification skipped...");
  else
    LOGGER_LOG(logger, LogSource::Tape, "Tape write verification is enabled...");
  LOGGER_DEBUG(logger, LogSource::Tape, "Seek tape to offset = %lld,  block size = %lu ...",
               static_cast<long long>(start), static_cast<unsigned long>(blockSize_));

  uint16_t status = kTapeOk;
  uint64_t nextIndex = firstIndex;
  uint64_t written = 0;
  bool inputEnded = false;
  {
    std::unique_lock<std::mutex> lk(lock_);
    while (context_->IsRunning()) {
      if (end_of_input_ && queue_.empty()) {
        inputEnded = true;
        break;
      }
      if (queue_.empty()) {
        wake_.wait_for(lk, std::chrono::milliseconds(context_->wait_timeout_ms));
        continue;
      }
      IOBlock* block = PopFront();
      lk.unlock();
      if (block->index >= firstIndex) {
        const uint64_t began = context_->Now();
        status = WriteRecord(block, &written);
        if (status != kTapeOk) {
          if (progress) progress->AddWritten(0, block->index, status);
          context_->RecordFirstError(status);
          context_->StopRunning();
          lk.lock();
          queue_.push_back(block);
          break;
        }
        const uint64_t sectors = block->Sectors();
        nextIndex = block->index + sectors;
        if (progress) progress->AddWritten(sectors, nextIndex, 0);
        const uint64_t length = block->length;
        IOBlock::Release(block);
        if (band_limit_ && context_->IsRunning()) {
          lk.lock();
          Throttle(lk, began, length, band_limit_->Share());
          continue;
        }
      } else {
        context_->AddSkipped(block->Sectors());
        IOBlock::Release(block);
      }
      lk.lock();
    }
  }
  LOGGER_DEBUG(logger, LogSource::Tape, "Finished tape offset = %lld,  block size = %lu, index = %llu ...",
               static_cast<long long>(GetTapeBlockPosition(device)), static_cast<unsigned long>(blockSize_),
               static_cast<unsigned long long>(nextIndex));
  if (status == kTapeOk && start >= 0 && context_->IsRunning()) {
    status = VerifyTapePosition(context_.get(), device, start, written, verifyLimitMs);
    if (status != kTapeOk) {
      if (progress) progress->AddWritten(0, nextIndex, status);
      context_->RecordFirstError(status);
      context_->StopRunning();
    }
  }
  // At the end of the medium nothing more fits: no trailer, no filemark.
  if (status != kTapeEndOfMedia) {
    const bool clean = context_->IsRunning() && inputEnded;
    uint16_t trailer = WriteTrailer(status, clean && status == kTapeOk, nextIndex);
    if (status == kTapeOk && trailer != kTapeOk) {
      status = trailer;
      if (progress) progress->AddWritten(0, nextIndex, status);
      context_->RecordFirstError(status);
      context_->StopRunning();
    }
  }
  // The tape now stands behind the image, not behind its header: a reader that
  // trusted the header state would step back over this filemark and miss.
  deviceEntry->positionState = kAtNothing;
  FinishRun(status == kTapeOk && context_->IsRunning() && inputEnded);
  return status;
}
