// The first stage of a chain that restores one disk from tape: finds the
// disk's image behind its backup record and hands its blocks, with their
// sector numbers, flags, hash and key tags, to the following stages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "pipeline/io_reader.h"

struct TapeDeviceEntry;
class DriveTurns;

// Internal: the record ended this part; the disk goes on in a later one.
constexpr uint16_t kTapeEndOfPart = 85;

class TapeReader : public IOReader {
 public:
  // total: the disk's sectors; first: the first sector to deliver.
  TapeReader(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first);
  ~TapeReader() override;
  int Start() override;
  int Run() override;
  int ReadBlock(IOBlock* block) override;

  uint16_t Prepare();
  uint16_t Position(bool* needHeader);
  uint16_t ReadDiskHeader(uint64_t* startIndex);

  // Set by the chain builder.
  std::string diskId;
  TapeDeviceEntry* deviceEntry = nullptr;  // not owned
  DriveTurns* turns = nullptr;  // the job's order on the drive (not owned); none: at once
  size_t turn = 0;
  PrimaryProtocol::Request_BackupInfo backupInfo;
  std::string expectedRepositoryId;

 private:
  std::vector<uint8_t> buffer_;
  uint64_t blockSize_ = 0;
  uint64_t hashXor_ = 0;
  bool ended_ = false;  // the end of disk record was read
};
