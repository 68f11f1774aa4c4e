// On-disk lists of the incremental road: the digest cache of a disk and the changed-block (CBT)
// base file. Both are a short header followed by fixed-size entries, little-endian, no padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace digest_cache {
// "QMDB" | u8 version 4 | u32 sector size | u64 sectors per block | entries {u64 index, 64-byte
// SHA-512}
constexpr char kMagic[] = "QMDB";
constexpr uint8_t kVersion = 4;
// Read only, to upgrade it: "MQBD" | u8 3 | same geometry | entries {u64 index, 64-byte digest, 16
// bytes}
constexpr char kMagicV3[] = "MQBD";
constexpr uint8_t kVersionV3 = 3;
constexpr size_t kHeaderBytes = 17;
constexpr size_t kDigestBytes = 64;
constexpr size_t kEntryBytes = 72;
constexpr size_t kEntryBytesV3 = 88;
constexpr size_t kReadBatch = 1024;    // entries per read
constexpr size_t kWriteBatch = 10240;  // entries per write and sync
// Suffixes of the work file and of the merged file that replaces the cache.
constexpr char kWorkSuffix[] = "_";
constexpr char kMergedSuffix[] = "+";

// The block index an entry starts with.
inline uint64_t EntryIndex(const uint8_t* entry) {
  uint64_t v;
  std::memcpy(&v, entry, 8);
  return v;
}

// The header of a cache of this geometry (version 4, or 3 when v3).
inline std::string Header(uint32_t sector_size, uint64_t sectors_per_block, bool v3 = false) {
  std::string h(kHeaderBytes, '\0');
  std::memcpy(&h[0], v3 ? kMagicV3 : kMagic, 4);
  h[4] = static_cast<char>(v3 ? kVersionV3 : kVersion);
  std::memcpy(&h[5], &sector_size, 4);
  std::memcpy(&h[9], &sectors_per_block, 8);
  return h;
}
}  // namespace digest_cache

namespace cbt_file {
// "CTDB" | u8 version 1 | entries {u64 first sector, u64 sector count}
constexpr char kMagic[] = "CTDB";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderBytes = 5;
constexpr size_t kEntryBytes = 16;
constexpr size_t kReadBatch = 256;

inline std::string Header() { return std::string(kMagic, 4) + static_cast<char>(kVersion); }
}  // namespace cbt_file
