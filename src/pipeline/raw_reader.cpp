/*
 * Reads a device or image from start_sector_ to its end and hands the data on in blocks. Start()
 * opens the source and works out capacity_ and tail_bytes_, which Run() then relies on. Run()
 * takes a free block from queue_, moves past ranges that IsSkipped() rejects, fills the block
 * through ReadBlock() and pushes it to next_. lock_ guards queue_ and is released while a block is
 * being read or pushed. A failed read either drops the block's range or stops the job, depending
 * on ignore_errors.
 */
#include "pipeline/raw_reader.h"

#include <errno.h>
#include <fcntl.h>

#include "common/file_ops.h"
#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "platform/block_device.h"
#include "platform/env.h"

RawReader::RawReader(std::shared_ptr<IOContext> context, const std::string& path,
                     const std::string& extra, uint64_t start_sector)
    : IOReader(std::move(context), 0, start_sector), path_(path) {
  if (!extra.empty()) {
    LOGGER_DEBUG(context_->logger, LogSource::BlockDevice, "Invalid parameter specified \"%s\"...",
                 extra.c_str());
    path_ += extra;
  }
}

RawReader::~RawReader() {
  // The thread has to end before the device is closed, because Run() reads through fd_.
  StopSpaceWatchdog();
  StopThread();
  CloseDevice();
}

void RawReader::CloseDevice() {
  if (fd_ >= 0) {
    // Resetting fd_ makes a second call harmless: Run() closes the device when it finishes, and
    // the destructor calls this again.
    Env::Current()->Close(fd_);
    fd_ = -1;
  }
}

int RawReader::Start() {
  Logger* logger = context_->logger;
  bool empty;
  {
    std::lock_guard<std::mutex> g(lock_);
    empty = queue_.empty();
  }
  // Run() needs a stage to push to and at least one block to fill, so both must be in place before
  // Start().
  if (next_ == nullptr || empty) {
    LOGGER_ERROR(logger, LogSource::BlockDevice, "Invalid raw reader instance...");
    context_->RecordFirstError(kReaderInvalid);
    return kStageInvalid;
  }
  if (fd_ < 0) {
    fd_ = OpenRetry(path_.c_str(), kOpenRead, false, kFileRetryAttempts);
    if (fd_ < 0) {
      int err = errno;
      LOGGER_ERROR(logger, LogSource::BlockDevice, "Failed to open block device \"%s\" (%d)...",
                   path_.c_str(), err);
      context_->RecordFirstError(kReaderCannotOpen);
      return err;
    }
  }
  // A capacity_ that is already set is kept, and then neither tail_bytes_ nor source_bytes is
  // touched here.
  if (capacity_ == 0) {
    uint64_t bytes = 0;
    int err = BlockDeviceInfo::Current()->SizeBytes(fd_, &bytes);
    if (err != 0) {
      LOGGER_ERROR(logger, LogSource::BlockDevice,
                   "Failed to get size of block device \"%s\" (%d)...", path_.c_str(), err);
    } else if (bytes / context_->sector_size == 0) {
      LOGGER_ERROR(logger, LogSource::BlockDevice,
                   "Block device \"%s\" reports zero capacity. Refusing to start...",
                   path_.c_str());
    }
    const uint64_t tail = err == 0 ? bytes % context_->sector_size : 0;
    if (err == 0 && bytes / context_->sector_size != 0 && tail != 0 && !read_partial_tail) {
      LOGGER_ERROR(logger, LogSource::BlockDevice,
                   "Block device \"%s\" ends with %llu bytes that are not a whole sector. Refusing "
                   "to start...",
                   path_.c_str(), (unsigned long long)tail);
      err = EINVAL;
    }
    if (err != 0 || bytes / context_->sector_size == 0) {
      CloseDevice();
      context_->RecordFirstError(kReaderCannotOpen);
      return kReaderSizeFailed;
    }
    // With 512-byte sectors and read_partial_tail set, a length of 1300 bytes gives capacity_ 3
    // and tail_bytes_ 276. source_bytes keeps the exact 1300, which RawWriter needs to accept a
    // last block that ends inside a sector.
    capacity_ = bytes / context_->sector_size + (tail != 0 ? 1 : 0);
    tail_bytes_ = tail;
    context_->source_bytes = bytes;
  }
  return IOReader::Start();
}

// block->index counts sectors, so it is scaled to bytes first. Seeking on each call keeps the read
// independent of where the previous one ended, which matters after skipped ranges and failed
// reads. Returns 0 or an errno value.
int RawReader::ReadBlock(IOBlock* block) {
  int64_t offset = int64_t(block->index * block->sector_size);
  if (SeekRetry(fd_, offset, SEEK_SET) < 0) return errno ? errno : EIO;
  int64_t got = ReadRetry(fd_, block->data, size_t(block->length));
  if (got < 0) return errno ? errno : EIO;
  // The device ended before the block did: its length promised more, so this is an I/O error.
  if (uint64_t(got) != block->length) return EIO;
  return 0;
}

// `writing` matters only for a read-only target and for the two size and space errors; when
// reading, these fall back to the general code 10.
uint16_t MapDeviceError(int error, bool writing) {
  switch (error) {
    case EPERM:
    case EACCES:
      return 15;
    case EROFS:
      return writing ? 15 : 10;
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
      return writing ? 14 : 10;
    default:
      return 10;
  }
}

uint16_t RawReader::MapError(int error) { return MapDeviceError(error, false); }

int RawReader::Run() {
  Logger* logger = context_->logger;
  if (context_->progress) context_->progress->StartSource(capacity_, start_sector_);
  LOGGER_LOG(logger, LogSource::BlockDevice,
             "Starting block device \"%s\" with capacity: %llu sectors from sector 0x%08llx",
             path_.c_str(), (unsigned long long)capacity_, (unsigned long long)start_sector_);
  StartSpaceWatchdog();
  DetectSwap();

  const uint64_t per_block = context_->sectors_per_block;
  const uint32_t sector_size = context_->sector_size;
  uint64_t position = start_sector_;
  uint64_t skipped_total = 0;
  int result = 0;
  // The lock is held whenever the loop conditions look at queue_, so each path through the body
  // must take it again before it loops or breaks.
  std::unique_lock<std::mutex> lk(lock_);
  while (position < capacity_) {
    while (context_->IsRunning() && position < capacity_ && !queue_.empty()) {
      IOBlock* block = PopFront();
      lk.unlock();
      uint64_t n = std::min(per_block, capacity_ - position);
      uint64_t run_first = position, run = 0;
      // Advances in block-sized steps, recomputing n so that the last step stops at capacity_.
      // With 128 sectors per block and a capacity of 300, the steps from 0 are 128, 128 and 44.
      // The break keeps IsSkipped() from being asked about zero sectors.
      while (IsSkipped(position, n)) {
        position += n;
        run += n;
        skipped_total += n;
        if (position >= capacity_) break;
        n = std::min(per_block, capacity_ - position);
      }
      if (run != 0) {
        LOGGER_DEBUG(logger, LogSource::BlockDevice,
                     "The area was skipped at 0x%08llx, %llu sectors on the block device \"%s\"...",
                     (unsigned long long)run_first, (unsigned long long)run, path_.c_str());
        context_->AddSkipped(run);
      }
      // Everything up to the end was skipped, so the block taken above goes back unused.
      if (position >= capacity_) {
        lk.lock();
        queue_.push_front(block);
        break;
      }
      if (context_->profiling) {
        block->timing_slot = 0;
        block->taken_at = context_->Now();
      }
      block->flags = 0;
      block->index = position;
      if (n == per_block) {
        block->length = block->capacity;
      } else {
        uint64_t bytes = n * sector_size;
        block->length = bytes < block->capacity ? bytes : block->capacity;
        LOGGER_DEBUG(logger, LogSource::BlockDevice,
                     "Last block 0x%08llx, %llu sectors on the block device \"%s\"...",
                     (unsigned long long)position, (unsigned long long)n, path_.c_str());
      }
      // The partial last sector of a device whose length ends inside it.
      if (tail_bytes_ != 0 && position + n == capacity_ && block->length == n * sector_size)
        block->length -= sector_size - tail_bytes_;
      block->uncompressed_length = block->length;
      uint64_t start = context_->Now();
      result = ReadBlock(block);
      if (result == 0) {
        // The length is copied before Push() because the block then belongs to the next stage.
        uint64_t length = block->length;
        next_->Push(block);
        lk.lock();
        position += n;
        if (context_->IsRunning() && band_limit_) Throttle(lk, start, length, band_limit_->Share());
      } else if (context_->ignore_errors) {
        LOGGER_ERROR(logger, LogSource::BlockDevice,
                     "Read failure at 0x%08llx, %llu sectors (%d) on the block device \"%s\" (%llu "
                     "sectors). Ignoring...",
                     (unsigned long long)block->index, (unsigned long long)n, result, path_.c_str(),
                     (unsigned long long)capacity_);
        // Nothing is sent on for these sectors: the whole block's range counts as skipped, even if
        // only one sector was bad, and the block returns to the queue for reuse.
        context_->AddSkipped(n);
        position += n;
        lk.lock();
        queue_.push_back(block);
      } else {
        LOGGER_ERROR(logger, LogSource::BlockDevice,
                     "Read failure at 0x%08llx, %llu sectors (%d) on the block device \"%s\" (%llu "
                     "sectors)...",
                     (unsigned long long)block->index, (unsigned long long)n, result, path_.c_str(),
                     (unsigned long long)capacity_);
        // The specific status is recorded before the running flag drops, ahead of the
        // kReaderAborted recorded below. position stays put, so Run() returns kReaderRunAborted
        // and not the read error.
        context_->RecordFirstError(MapError(result));
        context_->StopRunning();
        lk.lock();
        queue_.push_back(block);
      }
    }
    while (context_->IsRunning() && position < capacity_ && queue_.empty()) WaitFreeBlock(lk);
    // This is checked after the last block too, so a job stopped just as the reader reaches
    // capacity_ still ends as aborted.
    if (!context_->IsRunning()) {
      LOGGER_ERROR(logger, LogSource::BlockDevice, "Aborting reading block device \"%s\"...",
                   path_.c_str());
      context_->RecordFirstError(kReaderAborted);
      result = kReaderRunAborted;
      break;
    }
  }
  lk.unlock();
  FinishRun(true);
  CloseDevice();
  LOGGER_LOG(logger, LogSource::BlockDevice,
             "The block device \"%s\" was done. The area of %llu sectors was skipped...",
             path_.c_str(), (unsigned long long)skipped_total);
  return result;
}
