#pragma once
// The per-item record of the folder and tar streams (see file_metadata_format.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fbb/file_metadata_format.h"

namespace fbb {

struct FileMetadata {
  uint8_t flags = 0;
  uint64_t ordinal = 0;
  uint64_t modified = 0;
  uint64_t size = 0;
  uint8_t kind = kMetaKindFile;
  std::string path;       // "/" separators, relative to the source root
  std::string extension;  // security extension body (flag 0x10)
  uint32_t pad = 0;       // extra zero bytes after the path (1 in pipe records)

  bool IsFolder() const { return kind == kMetaKindFolder; }
  bool Has(uint8_t flag) const { return (flags & flag) != 0; }
};

// The record's bytes; with `with_extension` and flag 0x10 the extension follows the base.
std::string EncodeFileMetadata(const FileMetadata& meta, bool with_extension);

// Reads a record of `length` bytes; false when it does not hold together (lengths beyond the
// buffer, a path without its zero, an extension length that disagrees).
bool DecodeFileMetadata(const uint8_t* data, size_t length, FileMetadata* out);

// A stamp of size and time that changes when either changes (not their sum: a shrink with a
// later time must not look unchanged).
uint64_t ChangeStamp(uint64_t size, uint64_t modified);

// True when a record path may be joined under a root: relative, no empty, "." or ".."
// component, no NUL.
bool IsSafeRelativePath(const std::string& path);

}  // namespace fbb
