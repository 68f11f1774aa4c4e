#include "tape/jobs/tape_reader.h"

#include <chrono>
#include <cstring>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/backup_records.h"
#include "tape/disk_image_format.h"
#include "tape/jobs/drive_turns.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

namespace {
constexpr int kStageNotRun = 22;
}  // namespace

TapeReader::TapeReader(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first)
    : IOReader(std::move(context), total, first) {}

TapeReader::~TapeReader() { StopThread(); }

int TapeReader::Start() {
  if (next_ == nullptr || deviceEntry == nullptr || !buffer_.empty()) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Invalid tape reader instance...");
    context_->RecordFirstError(kTapeBadArguments);
    return kStageNotRun;
  }
  return IOReader::Start();
}

uint16_t TapeReader::Prepare() {
  Logger* logger = context_->logger;
  if (expectedRepositoryId != deviceEntry->repositoryId) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid tape repository id %s != %s (reader)...",
                 expectedRepositoryId.c_str(), deviceEntry->repositoryId.c_str());
    return kTapeOtherRepository;
  }
  const int64_t size = GetMediaBlockSize(deviceEntry->device);
  if (size < 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape drive did not report its block size (%d) (reader)...",
                 deviceEntry->device ? deviceEntry->device->lastError : -1);
    return kTapeDeviceError;
  }
  if (static_cast<uint64_t>(size) > kMaxImageBlockSize) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape block size %lld is out of range (max %llu) (reader)...",
                 static_cast<long long>(size), static_cast<unsigned long long>(kMaxImageBlockSize));
    return kTapeBadBlockSize;
  }
  blockSize_ = size == 0 ? context_->sector_size : static_cast<uint64_t>(size);
  if (blockSize_ < kRecordHeadMin) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid block size: %lu...", static_cast<unsigned long>(blockSize_));
    return kTapeBadArguments;
  }
  buffer_.assign(blockSize_, 0);
  return kTapeOk;
}

uint16_t TapeReader::ReadDiskHeader(uint64_t* startIndex) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  int64_t n = TapeRead(device, buffer_.data(), blockSize_);
  if (n < 0) n = TapeRead(device, buffer_.data(), blockSize_);  // the filemark in front of it
  if (n == 0) {
    LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
    return kTapeNoData;
  }
  if (n < 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Disk header read failure (%d)...", device ? device->lastError : -1);
    return TapeErrorToStatus(device, logger);
  }
  if (static_cast<uint64_t>(n) != blockSize_) {
    LOGGER_ERROR(logger, LogSource::Tape, "Disk header read incomplete (%d)...", static_cast<int>(n));
    return kTapeSerializeFailed;
  }
  DiskHeader header;
  ParseDiskHeader(buffer_.data(), blockSize_, &header);
  if (header.magic != kDiskImageMagic || header.version != kDiskImageVersion) {
    LOGGER_ERROR(logger, LogSource::Tape, "Disk header mismatching [0x%08x:v%hhu]...", header.magic, header.version);
    deviceEntry->positionState = kAtNothing;
    return kTapeSerializeFailed;
  }
  deviceEntry->positionState = kAfterDiskImageHeader;
  LOGGER_DEBUG(logger, LogSource::Tape, "Set tape reader position to state %d", kAfterDiskImageHeader);
  if (header.diskId != diskId) {
    LOGGER_WARN(logger, LogSource::Tape, "Disk Id mismatching \"%s\" != \"%s\"...", header.diskId.c_str(),
                   diskId.c_str());
    return kTapeBoxMismatch;
  }
  *startIndex = header.startIndex;
  hashXor_ = 0;
  LOGGER_DEBUG(logger, LogSource::Tape, "Disk \"%s\" sector(%d)", diskId.c_str(), static_cast<int>(header.startIndex));
  return kTapeOk;
}

uint16_t TapeReader::Position(bool* needHeader) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  *needHeader = true;
  const uint32_t state = deviceEntry->positionState;
  LOGGER_DEBUG(logger, LogSource::Tape, "Tape reader position state %d", state);
  auto space = [&](int64_t count) -> uint16_t {
    if (TapeSpaceFilemarks(device, count)) return kTapeOk;
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekFilemark,
                 device ? device->lastError : -1);
    return TapeErrorToStatus(device, logger);
  };
  // Always from the beginning: a position left by another command says
  // nothing about which backup the tape stands in, and a disk of the same id
  // in a later backup must never be restored in place of this one.
  if (TapeRewind(device))
    deviceEntry->positionState = kAtNothing;
  else
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekRewind, device ? device->lastError : -1);
  PrimaryProtocol::Status found;
  uint16_t status = FindBackup([this] { return context_->IsRunning(); }, deviceEntry, backupInfo, &found, logger);
  if (status != kTapeOk) return status;
  int64_t files = 1;
  if (found.repository_content().backups_size() > 0 &&
      found.repository_content().backups(0).recovery_points_size() > 0) {
    const BackupProtocol::RecoveryPoint& rp = found.repository_content().backups(0).recovery_points(0);
    files += (rp.has_config_hint() ? 1 : 0) + rp.file_hints_size();
  }
  status = space(files);
  if (status != kTapeOk) return status;
  // The disk's header may follow images of other disks of the same backup.
  while (context_->IsRunning()) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Rewind to next tape backup object...");
    uint64_t start = 0;
    status = ReadDiskHeader(&start);
    if (status == kTapeOk) {
      *needHeader = false;
      if (start == kEmptyDiskIndex) {
        LOGGER_LOG(logger, LogSource::Tape, "Empty disk...");
        ended_ = true;
      }
      return kTapeOk;
    }
    if (status != kTapeBoxMismatch) return status;
    status = space(1);
    if (status != kTapeOk) return status;
  }
  return status;
}

int TapeReader::ReadBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  int64_t n = TapeRead(device, buffer_.data(), blockSize_);
  if (n == 0) {
    LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
    return kTapeNoData;
  }
  if (n < 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Block header read failure (%d)...", device ? device->lastError : -1);
    return TapeErrorToStatus(device, logger);
  }
  if (static_cast<uint64_t>(n) != blockSize_) {
    LOGGER_ERROR(logger, LogSource::Tape, "Block header read incomplete (%d)...", static_cast<int>(n));
    return kTapeSerializeFailed;
  }
  RecordHead head;
  ParseRecordHead(buffer_.data(), blockSize_, &head);
  if (head.marker == kRecordData || head.marker == kRecordDataHashed) {
    // Only a zero block travels without payload.
    const bool zero = (head.flags & kBlockZero) != 0;
    if ((head.length == 0 && !zero) || head.length > block->capacity || head.sectors > context_->sectors_per_block) {
      LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (block 0x%08x %u)...", head.marker, head.length);
      return kTapeSerializeFailed;
    }
    if (head.flags & kRecordKeyDataFlag) {
      if (!block->SetTag(key_data::kTagName, head.keyData, kRecordKeyDataBytes) ||
          (head.hasKeyCheck && !block->SetTag(key_check::kTagName, head.keyCheck, kRecordKeyCheckBytes))) {
        LOGGER_ERROR(logger, LogSource::Tape, "[%02u:%u] Extension allocation failure...", 0u,
                     static_cast<unsigned>(head.index));
        return kTapeNoMemory;
      }
    }
    block->length = head.length;
    block->index = head.index;
    block->flags = head.flags;
    block->uncompressed_length = uint64_t(context_->sector_size) * head.sectors;
    if (head.marker == kRecordDataHashed) {
      uint8_t* hash = block->SetTag(kHashTagName, kHashTagBytes);
      if (hash == nullptr) {
        LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation error...");
        return kTapeNoMemory;
      }
      StoreLe64(hash, head.hash);
      hashXor_ ^= head.hash;
    }
    const uint64_t rounded = (uint64_t(head.length) + blockSize_ - 1) / blockSize_ * blockSize_;
    if (rounded > block->capacity) {
      LOGGER_ERROR(logger, LogSource::Tape, "Block size overflow...");
      return kTapeSerializeFailed;
    }
    if (rounded > 0) n = TapeRead(device, block->data, rounded);
    if (rounded == 0 || n == static_cast<int64_t>(rounded)) {
      // The stored hash proves the payload; a changed byte never restores.
      if (head.marker == kRecordDataHashed && PayloadHash(block->data, head.length) != head.hash) {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (hash of block 0x%08llx)...",
                     static_cast<unsigned long long>(head.index));
        return kTapeCorruptRecord;
      }
      return kTapeOk;
    }
    if (n == 0) {
      LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
      return kTapeNoData;
    }
    if (n < 0) {
      LOGGER_ERROR(logger, LogSource::Tape, "Block read failure (%d)...", device ? device->lastError : -1);
      return TapeErrorToStatus(device, logger);
    }
    int64_t more = TapeRead(device, buffer_.data(), blockSize_);
    if (more == 0) {
      LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
      return kTapeNoData;
    }
    LOGGER_ERROR(logger, LogSource::Tape, "Block read incomplete (%d)...", static_cast<int>(more));
    return kTapeSerializeFailed;
  }
  if (head.marker == kRecordEndOfDisk || head.marker == kRecordEndOfPart) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Block mark end of %s...",
                 head.marker == kRecordEndOfDisk ? "disk" : "medium");
    if (hashXor_ != head.hash) {
      if (!context_->ignore_errors) {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (hash)...");
        return kTapeCorruptRecord;
      }
      LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (hash)... Ignoring...");
    }
    if (head.marker == kRecordEndOfPart) return kTapeEndOfPart;
    ended_ = true;
    return kTapeOk;
  }
  LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (block 0x%08x %u)...", head.marker, head.length);
  return kTapeSerializeFailed;
}

int TapeReader::Run() {
  Logger* logger = context_->logger;
  ChainProgress* progress = context_->progress;
  // Declared before the lock: the next pair gets its turn only once the drive is free.
  DriveTurn driveTurn(turns, turn, context_.get());
  if (!driveTurn.Taken()) {
    FinishRun(false);
    return kStageNotRun;
  }
  DeviceLockTry lock(deviceEntry);
  if (!lock.Held()) {
    LOGGER_ERROR(logger, LogSource::Tape, "Media drive is busy: %s (reader)...", deviceEntry->devicePath.c_str());
    context_->RecordFirstError(kTapeBusy);
    context_->StopRunning();
    FinishRun(false);
    return kStageNotRun;
  }
  LOGGER_DEBUG(logger, LogSource::Tape, "Lock %s...", deviceEntry->devicePath.c_str());
  struct Unlock {
    Logger* logger;
    TapeDeviceEntry* entry;
    ~Unlock() { LOGGER_DEBUG(logger, LogSource::Tape, "Unlock %s...", entry->devicePath.c_str()); }
  } unlockLine{logger, deviceEntry};
  bool needHeader = true;
  uint16_t status = Prepare();
  if (status != kTapeOk) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to initialize tape device  (%hu)...", status);
  } else {
    status = Position(&needHeader);
    if (status != kTapeOk)
      LOGGER_ERROR(logger, LogSource::Tape, "Failed to get position of disk  %s  (%hu)...", diskId.c_str(), status);
  }
  if (status != kTapeOk) {
    context_->RecordFirstError(status);
    context_->StopRunning();
    FinishRun(false);
    return kStageNotRun;
  }
  const uint64_t total = capacity_;
  uint64_t lastEnd = start_sector_;
  if (progress) progress->StartSource(total, start_sector_);
  LOGGER_DEBUG(logger, LogSource::Tape, "Read disk \"%s\" from sector 0x%08llx", diskId.c_str(),
               static_cast<unsigned long long>(start_sector_));
  bool noData = false;
  {
    std::unique_lock<std::mutex> lk(lock_);
    while (context_->IsRunning() && !ended_ && !noData) {
      if (queue_.empty()) {
        WaitFreeBlock(lk);
        continue;
      }
      IOBlock* block = PopFront();
      lk.unlock();
      auto giveBack = [&] {
        lk.lock();
        queue_.push_back(block);
      };
      if (needHeader) {
        uint64_t start = 0;
        status = ReadDiskHeader(&start);
        if (status != kTapeOk) {
          context_->RecordFirstError(status);
          context_->StopRunning();
          giveBack();
          break;
        }
        needHeader = false;
        if (start == kEmptyDiskIndex) {
          LOGGER_LOG(logger, LogSource::Tape, "Empty disk...");
          ended_ = true;
          giveBack();
          break;
        }
      }
      if (context_->profiling) block->taken_at = context_->Now();
      block->flags = 0;
      block->length = block->capacity;
      const uint64_t began = context_->Now();
      status = static_cast<uint16_t>(ReadBlock(block));
      if (status == kTapeEndOfPart) {
        if (!TapeSpaceFilemarks(deviceEntry->device, 1)) {
          LOGGER_WARN(logger, LogSource::Tape, "Failed to seek trailing FM (%d)...",
                         deviceEntry->device ? deviceEntry->device->lastError : -1);
          status = TapeErrorToStatus(deviceEntry->device, logger);
          if (progress) progress->AddWritten(0, block->index, status);
          context_->RecordFirstError(status);
          context_->StopRunning();
          giveBack();
          break;
        }
        status = kTapeOk;
        start_sector_ = lastEnd;
        needHeader = true;
        giveBack();
        continue;
      }
      if (status == kTapeNoData) {
        // The image stops without its end record: the disk is not whole on this tape.
        noData = true;
        if (progress) progress->AddWritten(0, block->index, status);
        context_->RecordFirstError(status);
        context_->StopRunning();
        giveBack();
        break;
      }
      if (status != kTapeOk) {
        if (progress) progress->AddWritten(0, block->index, status);
        context_->RecordFirstError(status);
        context_->StopRunning();
        giveBack();
        break;
      }
      if (ended_) {
        LOGGER_DEBUG(logger, LogSource::Tape, "Empty last block...");
        giveBack();
        break;
      }
      if (block->index < start_sector_) {
        LOGGER_DEBUG(logger, LogSource::Tape, "Skipping already read block at offset 0x%08llx...",
                     static_cast<unsigned long long>(block->index));
        giveBack();
        continue;
      }
      const uint64_t sectors = block->Sectors();
      if (block->index > total || sectors > total - block->index) {
        // Data past the disk's end means a damaged or foreign image: never a quiet success.
        LOGGER_ERROR(logger, LogSource::Tape, "Backup size overflow...");
        status = kTapeSerializeFailed;
        context_->RecordFirstError(status);
        context_->StopRunning();
        giveBack();
        break;
      }
      if (block->index > lastEnd) context_->AddSkipped(block->index - lastEnd);
      lastEnd = block->index + sectors;
      const uint64_t length = block->length;
      next_->Push(block);
      lk.lock();
      if (band_limit_ && context_->IsRunning()) Throttle(lk, began, length, band_limit_->Share());
    }
  }
  if (context_->IsRunning()) {
    deviceEntry->positionState = kAfterDiskImage;
    LOGGER_DEBUG(logger, LogSource::Tape, "Set tape reader position to state %d", kAfterDiskImage);
  }
  if (context_->IsRunning() && ended_ && lastEnd < total) context_->AddSkipped(total - lastEnd);
  FinishRun(context_->IsRunning());
  return status;
}
