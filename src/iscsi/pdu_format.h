// iSCSI PDU layout (no digests): 48-byte basic header, TotalAHSLength (byte 4) x 4 bytes of
// additional headers, then the data segment (length in bytes 5-7) padded with zeros to 4.
// Every multi-byte header field is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/coding.h"

namespace ISCSI {

constexpr size_t kBasicHeaderLength = 48;
// Work buffer of a connection and the buffer every response is built in.
constexpr size_t kSessionBufferSize = 0x21000;
// What a connection reads while fewer than 48 bytes of a PDU are held.
constexpr size_t kInitialReadTarget = 4096;

// Header offsets.
constexpr size_t kOffOpcode = 0;
constexpr size_t kOffFlags = 1;
constexpr size_t kOffVersionMax = 2;  // login request; byte 2 of a reject or logout response
constexpr size_t kOffVersionMin = 3;
constexpr size_t kOffTotalAhs = 4;
constexpr size_t kOffDataLength = 5;  // 3 bytes
constexpr size_t kOffIsid = 8;        // 6 bytes, then TSIH
constexpr size_t kOffTsih = 14;       // 2 bytes
constexpr size_t kOffTaskTag = 16;
constexpr size_t kOffCid = 20;        // 2 bytes (login, logout)
constexpr size_t kOffTargetTag = 20;  // text response: 4 bytes
constexpr size_t kOffCmdSn = 24;      // request
constexpr size_t kOffStatSn = 24;     // response
constexpr size_t kOffExpCmdSn = 28;
constexpr size_t kOffMaxCmdSn = 32;
constexpr size_t kOffLoginStatus = 36;  // 2 bytes: class, detail
constexpr size_t kOffReserved36 = 36;   // reject: 4 zero bytes

constexpr uint8_t kOpcodeMask = 0x3f;
constexpr uint8_t kImmediateBit = 0x40;  // byte 0 of a request

// Request opcodes.
constexpr uint8_t kOpNopOut = 0x00;
constexpr uint8_t kOpScsiCommand = 0x01;
constexpr uint8_t kOpLogin = 0x03;
constexpr uint8_t kOpText = 0x04;
constexpr uint8_t kOpLogout = 0x06;
// Response opcodes.
constexpr uint8_t kOpLoginResponse = 0x23;
constexpr uint8_t kOpTextResponse = 0x24;
constexpr uint8_t kOpLogoutResponse = 0x26;
constexpr uint8_t kOpReject = 0x3f;

// Byte 1.
constexpr uint8_t kFlagFinal = 0x80;     // text, reject, logout
constexpr uint8_t kFlagTransit = 0x80;   // login
constexpr uint8_t kFlagContinue = 0x40;  // login, text
constexpr uint8_t kCsgShift = 2;         // login current stage, bits 2-3
constexpr uint8_t kStageMask = 0x03;     // login next stage, bits 0-1

// Login stages; kStageNone before the first login PDU.
constexpr uint32_t kStageSecurity = 0;
constexpr uint32_t kStageOperational = 1;
constexpr uint32_t kStageFullFeature = 3;
constexpr uint32_t kStageNone = 255;

// Login status (class << 8 | detail).
constexpr uint16_t kLoginSuccess = 0x0000;
constexpr uint16_t kLoginInitiatorError = 0x0200;
constexpr uint16_t kLoginUnsupportedVersion = 0x0205;
constexpr uint16_t kLoginInvalidDuringLogin = 0x020B;

// Reject reasons.
constexpr uint8_t kRejectProtocolError = 4;
constexpr uint8_t kRejectNotSupported = 5;

// Logout response codes.
constexpr uint8_t kLogoutClosed = 0;
constexpr uint8_t kLogoutCidNotFound = 1;

inline uint64_t PadTo4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

}  // namespace ISCSI
