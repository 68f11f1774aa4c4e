// The last stage of a chain that stores one folder on tape: file data and the
// files' metadata records are packed back to back into fixed-size packages
// behind a folder header, the part ends with an end record and a filemark.
#pragma once

#include <cstdint>
#include <string>

#include "tape/jobs/tape_write_core.h"

struct FolderRecordHead;

class FolderTapeWriter : public TapeWriteCore {
 public:
  explicit FolderTapeWriter(std::shared_ptr<IOContext> context);
  ~FolderTapeWriter() override;

  // Set by the chain builder.
  std::string folderId;
  uint64_t firstFileIndex = 0;

 private:
  uint64_t MinBlockSize() const override;
  void AllocateBuffer(bool wholeBlocks) override;
  uint16_t Put(IOBlock* block, bool* throttle) override;
  uint64_t ProgressIndex(const IOBlock* failed) const override;
  uint16_t WriteEndRecord(uint16_t status, bool clean) override;
  bool VerifiesEndRecord() const override { return true; }

  uint16_t WriteBlock(IOBlock* block);
  uint16_t AppendHead(FolderRecordHead* head);
  uint16_t AppendBytes(const uint8_t* data, uint64_t length);
  uint16_t FlushPackage(bool forced);
  void DropPackage();

  uint64_t used_ = 0;
  bool whole_packages_ = true;
  bool final_flush_ = false;
  std::string current_file_name_;
  uint64_t current_file_index_ = 0;
  uint64_t files_finished_ = 0;
};
