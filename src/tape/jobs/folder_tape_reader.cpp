#include "tape/jobs/folder_tape_reader.h"

#include <cstring>

#include "common/logger.h"
#include "fbb/file_metadata_format.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/backup_records.h"
#include "tape/disk_image_format.h"
#include "tape/folder_image_format.h"
#include "tape/jobs/drive_turns.h"
#include "tape/jobs/tape_reader.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

namespace {
constexpr int kStageNotRun = 22;
}  // namespace

FolderTapeReader::FolderTapeReader(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first)
    : IOReader(std::move(context), total, first) {}

FolderTapeReader::~FolderTapeReader() { StopThread(); }

int FolderTapeReader::Start() {
  if (next_ == nullptr || deviceEntry == nullptr || !package_.empty()) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Invalid tape reader instance...");
    context_->RecordFirstError(kTapeBadArguments);
    return kStageNotRun;
  }
  return IOReader::Start();
}

uint16_t FolderTapeReader::Prepare() {
  Logger* logger = context_->logger;
  if (expectedRepositoryId != deviceEntry->repositoryId) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid tape repository id \"%s\" != \"%s\" (reader)...",
                 expectedRepositoryId.c_str(), deviceEntry->repositoryId.c_str());
    return kTapeOtherRepository;
  }
  const int64_t size = GetMediaBlockSize(deviceEntry->device);
  if (size < 0) {
    LOGGER_ERROR(logger, LogSource::TapeFile, "Tape drive did not report its block size (%d) (reader)...",
                 deviceEntry->device ? deviceEntry->device->lastError : -1);
    return kTapeDeviceError;
  }
  if (static_cast<uint64_t>(size) > kMaxImageBlockSize) {
    LOGGER_ERROR(logger, LogSource::TapeFile, "Tape block size %lld is out of range (max %llu) (reader)...",
                 static_cast<long long>(size), static_cast<unsigned long long>(kMaxImageBlockSize));
    return kTapeBadBlockSize;
  }
  blockSize_ = size == 0 ? context_->sector_size : static_cast<uint64_t>(size);
  if (blockSize_ < kFolderHeadBytes) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid block size: %lu...", static_cast<unsigned long>(blockSize_));
    return kTapeBadArguments;
  }
  int clamped = 0;
  package_.assign(PackageSize(context_->sector_size, context_->sectors_per_block, blockSize_, &clamped), 0);
  held_ = offset_ = 0;
  return kTapeOk;
}

uint16_t FolderTapeReader::ReadPackage(bool afterFilemark) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  held_ = offset_ = 0;
  int64_t n = TapeRead(device, package_.data(), package_.size());
  if (n < 0 && afterFilemark) n = TapeRead(device, package_.data(), package_.size());
  if (n == 0) {
    LOGGER_LOG(logger, LogSource::Tape, "Nothing to read (%d)...", device ? device->lastError : -1);
    return kTapeNoData;
  }
  if (n < 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to read buffer from tape (%d)...", device ? device->lastError : -1);
    const uint16_t s = TapeErrorToStatus(device, logger);
    // A filemark inside an image: the image stops without its end record.
    return s == kTapeOk ? kTapeNoData : s;
  }
  if (static_cast<uint64_t>(n) < blockSize_) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape buffer reads incomplete, read %d bytes ...", static_cast<int>(n));
    return kTapeSerializeFailed;
  }
  held_ = static_cast<uint64_t>(n);
  return kTapeOk;
}

uint16_t FolderTapeReader::ReadFolderHeader(uint64_t* firstFileIndex) {
  Logger* logger = context_->logger;
  uint16_t status = ReadPackage(true);
  if (status != kTapeOk) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to read tape folder header...");
    return status;
  }
  FolderHeader header;
  ParseFolderHeader(package_.data(), held_, &header);
  if (header.magic != kFolderImageMagic || header.version != kFolderImageVersion) {
    LOGGER_ERROR(logger, LogSource::Tape, "Folder header mismatching [0x%08x:v%hhu]...", header.magic,
                 header.version);
    deviceEntry->positionState = kAtNothing;
    return kTapeSerializeFailed;
  }
  offset_ = kFolderHeaderBytes;
  deviceEntry->positionState = kAfterFolderImageHeader;
  if (header.folderId != folderId) {
    LOGGER_WARN(logger, LogSource::Tape, "Folder Id is mismatching [%s != %s]...", header.folderId.c_str(),
                folderId.c_str());
    return kTapeBoxMismatch;
  }
  *firstFileIndex = header.firstFileIndex;
  hashXor_ = 0;
  return kTapeOk;
}

uint16_t FolderTapeReader::Position(bool* needHeader) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  *needHeader = true;
  auto space = [&](int64_t count) -> uint16_t {
    if (TapeSpaceFilemarks(device, count)) return kTapeOk;
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekFilemark,
                 device ? device->lastError : -1);
    return TapeErrorToStatus(device, logger);
  };
  // Always from the beginning, as for disks: a position left by another
  // command says nothing about which backup the tape stands in.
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
  // The folder's image may follow images of other folders of the same backup.
  while (context_->IsRunning()) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Rewind to next tape backup object...");
    uint64_t first = 0;
    status = ReadFolderHeader(&first);
    if (status == kTapeOk) {
      *needHeader = false;
      LOGGER_DEBUG(logger, LogSource::Tape, "Head file index %u ...", static_cast<unsigned>(first));
      if (first == kEmptyFolderIndex) {
        LOGGER_LOG(logger, LogSource::Tape, "Empty folder...");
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

uint16_t FolderTapeReader::NextHead(FolderRecordHead* head) {
  if (held_ < offset_ + kFolderHeadBytes) {
    uint16_t status = ReadPackage(false);
    if (status != kTapeOk) return status;
  }
  ParseFolderRecordHead(package_.data() + offset_, held_ - offset_, head);
  offset_ += kFolderHeadBytes;
  return kTapeOk;
}

uint16_t FolderTapeReader::NextHeadWithCheck(FolderRecordHead* head, IOBlock* block) {
  uint16_t status = NextHead(head);
  if (status != kTapeOk || head->marker != kFolderRecordKeyCheck) return status;
  // A key check belongs to the encrypted data record right behind it.
  uint8_t check[kFolderKeyCheckBytes];
  if (head->length != kFolderKeyCheckBytes) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...", head->marker,
                 head->length);
    return kTapeSerializeFailed;
  }
  status = CopyPayload(check, *head);
  if (status == kTapeOk) status = NextHead(head);
  if (status != kTapeOk) return status;
  if ((head->marker != kFolderRecordData && head->marker != kFolderRecordDataHashed) ||
      !(head->flags & kFolderKeyDataFlag)) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...", head->marker,
                 head->length);
    return kTapeSerializeFailed;
  }
  if (!block->SetTag(key_check::kTagName, check, kFolderKeyCheckBytes)) {
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Memory allocation error...");
    return kTapeNoMemory;
  }
  return kTapeOk;
}

uint16_t FolderTapeReader::CopyPayload(uint8_t* destination, const FolderRecordHead& head) {
  uint64_t remaining = head.length;
  bool crossed = false;
  while (remaining > 0) {
    if (offset_ == held_) {
      uint16_t status = ReadPackage(false);
      if (status != kTapeOk) return status;
      crossed = true;
    }
    const uint64_t n = std::min(remaining, held_ - offset_);
    memcpy(destination, package_.data() + offset_, n);
    destination += n;
    offset_ += n;
    remaining -= n;
  }
  if (!crossed && head.tail) {
    // The tail only ever covers the rest of the package.
    if (head.tail >= kFolderHeadBytes || head.tail > held_ - offset_) return kTapeSerializeFailed;
    offset_ += head.tail;
  }
  return kTapeOk;
}

uint16_t FolderTapeReader::ReadMetadata(IOBlock* block, const FolderRecordHead& head, const char* failure) {
  Logger* logger = context_->logger;
  if (head.length <= fbb::kMetaPathOffset) {
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...", head.marker, head.length);
    return kTapeSerializeFailed;
  }
  if (head.length > fbb::kFileMetadataMaxTag) {
    LOGGER_ERROR(logger, LogSource::Tape, "File metadata size overflow %u...", head.length);
    return kTapeSerializeFailed;
  }
  uint8_t* tag = block->SetTag(fbb::kFileMetadataTag, head.length);
  if (tag == nullptr) {
    LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation failure...");
    return kTapeNoMemory;
  }
  const uint16_t status = CopyPayload(tag, head);
  if (status != kTapeOk) LOGGER_ERROR(logger, LogSource::Tape, "%s", failure);
  return status;
}

uint16_t FolderTapeReader::ReadData(IOBlock* block, const FolderRecordHead& head) {
  Logger* logger = context_->logger;
  if (head.length == 0 || head.length > block->capacity) {
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...", head.marker, head.length);
    return kTapeSerializeFailed;
  }
  if (head.marker == kFolderRecordDataHashed) {
    uint8_t* hash = block->SetTag(kHashTagName, kHashTagBytes);
    if (hash == nullptr) {
      LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation error...");
      return kTapeNoMemory;
    }
    StoreLe64(hash, head.hash);
    hashXor_ ^= head.hash;
  }
  if ((head.flags & kFolderKeyDataFlag) &&
      !block->SetTag(key_data::kTagName, head.keyData, kFolderHeadKeyDataBytes)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation error...");
    return kTapeNoMemory;
  }
  block->length = head.length;
  block->index = head.index;
  block->flags |= head.flags;
  block->uncompressed_length = head.uncompressedLength;
  const uint16_t status = CopyPayload(block->data, head);
  if (status != kTapeOk) return status;
  // The stored hash proves the payload; a changed byte never restores.
  if (head.marker == kFolderRecordDataHashed && PayloadHash(block->data, head.length) != head.hash) {
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (hash of block 0x%08llx)...",
                 static_cast<unsigned long long>(head.index));
    return kTapeCorruptRecord;
  }
  return kTapeOk;
}

int FolderTapeReader::ReadBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  auto metadataOnly = [block] {
    block->length = 0;
    block->index = 0;
    block->uncompressed_length = 0;
    block->flags |= kBlockZero;
  };
  FolderRecordHead head;
  uint16_t status = NextHeadWithCheck(&head, block);
  if (status != kTapeOk) return status;
  if (head.marker == kFolderRecordFinish) {
    status = ReadMetadata(block, head, "Failed to read finish extinsion...");
    if (status != kTapeOk) return status;
    metadataOnly();
    ++filesFinished_;
    return kTapeOk;
  }
  if (head.marker == kFolderRecordBegin) {
    status = ReadMetadata(block, head, "Failed to read begin Attribute extinsion...");
    if (status != kTapeOk) return status;
    const uint8_t* meta = block->FindTag(fbb::kFileMetadataTag);
    currentFileIndex_ = LoadLe64(meta + fbb::kMetaOrdinalOffset);
    if (LoadLe64(meta + fbb::kMetaSizeOffset) == 0 || (meta[fbb::kMetaFlagsOffset] & fbb::kMetaUnchanged)) {
      metadataOnly();
      return kTapeOk;
    }
    status = NextHeadWithCheck(&head, block);
    if (status != kTapeOk) return status;
    if (head.marker == kFolderRecordFinish) {
      offset_ -= kFolderHeadBytes;  // the package still holds it
      metadataOnly();
      return kTapeOk;
    }
  }
  if (head.marker == kFolderRecordData || head.marker == kFolderRecordDataHashed) return ReadData(block, head);
  if (head.marker == kFolderRecordEndOfFolder || head.marker == kFolderRecordEndOfPart) {
    status = kTapeOk;
    if (hashXor_ != head.hash) {
      if (!context_->ignore_errors) {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (hash)...");
        status = kTapeCorruptRecord;
      } else {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (hash)... Ignoring...");
      }
    }
    if (status == kTapeOk) {
      if (head.marker == kFolderRecordEndOfPart)
        status = kTapeEndOfPart;
      else
        ended_ = true;
    }
  } else {
    LOGGER_ERROR(logger, LogSource::Tape, "Backup folder corrupted (block 0x%08x %u)...", head.marker, head.length);
    status = kTapeSerializeFailed;
  }
  LOGGER_LOG(logger, LogSource::Tape, "End of folder \"%s\" (%d)...", folderId.c_str(), static_cast<int>(status));
  return status;
}

int FolderTapeReader::Run() {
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
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to initialize tape device (%hu)...", status);
  } else {
    status = Position(&needHeader);
    if (status != kTapeOk)
      LOGGER_ERROR(logger, LogSource::Tape, "Failed to get position of folder %s  (%hu)...", folderId.c_str(), status);
  }
  if (status != kTapeOk) {
    context_->RecordFirstError(status);
    context_->StopRunning();
    FinishRun(false);
    return kStageNotRun;
  }
  const uint64_t first = start_sector_;
  if (progress) progress->StartSource(capacity_, first > 0 ? first - 1 : 0);
  LOGGER_DEBUG(logger, LogSource::Tape, "Reading folder %s from file index 0x%08llx", folderId.c_str(),
               static_cast<unsigned long long>(first));
  {
    std::unique_lock<std::mutex> lk(lock_);
    while (context_->IsRunning() && !ended_) {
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
      auto fail = [&](uint16_t code) {
        if (progress) progress->AddWritten(0, currentFileIndex_, code);
        context_->RecordFirstError(code);
        context_->StopRunning();
        giveBack();
      };
      if (needHeader) {
        uint64_t start = 0;
        status = ReadFolderHeader(&start);
        if (status != kTapeOk) {
          LOGGER_ERROR(logger, LogSource::Tape, "Folder header is not found...");
          fail(status);
          break;
        }
        needHeader = false;
        LOGGER_DEBUG(logger, LogSource::Tape, "Head file index %u ...", static_cast<unsigned>(start));
        if (start == kEmptyFolderIndex) {
          LOGGER_LOG(logger, LogSource::Tape, "Empty folder...");
          ended_ = true;
          giveBack();
          break;
        }
      }
      // A block given back after a failed read may still carry its tags.
      for (const char* name : {fbb::kFileMetadataTag, kHashTagName, key_data::kTagName, key_check::kTagName})
        block->ClearTag(name);
      block->flags = 0;
      block->length = block->capacity;
      if (context_->profiling) block->taken_at = context_->Now();
      const uint64_t began = context_->Now();
      status = static_cast<uint16_t>(ReadBlock(block));
      if (status == kTapeEndOfPart) {
        LOGGER_DEBUG(logger, LogSource::Tape, "Incomplete tape folder, move to continue ...");
        if (!TapeSpaceFilemarks(deviceEntry->device, 1)) {
          status = TapeErrorToStatus(deviceEntry->device, logger);
          fail(status ? status : kTapeDeviceError);
          break;
        }
        status = kTapeOk;
        needHeader = true;
        giveBack();
        continue;
      }
      if (status != kTapeOk) {
        if (status != kTapeNoData)
          LOGGER_ERROR(logger, LogSource::Tape, "Failed to read data from tape (%d)...",
                       deviceEntry->device ? deviceEntry->device->lastError : -1);
        // An image that stops without its end record is not whole: never a quiet success.
        fail(status);
        break;
      }
      if (ended_ || currentFileIndex_ < first) {
        giveBack();
        continue;
      }
      const uint64_t length = block->length;
      next_->Push(block);
      lk.lock();
      if (band_limit_ && context_->IsRunning()) Throttle(lk, began, length, band_limit_->Share());
    }
  }
  LOGGER_DEBUG(logger, LogSource::Tape, "Total files in folder %u...", static_cast<unsigned>(filesFinished_));
  if (context_->IsRunning()) deviceEntry->positionState = kAfterFolderImage;
  FinishRun(context_->IsRunning());
  return status;
}
