// Middle stage of an index chain: compares each object with the previous
// index, passes on only new and changed ones, writes every object into a
// staged new index, and at the end reports what the previous index held
// that the walk no longer found.
#pragma once

#include <memory>
#include <string>

#include "fbb/index_table.h"
#include "fbb/storage_fs.h"
#include "pipeline/io_worker.h"

// Folder of the index tables, relative to the worker's folder.
constexpr char kIndexBaseFolder[] = "qm-base";
// A staged index is the index name followed by this.
constexpr char kStagedIndexSuffix[] = "_";
// The previous index while a commit puts the new one in its place (no pair id has this letter).
constexpr char kRetiredIndexSuffix[] = "~";
// Codes of the filter's failures.
constexpr uint16_t kIndexLookupFailed = 19;
constexpr int kIndexStopped = 3;

// "qm-base/" followed by the pair id.
std::string IndexName(const std::string& pair_id);

class IndexFilter : public IOWorker {
 public:
  IndexFilter(std::shared_ptr<IOContext> context, std::string index_name);
  ~IndexFilter() override;

  int Start() override;
  int Run() override;
  // ok: the staged index takes the place of the previous one; else the
  // staged index is removed. Not passed on; a failure becomes the first error.
  void Complete(bool ok) override;
  // Puts the staged index in the place of the previous one; 0, or the status
  // of the failure, after which the previous index is still in place.
  int Commit();
  // Removes a table folder; 0 when it is gone or was never there.
  int RemoveTable(const std::string& folder);

 private:
  std::unique_ptr<fbb::IndexTable> OpenTable(bool create);
  bool Exists(const std::string& folder);
  int RenameTable(const std::string& from, const std::string& to);
  // Brings back an index that an unfinished commit left under its retired name.
  void RestoreRetired();
  // Handles one object; false when the chain must stop (block kept).
  bool Filter(IOBlock* block);
  int ReportDeleted(const std::string& path, const fbb::IndexRecord& record);
  // Copies what the previous index holds under an unreadable folder.
  int KeepSubtree(const std::string& folder);
  void Fail(IOBlock* block, uint16_t code);

  std::string index_name_;
  std::unique_ptr<fbb::IndexTable> previous_;
  std::unique_ptr<fbb::IndexTable> new_;
  StorageFS storage_;
};
