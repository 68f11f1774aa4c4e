/*
 * Decodes tar header blocks and pax records that are already in memory, and reduces entry names to
 * relative paths. It shares the checksum test and octal parsing with the archive code and adds the
 * name prefix and binary sizes.
 */
#include "fbb/tar_stream_header.h"

#include <cstring>

#include "fbb/file_metadata.h"
#include "fbb/tar_archive.h"
#include "fbb/tar_format.h"

namespace fbb {

// A set top bit in the first byte marks a big-endian binary number instead of octal text. The
// bytes 80, six zeros, 02 and four zeros give 2 * 2^32, or 8 GiB, one more than eleven octal
// digits hold.
bool DecodeTarSize(const uint8_t* field, size_t length, uint64_t* out) {
  if (length == 0) return false;
  if (!(field[0] & 0x80)) {
    *out = ParseTarOctal(field, length);
    return true;
  }
  if (field[0] & 0x40) return false;  // negative
  uint64_t v = field[0] & 0x3F;
  for (size_t i = 1; i < length; ++i) {
    // Tested before the shift so that v cannot wrap; the low byte may still pass the limit, hence
    // the check after the loop.
    if (v > (kTarBase256Limit >> 8)) return false;
    v = (v << 8) | field[i];
  }
  if (v > kTarBase256Limit) return false;
  *out = v;
  return true;
}

// *out is assigned only when every field decoded, so a failure leaves it unchanged.
bool DecodeTarStreamHeader(const uint8_t* block, TarStreamHeader* out) {
  if (!IsValidTarHeader(block)) return false;
  TarStreamHeader h;
  const char* name = reinterpret_cast<const char*>(block + kTarNameOffset);
  h.name.assign(name, strnlen(name, kTarNameSize));
  const char* prefix = reinterpret_cast<const char*>(block + kTarPrefixOffset);
  const size_t prefix_length = strnlen(prefix, kTarPrefixSize);
  if (prefix_length != 0) h.name = std::string(prefix, prefix_length) + "/" + h.name;
  h.type = static_cast<char>(block[kTarTypeOffset]);
  h.gid = ParseTarOctal(block + kTarGidOffset, kTarIdFieldSize);
  if (!DecodeTarSize(block + kTarSizeOffset, kTarSizeSize, &h.size)) return false;
  *out = std::move(h);
  return true;
}

bool ParsePaxRecords(const uint8_t* data, size_t length, bool* has_size, uint64_t* size,
                     std::string* path) {
  size_t at = 0;
  while (at < length) {
    if (data[at] == 0) break;  // padding
    // "<length> <key>=<value>\n", the length counting the whole record.
    size_t record = 0, i = at;
    while (i < length && data[i] >= '0' && data[i] <= '9') {
      if (record > (SIZE_MAX - 9) / 10) return false;
      record = record * 10 + (data[i] - '0');
      ++i;
    }
    // For "12 size=100\n" the length 12 covers the digits, blank, body and newline. It must reach
    // past the blank and stay within the data.
    if (i == at || i >= length || data[i] != ' ' || record <= i - at + 1 || record > length - at)
      return false;
    if (data[at + record - 1] != '\n') return false;
    const std::string body(reinterpret_cast<const char*>(data + i + 1), at + record - 1 - (i + 1));
    const size_t eq = body.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = body.substr(0, eq), value = body.substr(eq + 1);
    if (key == "size") {
      if (value.empty()) return false;
      uint64_t v = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      *has_size = true;
      *size = v;
    } else if (key == "path") {
      *path = value;
    }
    // Moves on by the stated length; if a key is repeated, the later record wins.
    at += record;
  }
  return true;
}

// "./a/b/" becomes "a/b"; an empty result means the name is refused.
std::string SafeTarEntryName(const std::string& name) {
  std::string n = name;
  while (n.compare(0, 2, "./") == 0) n.erase(0, 2);
  if (!n.empty() && n.back() == '/') n.pop_back();
  if (n.empty() || n == "." || !IsSafeRelativePath(n)) return std::string();
  return n;
}

}  // namespace fbb
