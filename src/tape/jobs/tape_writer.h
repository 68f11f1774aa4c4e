// The last stage of a chain that stores one disk on tape: every block becomes
// a record head and its padded payload behind a disk header, the part ends
// with an end record and a filemark, and the tape position proves that the
// drive kept every block written.
#pragma once

#include <cstdint>
#include <string>

#include "tape/jobs/tape_write_core.h"

class TapeWriter : public TapeWriteCore {
 public:
  explicit TapeWriter(std::shared_ptr<IOContext> context);
  ~TapeWriter() override;

  // Set by the chain builder.
  std::string diskId;
  uint64_t firstIndex = 0;

 private:
  uint64_t MinBlockSize() const override;
  void AllocateBuffer(bool wholeBlocks) override;
  uint16_t Put(IOBlock* block, bool* throttle) override;
  uint64_t ProgressIndex(const IOBlock* failed) const override;
  uint16_t WriteEndRecord(uint16_t status, bool clean) override;

  uint16_t WriteRecord(IOBlock* block);

  uint64_t next_index_ = 0;
  bool started_ = false;  // next_index_ follows the blocks written
};
