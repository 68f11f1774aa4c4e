// The last stage of a chain that stores one folder on tape: file data and the
// files' metadata records are packed back to back into fixed-size packages
// behind a folder header, the part ends with an end record and a filemark.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/io_worker.h"
#include "tape/jobs/tape_image_end.h"

struct TapeDeviceEntry;
class DriveTurns;
struct FolderRecordHead;

class FolderTapeWriter : public IOWorker {
 public:
  explicit FolderTapeWriter(std::shared_ptr<IOContext> context);
  ~FolderTapeWriter() override;
  int Start() override;
  int Run() override;

  // Set by the chain builder.
  std::string folderId;
  TapeDeviceEntry* deviceEntry = nullptr;  // not owned
  DriveTurns* turns = nullptr;  // the job's order on the drive (not owned); none: at once
  size_t turn = 0;
  uint64_t firstFileIndex = 0;
  std::string expectedRepositoryId;
  uint64_t verifyLimitMs = kTapeVerifyLimitMs;  // tests shorten it

 private:
  uint16_t WriteBlock(IOBlock* block);
  uint16_t AppendHead(FolderRecordHead* head);
  uint16_t AppendBytes(const uint8_t* data, uint64_t length);
  uint16_t FlushPackage(bool forced);
  void DropPackage();

  std::vector<uint8_t> package_;
  uint64_t used_ = 0;
  uint64_t blockSize_ = 0;
  bool wholePackages_ = true;
  bool headerPending_ = true;
  bool finalFlush_ = false;
  uint64_t hashXor_ = 0;
  std::string currentFileName_;
  uint64_t currentFileIndex_ = 0;
  uint64_t filesFinished_ = 0;
  uint64_t blocksWritten_ = 0;
};
