// What every stage that restores an image from tape does, whatever the
// image's format: it takes its turn on the drive and locks it, checks the
// tape's repository and block size, rewinds, finds the backup's record and
// steps over the images of other objects to its own header, reads the
// image's records and, at the end of a part, spaces over its filemark to the
// next part's header.
#pragma once

#include <cstdint>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "pipeline/io_reader.h"

struct TapeDeviceEntry;
class DriveTurns;

// Internal: the record ended this part; the object goes on in a later one.
constexpr uint16_t kTapeEndOfPart = 85;

class TapeReadCore : public IOReader {
 public:
  int Start() override;
  int Run() override;

  // Set by the chain builder.
  TapeDeviceEntry* deviceEntry = nullptr;  // not owned
  DriveTurns* turns = nullptr;  // the job's order on the drive (not owned); none: at once
  size_t turn = 0;
  PrimaryProtocol::Request_BackupInfo backupInfo;
  std::string expectedRepositoryId;

 protected:
  // What a read block is to the chain.
  enum class Delivery { kPush, kSkip, kFail };

  // total: the object's size in the format's units; first: the first unit to deliver.
  TapeReadCore(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first);

  // "disk" or "folder", for the log lines.
  virtual const char* Kind() const = 0;
  // The id of the object whose image is read.
  virtual const std::string& ObjectId() const = 0;
  // The smallest tape block that holds the format's record head.
  virtual uint64_t MinBlockSize() const = 0;
  // Sizes the format's buffers once block_size_ is known.
  virtual void AllocateBuffers() = 0;
  // Reads the image header at the position (the filemark in front of it
  // included): kTapeBoxMismatch when it is another object's image.
  virtual uint16_t ReadHeader(uint64_t* start) = 0;
  // The start value of a header that stands for an empty image.
  virtual uint64_t EmptyIndex() const = 0;
  // Reports the start to the progress, before the first block.
  virtual void BeginRead() = 0;
  // Whether the block just read goes on; *status is set on kFail.
  virtual Delivery Deliver(IOBlock* block, uint16_t* status) = 0;
  // The index that progress reports name for a failure with `block`.
  virtual uint64_t ProgressIndex(const IOBlock* block) const = 0;
  // A part ended: the next part's blocks follow behind its filemark.
  virtual void EndOfPart() {}
  // The read is over; `whole`: the chain still runs.
  virtual void EndRead(bool whole) = 0;

  uint64_t block_size_ = 0;
  uint64_t hash_xor_ = 0;
  bool ended_ = false;  // the end record was read (or the image is empty)

 private:
  uint16_t Prepare();
  uint16_t Position(bool* needHeader);
  // Fails the chain; `report`: the progress hears of it, at the block's index.
  void Fail(uint16_t status, const IOBlock* block, bool report);
};
