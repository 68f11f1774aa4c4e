/*
 * Packs an item's record into little-endian bytes and reads it back, with two helpers beside it: a
 * stamp of size and time, and a check on relative paths. Encoder and decoder must agree on the
 * layout constants, so a change to one side needs the same change to the other.
 */
#include "fbb/file_metadata.h"

#include <cstring>

#include "platform/coding.h"

namespace fbb {
std::string EncodeFileMetadata(const FileMetadata& meta, bool with_extension) {
  // kMetaFixedSize already counts the path's closing zero, so a 5-byte path with pad 1 gives 31 +
  // 5 + 1 = 37.
  const size_t base = kMetaFixedSize + meta.path.size() + meta.pad;
  const bool ext = with_extension && meta.Has(kMetaSecurity);
  // The buffer starts as zeros, which supplies the path's terminator, the pad and the extension's
  // closing zero.
  std::string out(base + (ext ? kMetaExtLengthSize + meta.extension.size() + 1 : 0), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&out[0]);
  StoreLe32(p + kMetaBaseLengthOffset, static_cast<uint32_t>(base));
  p[kMetaFlagsOffset] = meta.flags;
  StoreLe64(p + kMetaOrdinalOffset, meta.ordinal);
  StoreLe64(p + kMetaTimeOffset, meta.modified);
  StoreLe64(p + kMetaSizeOffset, meta.size);
  p[kMetaKindOffset] = meta.kind;
  if (!meta.path.empty()) memcpy(p + kMetaPathOffset, meta.path.data(), meta.path.size());
  if (ext) {
    // The stored length counts its own 4 bytes and the closing zero: a 10-byte extension stores
    // 15.
    StoreLe32(p + base, static_cast<uint32_t>(meta.extension.size() + kMetaExtLengthSize + 1));
    if (!meta.extension.empty())
      memcpy(p + base + kMetaExtLengthSize, meta.extension.data(), meta.extension.size());
  }
  return out;
}

bool DecodeFileMetadata(const uint8_t* data, size_t length, FileMetadata* out) {
  if (data == nullptr || length < kMetaFixedSize) return false;
  const uint32_t base = LoadLe32(data + kMetaBaseLengthOffset);
  if (base < kMetaFixedSize || base > length) return false;
  const uint8_t* path = data + kMetaPathOffset;
  const void* zero = memchr(path, 0, base - kMetaPathOffset);
  if (zero == nullptr) return false;
  // Fields gather in a local so that a failure further down leaves the caller's record untouched.
  FileMetadata m;
  m.flags = data[kMetaFlagsOffset];
  m.ordinal = LoadLe64(data + kMetaOrdinalOffset);
  m.modified = LoadLe64(data + kMetaTimeOffset);
  m.size = LoadLe64(data + kMetaSizeOffset);
  m.kind = data[kMetaKindOffset];
  const size_t path_length = static_cast<const uint8_t*>(zero) - path;
  m.path.assign(reinterpret_cast<const char*>(path), path_length);
  m.pad = static_cast<uint32_t>(base - kMetaFixedSize - path_length);
  // A flagged record that ends at the base is accepted with an empty extension; encoding without
  // the extension produces exactly that.
  if (m.Has(kMetaSecurity) && length > base) {
    if (length - base < kMetaExtLengthSize + 1) return false;
    const uint32_t ext = LoadLe32(data + base);
    if (ext < kMetaExtLengthSize + 1 || ext != length - base) return false;
    m.extension.assign(reinterpret_cast<const char*>(data + base + kMetaExtLengthSize),
                       ext - kMetaExtLengthSize - 1);
  }
  *out = std::move(m);
  return true;
}

uint64_t ChangeStamp(uint64_t size, uint64_t modified) {
  // FNV-1a over both numbers, so no pair of (size, time) trades one for the other.
  uint64_t h = 1469598103934665603ULL;
  for (uint64_t v : {size, modified})
    for (int i = 0; i < 8; ++i) {
      h ^= (v >> (8 * i)) & 0xFF;
      h *= 1099511628211ULL;
    }
  return h;
}

bool IsSafeRelativePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  if (path.find('\0') != std::string::npos) return false;
  size_t start = 0;
  // The bound includes size() to catch a trailing slash: "a/" leaves start at 2, and the empty
  // last part fails.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace fbb
