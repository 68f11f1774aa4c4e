#pragma once
// Byte layouts of object indexing: the index table's record and the object
// tag a block carries through an index chain. Every number is little-endian.

#include <cstddef>
#include <cstdint>

namespace fbb {

// Index record value: u32 kind (low byte used) | u32 unused | u64 size | u64 modified (s since
// 1970).
constexpr size_t kIndexRecordKindOffset = 0;
constexpr size_t kIndexRecordSizeOffset = 8;
constexpr size_t kIndexRecordModifiedOffset = 16;
constexpr size_t kIndexRecordSize = 24;

// Object tag "OBJECT-METADATA": the 24-byte record | u32 mount point | u32 unused | u8 deleted | 7
// unused.
constexpr char kObjectMetadataTag[] = "OBJECT-METADATA";
constexpr size_t kObjectMountPointOffset = 24;
constexpr size_t kObjectDeletedOffset = 32;
constexpr size_t kObjectMetadataSize = 40;

// An index chain's block: one object path of at most this many bytes, no terminator.
constexpr uint32_t kIndexPathCapacity = 260;

}  // namespace fbb
