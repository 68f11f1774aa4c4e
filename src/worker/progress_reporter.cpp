/*
 * Keeps the running counts and first error of each disk, and writes them to the master channel as
 * fixed-size records. Chain stages update a record under its own lock, and an update that alters
 * what is sent also sets the changed mark. Send takes that mark and packs the record under the
 * same lock, so an update lands either in this record or in a later one. Packed records gather in
 * one buffer, which WriteAll pushes out while no record lock is held, so a slow channel does not
 * block the stages.
 */
#include "worker/progress_reporter.h"

#include <unistd.h>

#include <chrono>
#include <new>

#include "common/data_channel.h"
#include "common/logger.h"

void DiskProgress::RecordFirstError(uint16_t status) {
  std::lock_guard<std::mutex> g(lock);
  RecordFirstErrorLocked(status);
}

uint16_t DiskProgress::FirstError() {
  std::lock_guard<std::mutex> g(lock);
  return first_status;
}

// A pending status counts as an error even before TakePendingStatus has made it the first status.
bool DiskProgress::HasError() {
  std::lock_guard<std::mutex> g(lock);
  return first_status != 0 || pending_status != 0;
}

// The pending status stays set, so later calls return true again; the first status recorded still
// wins.
bool DiskProgress::TakePendingStatus() {
  std::lock_guard<std::mutex> g(lock);
  if (pending_status == 0) return false;
  RecordFirstErrorLocked(pending_status);
  return true;
}

// The total is replaced while the skipped count adds up, and this holds even when uncounted_skips
// is set.
void DiskProgress::StartSource(uint64_t total_sectors, uint64_t skipped_before) {
  std::lock_guard<std::mutex> g(lock);
  total = total_sectors;
  skipped += skipped_before;
  MarkChangedLocked();
}

void DiskProgress::AddSkipped(uint64_t sectors) {
  std::lock_guard<std::mutex> g(lock);
  if (uncounted_skips) return;
  skipped += sectors;
  MarkChangedLocked();
}

// With uncounted_skips set the position stays put too; it then moves only with written or
// acknowledged data.
void DiskProgress::AddDropped(uint64_t sectors, uint64_t next_position) {
  std::lock_guard<std::mutex> g(lock);
  if (uncounted_skips) return;
  skipped += sectors;
  position = next_position;
  MarkChangedLocked();
}

// Takes absolute figures: `written` replaces the transferred count, where Add adds to it.
void DiskProgress::SetAcknowledged(uint64_t written, uint64_t next_position, bool finished) {
  std::lock_guard<std::mutex> g(lock);
  MarkChangedLocked();
  position = next_position;
  transferred = written;
  // Skips not counted on the way are worked out at the end: total 1000 and transferred 300 give
  // skipped 700, so the done count reaches 1000. The comparison keeps the unsigned subtraction
  // from wrapping when more than the total was transferred.
  if (uncounted_skips && finished) skipped = total > transferred ? total - transferred : 0;
}

void DiskProgress::Processed(uint64_t* written, uint64_t* next_position) {
  std::lock_guard<std::mutex> g(lock);
  *written = transferred + skipped;
  *next_position = position;
}

void DiskProgress::AddWireBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> g(lock);
  wire_bytes += bytes;
  MarkChangedLocked();
}

void DiskProgress::SetDataPort(uint16_t port) {
  std::lock_guard<std::mutex> g(lock);
  data_port = port;
  MarkChangedLocked();
}

ProgressReporter::ProgressReporter(Logger* logger) : logger_(logger) {}

ProgressReporter::~ProgressReporter() = default;

std::unique_ptr<DiskProgress>& ProgressReporter::Find(uint32_t disk_id) {
  return records_[disk_id];
}

bool ProgressReporter::HasChanges() const {
  for (const auto& entry : records_)
    if (entry.second && entry.second->Changed()) return true;
  return false;
}

bool ProgressReporter::WriteAll(DataChannel* channel, const uint8_t* data, size_t length,
                                bool forced) {
  using Clock = std::chrono::steady_clock;
  size_t sent = 0;
  Clock::time_point last_progress = Clock::now();
  while (sent < length) {
    int64_t n = channel->Write(data + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      // Any progress restarts the stall clock, so the limit measures silence and not the length of
      // the whole write.
      last_progress = Clock::now();
      continue;
    }
    // No byte taken and no error counts as a would-block, so the loop cannot
    // spin on a channel that stays full.
    uint32_t err = n == 0 ? kChannelWouldBlock : channel->LastError(n);
    if (err == kChannelInterrupted) continue;
    // Once a byte is out, an unforced batch waits like a forced one, because the reader needs the
    // rest of the record.
    if (err == kChannelWouldBlock) {
      // An unforced batch that could not start is dropped; the next change or
      // the final forced send carries the state again.
      if (!forced && sent == 0) return false;
      if (Clock::now() - last_progress >= std::chrono::milliseconds(stall_limit_ms)) {
        LOGGER_ERROR(
            logger_, LogSource::General, "Failed to send progress message (%u out of %u, %d)...",
            static_cast<unsigned>(sent), static_cast<unsigned>(length), static_cast<int>(err));
        // Records after a half-written one would be misread: end the channel.
        if (sent > 0) channel->Close();
        return false;
      }
      usleep(static_cast<useconds_t>(retry_pause_ms) * 1000);
      continue;
    }
    LOGGER_ERROR(logger_, LogSource::General,
                 "Failed to send progress message (%u out of %u, %d)...",
                 static_cast<unsigned>(sent), static_cast<unsigned>(length), static_cast<int>(err));
    return false;
  }
  return true;
}

bool ProgressReporter::Send(DataChannel* channel, bool forced) {
  if (!channel) return false;
  if (records_.empty()) return true;
  // Sized once, for the slots present at the first send. Records added later do not enlarge it;
  // they go out in further batches.
  if (!buffer_) {
    capacity_ = progress_record::kSize * records_.size();
    buffer_.reset(new (std::nothrow) uint8_t[capacity_]);
    if (!buffer_) {
      capacity_ = 0;
      LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
      return false;
    }
  }
  bool whole = true;
  size_t p = 0;
  for (auto& entry : records_) {
    DiskProgress* record = entry.second.get();
    if (!record) continue;
    // With a buffer made for 3 records of 57 bytes, p is 171 when a fourth comes up, so the first
    // three are written and packing restarts at 0.
    if (capacity_ - p < progress_record::kSize) {
      whole = WriteAll(channel, buffer_.get(), p, forced) && whole;
      p = 0;
      // WriteAll may have closed the channel after a half-written record; nothing may follow that.
      if (!channel->IsOpen()) return false;
    }
    std::lock_guard<std::mutex> g(record->lock);
    // The mark is taken before `forced` is looked at, so a forced send clears it as well.
    if (record->TakeChangedLocked() || forced) {
      record->PackLocked(entry.first, buffer_.get() + p);
      p += progress_record::kSize;
    }
  }
  if (p > 0) whole = WriteAll(channel, buffer_.get(), p, forced) && whole;
  return whole;
}

bool ProgressReporter::SendEnd(DataChannel* channel) {
  if (!channel) return false;
  uint8_t end[progress_record::kSize];
  progress_record::PackEnd(end);
  return WriteAll(channel, end, sizeof end, true);
}
