// Source stage that reads a block device or image file from a start sector to its end.
#pragma once

#include <string>

#include "pipeline/io_reader.h"

// Status codes of the raw readers.
constexpr uint16_t kReaderInvalid = 1;
constexpr uint16_t kReaderAborted = 3;
constexpr uint16_t kReaderCannotOpen = 11;
constexpr int kReaderRunAborted = 4;
constexpr int kReaderSizeFailed = -1;  // Start's result when the device length is unusable

// C-runtime error number -> disk status code (15 access, 12 not found, 13 busy, 2 resources,
// 14 no space when writing, 10 anything else).
uint16_t MapDeviceError(int error, bool writing);

class RawReader : public IOReader {
 public:
  RawReader(std::shared_ptr<IOContext> context, const std::string& path, const std::string& extra,
            uint64_t start_sector);
  ~RawReader() override;

  int Start() override;
  int Run() override;
  int ReadBlock(IOBlock* block) override;
  // C-runtime error number -> status code.
  virtual uint16_t MapError(int error);

  const std::string& DevicePath() const { return path_; }

  // When set, a length that ends inside a sector is read to its last byte:
  // the capacity counts the partial sector and the last block is that much
  // shorter. When clear, such a length is refused at Start, so the tail is
  // never lost silently.
  bool read_partial_tail = false;

 protected:
  void CloseDevice();

  int fd_ = -1;
  std::string path_;
};
