#include "tape/jobs/folder_tape_writer.h"

#include <chrono>
#include <cstring>

#include "common/logger.h"
#include "fbb/file_metadata_format.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/disk_image_format.h"
#include "tape/folder_image_format.h"
#include "tape/jobs/drive_turns.h"
#include "tape/tape_box.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {
constexpr int kStageNotRun = 22;
constexpr uint32_t kFolderTape = LogSource::TapeFile;
}  // namespace

FolderTapeWriter::FolderTapeWriter(std::shared_ptr<IOContext> context) : IOWorker(std::move(context)) {}

FolderTapeWriter::~FolderTapeWriter() { StopThread(); }

int FolderTapeWriter::Start() {
  if (next_ != nullptr || deviceEntry == nullptr || !package_.empty()) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Invalid tape writer instance...");
    context_->RecordFirstError(kTapeBadArguments);
    return kStageNotRun;
  }
  return IOWorker::Start();
}

void FolderTapeWriter::DropPackage() {
  std::fill(package_.begin(), package_.end(), 0);
  used_ = 0;
  headerPending_ = true;
}

uint16_t FolderTapeWriter::FlushPackage(bool forced) {
  if (!forced && currentFileIndex_ < firstFileIndex) {
    // Files an earlier run stored: never written, never appended past the end.
    DropPackage();
    return kTapeOk;
  }
  TapeDevice* device = deviceEntry->device;
  // Every package is written whole, so that a reader always meets P bytes.
  const uint64_t size = package_.size();
  if (wholePackages_) {
    const int64_t n = TapeWrite(device, package_.data(), size);
    if (n != static_cast<int64_t>(size))
      return ReportTapeWriteFailure(device, deviceEntry->devicePath.c_str(), "file-data", size, n, context_->logger);
    blocksWritten_ += size / blockSize_;
  } else {
    for (uint64_t at = 0; at < size; at += blockSize_) {
      const int64_t n = TapeWrite(device, package_.data() + at, blockSize_);
      if (n != static_cast<int64_t>(blockSize_))
        return ReportTapeWriteFailure(device, deviceEntry->devicePath.c_str(), "file-data", blockSize_, n,
                                      context_->logger);
      blocksWritten_ += 1;
    }
  }
  if (context_->progress) context_->progress->AddWritten(filesFinished_, currentFileIndex_, 0);
  filesFinished_ = 0;
  std::fill(package_.begin(), package_.end(), 0);
  used_ = 0;
  if (finalFlush_)
    LOGGER_DEBUG(context_->logger, kFolderTape, "Flush full package (%u:%u)[%u] ...", 1u,
                 context_->IsRunning() ? 1u : 0u, static_cast<unsigned>(size));
  return kTapeOk;
}

uint16_t FolderTapeWriter::AppendHead(FolderRecordHead* head) {
  if (package_.size() - used_ < kFolderHeadBytes) {
    uint16_t s = FlushPackage(false);
    if (s != kTapeOk) return s;
  }
  const uint64_t free = package_.size() - used_;
  if (free > uint64_t(head->length) + kFolderHeadBytes) {
    const uint64_t tail = free - head->length - kFolderHeadBytes;
    if (tail < kFolderHeadBytes) {
      head->tail = static_cast<uint32_t>(tail);
      LOGGER_LOG(context_->logger, kFolderTape, "Tape block record padding (%u)...", head->tail);
    }
  }
  BuildFolderRecordHead(package_.data() + used_, *head);
  // A tail stays zero: fewer than a head's bytes remain, so the next head flushes first.
  used_ += kFolderHeadBytes;
  return kTapeOk;
}

uint16_t FolderTapeWriter::AppendBytes(const uint8_t* data, uint64_t length) {
  while (length > 0) {
    const uint64_t n = std::min<uint64_t>(length, package_.size() - used_);
    memcpy(package_.data() + used_, data, n);
    used_ += n;
    data += n;
    length -= n;
    if (used_ == package_.size()) {
      uint16_t s = FlushPackage(false);
      if (s != kTapeOk) return s;
    }
  }
  return kTapeOk;
}

uint16_t FolderTapeWriter::WriteBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  if (headerPending_) {
    std::fill(package_.begin(), package_.end(), 0);
    if (!BuildFolderHeader(package_.data(), firstFileIndex, folderId)) {
      LOGGER_ERROR(logger, LogSource::Tape, "Invalid folder id \"%s\"...", folderId.c_str());
      return kTapeBadArguments;
    }
    used_ = kFolderHeaderBytes;
    headerPending_ = false;
    deviceEntry->positionState = kAfterFolderImageHeader;
    LOGGER_DEBUG(logger, LogSource::Tape, "Write folder header \"%s\" file 0x%08llx...", folderId.c_str(),
                 static_cast<unsigned long long>(firstFileIndex));
  }
  uint32_t metaLength = 0;
  const uint8_t* meta = block->FindTag(fbb::kFileMetadataTag, &metaLength);
  if (meta != nullptr && metaLength > fbb::kMetaPathOffset) {
    const uint8_t kind = meta[fbb::kMetaFlagsOffset] & (fbb::kMetaEntry | fbb::kMetaTrailer);
    if (kind == fbb::kMetaEntry || kind == (fbb::kMetaEntry | fbb::kMetaTrailer)) {
      const bool first = kind == fbb::kMetaEntry;
      if (first) {
        const char* path = reinterpret_cast<const char*>(meta + fbb::kMetaPathOffset);
        currentFileName_.assign(path, strnlen(path, metaLength - fbb::kMetaPathOffset));
        currentFileIndex_ = LoadLe64(meta + fbb::kMetaOrdinalOffset);
      }
      // The whole tag goes to tape, a security extension included.
      FolderRecordHead head;
      head.marker = first ? kFolderRecordBegin : kFolderRecordFinish;
      head.length = metaLength;
      head.index = currentFileIndex_;
      uint16_t s = AppendHead(&head);
      if (s == kTapeOk) s = AppendBytes(meta, metaLength);
      if (s != kTapeOk || !first) {
        if (!first) ++filesFinished_;
        return s;
      }
    }
  } else if (block->index == 0) {
    LOGGER_ERROR(logger, kFolderTape, "First block with missing metadata...");
    return kTapeBadArguments;
  } else if (block->length == 0) {
    LOGGER_ERROR(logger, kFolderTape, "Empty block received (Index == 0x%u) in the middle of the object  0x%llx \"%s\"...",
                 static_cast<unsigned>(block->index), static_cast<unsigned long long>(currentFileIndex_),
                 currentFileName_.c_str());
    return kTapeBadArguments;
  }
  if (block->length == 0) return kTapeOk;
  FolderRecordHead head;
  head.marker = kFolderRecordData;
  head.length = static_cast<uint32_t>(block->length);
  head.index = block->index;
  head.flags = block->flags & ~kFolderKeyDataFlag;
  head.uncompressedLength = block->uncompressed_length;
  uint32_t tagLength = 0;
  const uint8_t* hash = block->FindTag(kHashTagName, &tagLength);
  if (hash && tagLength >= kHashTagBytes) {
    head.marker = kFolderRecordDataHashed;
    head.hash = LoadLe64(hash);
    hashXor_ ^= head.hash;
  }
  const uint8_t* key = block->FindTag(key_data::kTagName, &tagLength);
  const uint8_t* check = nullptr;
  if (key && tagLength >= kFolderHeadKeyDataBytes) {
    head.flags |= kFolderKeyDataFlag;
    memcpy(head.keyData, key, kFolderHeadKeyDataBytes);
    check = block->FindTag(key_check::kTagName, &tagLength);
    if (tagLength != kFolderKeyCheckBytes) check = nullptr;
  }
  uint16_t s = kTapeOk;
  if (check) {
    // Without its check an encrypted block can never be verified again.
    FolderRecordHead checkHead;
    checkHead.marker = kFolderRecordKeyCheck;
    checkHead.length = kFolderKeyCheckBytes;
    checkHead.index = block->index;
    s = AppendHead(&checkHead);
    if (s == kTapeOk) s = AppendBytes(check, kFolderKeyCheckBytes);
  }
  if (s == kTapeOk) s = AppendHead(&head);
  return s == kTapeOk ? AppendBytes(block->data, block->length) : s;
}

int FolderTapeWriter::Run() {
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
    LOGGER_ERROR(logger, kFolderTape, "Invalid tape repository id \"%s\" != \"%s\" (writer)...",
                 expectedRepositoryId.c_str(), deviceEntry->repositoryId.c_str());
    return failEarly(kTapeOtherRepository, kStageNotRun);
  }
  TapeDevice* device = deviceEntry->device;
  const int64_t mediaBlock = GetMediaBlockSize(device);
  wholePackages_ = mediaBlock > 0 && static_cast<uint64_t>(mediaBlock) <= kMaxImageBlockSize;
  blockSize_ = wholePackages_ ? static_cast<uint64_t>(mediaBlock) : context_->sector_size;
  if (blockSize_ < kFolderHeadBytes) {
    LOGGER_ERROR(logger, kFolderTape, "Invalid block size: %lu...", static_cast<unsigned long>(blockSize_));
    return failEarly(kTapeBadArguments, kStageNoThread);
  }
  int clamped = 0;
  const uint64_t packageSize = PackageSize(context_->sector_size, context_->sectors_per_block, blockSize_, &clamped);
  if (clamped)
    LOGGER_WARN(logger, kFolderTape,
                clamped < 0 ? "Tape packing buffer raised to the minimum (%llu -> %llu, sector %u, sectors %llu)..."
                            : "Tape packing buffer capped (%llu -> %llu, sector %u, sectors %llu)...",
                static_cast<unsigned long long>((uint64_t(context_->sector_size) * context_->sectors_per_block +
                                                 kFolderHeadBytes) * 3),
                static_cast<unsigned long long>(packageSize), static_cast<unsigned>(context_->sector_size),
                static_cast<unsigned long long>(context_->sectors_per_block));
  package_.assign(packageSize, 0);
  if (!TapeSeekEndOfData(device)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek failure (%d)...", -1);
    return failEarly(kTapeBadArguments, kStageNotRun);
  }
  const int64_t start = GetTapeBlockPosition(device);
  LOGGER_DEBUG(logger, LogSource::Tape, "Seek tape to offset = %lld,  block size = %lu ...",
               static_cast<long long>(start), static_cast<unsigned long>(blockSize_));

  uint16_t status = kTapeOk;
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
      const uint64_t began = context_->Now();
      status = WriteBlock(block);
      if (status != kTapeOk) {
        if (progress) progress->AddWritten(0, currentFileIndex_, status);
        context_->RecordFirstError(status);
        context_->StopRunning();
        lk.lock();
        queue_.push_back(block);
        break;
      }
      if (currentFileIndex_ < firstFileIndex) DropPackage();
      const uint64_t length = block->length;
      IOBlock::Release(block);
      lk.lock();
      if (band_limit_ && context_->IsRunning()) Throttle(lk, began, length, band_limit_->Share());
    }
  }
  LOGGER_DEBUG(logger, kFolderTape, "Finished tape offset = %lld,  block size = %lu ...",
               static_cast<long long>(GetTapeBlockPosition(device)), static_cast<unsigned long>(blockSize_));
  if (status == kTapeOk && start >= 0 && context_->IsRunning()) {
    status = VerifyTapePosition(context_.get(), device, start, blocksWritten_, verifyLimitMs);
    if (status != kTapeOk) {
      if (progress) progress->AddWritten(0, currentFileIndex_, status);
      context_->RecordFirstError(status);
      context_->StopRunning();
    }
  }
  // At the end of the medium nothing more fits: no end record, no filemark.
  if (status != kTapeEndOfMedia) {
    const bool clean = context_->IsRunning() && inputEnded;
    finalFlush_ = true;
    uint16_t end = kTapeOk;
    if (headerPending_) {
      LOGGER_DEBUG(logger, kFolderTape, "Writing empty folder marker...");
      std::fill(package_.begin(), package_.end(), 0);
      // A failed part keeps its first file index, as an empty disk part does.
      if (!BuildFolderHeader(package_.data(), clean && status == kTapeOk ? kEmptyFolderIndex : firstFileIndex,
                             folderId))
        end = kTapeBadArguments;
      used_ = kFolderHeaderBytes;
      headerPending_ = false;
    }
    if (end == kTapeOk) {
      LOGGER_DEBUG(logger, kFolderTape, "Writing %s marker (index 0x%08llx)...", clean ? "EOD" : "EOM",
                   static_cast<unsigned long long>(currentFileIndex_));
      FolderRecordHead head;
      head.marker = clean ? kFolderRecordEndOfFolder : kFolderRecordEndOfPart;
      head.index = currentFileIndex_;
      head.hash = hashXor_;
      end = AppendHead(&head);
    }
    if (end == kTapeOk) end = FlushPackage(true);
    if (end != kTapeOk)
      LOGGER_ERROR(logger, kFolderTape, "Failed to write end of folder (%d)...", device ? device->lastError : -1);
    else
      end = CloseTapeImage(device, logger);
    if (status == kTapeOk && end != kTapeOk) {
      status = end;
      if (progress) progress->AddWritten(0, currentFileIndex_, status);
      context_->RecordFirstError(status);
      context_->StopRunning();
    }
  }
  deviceEntry->positionState = kAtNothing;
  FinishRun(status == kTapeOk && context_->IsRunning() && inputEnded);
  return status;
}
