// What every stage that stores an image on tape does, whatever the image's
// format: it takes its turn on the drive and locks it, checks the tape's
// repository, sets the block size, moves to the end of the data, writes the
// blocks it is given, proves by the tape position that the drive kept them,
// ends the part with the format's end record and closes it with a filemark,
// also after a failure, so that the next object starts behind it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/io_worker.h"
#include "tape/jobs/tape_image_end.h"

struct TapeDeviceEntry;
class DriveTurns;

class TapeWriteCore : public IOWorker {
 public:
  int Start() override;
  int Run() override;

  // Set by the chain builder.
  TapeDeviceEntry* deviceEntry = nullptr;  // not owned
  DriveTurns* turns = nullptr;  // the job's order on the drive (not owned); none: at once
  size_t turn = 0;
  std::string expectedRepositoryId;
  uint64_t verifyLimitMs = kTapeVerifyLimitMs;  // tests shorten it

 protected:
  explicit TapeWriteCore(std::shared_ptr<IOContext> context);

  // The smallest tape block that holds the format's record head.
  virtual uint64_t MinBlockSize() const = 0;
  // Sizes buffer_ once block_size_ is known.
  virtual void AllocateBuffer(bool wholeBlocks) = 0;
  // Writes one block (or skips it when an earlier run stored it), counting
  // the tape blocks in blocks_written_. *throttle: the block went to tape.
  virtual uint16_t Put(IOBlock* block, bool* throttle) = 0;
  // The index that progress reports name; `failed` is the block that just failed, if any.
  virtual uint64_t ProgressIndex(const IOBlock* failed) const = 0;
  // Writes what ends the part: an empty image's header when none was
  // written, then the end record (`clean`: the image is whole).
  virtual uint16_t WriteEndRecord(uint16_t status, bool clean) = 0;

  // Whether the position check comes after the end record (folder images) or
  // before it (disk images).
  virtual bool VerifiesEndRecord() const { return false; }

  uint16_t ReportWriteFailure(const char* label, uint64_t requested, int64_t written);

  std::vector<uint8_t> buffer_;
  uint64_t block_size_ = 0;
  uint64_t blocks_written_ = 0;
  uint64_t hash_xor_ = 0;
  bool header_pending_ = true;

 private:
  int FailEarly(uint16_t code, int result);
  void Fail(uint16_t status, const IOBlock* block);
  uint16_t WriteQueue(bool* input_ended);
  uint16_t Verify(int64_t start);
};
