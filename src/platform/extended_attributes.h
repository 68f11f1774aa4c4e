#pragma once
// Extended attributes of a file, never through a symbolic link (what FUSE drivers such as
// ntfs-3g expose of a volume beyond the POSIX view).
#include <cstdint>
#include <string>
#include <vector>

// Longest value read.
constexpr size_t kMaxExtendedAttribute = 65536;

// The value of attribute `name` of `path`; 0 or an error number (ENODATA when it has none,
// E2BIG when it is longer than kMaxExtendedAttribute).
int ReadExtendedAttribute(const std::string& path, const char* name, std::vector<uint8_t>* out);
