#pragma once
// The little of a file store that readers in this layer need: open a file by path and read it
// through. A storage layer above implements it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// A file open for reading; closed when destroyed.
class ReadOnlyFile {
 public:
  virtual ~ReadOnlyFile() = default;
  // Bytes read (at most length), 0 at the end, or -1 with the error number in *error.
  virtual int64_t Read(uint8_t* buffer, size_t length, int* error) = 0;
};

// Opens files for reading by path.
class ReadOnlyFileSource {
 public:
  virtual ~ReadOnlyFileSource() = default;
  // The open file, or null with the error number (0 when none is known) in *error.
  virtual std::unique_ptr<ReadOnlyFile> OpenReadOnly(const std::string& path, int* error) = 0;
};
