#pragma once
// Last stage of a folder restore: recreates the files and folders of a File-Metadata stream
// under the target storage, then sets their security (where the stream carries it) and
// modification times.
//  mode 1: into a new top folder beside what exists ("<top>-recovered", "-recovered-N");
//  mode 2: in place, keeping every file that exists;
//  mode 3: in place, replacing existing files (each by one rename, so the old file stays
//          until the new one is whole).
// Modes 1 and 3 stage files in a private folder "<pair>.<id>" under the root first. Nothing is
// ever written outside the root or through a link found inside it; links of the stream are
// made as links, wherever they point, and never followed.
#include <leveldb/db.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "fbb/file_metadata.h"
#include "fbb/storage.h"
#include "pipeline/io_worker.h"

namespace fbb {

constexpr uint16_t kWriterFsBase = 0x1000;
constexpr uint16_t kWriterCannotStart = 4097;
constexpr uint16_t kWriterSequence = 4100;
constexpr uint16_t kWriterNoRecordStore = 4106;
constexpr int kWriterNoTemp = 5;
constexpr char kObjectsTableName[] = "_objects";
// Longest link text taken (a path of this system, without its terminating zero).
constexpr uint64_t kMaxLinkTarget = 4095;
// Items are acknowledged as written in batches, each after one sync of the target's file
// system: at the latest after this many items, bytes or milliseconds, and at the end.
constexpr uint64_t kCommitItems = 65536;
constexpr uint64_t kCommitBytes = 1ull << 30;
constexpr uint64_t kCommitMillis = 10000;

enum RestoreMode : uint32_t {
  kRestoreNewLocation = 1,
  kRestoreKeepExisting = 2,
  kRestoreOverwrite = 3
};

class FolderWriter : public IOWorker {
 public:
  FolderWriter(std::shared_ptr<IOContext> context, Storage* target, int32_t pair_number,
               uint32_t mode, std::string id, bool ignore_errors);
  ~FolderWriter() override;

  int Start() override;
  int Run() override;
  void Complete(bool ok) override;

  // "<path>" when free, else "<base>-recovered<ext>", then "-recovered-N" (N 1..99); empty
  // when all are taken.
  std::string RecoveredName(const std::string& path);
  std::string TempFolder() const;

  uint64_t files_stored = 0;
  uint64_t deleted_seen = 0;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
  int OnLoopEnd(bool input_ended) override;

 private:
  BlockAction Fail(uint16_t status);
  BlockAction FsFail(const char* what, const std::string& path, int err);
  // 0x1000 with the storage status of a file system error.
  uint16_t FsStatus(int err) const;
  BlockAction Header(const FileMetadata& meta);
  BlockAction Trailer(const FileMetadata& meta, const uint8_t* tag, uint32_t length);
  bool CloseFile();
  // Unlinks the file this item created when it did not arrive whole: a wrong file never stays.
  void DropPartial();
  // Syncs the target's file system; with items waiting, acknowledges them as written after.
  bool Commit();
  // Commits when a batch is full or old enough.
  bool CommitDue();
  // Opens the folder `path` below `base` (a full path) one component at a time, never through
  // a link, creating missing components when asked; 0 and the folder's descriptor, or the error.
  int OpenFolderAt(const std::string& base, const std::string& path, bool create, int* fd);
  // An open folder and its path below the base it was opened from.
  struct FolderFd {
    std::string path;
    int fd = -1;
  };
  // As OpenFolderAt, into `cache`: kept when it already holds `path`, descended from when
  // `path` lies below it (items arrive folder by folder).
  int CachedFolder(FolderFd* cache, const std::string& base, const std::string& path, bool create);
  // Walks `path` down from the open folder `at` (closed on the way unless `borrowed`).
  int WalkFolders(int at, bool borrowed, const std::string& path, bool create, int* fd);
  std::string Full(const std::string& relative) const;
  std::string MapTop(const std::string& path);
  bool EndStep();
  bool ApplyTimes();
  // Owner, group, mode and access list from a record's security extension, as far as this
  // process may set them; a failure is logged and the restore goes on.
  void ApplySecurity(const std::string& path, const FileMetadata& meta);
  // Set-uid, set-gid and sticky bits from the record's attribute word, where this process may;
  // false (the first error recorded) on any other failure.
  bool ApplyAttributes(const std::string& path, const FileMetadata& meta);
  // Removes the working folder: the one this run made, or with `always` whatever is there.
  void Cleanup(bool always = false);

  Storage* target_;
  int32_t pair_number_;
  uint32_t mode_;
  std::string id_;
  bool ignore_errors_;
  std::unique_ptr<leveldb::DB> objects_;
  std::map<std::string, std::string> tops_;  // top folder of the stream -> its mapped name
  int fd_ = -1;
  FolderFd dir_;                  // folder of the open item's file
  int sync_fd_ = -1;              // the target root: its file system is what Commit syncs
  uint64_t unacked_items_ = 0;    // items met since the last commit
  uint64_t unacked_ordinal_ = 0;  // the last one's ordinal
  uint64_t unsynced_bytes_ = 0;
  uint64_t last_commit_ms_ = 0;
  std::string leaf_;         // its name there
  std::string current_;      // target path of the open item, relative to the root
  std::string current_out_;  // where its bytes go, full path
  bool current_is_folder_ = false;
  bool current_is_link_ = false;
  std::string link_target_;  // the open link's text, as its data arrives
  bool in_item_ = false;
  bool discard_ = false;  // mode 2: the file exists and keeps its bytes
  bool created_ = false;  // the open item's file was made by this run and is not whole yet
  uint64_t next_index_ = 0;
  uint64_t written_ = 0;
  uint64_t items_ = 0;  // headers met: the progress in items
  bool temp_made_ = false;
};

}  // namespace fbb
