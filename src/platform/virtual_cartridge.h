// One cartridge of the virtual library: a file of blocks and filemarks with a
// position, a capacity and a write-protect flag. A write or a filemark cuts
// off everything after the position, as on tape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tapeos {

class VirtualCartridge {
 public:
  VirtualCartridge() = default;
  ~VirtualCartridge();
  VirtualCartridge(const VirtualCartridge&) = delete;
  VirtualCartridge& operator=(const VirtualCartridge&) = delete;

  // Creates a blank cartridge file unless one exists; 0 or an errno.
  static int CreateBlank(const std::string& path, uint64_t capacity, bool writeProtected);
  // Opens and indexes the file; 0, an errno, or EBADMSG for a damaged file.
  int Open(const std::string& path);

  bool WriteProtected() const { return write_protected_; }
  uint64_t Capacity() const { return capacity_; }
  uint64_t Used() const { return used_; }
  uint64_t Position() const { return position_; }

  // Reads whole blocks of blockSize into buffer; stops before a filemark once
  // something was read. kErrFilemark (passing it) when the first record is a
  // filemark, ENODATA at the end of data, kErrBadBlockLength for a block of
  // another size.
  int Read(uint32_t blockSize, uint8_t* buffer, size_t blocks, size_t* blocksDone);
  // Appends blocks at the position (cutting what follows); ENOSPC when the
  // capacity runs out, EROFS when protected.
  int Write(uint32_t blockSize, const uint8_t* buffer, size_t blocks, size_t* blocksDone);
  int WriteFilemarks(uint32_t count);
  void Rewind() { position_ = 0; }
  // Forward (count > 0) past filemarks, or back (count < 0) to just before them.
  int SpaceFilemarks(int64_t count);
  void SeekEndOfData() { position_ = records_.size(); }
  int Erase();

 private:
  struct Record {
    uint64_t offset;  // of the record's word
    uint32_t word;    // block length or kVtapeFilemark
  };
  int Truncate();  // drops the records from the position on
  uint64_t EndOffset() const;

  int fd_ = -1;
  uint64_t capacity_ = 0;
  bool write_protected_ = false;
  uint64_t used_ = 0;
  std::vector<Record> records_;
  size_t position_ = 0;
};

}  // namespace tapeos
