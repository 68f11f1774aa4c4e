// The first stage of a chain that restores one folder from tape: finds the
// folder's image behind its backup record, unpacks its packages and hands on
// one block per file start (its metadata, with its first data when there is
// some), per data record and per file end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tape/jobs/tape_read_core.h"

struct FolderRecordHead;

class FolderTapeReader : public TapeReadCore {
 public:
  // total: the folder's number of files; first: the first file ordinal to deliver.
  FolderTapeReader(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first);
  ~FolderTapeReader() override;
  int ReadBlock(IOBlock* block) override;

  // Set by the chain builder.
  std::string folderId;

  uint64_t FilesFinished() const { return files_finished_; }

 private:
  const char* Kind() const override { return "folder"; }
  const std::string& ObjectId() const override { return folderId; }
  uint64_t MinBlockSize() const override;
  void AllocateBuffers() override;
  uint16_t ReadHeader(uint64_t* firstFileIndex) override;
  uint64_t EmptyIndex() const override;
  void BeginRead() override;
  Delivery Deliver(IOBlock* block, uint16_t* status) override;
  uint64_t ProgressIndex(const IOBlock* block) const override;
  void EndRead(bool whole) override;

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
  uint64_t current_file_index_ = 0;
  uint64_t files_finished_ = 0;
};
