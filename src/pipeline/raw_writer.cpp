#include "pipeline/raw_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/file_ops.h"
#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/raw_reader.h"
#include "platform/block_device.h"
#include "platform/coding.h"
#include "platform/env.h"

namespace {
uint64_t SectorCount(const IOBlock* block) { return block->Sectors(); }

// Where neither a hole nor a device command can make zeros, they are written from here.
constexpr size_t kZeroChunk = 65536;
const uint8_t kZeros[kZeroChunk] = {};

// The target cannot do it this way: the next way is tried.
bool Unsupported(int err) { return err == EOPNOTSUPP || err == ENOTTY || err == EINVAL; }
}  // namespace

int RawWriter::ZeroRange(uint64_t offset, uint64_t bytes) {
  Env* env = Env::Current();
  if (target_is_file_) {
    // What the job itself grows is a hole already; the end of the run gives the file its length.
    if (offset + bytes > fresh_from_) {
      const uint64_t from = std::max(offset, fresh_from_);
      zero_end_ = std::max(zero_end_, offset + bytes);
      bytes = from - offset;
      if (bytes == 0) return 0;
    }
    if (env->PunchHole(fd_, int64_t(offset), int64_t(bytes)) == 0) return 0;
  } else if (env->ZeroDeviceRange(fd_, offset, bytes) == 0) {
    return 0;
  }
  const int err = errno;
  if (!Unsupported(err)) return err;
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = size_t(std::min<uint64_t>(kZeroChunk, bytes - done));
    const ssize_t w = env->PWrite(fd_, kZeros, n, int64_t(offset + done));
    if (w <= 0) return w < 0 ? errno : EIO;
    done += uint64_t(w);
  }
  return 0;
}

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

uint16_t RawWriter::MapError(int error) { return MapDeviceError(error, true); }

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
    LOGGER_ERROR(logger, LogSource::BlockDevice,
                 "Failed to get size of block device \"%s\" (%d)...", path_.c_str(), err);
    Env::Current()->Close(fd_);
    fd_ = -1;
    context_->RecordFirstError(kWriterCannotOpen);
    return err;
  }
  // An image file grows to the source's length (a fresh empty file is a
  // valid target); a device ends where it ends.
  struct stat st;
  target_is_file_ = Env::Current()->Fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  target_bytes_ = bytes;
  // What an image file gains beyond its present end is this job's own and reads as zeros.
  fresh_from_ = target_is_file_ ? bytes : ~0ull;
  if (target_is_file_ && context_->source_bytes > target_bytes_)
    target_bytes_ = context_->source_bytes;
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

int RawWriter::Run() {
  expected_ = start_sector_;
  return RunStageLoop();
}

BlockAction RawWriter::ProcessBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  ChainProgress* progress = context_->progress;
  const uint32_t sector_size = context_->sector_size;
  const bool zero = (block->flags & kBlockZero) != 0;
  uint64_t sectors = SectorCount(block);
  uint64_t index = block->index;
  const uint8_t* data = block->data;
  uint64_t length = block->length;
  // A failure that ends the chain: the block stays with the writer.
  auto fail = [&](uint16_t code) {
    if (zero || progress == nullptr)
      context_->RecordFirstError(code);
    else
      progress->AddWritten(0, block->index, code);
    return BlockAction::kKeep;
  };
  auto ignore = [&]() {
    if (!zero) context_->AddSkipped(sectors);  // a zero block stays out of the counts
    return BlockAction::kRelease;
  };
  auto write_failure = [&](int err) {
    if (context_->ignore_errors) {
      LOGGER_ERROR(logger, LogSource::BlockDevice, "Write failure 0x%08llx (%d)... Ignoring...",
                   (unsigned long long)block->index, err);
      return ignore();
    }
    LOGGER_ERROR(logger, LogSource::BlockDevice, "Write failure 0x%08llx (%d)...",
                 (unsigned long long)block->index, err);
    return fail(kWriterWriteFailed);
  };
  const uint64_t before = !zero && index < start_sector_ ? start_sector_ - index : 0;
  if (before != 0 && (before >= sectors || before * sector_size >= length)) {
    LOGGER_DEBUG(logger, LogSource::BlockDevice,
                 "Skipping already written block at offset 0x%08llx...",
                 (unsigned long long)block->index);
    return ignore();
  }
  // Bytes still compressed or encrypted must never land on the target as if they were data.
  if (block->flags & (kBlockCompressionMask | kBlockEncrypted)) {
    LOGGER_ERROR(logger, LogSource::BlockDevice,
                 "Refusing block 0x%08llx with flags 0x%x on \"%s\"...",
                 (unsigned long long)block->index, block->flags, path_.c_str());
    return fail(kWriterInvalid);
  }
  if (before != 0) {
    // The block straddles the start sector: only its part from there on is still to write.
    LOGGER_DEBUG(logger, LogSource::BlockDevice,
                 "Skipping already written block at offset 0x%08llx...",
                 (unsigned long long)block->index);
    context_->AddSkipped(before);
    index = start_sector_;
    data += before * sector_size;
    length -= before * sector_size;
    sectors -= before;
  }
  // Only the source's own last block may end inside a sector.
  const uint64_t extent = zero ? block->uncompressed_length : length;
  const bool partial =
      extent % sector_size != 0 &&
      (context_->source_bytes == 0 || index * sector_size + extent != context_->source_bytes);
  if (partial || index > target_bytes_ / sector_size ||
      extent > target_bytes_ - index * sector_size) {
    LOGGER_ERROR(logger, LogSource::BlockDevice,
                 "Block 0x%08llx of %llu bytes lies past the end of \"%s\" (%llu bytes)...",
                 (unsigned long long)block->index, (unsigned long long)block->length, path_.c_str(),
                 (unsigned long long)target_bytes_);
    return fail(kWriterPastEnd);
  }
  if (zero) {
    // No payload of its own: its stated length says which sectors must read as zeros.
    if (length != 0 || block->uncompressed_length > block->capacity) {
      LOGGER_ERROR(logger, LogSource::BlockDevice,
                   "Refusing zero block 0x%08llx of %llu bytes (%llu stated) on \"%s\"...",
                   (unsigned long long)block->index, (unsigned long long)length,
                   (unsigned long long)block->uncompressed_length, path_.c_str());
      return fail(kWriterInvalid);
    }
    expected_ = ~0ull;  // the file position stays where it was; the next block seeks
    const int err = ZeroRange(index * sector_size, block->uncompressed_length);
    if (err == 0) {
      // Out of the counts (the source counted it as skipped), but the position moves on.
      if (progress) progress->AddWritten(0, index + sectors, 0);
      return BlockAction::kRelease;
    }
    return write_failure(err);
  }
  if (index != expected_ && SeekRetry(fd_, int64_t(index * sector_size), SEEK_SET) < 0) {
    int err = errno;
    if (context_->ignore_errors) {
      LOGGER_ERROR(logger, LogSource::BlockDevice, "Seek failure 0x%08llx (%d)... Ignoring...",
                   (unsigned long long)block->index, err);
      return ignore();
    }
    LOGGER_ERROR(logger, LogSource::BlockDevice, "Seek failure 0x%08llx (%d)...",
                 (unsigned long long)block->index, err);
    return fail(uint16_t(kWriterTargetBit | MapError(err)));
  }
  // Zeros of the source must read as zeros here: only where the job itself grows an image file
  // (and the end grows it to the source's length) may they be left out.
  if (!zero && length != 0 && context_->source_bytes != 0 && index * sector_size >= fresh_from_ &&
      AllZero(data, length)) {
    expected_ = ~0ull;
    if (progress) progress->AddDropped(sectors, index + sectors);
    return BlockAction::kRelease;
  }
  const uint64_t start = context_->Now();
  int64_t written = length ? WriteRetry(fd_, data, size_t(length)) : 0;
  if (written >= 0 && uint64_t(written) == length) {
    // The device flush at the end would otherwise find the whole image still to write: start
    // each block on its way now, while the next ones arrive.
    if (length != 0)
      Env::Current()->StartWriteBack(fd_, int64_t(index * sector_size), int64_t(length));
    // The file position follows the bytes written; a block shorter than its sectors (a
    // payload-less zero block, a partial last sector) leaves it behind, so the next block seeks.
    expected_ = length == sectors * sector_size ? index + sectors : ~0ull;
    if (!zero && progress) progress->AddWritten(sectors, index + sectors, 0);
    if (band_limit_ && context_->IsRunning()) {
      std::unique_lock<std::mutex> lk(lock_);
      Throttle(lk, start, length, band_limit_->Share());
    }
    return BlockAction::kRelease;
  }
  int err = written < 0 ? errno : EIO;
  expected_ = ~0ull;  // a partial write left the file position inside the block
  return write_failure(err);
}

int RawWriter::OnLoopEnd(bool input_ended) {
  if (fd_ < 0) return 0;
  int rc = 0;
  // Zero blocks at the end of the source were never written: an image file
  // still shorter than the source gets its length (the rest reads as zeros).
  struct stat st;
  const uint64_t end = std::max(context_->source_bytes, zero_end_);
  if (input_ended && context_->IsRunning() && target_is_file_ && end != 0 &&
      Env::Current()->Fstat(fd_, &st) == 0 && uint64_t(st.st_size) < end)
    rc = Env::Current()->Ftruncate(fd_, int64_t(end));
  if (Env::Current()->Fsync(fd_) != 0) rc = -1;
  if (Env::Current()->Close(fd_) != 0) rc = -1;
  fd_ = -1;
  return rc == 0 ? 0 : kWriterWriteFailed;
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

int NullWriter::Run() { return RunStageLoop(); }

BlockAction NullWriter::ProcessBlock(IOBlock* block) {
  if (!(block->flags & kBlockZero) && context_->progress) {
    const uint64_t sectors = SectorCount(block);
    context_->progress->AddDropped(sectors, block->index + sectors);
  }
  return BlockAction::kRelease;
}
