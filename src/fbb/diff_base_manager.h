#pragma once
// The differential base of a backed-up source: its digest table kept between
// runs as one tar file ("qm-base/<name>"), unpacked into "<packed>_old" for a
// run, the run's new table in "<packed>_new", packed back at the end through
// "<packed>_new.tar". Folders it creates are 0700, files 0600.

#include <memory>
#include <string>

#include "fbb/storage_fs.h"

class Logger;

namespace fbb {

class DiffTable;

// Every failure of the differential base.
constexpr int kDiffBaseFailed = 19;

constexpr char kDiffBaseFolder[] = "qm-base";
constexpr char kDiffOldSuffix[] = "_old";
constexpr char kDiffNewSuffix[] = "_new";
constexpr char kDiffPackingSuffix[] = ".tar";
constexpr char kDiffStorageName[] = "_diff";
constexpr mode_t kDiffFileMode = 0600;
constexpr mode_t kDiffFolderMode = 0700;

class DiffBaseTableManager {
 public:
  // Rooted at the folder of the running program.
  explicit DiffBaseTableManager(Logger* logger);
  DiffBaseTableManager(Logger* logger, const std::string& root);
  virtual ~DiffBaseTableManager();

  // Paths for a source name; the name must be one plain file name.
  std::string PackedPath(const std::string& name) const;
  std::string OldTablePath(const std::string& name) const;
  std::string NewTablePath(const std::string& name) const;
  std::string PackingPath(const std::string& name) const;

  // The run's new table, created (mode 0) or opened (mode 1); none on failure.
  DiffTable* CreateNewTable(const std::string& name, int mode);
  int CleanupUnpacked(const std::string& name);
  int Unpack(const std::string& name);
  // Packs the new table and puts it in place of the packed base in one
  // rename: on any failure the old packed base stays as it was.
  int Pack(const std::string& name);
  int DeleteOriginal(const std::string& name);

  Storage* storage() const { return storage_.get(); }

 private:
  bool CheckName(const std::string& name) const;
  // Removes the regular files of a table folder and the folder; the walk's
  // failure gives its status code when asked, else the base failure.
  int RemoveTable(const std::string& folder, bool walk_error_as_status);

  Logger* logger_;
  std::unique_ptr<StorageFS> storage_;
};

}  // namespace fbb
