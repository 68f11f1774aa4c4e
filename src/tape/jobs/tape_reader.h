// The first stage of a chain that restores one disk from tape: finds the
// disk's image behind its backup record and hands its blocks, with their
// sector numbers, flags, hash and key tags, to the following stages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tape/jobs/tape_read_core.h"

class TapeReader : public TapeReadCore {
 public:
  // total: the disk's sectors; first: the first sector to deliver.
  TapeReader(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first);
  ~TapeReader() override;
  int ReadBlock(IOBlock* block) override;

  // Set by the chain builder.
  std::string diskId;

 private:
  const char* Kind() const override { return "disk"; }
  const std::string& ObjectId() const override { return diskId; }
  uint64_t MinBlockSize() const override;
  void AllocateBuffers() override;
  uint16_t ReadHeader(uint64_t* startIndex) override;
  uint64_t EmptyIndex() const override;
  void BeginRead() override;
  Delivery Deliver(IOBlock* block, uint16_t* status) override;
  uint64_t ProgressIndex(const IOBlock* block) const override;
  void EndOfPart() override;
  void EndRead(bool whole) override;

  std::vector<uint8_t> buffer_;
  uint64_t last_end_ = 0;  // the sector behind the last block delivered
};
