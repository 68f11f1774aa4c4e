// The lowest layer of tape access: one open drive or changer (TapeDevice) and
// plain functions on it. Every operation stores its OS result in the device's
// lastError, which TapeErrorToStatus maps to a tape status code. The layer
// holds no locks; the user of a device holds its device lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/tape_system.h"

class Logger;

struct TapeDevice {
  std::unique_ptr<tapeos::TapeHandle> handle;
  int lastError = 0;
  bool absolutePositions = false;  // set by InitDrive when the drive reports block positions
};

// Retry rules: attempts and the pause between them.
constexpr uint32_t kTapeOpenAttempts = 60;
constexpr uint32_t kTapeIoFailureLimit = 60;
constexpr uint32_t kTapeMediaChangedRetries = 5;
constexpr uint32_t kTapeRetryDelayMs = 250;

// Opens a registered device; null on failure (TapeLastOpenError tells why).
TapeDevice* TapeOpen(const std::string& path, bool readOnly);
int TapeLastOpenError();
// 0, or -1 for a null pointer; frees the record and clears the pointer.
int TapeClose(TapeDevice** device);

int InitDrive(TapeDevice* device, uint32_t blockSize, bool compression, Logger* logger = nullptr);
// Bytes moved, or -1 (lastError set).
int64_t TapeWrite(TapeDevice* device, const void* buffer, size_t length);
int64_t TapeRead(TapeDevice* device, void* buffer, size_t length);
int64_t GetMediaBlockSize(TapeDevice* device);
uint8_t GetMediaDensity(TapeDevice* device);
int64_t GetTapeBlockPosition(TapeDevice* device);
bool TapeRewind(TapeDevice* device);
bool TapeSpaceFilemarks(TapeDevice* device, int64_t count);
bool TapeSeekEndOfData(TapeDevice* device);
bool TapeWriteFilemarks(TapeDevice* device, uint32_t count);
// Erase and unload, with the same error keeping as the rest.
bool TapeErase(TapeDevice* device, bool longErase);
bool TapeUnload(TapeDevice* device);

// The drive's status query: 0, or the error that it reports (also kept in lastError).
int TapeGetStatus(TapeDevice* device);

// The status code of an OS error number; the logger gets the unmapped warning.
uint16_t TapeOsErrorToStatus(int error, Logger* logger = nullptr);
// The status of the device's last error (the last open error for null).
uint16_t TapeErrorToStatus(const TapeDevice* device, Logger* logger = nullptr);
// True for the errors that mean "busy or not ready, try again".
bool IsTapeBusyError(int error);
