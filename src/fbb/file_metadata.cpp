#include "fbb/file_metadata.h"

#include <cstring>

namespace fbb {
namespace {

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string EncodeFileMetadata(const FileMetadata& meta, bool with_extension) {
  const size_t base = kMetaFixedSize + meta.path.size() + meta.pad;
  const bool ext = with_extension && meta.Has(kMetaSecurity);
  std::string out(base + (ext ? kMetaExtLengthSize + meta.extension.size() + 1 : 0), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&out[0]);
  PutU32(p + kMetaBaseLengthOffset, static_cast<uint32_t>(base));
  p[kMetaFlagsOffset] = meta.flags;
  PutU64(p + kMetaOrdinalOffset, meta.ordinal);
  PutU64(p + kMetaTimeOffset, meta.modified);
  PutU64(p + kMetaSizeOffset, meta.size);
  p[kMetaKindOffset] = meta.kind;
  if (!meta.path.empty()) memcpy(p + kMetaPathOffset, meta.path.data(), meta.path.size());
  if (ext) {
    PutU32(p + base, static_cast<uint32_t>(meta.extension.size() + kMetaExtLengthSize + 1));
    if (!meta.extension.empty()) memcpy(p + base + kMetaExtLengthSize, meta.extension.data(), meta.extension.size());
  }
  return out;
}

bool DecodeFileMetadata(const uint8_t* data, size_t length, FileMetadata* out) {
  if (data == nullptr || length < kMetaFixedSize) return false;
  const uint32_t base = GetU32(data + kMetaBaseLengthOffset);
  if (base < kMetaFixedSize || base > length) return false;
  const uint8_t* path = data + kMetaPathOffset;
  const void* zero = memchr(path, 0, base - kMetaPathOffset);
  if (zero == nullptr) return false;
  FileMetadata m;
  m.flags = data[kMetaFlagsOffset];
  m.ordinal = GetU64(data + kMetaOrdinalOffset);
  m.modified = GetU64(data + kMetaTimeOffset);
  m.size = GetU64(data + kMetaSizeOffset);
  m.kind = data[kMetaKindOffset];
  const size_t path_length = static_cast<const uint8_t*>(zero) - path;
  m.path.assign(reinterpret_cast<const char*>(path), path_length);
  m.pad = static_cast<uint32_t>(base - kMetaFixedSize - path_length);
  if (m.Has(kMetaSecurity) && length > base) {
    if (length - base < kMetaExtLengthSize + 1) return false;
    const uint32_t ext = GetU32(data + base);
    if (ext < kMetaExtLengthSize + 1 || ext != length - base) return false;
    m.extension.assign(reinterpret_cast<const char*>(data + base + kMetaExtLengthSize), ext - kMetaExtLengthSize - 1);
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
