// Skip job that finds "pagefile.sys" in an NTFS root folder and leaves its clusters out.
#pragma once

#include "disk/ntfs_walker.h"

// Plugs the page-file search into the ParseNTFSBase walk. It overrides each hook whose base
// version merely returns a fixed result, so records, attribute lists and index data get handling
// of their own, while boot-sector checks, fix-ups and run decoding stay in the base.
class ParseNTFSSwap : public ParseNTFSBase {
 public:
  using ParseNTFSBase::ParseNTFSBase;

 protected:
  ParseNTFSBase* Spawn() const override;
  uint32_t RecordHandler(DiskChunk* window, uint64_t start) override;
  uint32_t AttributesHandler(DiskChunk* window, uint64_t start) override;
  uint32_t AttributeListHandler(DiskChunk* window, uint64_t attr) override;
  uint32_t AttributeListEntries(DiskChunk* window, uint64_t start) override;
  uint32_t IndexRunHandler(const SkipArea& run) override;
  uint32_t IndexRootHandler(DiskChunk* window, uint64_t value, uint64_t value_length) override;
  uint32_t IndexEntries(DiskChunk* window, uint64_t start, uint64_t bytes) override;
  uint32_t DataRuns(const std::vector<SkipArea>& runs, DiskChunk* window, uint64_t attr) override;
  // Receives the steps that Parse's switch has no case for: kIndexBlock, kIndexEntries and
  // kAttributeList.
  uint32_t OtherStep(DiskChunk* window, uint64_t start) override;

 private:
  uint32_t IndexBlockStep(DiskChunk* window, uint64_t start);
};
