#pragma once
// Reading the headers of a tar stream from another program: ustar names with their prefix,
// octal or base-256 sizes, and the "size" and "path" records of pax extended headers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace fbb {

constexpr size_t kTarPrefixOffset = 345;
constexpr size_t kTarPrefixSize = 155;
constexpr char kTarTypePax = 'x';
constexpr char kTarTypePaxGlobal = 'g';
constexpr char kTarTypeContiguous = '7';
constexpr uint64_t kTarBase256Limit = (1ULL << 56) - 1;
constexpr uint64_t kTarPaxMaxSize = 1 << 20;  // larger extended headers are refused

struct TarStreamHeader {
  std::string name;  // prefix + "/" + name, as stored
  uint64_t size = 0;
  uint64_t gid = 0;
  char type = 0;
};

// False when the size field cannot be read (base-256 negative or above 2^56 - 1).
bool DecodeTarSize(const uint8_t* field, size_t length, uint64_t* out);

// A valid ustar header block into *out; false for a bad checksum, magic or size.
bool DecodeTarStreamHeader(const uint8_t* block, TarStreamHeader* out);

// The "size" and "path" records of a pax extended header. False when a record is malformed
// or a size is not a decimal number that fits 64 bits.
bool ParsePaxRecords(const uint8_t* data, size_t length, bool* has_size, uint64_t* size,
                     std::string* path);

// The entry's name as a path below the extraction root: "./" prefixes and one trailing "/"
// dropped. Empty when it would leave the root ("..", absolute, empty parts) or is the root.
std::string SafeTarEntryName(const std::string& name);

}  // namespace fbb
