#pragma once
// The walk of one source folder: lists every file and folder first (never through a link,
// never twice into the same folder, so bind mounts cannot loop it), then hands the items to a
// few worker threads that send them through the folder reader.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fbb/storage.h"
#include "pipeline/io_context.h"

namespace fbb {

class FileStreamReader;
class DiffTable;

// Access errors of the walk as a status.
constexpr uint16_t kWalkAccessDenied = 10;
constexpr uint16_t kWalkNotFolder = 4;
constexpr int kWalkNoMemory = 2;
constexpr uint32_t kMaxWalkWorkers = 64;
constexpr size_t kReportReasonMax = 383;
constexpr size_t kReportTailMax = 447;

class FoldersParser {
 public:
  FoldersParser(std::shared_ptr<IOContext> context, std::string name, Storage* storage,
                std::string base_path, uint64_t resume);
  virtual ~FoldersParser();

  // The item cache lives in `cache_folder` (made when missing) as "cache_<name>"; it is
  // wiped here and when the parser goes.
  void SetCacheFolder(const std::string& folder) { cache_folder_ = folder; }
  int Initialize(const std::vector<std::string>& exclusions);
  void Enumerate();
  int StartWorkers(FileStreamReader* reader);
  void JoinWorkers();

  // Worker count for a processor count.
  static uint32_t WorkerCount(uint32_t processors);

  bool Contains(const std::string& path) const;
  uint64_t ListingFailures() const { return listing_failures_; }
  uint16_t FirstFailureStatus() const { return first_failure_status_; }
  const std::string& FirstFailurePath() const { return first_failure_path_; }
  uint64_t Discovered() const { return discovered_; }
  uint64_t Skipped() const { return skipped_; }
  void SetNewBase(DiffTable* table) { new_base_ = table; }
  void ReportSkipped(int error, const std::string& path, bool folder);
  // The skipped-item report: one CSV row per item that could not be backed up. Empty: none.
  void SetReportPath(const std::string& path) { report_path_ = path; }
  bool ReportBroken() const { return report_broken_; }

  uint32_t workers = 1;

 private:
  bool Excluded(const std::string& path) const;
  void ListingFailed(const std::string& path, int err);
  void WorkerMain(FileStreamReader* reader, uint32_t index);
  bool NextItem(std::string* path, StorageStat* st);

  std::shared_ptr<IOContext> context_;
  std::string name_;
  Storage* storage_;
  std::string base_;
  uint64_t resume_;
  DiffTable* new_base_ = nullptr;
  std::vector<std::string> exclusions_;
  bool CacheItem(const std::string& path, const StorageStat& st, bool root = false);
  void WipeCache();
  std::string cache_folder_;
  std::unique_ptr<Storage> cache_storage_;
  std::unique_ptr<DiffTable> cache_;  // path -> its stat at listing time, in key order
  std::set<std::pair<dev_t, ino_t>> folders_seen_;
  std::vector<std::thread> threads_;
  std::mutex lock_;
  uint64_t listing_failures_ = 0;
  uint16_t first_failure_status_ = 0;
  std::string first_failure_path_;
  uint64_t discovered_ = 0;
  uint64_t skipped_ = 0;
  std::string report_path_;
  int report_fd_ = -1;
  bool report_broken_ = false;
  bool finalizing_ = false;  // the cache is wiped for the last time
};

}  // namespace fbb
