#include "platform/disk_service.h"

#include <cerrno>

namespace platform {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Text pair i lands in byte kIdByte[i]: the first three groups are little-endian numbers.
constexpr int kIdByte[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

}  // namespace

uint32_t DiskServiceResultFromErrno(int err) {
  if (err == 0) return DiskServiceResult::kOk;
  if (err == ENOMEM) return DiskServiceResult::kOutOfMemory;
  return DiskServiceResult::kErrnoBase | (static_cast<uint32_t>(err) & 0xFFFF);
}

std::string DiskServiceIdText(const DiskServiceId& id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const uint8_t b = id[static_cast<size_t>(kIdByte[i])];
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool ParseDiskServiceId(const std::string& text, DiskServiceId* id) {
  if (text.size() != 36) return false;
  DiskServiceId bytes{};
  size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) {
      if (text[at] != '-') return false;
      ++at;
    }
    const int hi = HexDigit(text[at]), lo = HexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[static_cast<size_t>(kIdByte[i])] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  *id = bytes;
  return true;
}

}  // namespace platform
