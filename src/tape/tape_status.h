// Status codes of the tape commands (0 = success).
#pragma once

#include <cstdint>

#include "primary_constants.h"

constexpr uint16_t kTapeOk = 0;
constexpr uint16_t kTapeBadArguments = 1;
constexpr uint16_t kTapeNoMemory = 2;
constexpr uint16_t kTapeInvalidRequest = 4;  // bad command, operation, token or repository
constexpr uint16_t kTapeNotSupported = 5;
constexpr uint16_t kTapeBoxMismatch = 12;
constexpr uint16_t kTapeSerializeFailed = 18;
constexpr uint16_t kTapeCorruptRecord = 80;
constexpr uint16_t kTapeBackupNotFound = 81;
constexpr uint16_t kTapeBusy = 201;  // drive or changer busy or not ready: try again
constexpr uint16_t kTapeBadHeader = 205;
constexpr uint16_t kTapeOtherRepository = kCodeRepositoryMismatch;  // 206
constexpr uint16_t kTapeDeviceError = 207;
constexpr uint16_t kTapeNotFound = 208;
constexpr uint16_t kTapeInterfaceFault = 210;
constexpr uint16_t kTapeNoMedia = 211;
constexpr uint16_t kTapeMediaFault = 213;
constexpr uint16_t kTapeEndOfMedia = 214;
constexpr uint16_t kTapeDataError = 217;  // CRC error or cleaning needed
constexpr uint16_t kTapeNoData = 218;     // end of recorded data
constexpr uint16_t kTapeWriteProtected = 219;
constexpr uint16_t kTapeBecomingReady = 220;
constexpr uint16_t kTapeDriveFault = 221;
constexpr uint16_t kTapeAccessDenied = 222;
constexpr uint16_t kTapeBadBlockSize = kCodeBlockSizeTooBig;  // 224
constexpr uint16_t kTapeFilemarkWriteFailed = 65535;
