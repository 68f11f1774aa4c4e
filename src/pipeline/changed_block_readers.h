// Source stages of an incremental disk backup that read only the areas a CBT base file lists:
// RawReaderCBT in the file's order (ascending, no overlaps), RawReaderCBTCheck sorted and
// merged. A successful chain deletes the CBT base file at Complete; a failed one keeps it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/raw_reader.h"

class CacheFileReader;

// First error of a chain whose CBT base cannot be opened, and of one whose list is broken
// (a torn or unreadable tail, overlapping or unordered areas, an area past the disk's end).
constexpr uint16_t kCbtCannotOpen = 2;
constexpr uint16_t kCbtListInvalid = 19;
// Run results.
constexpr int kCbtRunFailed = 22;
constexpr int kCbtReadFailed = 5;

// One listed area in sectors.
struct ChangedArea {
  uint64_t first = 0;
  uint64_t count = 0;
};

class RawReaderCBT : public RawReader {
 public:
  RawReaderCBT(std::shared_ptr<IOContext> context, const std::string& path,
               const std::string& extra, uint64_t start_sector);
  ~RawReaderCBT() override;

  int Run() override;
  // ok: delete the CBT base file; then passed on.
  void Complete(bool ok) override;

  std::string cbt_path;          // the CBT base file
  bool align_to_blocks = false;  // widen every area to whole blocks

 protected:
  // Opens the change list (logged); false when it cannot be had.
  bool OpenList();
  // Next area of the list in reading order; false at its end (Failed tells a broken list).
  virtual bool NextArea(ChangedArea* area);
  // The read loop over NextArea, from the start sector; returns Run's result.
  int ReadAreas();
  bool ListFailed() const { return list_failed_; }
  void FailList(const char* why, uint64_t first, uint64_t count);
  // Reads the raw entries, checked against the disk (no overflow, nothing past its end).
  bool NextEntry(ChangedArea* area);

  std::unique_ptr<CacheFileReader> list_;
  bool list_failed_ = false;
  // The check variant words its lines otherwise and logs skipped runs whole.
  bool check_variant_ = false;

 private:
  // The next area at or after the start sector and (when aligning) after the aligned end.
  bool FetchArea(ChangedArea* area);

  uint64_t previous_end_ = 0;  // end of the last entry, for the order check
  uint64_t aligned_end_ = 0;
};

class RawReaderCBTCheck : public RawReaderCBT {
 public:
  using RawReaderCBT::RawReaderCBT;
  ~RawReaderCBTCheck() override;
  int Run() override;

 protected:
  bool NextArea(ChangedArea* area) override;

 private:
  std::vector<ChangedArea> set_;
  size_t at_ = 0;
};
