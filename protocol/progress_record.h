// The progress record a worker writes, unframed, on its master channel and
// the service reads from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// 57 bytes, packed, host byte order:
// u32 id | u64 total | u64 skipped+transferred | u64 transferred | u64 0 |
// u64 wire bytes | u64 position | u16 data port | u16 first status | u8 state
namespace progress_record {
constexpr size_t kSize = 57;
constexpr size_t kDiskId = 0;        // u32 disk id
constexpr size_t kTotal = 4;         // u64 sectors to move
constexpr size_t kDone = 12;         // u64 skipped + transferred
constexpr size_t kTransferred = 20;  // u64 sectors written
constexpr size_t kReserved = 28;     // u64 always 0
constexpr size_t kWireBytes = 36;    // u64 bytes sent on data connections
constexpr size_t kPosition = 44;     // u64 next sector after the last written
constexpr size_t kDataPort = 52;     // u16 listening data port
constexpr size_t kFirstStatus = 54;  // u16 first non-zero status
constexpr size_t kState = 56;        // u8 low byte of the state

// The end record: every byte 0xFF. A worker writes it once, after the last records of a job
// that it ended itself; a worker that was killed or crashed never does, so the service can
// tell a job that ran to its end from one whose worker died before it, whatever its counts.
constexpr uint8_t kEndByte = 0xFF;
inline void PackEnd(uint8_t* out) { memset(out, kEndByte, kSize); }
inline bool IsEnd(const uint8_t* record) {
  for (size_t i = 0; i < kSize; ++i)
    if (record[i] != kEndByte) return false;
  return true;
}
}  // namespace progress_record
