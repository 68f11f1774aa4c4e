// The first stage of a chain that restores one folder from tape: finds the
// folder's image behind its backup record, unpacks its packages and hands on
// one block per file start (its metadata, with its first data when there is
// some), per data record and per file end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "pipeline/io_reader.h"

struct TapeDeviceEntry;
class DriveTurns;
struct FolderRecordHead;

class FolderTapeReader : public IOReader {
 public:
  // total: the folder's number of files; first: the first file ordinal to deliver.
  FolderTapeReader(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first);
  ~FolderTapeReader() override;
  int Start() override;
  int Run() override;
  int ReadBlock(IOBlock* block) override;

  uint16_t Prepare();
  uint16_t Position(bool* needHeader);
  uint16_t ReadFolderHeader(uint64_t* firstFileIndex);

  // Set by the chain builder.
  std::string folderId;
  TapeDeviceEntry* deviceEntry = nullptr;  // not owned
  DriveTurns* turns = nullptr;  // the job's order on the drive (not owned); none: at once
  size_t turn = 0;
  PrimaryProtocol::Request_BackupInfo backupInfo;
  std::string expectedRepositoryId;

  uint64_t FilesFinished() const { return filesFinished_; }

 private:
  uint16_t ReadPackage(bool afterFilemark);
  uint16_t NextHead(FolderRecordHead* head);
  // NextHead, taking a key check record and giving its bytes to the block.
  uint16_t NextHeadWithCheck(FolderRecordHead* head, IOBlock* block);
  uint16_t CopyPayload(uint8_t* destination, const FolderRecordHead& head);
  uint16_t ReadMetadata(IOBlock* block, const FolderRecordHead& head, const char* failure);
  uint16_t ReadData(IOBlock* block, const FolderRecordHead& head);

  std::vector<uint8_t> package_;
  uint64_t held_ = 0;
  uint64_t offset_ = 0;
  uint64_t blockSize_ = 0;
  uint64_t hashXor_ = 0;
  uint64_t currentFileIndex_ = 0;
  uint64_t filesFinished_ = 0;
  bool ended_ = false;  // the end of folder record was read
};
