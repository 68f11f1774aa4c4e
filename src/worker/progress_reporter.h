// Per-disk progress and first-error records, and their sending as 57-byte
// progress records on the master channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "pipeline/chain_progress.h"
#include "progress_record.h"

class DataChannel;
class Logger;

// State value while a disk's front chain is being built and run.
constexpr uint32_t kDiskStateBuilding = 6;

// One disk's (or folder pair's) progress. Counts are sectors. Fields are
// written under `lock`; every write sets the changed mark.
class DiskProgress : public ChainProgress {
 public:
  DiskProgress() = default;
  DiskProgress(const DiskProgress&) = delete;
  DiskProgress& operator=(const DiskProgress&) = delete;

  std::mutex lock;
  uint8_t uncounted_skips = 0;  // stages do not add to skipped
  uint64_t total = 0;
  uint64_t skipped = 0;
  uint64_t transferred = 0;
  uint64_t wire_bytes = 0;
  uint64_t position = 0;
  uint16_t data_port = 0;
  uint16_t first_status = 0;
  uint32_t state = 0;
  std::deque<std::pair<uint64_t, uint64_t>> deferral_queue;  // (sectors, position)
  uint16_t deferral_window = 0;
  uint16_t pending_status = 0;

  // The changed mark; read without the lock by ProgressReporter::HasChanges.
  bool Changed() const { return changed_.load(std::memory_order_acquire) != 0; }
  // Sets the mark; the caller holds `lock`.
  void MarkChangedLocked() { changed_.store(1, std::memory_order_release); }
  // Clears the mark and returns whether it was set; the caller holds `lock`.
  bool TakeChangedLocked() { return changed_.exchange(0, std::memory_order_acq_rel) != 0; }

  // Records `status` as first status while none is recorded (caller holds lock).
  void RecordFirstErrorLocked(uint16_t status) {
    if (status != 0 && first_status == 0) {
      first_status = status;
      MarkChangedLocked();
    }
  }

  // What the chain's stages report (see ChainProgress).
  void RecordFirstError(uint16_t status) override;
  uint16_t FirstError() override;
  bool HasError() override;
  bool TakePendingStatus() override;
  void StartSource(uint64_t total_sectors, uint64_t skipped_before) override;
  void AddSkipped(uint64_t sectors) override;
  void AddDropped(uint64_t sectors, uint64_t next_position) override;
  void AddWritten(uint64_t sectors, uint64_t next_position, uint16_t status) override {
    Add(sectors, next_position, status);
  }
  void SetAcknowledged(uint64_t written, uint64_t next_position, bool finished) override;
  void Processed(uint64_t* written, uint64_t* next_position) override;
  void AddWireBytes(uint64_t bytes) override;
  void SetDataPort(uint16_t port) override;

  void SetTotal(uint64_t sectors) {
    std::lock_guard<std::mutex> g(lock);
    total = sectors;
    MarkChangedLocked();
  }
  void SetState(uint32_t value) {
    std::lock_guard<std::mutex> g(lock);
    state = value;
    MarkChangedLocked();
  }
  // Written sectors up to `next_position`, with an optional status; held
  // back through the deferral window when it is not 0.
  void Add(uint64_t sectors, uint64_t next_position, uint16_t status) {
    std::lock_guard<std::mutex> g(lock);
    if (deferral_window == 0) {
      ApplyLocked(sectors, next_position);
    } else {
      deferral_queue.emplace_back(sectors, next_position);
      if (deferral_queue.size() >= deferral_window) {
        auto oldest = deferral_queue.front();
        deferral_queue.pop_front();
        ApplyLocked(oldest.first, oldest.second);
      }
    }
    RecordFirstErrorLocked(status);
  }
  // Applies every held-back pair.
  void Flush() {
    std::lock_guard<std::mutex> g(lock);
    if (deferral_queue.empty()) return;
    for (const auto& pair : deferral_queue) ApplyLocked(pair.first, pair.second);
    deferral_queue.clear();
  }
  // Packs the record for `disk_id` into progress_record::kSize bytes
  // (caller holds lock).
  void PackLocked(uint32_t disk_id, uint8_t* out) const {
    namespace pr = progress_record;
    const uint64_t done = skipped + transferred;
    const uint64_t zero = 0;
    const uint8_t state_byte = static_cast<uint8_t>(state & 0xFF);
    memcpy(out + pr::kDiskId, &disk_id, 4);
    memcpy(out + pr::kTotal, &total, 8);
    memcpy(out + pr::kDone, &done, 8);
    memcpy(out + pr::kTransferred, &transferred, 8);
    memcpy(out + pr::kReserved, &zero, 8);
    memcpy(out + pr::kWireBytes, &wire_bytes, 8);
    memcpy(out + pr::kPosition, &position, 8);
    memcpy(out + pr::kDataPort, &data_port, 2);
    memcpy(out + pr::kFirstStatus, &first_status, 2);
    memcpy(out + pr::kState, &state_byte, 1);
  }

 private:
  void ApplyLocked(uint64_t sectors, uint64_t next_position) {
    transferred += sectors;
    position = next_position;
    MarkChangedLocked();
  }
  std::atomic<uint8_t> changed_{0};
};

// Owns an engine's records and writes them to the master channel.
class ProgressReporter {
 public:
  explicit ProgressReporter(Logger* logger);
  ~ProgressReporter();
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // The slot of a disk id; a new id gets an empty slot the caller fills.
  std::unique_ptr<DiskProgress>& Find(uint32_t disk_id);
  // True when any record's changed mark is set (read without locks).
  bool HasChanges() const;
  // Writes the changed records (every record when forced); false when a batch was given up.
  bool Send(DataChannel* channel, bool forced);
  // Writes the end record (progress_record::PackEnd), as a forced send does.
  bool SendEnd(DataChannel* channel);
  size_t Count() const { return records_.size(); }

  // Pause between write attempts after would-block (tests shorten it).
  static constexpr int kRetryPauseMs = 200;
  int retry_pause_ms = kRetryPauseMs;
  // A batch whose peer takes no byte for this long is given up, so a
  // service that stopped reading cannot hold the worker forever.
  static constexpr int kStallLimitMs = 120000;
  int stall_limit_ms = kStallLimitMs;

 private:
  // Writes all `length` bytes; false when the batch was given up.
  bool WriteAll(DataChannel* channel, const uint8_t* data, size_t length, bool forced);

  Logger* logger_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  std::map<uint32_t, std::unique_ptr<DiskProgress>> records_;
};
