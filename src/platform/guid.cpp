/*
 * Converts between 16 bytes and their text form, one digit pair per byte. One table gives where
 * each pair sits in the text, another which byte it belongs to in the Windows layout. Parsing and
 * formatting index the same byte table, which keeps them inverse to each other.
 */
#include "platform/guid.h"

#include <cstring>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text positions of the 16 digit pairs, in text order.
constexpr size_t kPairPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
// Byte that each pair lands in with the Windows layout.
constexpr int kWindowsByte[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr size_t kSeparatorPos[4] = {8, 13, 18, 23};

}  // namespace

bool ParseGuidText(const char* text, size_t length, uint8_t out[16], bool windowsLayout) {
  memset(out, 0, 16);
  if (text == nullptr || length != kGuidTextLength) return false;
  for (size_t pos : kSeparatorPos)
    if (text[pos] != '-') return false;
  // Decoded into a local array first, so a bad digit in a late pair still leaves `out` all zero.
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(text[kPairPos[i]]);
    int lo = HexValue(text[kPairPos[i] + 1]);
    if (hi < 0 || lo < 0) return false;
    // With the Windows layout, text starting "00112233" puts pair 0 in byte 3 and gives 33 22 11
    // 00.
    bytes[windowsLayout ? kWindowsByte[i] : i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  memcpy(out, bytes, 16);
  return true;
}

bool ParseGuidText(const std::string& text, uint8_t out[16], bool windowsLayout) {
  return ParseGuidText(text.data(), text.size(), out, windowsLayout);
}

int FormatGuidText(char* out, size_t outSize, const uint8_t bytes[16], bool windowsLayout) {
  static const char kDigits[] = "0123456789abcdef";
  if (out == nullptr || outSize < kGuidTextBufferSize) return -1;
  size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 land at positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
    uint8_t b = bytes[windowsLayout ? kWindowsByte[i] : i];
    out[pos++] = kDigits[b >> 4];
    out[pos++] = kDigits[b & 0xF];
  }
  out[pos] = '\0';
  return static_cast<int>(pos);
}

std::string FormatGuidText(const uint8_t bytes[16], bool windowsLayout) {
  char buf[kGuidTextBufferSize];
  // Cannot fail: the buffer has exactly the size the check asks for.
  FormatGuidText(buf, sizeof(buf), bytes, windowsLayout);
  return std::string(buf, kGuidTextLength);
}
