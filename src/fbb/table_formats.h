#pragma once
// Byte layouts of the worker's LevelDB tables. Every number is little-endian.

#include <cstddef>
#include <cstdint>

namespace fbb {

// Table lock file "lock" in the table folder: u32 process id of the holder.
constexpr char kTableLockFileName[] = "lock";
constexpr size_t kTableLockFileSize = 4;

// Digest record value: u64 change stamp | u64 ordinal | u32 count | u32 reserved | count entries.
constexpr size_t kDigestRecordStampOffset = 0;
constexpr size_t kDigestRecordOrdinalOffset = 8;
constexpr size_t kDigestRecordCountOffset = 16;
constexpr size_t kDigestRecordReservedOffset = 20;
constexpr size_t kDigestRecordHeaderSize = 24;

// Digest entry: u32 digest length | 64 digest bytes (bytes past the length mean nothing).
constexpr size_t kDigestEntryLengthOffset = 0;
constexpr size_t kDigestEntryDigestOffset = 4;
constexpr size_t kDigestMaxLength = 64;
constexpr size_t kDigestEntrySize = 68;

// Stat record value: u64 tag (always 1) | the caller's 32-byte record.
constexpr uint64_t kStatRecordTag = 1;
constexpr size_t kStatRecordPayloadOffset = 8;
constexpr size_t kStatRecordPayloadSize = 32;
constexpr size_t kStatRecordSize = 40;
// The folder walk's 32-byte record: u32 kind | u32 zero | u64 size | u64 mtime | u32 mount point |
// u32 zero.
constexpr size_t kWalkStatKindOffset = 0;
constexpr size_t kWalkStatSizeOffset = 8;
constexpr size_t kWalkStatTimeOffset = 16;
constexpr size_t kWalkStatMountOffset = 24;

}  // namespace fbb
