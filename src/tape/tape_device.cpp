/*
 * Opens, sets up, moves, reads and writes one tape device and turns OS error numbers into tape
 * status codes. TapeOpen makes the TapeDevice, InitDrive checks and sets the drive, the transfer
 * and positioning functions work through its handle, and TapeClose frees it. Results land in the
 * device's lastError and are replaced by later operations, so a failure has to be mapped with
 * TapeErrorToStatus before the device is used again. A failed open has no device to hold its
 * error, so that one is kept per thread. Busy answers are waited out here with fixed pauses.
 */
#include "tape/tape_device.h"

#include <cerrno>
#include <functional>

#include "common/logger.h"
#include "platform/env.h"
#include "tape/tape_status.h"

namespace {

// TapeLastOpenError must be called on the thread that ran TapeOpen; a later open on that thread,
// good or bad, overwrites the value.
thread_local int t_openError = 0;

struct ErrorMapping {
  int error;
  uint16_t status;
};

// OS error -> status. kErrNothingRead takes the place of the drive's "nothing
// was read" answer, which the tape commands treat as busy.
const ErrorMapping kErrorTable[] = {
    {0, kTapeOk},
    {tapeos::kErrFilemark, kTapeOk},
    {ENOENT, kTapeNotFound},
    {ENOTDIR, kTapeNotFound},
    {EACCES, kTapeAccessDenied},
    {EPERM, kTapeAccessDenied},
    {EROFS, kTapeWriteProtected},
    {EAGAIN, kTapeBusy},
    {EBUSY, kTapeBusy},
    {EINPROGRESS, kTapeBusy},
    {tapeos::kErrNothingRead, kTapeBusy},
    {EBADMSG, kTapeDataError},
    {tapeos::kErrNeedsCleaning, kTapeDataError},
    {ENOTSUP, kTapeNotSupported},
    {EINVAL, kTapeBadArguments},
    {ENOSPC, kTapeEndOfMedia},
    {ENODATA, kTapeNoData},
    {tapeos::kErrBadBlockLength, kTapeBadBlockSize},
    {ENOMEDIUM, kTapeNoMedia},
    {tapeos::kErrMediaChanged, kTapeNoMedia},
    {EIO, kTapeDeviceError},
};

// Read and write failures worth another try.
bool IsIoRetryable(int error) { return error == EBUSY || error == EINPROGRESS || error == EAGAIN; }

void Pause() { Env::Current()->SleepMillis(kTapeRetryDelayMs); }

// Runs a parameter call again while the drive reports a media change.
int RetryMediaChanged(const char* step, Logger* logger, const std::function<int()>& call) {
  int rc = call();
  // One call plus at most five retries: a drive that keeps reporting the change costs six calls
  // and 5 x 250 ms = 1.25 s of pauses, then the error itself is returned.
  for (uint32_t retry = 1; rc == tapeos::kErrMediaChanged && retry <= kTapeMediaChangedRetries;
       ++retry) {
    LOGGER_DEBUG(logger, LogSource::Tape, "InitDrive %s media-changed retry %u/%u...", step, retry,
                 kTapeMediaChangedRetries);
    Pause();
    rc = call();
  }
  return rc;
}

// Common body of the movement calls. Without an open handle it gives false and stores nothing, so
// a lastError found there is an older one.
bool Positioning(TapeDevice* device, const std::function<int(tapeos::TapeHandle*)>& call) {
  if (!device || !device->handle) return false;
  device->lastError = call(device->handle.get());
  return device->lastError == 0;
}

}  // namespace

bool IsTapeBusyError(int error) {
  return error == EBUSY || error == EAGAIN || error == EINPROGRESS;
}

TapeDevice* TapeOpen(const std::string& path, bool readOnly) {
  std::unique_ptr<tapeos::TapeHandle> handle;
  int rc = 0;
  // Up to 60 tries with a pause before all but the first: a drive that stays busy fails after 59 x
  // 250 ms = 14.75 s plus the time of the opens. ENOENT ends the loop at once.
  for (uint32_t attempt = 0; attempt < kTapeOpenAttempts; ++attempt) {
    if (attempt) Pause();
    rc = tapeos::TapeSystem::Current()->Open(path, readOnly, &handle);
    // Access denied is retried too: a drive being released by another user says so.
    if (rc == 0 || !(IsTapeBusyError(rc) || rc == EACCES)) break;
  }
  t_openError = rc;
  if (rc != 0) return nullptr;
  TapeDevice* device = new TapeDevice();
  device->handle = std::move(handle);
  return device;
}

int TapeLastOpenError() { return t_openError; }

int TapeClose(TapeDevice** device) {
  if (!device || !*device) return -1;
  delete *device;
  *device = nullptr;
  return 0;
}

// Gives 0, or -1 with the cause in lastError; with no open handle nothing is stored. The queries
// come first, so an unsuitable drive is refused before a setting is changed.
int InitDrive(TapeDevice* device, uint32_t blockSize, bool compression, Logger* logger) {
  if (!device || !device->handle) return -1;
  tapeos::TapeHandle* h = device->handle.get();
  device->lastError = 0;
  tapeos::DriveParams drive;
  tapeos::MediaParams media;
  int rc = RetryMediaChanged("drive-info", logger, [&] { return h->GetDriveParams(&drive); });
  if (rc == 0)
    rc = RetryMediaChanged("media-info", logger, [&] { return h->GetMediaParams(&media); });
  if (rc == 0 && !(drive.spaceFilemarks && drive.writeFilemarks)) rc = EINVAL;
  if (rc == 0 && compression && !drive.compressionCapable) rc = tapeos::kErrNoCompression;
  if (rc != 0) {
    device->lastError = rc;
    return -1;
  }
  // Until this is set, GetTapeBlockPosition answers -1 without asking the drive.
  device->absolutePositions = drive.absoluteBlocks;
  // Sent for false as well, so that compression left on by earlier use is switched off.
  rc =
      RetryMediaChanged("set-drive-params", logger, [&] { return h->SetCompression(compression); });
  if (rc != 0) {
    device->lastError = rc;
    return -1;
  }
  rc = RetryMediaChanged("set-blocksize", logger, [&] { return h->SetBlockSize(blockSize); });
  if (rc != 0) {
    // Whatever the drive said, the block size is what failed.
    device->lastError = tapeos::kErrBadBlockLength;
    return -1;
  }
  return 0;
}

namespace {

// The read and write loop: until every byte moved, retrying busy answers;
// a broken pipe ends it with what moved, another failure gives -1.
template <typename Call>
int64_t Transfer(TapeDevice* device, size_t length, bool reading, Call call) {
  if (!device || !device->handle) return -1;
  device->lastError = 0;
  size_t total = 0;
  uint32_t failures = 0;
  while (total < length) {
    size_t done = 0;
    int rc = call(total, &done);
    // Counted before the result is looked at, since a failing call may have moved part of the data
    // and the next try must start behind it. With length 100 and a busy answer after 40 bytes, the
    // next call gets offset 40 and 60 bytes.
    total += done;
    if (rc == 0) {
      failures = 0;
      if (done == 0) {
        // Nothing moved: a write ends short; a read says so in the device's error.
        if (reading) device->lastError = tapeos::kErrNothingRead;
        break;
      }
      continue;
    }
    device->lastError = rc;
    if (rc == EPIPE) break;
    // Failures in a row are counted, as a successful call sets the count back to 0. The 60th gives
    // up without a pause, and the bytes moved so far are then not reported.
    if (!IsIoRetryable(rc) || ++failures >= kTapeIoFailureLimit) return -1;
    Pause();
  }
  return static_cast<int64_t>(total);
}

}  // namespace

int64_t TapeWrite(TapeDevice* device, const void* buffer, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(buffer);
  return Transfer(device, length, false, [&](size_t at, size_t* done) {
    return device->handle->Write(p + at, length - at, done);
  });
}

int64_t TapeRead(TapeDevice* device, void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  return Transfer(device, length, true, [&](size_t at, size_t* done) {
    return device->handle->Read(p + at, length - at, done);
  });
}

int64_t GetMediaBlockSize(TapeDevice* device) {
  if (!device || !device->handle) return -1;
  tapeos::MediaParams media;
  device->lastError = device->handle->GetMediaParams(&media);
  return device->lastError == 0 ? static_cast<int64_t>(media.blockSize) : -1;
}

// 0 stands for a missing handle or a failed query. The call overwrites lastError, so an earlier
// failure must be mapped first.
uint8_t GetMediaDensity(TapeDevice* device) {
  if (!device || !device->handle) return 0;
  uint8_t density = 0;
  device->lastError = device->handle->MediaDensity(&density);
  return device->lastError == 0 ? density : 0;
}

int64_t GetTapeBlockPosition(TapeDevice* device) {
  if (!device || !device->handle || !device->absolutePositions) return -1;
  uint64_t block = 0;
  device->lastError = device->handle->GetPosition(&block);
  return device->lastError == 0 ? static_cast<int64_t>(block) : -1;
}

bool TapeRewind(TapeDevice* device) {
  return Positioning(device, [](tapeos::TapeHandle* h) { return h->Rewind(); });
}

bool TapeSpaceFilemarks(TapeDevice* device, int64_t count) {
  return Positioning(device, [count](tapeos::TapeHandle* h) { return h->SpaceFilemarks(count); });
}

bool TapeSeekEndOfData(TapeDevice* device) {
  return Positioning(device, [](tapeos::TapeHandle* h) { return h->SeekEndOfData(); });
}

bool TapeWriteFilemarks(TapeDevice* device, uint32_t count) {
  return Positioning(device, [count](tapeos::TapeHandle* h) { return h->WriteFilemarks(count); });
}

bool TapeErase(TapeDevice* device, bool longErase) {
  return Positioning(device, [longErase](tapeos::TapeHandle* h) { return h->Erase(longErase); });
}

bool TapeUnload(TapeDevice* device) {
  return Positioning(device, [](tapeos::TapeHandle* h) { return h->Unload(); });
}

// ENODEV for a missing handle is returned but not stored. The media query serves as the status
// query and its values are dropped.
int TapeGetStatus(TapeDevice* device) {
  if (!device || !device->handle) return ENODEV;
  tapeos::MediaParams media;
  device->lastError = device->handle->GetMediaParams(&media);
  return device->lastError;
}

uint16_t TapeOsErrorToStatus(int error, Logger* logger) {
  for (const ErrorMapping& m : kErrorTable) {
    if (m.error == error) return m.status;
  }
  LOGGER_WARN(logger, LogSource::Tape,
              "Unmapped tape device error %d reported as a device I/O error...", error);
  return kTapeDeviceError;
}

uint16_t TapeErrorToStatus(const TapeDevice* device, Logger* logger) {
  return TapeOsErrorToStatus(device ? device->lastError : t_openError, logger);
}
