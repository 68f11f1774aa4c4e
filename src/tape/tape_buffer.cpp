/*
 * Gathers small writes into a buffer of several tape blocks and sends it out whenever it is full.
 * FlushRemainder pads and writes what is left.
 */
#include "tape/tape_buffer.h"

#include <cstring>
#include <new>

#include "tape/tape_device_entry.h"
#include "tape/tape_format.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

TapeBuffer::TapeBuffer(TapeDevice* device, uint32_t blockSize, Logger* logger)
    : device_(device), block_size_(blockSize ? blockSize : kTapeDefaultBlockSize), logger_(logger) {
  try {
    // If this fails the buffer stays empty, and WriteTapeBuffered refuses every call.
    buffer_.assign(static_cast<size_t>(block_size_) * kTapeBufferBlocks, 0);
  } catch (const std::bad_alloc&) {
    status_ = kTapeNoMemory;
  }
}

TapeBuffer::TapeBuffer(TapeDeviceEntry* entry, Logger* logger)
    : TapeBuffer(entry->device, entry->blockSize, logger) {}

bool TapeBuffer::WriteOut(size_t length, const char* label) {
  int64_t done = TapeWrite(device_, buffer_.data(), length);
  if (done == static_cast<int64_t>(length)) return true;
  status_ = ReportTapeWriteFailure(device_, "", label, length, done, logger_);
  // A failed write must not leave an OK status.
  if (status_ == kTapeOk) status_ = kTapeDeviceError;
  return false;
}

bool TapeBuffer::WriteTapeBuffered(const void* data, size_t length) {
  if (buffer_.empty()) return false;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t n = std::min(length, buffer_.size() - used_);
    memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    length -= n;
    // Emptied as soon as it is full, so a remainder is always shorter than the buffer.
    if (used_ == buffer_.size()) {
      used_ = 0;
      if (!WriteOut(buffer_.size(), "buffered-write")) return false;
    }
  }
  return true;
}

bool TapeBuffer::FlushTapeBuffer(const void* data, size_t length) {
  // Drops bytes still waiting from earlier calls; the new data starts on a block boundary.
  used_ = 0;
  if (!WriteTapeBuffered(data, length)) return false;
  return FlushRemainder();
}

bool TapeBuffer::FlushRemainder() {
  if (used_ == 0) return true;
  // With 65536-byte blocks, 70000 bytes become 131072.
  size_t padded = (used_ + block_size_ - 1) / block_size_ * block_size_;
  memset(buffer_.data() + used_, 0, padded - used_);
  used_ = 0;
  return WriteOut(padded, "buffered-flush");
}
