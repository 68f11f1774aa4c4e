// The last stage of a chain that stores one disk on tape: every block becomes
// a record head and its padded payload behind a disk header, the part ends
// with an end record and a filemark, and the tape position proves that the
// drive kept every block written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/io_worker.h"
#include "tape/jobs/tape_image_end.h"

struct TapeDeviceEntry;
class DriveTurns;

class TapeWriter : public IOWorker {
 public:
  explicit TapeWriter(std::shared_ptr<IOContext> context);
  ~TapeWriter() override;
  int Start() override;
  int Run() override;

  // Set by the chain builder.
  std::string diskId;
  TapeDeviceEntry* deviceEntry = nullptr;  // not owned
  DriveTurns* turns = nullptr;  // the job's order on the drive (not owned); none: at once
  size_t turn = 0;
  uint64_t firstIndex = 0;
  std::string expectedRepositoryId;
  uint64_t verifyLimitMs = kTapeVerifyLimitMs;  // tests shorten it

 private:
  uint16_t WriteRecord(IOBlock* block, uint64_t* written);
  uint16_t WriteTrailer(uint16_t status, bool clean, uint64_t nextIndex);

  std::vector<uint8_t> buffer_;
  uint64_t blockSize_ = 0;
  bool headerPending_ = true;
  uint64_t hashXor_ = 0;
};
