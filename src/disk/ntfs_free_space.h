// Skip job that reads an NTFS volume's "$Bitmap" and leaves its free clusters out; the check
// variant also records the bitmap's slack at the volume's end as an area read in any case.
#pragma once

#include <set>
#include <utility>

#include "disk/ntfs_walker.h"

class ParseNTFSFreespace : public ParseNTFSBase {
 public:
  using ParseNTFSBase::ParseNTFSBase;

 protected:
  ParseNTFSBase* Spawn() const override;
  uint32_t RecordHandler(DiskChunk* window, uint64_t start) override;
  uint32_t AttributesHandler(DiskChunk* window, uint64_t start) override;
  uint32_t DataRuns(const std::vector<SkipArea>& runs, DiskChunk* window, uint64_t attr) override;
};

class ParseNTFSFreespaceCheck : public ParseNTFSFreespace {
 public:
  using ForcedSet = std::set<std::pair<uint64_t, uint64_t>>;
  ParseNTFSFreespaceCheck(SkipScanEnv* env, std::vector<SkipArea>* target,
                          std::shared_ptr<MftContext> ctx, uint64_t first_sector,
                          uint32_t start_offset, uint32_t sector_size, uint64_t window_capacity,
                          uint64_t disk_sectors, ForcedSet* forced);

 protected:
  ParseNTFSBase* Spawn() const override;
  uint32_t DataRuns(const std::vector<SkipArea>& runs, DiskChunk* window, uint64_t attr) override;

 private:
  uint64_t disk_sectors_;
  ForcedSet* forced_;
};

// Interprets one data run of "$Bitmap": every run of clear bits becomes a free area. `byte`
// is the run's first byte within the bitmap; the last job of a volume to finish hands the
// volume's free areas to `areas`.
class ParseNTFSBitmap : public ParseBlock {
 public:
  ParseNTFSBitmap(SkipScanEnv* env, std::vector<SkipArea>* areas, std::shared_ptr<MftContext> ctx,
                  uint64_t sector, uint64_t length, uint64_t bits, uint64_t byte,
                  uint32_t sector_size, uint64_t window_capacity);
  SkipSegment Parse(DiskChunk* window) override;

 private:
  // Holds the free run back for the volume; false (the volume failed) when it leaves the volume.
  bool Close(uint64_t first, uint64_t clusters, int where);
  // Ends the job: a failure drops the volume's free runs, the last success commits them.
  SkipSegment Finish(bool ok);
  std::vector<SkipArea>* areas_;
  uint64_t bits_left_;
  uint64_t byte_;  // bitmap byte of the next group
  std::shared_ptr<MftContext> ctx_;
};
