// The tape engine's record of one opened drive or media changer, shared with
// the handlers under its device lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/threads.h"
#include "tape/tape_device.h"
#include "tape/tape_format.h"

constexpr uint32_t kNoDriveIndex = 0xFFFFFFFFu;
constexpr uint64_t kNoJob = 0xFFFFFFFFFFFFFFFFull;

struct TapeDeviceEntry {
  Mutex lock;                    // held while a command works on the device; only ever tried
  std::atomic<uint8_t> busy{0};  // 1 while somebody holds the lock
  std::string devicePath;
  uint32_t driveIndex = kNoDriveIndex;
  uint32_t side = 0;  // 1 source endpoint, 2 target endpoint
  TapeDevice* device = nullptr;
  uint64_t jobId = kNoJob;
  std::string jobRequestId;
  std::string repositoryId;
  std::string mediaId;
  uint32_t headerValue = 0;
  uint32_t densityCode = 0;
  uint32_t lastMarker = kMarkerNone;
  uint8_t initialized = 0;
  uint32_t blockSize = 0;
  uint8_t compression = 0;
  uint8_t readOnly = 0;
  uint32_t positionState = kAtNothing;

  ~TapeDeviceEntry() { TapeClose(&device); }
};

// Forgets what the entry knew of its cartridge. The job fields are the engine's
// and only its thread touches them, so a handler leaves them be.
inline void ResetTapeState(TapeDeviceEntry* e) {
  e->repositoryId.clear();
  e->mediaId.clear();
  e->headerValue = 0;
  e->densityCode = 0;
  e->lastMarker = kMarkerNone;
  e->initialized = 0;
  e->blockSize = 0;
  e->compression = 0;
  e->readOnly = 0;
  e->positionState = kAtNothing;
}

// Holds an entry's device lock, taken with a try; busy is set while held.
class DeviceLockTry {
 public:
  explicit DeviceLockTry(TapeDeviceEntry* e) : entry_(e) {
    held_ = e && e->lock.TryLock();
    if (held_) e->busy = 1;
  }
  ~DeviceLockTry() { Release(); }
  // Gives the lock up before the scope ends (once).
  void Release() {
    if (held_) {
      held_ = false;
      entry_->busy = 0;
      entry_->lock.Unlock();
    }
  }
  DeviceLockTry(const DeviceLockTry&) = delete;
  DeviceLockTry& operator=(const DeviceLockTry&) = delete;
  bool Held() const { return held_; }

 private:
  TapeDeviceEntry* entry_;
  bool held_ = false;
};
