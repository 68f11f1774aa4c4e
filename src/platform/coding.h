// Fixed-width integers in byte buffers, in either byte order, and the all-zero test. Every
// layer reads and writes its formats through these; they live at the bottom so that the
// platform's own formats (virtual tapes, sense data) can use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// ---- little-endian ----

inline uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t LoadLe64(const uint8_t* p) {
  return uint64_t(LoadLe32(p)) | (uint64_t(LoadLe32(p + 4)) << 32);
}

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void StoreLe64(uint8_t* p, uint64_t v) {
  StoreLe32(p, uint32_t(v));
  StoreLe32(p + 4, uint32_t(v >> 32));
}

// Appends to a byte string.
inline void AppendLe16(std::string* out, uint16_t v) {
  uint8_t b[2];
  StoreLe16(b, v);
  out->append(reinterpret_cast<const char*>(b), sizeof b);
}
inline void AppendLe32(std::string* out, uint32_t v) {
  uint8_t b[4];
  StoreLe32(b, v);
  out->append(reinterpret_cast<const char*>(b), sizeof b);
}

// ---- big-endian (network order) ----

inline uint16_t LoadBe16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t LoadBe24(const uint8_t* p) {
  return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
}
inline uint32_t LoadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t LoadBe64(const uint8_t* p) {
  return (uint64_t(LoadBe32(p)) << 32) | LoadBe32(p + 4);
}

inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
// The low 24 bits of v.
inline void StoreBe24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
inline void StoreBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void StoreBe64(uint8_t* p, uint64_t v) {
  StoreBe32(p, uint32_t(v >> 32));
  StoreBe32(p + 4, uint32_t(v));
}

// True when none of the n bytes is set. Whole chunks are OR-ed word by word without a branch
// (the compiler vectorises it); a non-zero chunk ends the scan.
inline bool AllZero(const uint8_t* p, uint64_t n) {
  constexpr uint64_t kChunk = 4096;
  uint64_t at = 0;
  for (; at + kChunk <= n; at += kChunk) {
    uint64_t any = 0;
    for (uint64_t i = 0; i < kChunk; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + at + i, 8);
      any |= w;
    }
    if (any != 0) return false;
  }
  // A tail shorter than a chunk still counts.
  for (; at < n; ++at)
    if (p[at] != 0) return false;
  return true;
}
