#include "pipeline/raw_writer.h"

#include <errno.h>
#include <fcntl.h>

#include "common/file_ops.h"
#include "common/logger.h"
#include "platform/block_device.h"
#include "platform/env.h"
#include "worker/progress_reporter.h"

namespace {
uint64_t SectorCount(const IOBlock* block) {
  return block->sector_size ? block->uncompressed_length / block->sector_size : 0;
}
}  // namespace

RawWriter::RawWriter(std::shared_ptr<IOContext> context, const std::string& path,
                     const std::string& extra, uint64_t start_sector)
    : IOWorker(std::move(context)), path_(path), start_sector_(start_sector) {
  if (!extra.empty()) {
    LOGGER_DEBUG(context_->logger, LogSource::BlockDevice, "Invalid parameter specified \"%s\"...",
                 extra.c_str());
    path_ += extra;
  }
}

RawWriter::~RawWriter() {
  StopThread();
  if (fd_ >= 0) Env::Current()->Close(fd_);
  fd_ = -1;
}

uint16_t RawWriter::MapError(int error) {
  switch (error) {
    case EPERM:
    case EACCES:
    case EROFS:
      return 15;
    case ENOENT:
      return 12;
    case EAGAIN:
    case EBUSY:
      return 13;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
      return 2;
    case EFBIG:
    case ENOSPC:
      return 14;
    default:
      return 10;
  }
}

int RawWriter::Start() {
  Logger* logger = context_->logger;
  if (next_ != nullptr) {
    LOGGER_ERROR(logger, LogSource::BlockDevice, "Invalid raw writer instance...");
    context_->RecordFirstError(kWriterInvalid);
    return kStageInvalid;
  }
  // No creation: the target must exist.
  fd_ = Env::Current()->Open(path_.c_str(), O_WRONLY, 0);
  if (fd_ < 0) {
    int err = errno;
    LOGGER_ERROR(logger, LogSource::BlockDevice, "Failed to open block device \"%s\" (%d)...",
                 path_.c_str(), err);
    context_->RecordFirstError(kWriterCannotOpen);
    return err;
  }
  uint64_t bytes = 0;
  int err = BlockDeviceInfo::Current()->SizeBytes(fd_, &bytes);
  if (err != 0) {
    LOGGER_ERROR(logger, LogSource::BlockDevice, "Failed to get size of block device \"%s\" (%d)...",
                 path_.c_str(), err);
    Env::Current()->Close(fd_);
    fd_ = -1;
    context_->RecordFirstError(kWriterCannotOpen);
    return err;
  }
  target_sectors_ = bytes / context_->sector_size;
  if (start_sector_ != 0 &&
      SeekRetry(fd_, int64_t(start_sector_ * context_->sector_size), SEEK_SET) < 0) {
    err = errno;
    LOGGER_ERROR(logger, LogSource::BlockDevice, "Failed to position in file \"%s\" (%d)...",
                 path_.c_str(), err);
    Env::Current()->Close(fd_);
    fd_ = -1;
    context_->RecordFirstError(kWriterCannotOpen);
    return err;
  }
  return IOWorker::Start();
}

void RawWriter::CountSkipped(IOBlock* block, uint64_t sectors) {
  (void)block;
  context_->AddSkipped(sectors);
}

int RawWriter::Run() {
  Logger* logger = context_->logger;
  DiskProgress* progress = context_->progress;
  const uint32_t sector_size = context_->sector_size;
  uint64_t expected = start_sector_;
  bool input_ended = false;
  const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
  std::unique_lock<std::mutex> lk(lock_);
  while (context_->IsRunning()) {
    if (end_of_input_ && queue_.empty()) {
      input_ended = true;
      break;
    }
    while (context_->IsRunning() && !queue_.empty()) {
      IOBlock* block = PopFront();
      lk.unlock();
      const bool zero = (block->flags & kBlockZero) != 0;
      const uint64_t sectors = SectorCount(block);
      auto fail = [&](uint16_t code) {
        if (zero || progress == nullptr)
          context_->RecordFirstError(code);
        else
          progress->Add(0, block->index, code);
        context_->StopRunning();
        lk.lock();
        queue_.push_back(block);
      };
      if (!zero && block->index < start_sector_) {
        LOGGER_DEBUG(logger, LogSource::BlockDevice, "Skipping already written block at offset 0x%08llx...",
                     (unsigned long long)block->index);
        CountSkipped(block, sectors);
        IOBlock::Release(block);
        lk.lock();
        continue;
      }
      // Bytes still compressed or encrypted must never land on the target as if they were data.
      if (block->flags & (kBlockCompressionMask | kBlockEncrypted)) {
        LOGGER_ERROR(logger, LogSource::BlockDevice,
                     "Refusing block 0x%08llx with flags 0x%x on \"%s\"...",
                     (unsigned long long)block->index, block->flags, path_.c_str());
        fail(kWriterInvalid);
        continue;
      }
      if (block->length % sector_size != 0 || block->index > target_sectors_ ||
          block->length / sector_size > target_sectors_ - block->index) {
        LOGGER_ERROR(logger, LogSource::BlockDevice,
                     "Block 0x%08llx of %llu bytes lies past the end of \"%s\" (%llu sectors)...",
                     (unsigned long long)block->index, (unsigned long long)block->length,
                     path_.c_str(), (unsigned long long)target_sectors_);
        fail(kWriterPastEnd);
        continue;
      }
      if (block->index != expected &&
          SeekRetry(fd_, int64_t(block->index * sector_size), SEEK_SET) < 0) {
        int err = errno;
        if (context_->ignore_errors) {
          LOGGER_ERROR(logger, LogSource::BlockDevice, "Seek failure 0x%08llx (%d)... Ignoring...",
                       (unsigned long long)block->index, err);
          CountSkipped(block, sectors);
          IOBlock::Release(block);
          lk.lock();
          continue;
        }
        LOGGER_ERROR(logger, LogSource::BlockDevice, "Seek failure 0x%08llx (%d)...",
                     (unsigned long long)block->index, err);
        fail(uint16_t(kWriterTargetBit | MapError(err)));
        continue;
      }
      uint64_t start = context_->Now();
      int64_t written = block->length ? WriteRetry(fd_, block->data, size_t(block->length)) : 0;
      if (written >= 0 && uint64_t(written) == block->length) {
        expected = block->index + sectors;
        uint64_t length = block->length;
        if (!zero && progress) progress->Add(sectors, expected, 0);
        IOBlock::Release(block);
        lk.lock();
        if (context_->IsRunning() && band_limit_) Throttle(lk, start, length, band_limit_->Share());
        continue;
      }
      int err = written < 0 ? errno : EIO;
      // A partial write left the file position somewhere inside the block.
      expected = ~0ull;
      if (context_->ignore_errors) {
        LOGGER_ERROR(logger, LogSource::BlockDevice, "Write failure 0x%08llx (%d)... Ignoring...",
                     (unsigned long long)block->index, err);
        CountSkipped(block, sectors);
        IOBlock::Release(block);
        lk.lock();
        continue;
      }
      LOGGER_ERROR(logger, LogSource::BlockDevice, "Write failure 0x%08llx (%d)...",
                   (unsigned long long)block->index, err);
      fail(kWriterWriteFailed);
    }
    while (context_->IsRunning() && !end_of_input_ && queue_.empty()) wake_.wait_for(lk, wait);
  }
  lk.unlock();
  if (fd_ >= 0) {
    int rc = Env::Current()->Fsync(fd_);
    if (Env::Current()->Close(fd_) != 0) rc = -1;
    fd_ = -1;
    if (rc != 0) context_->RecordFirstError(kWriterWriteFailed);
  }
  FinishRun(context_->IsRunning() && input_ended);
  return 0;
}

NullWriter::NullWriter(std::shared_ptr<IOContext> context) : IOWorker(std::move(context)) {}

NullWriter::~NullWriter() { StopThread(); }

int NullWriter::Start() {
  if (next_ != nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::General, "Invalid null-writer instance...");
    context_->RecordFirstError(1);
    return kStageInvalid;
  }
  return IOWorker::Start();
}

int NullWriter::Run() {
  DiskProgress* progress = context_->progress;
  bool input_ended = false;
  const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
  std::unique_lock<std::mutex> lk(lock_);
  while (context_->IsRunning()) {
    if (end_of_input_ && queue_.empty()) {
      input_ended = true;
      break;
    }
    while (context_->IsRunning() && !queue_.empty()) {
      IOBlock* block = PopFront();
      lk.unlock();
      if (!(block->flags & kBlockZero) && progress) {
        std::lock_guard<std::mutex> g(progress->lock);
        if (!progress->uncounted_skips) {
          uint64_t sectors = SectorCount(block);
          progress->skipped += sectors;
          progress->position = block->index + sectors;
          progress->MarkChangedLocked();
        }
      }
      IOBlock::Release(block);
      lk.lock();
    }
    while (context_->IsRunning() && !end_of_input_ && queue_.empty()) wake_.wait_for(lk, wait);
  }
  lk.unlock();
  FinishRun(context_->IsRunning() && input_ended);
  return 0;
}
