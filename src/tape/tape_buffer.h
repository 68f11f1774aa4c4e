// Block-buffered writing of one tape object: data collect in a buffer of
// eight blocks that goes to the drive whenever it is full; the last part is
// zero-padded to whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tape/tape_device.h"

class Logger;
struct TapeDeviceEntry;

class TapeBuffer {
 public:
  // blockSize 0 means 512.
  TapeBuffer(TapeDevice* device, uint32_t blockSize, Logger* logger);
  TapeBuffer(TapeDeviceEntry* entry, Logger* logger);

  bool WriteTapeBuffered(const void* data, size_t length);
  // Writes one whole object: the buffer starts empty, the tail is padded.
  bool FlushTapeBuffer(const void* data, size_t length);
  // Writes what is left in the buffer, padded with zeros to whole blocks.
  bool FlushRemainder();

  TapeDevice* Device() const { return device_; }
  uint32_t BlockSize() const { return block_size_; }
  uint16_t Status() const { return status_; }
  void SetStatus(uint16_t status) { status_ = status; }
  Logger* GetLogger() const { return logger_; }

 private:
  bool WriteOut(size_t length, const char* label);

  TapeDevice* device_;
  uint32_t block_size_;
  uint16_t status_ = 0;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  Logger* logger_;
};
