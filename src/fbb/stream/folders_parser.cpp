/*
 * Walks a folder tree into a LevelDB table of paths and fixed-size stat records, then lets a pool
 * of threads take the records one at a time and send each item through FileStreamReader. The calls
 * go in one order: Initialize makes an empty table, Enumerate fills it, StartWorkers places the
 * shared iterator and starts the threads, and JoinWorkers waits for them. An item that cannot be
 * read is counted, logged and written as a row of the skipped-item report, and the run goes on. A
 * failure of the table, the base folder or the thread pool is recorded in the context and stops
 * the run. During the send phase lock_ guards what the threads share: the iterator, the skip
 * counters and the report.
 */
#include "fbb/stream/folders_parser.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include <leveldb/db.h>

#include "common/logger.h"
#include "common/path.h"
#include "fbb/diff_table.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/file_stream_reader.h"
#include "fbb/table_formats.h"
#include "platform/coding.h"
#include "platform/env.h"

namespace fbb {
namespace {

// The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
// which bytes of non-ASCII names can be where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr char kCachePrefix[] = "cache_";

// Turns an errno into a run status. When the storage maps the error to 0, kWalkAccessDenied stands
// in, so that a failure is not passed on as 0.
uint16_t WalkStatus(Storage* storage, int err) {
  if (err == EPERM || err == EACCES) return kWalkAccessDenied;
  const int status = storage->ErrorStatus(err, false);
  return static_cast<uint16_t>(status == 0 ? kWalkAccessDenied : status);
}

}  // namespace

// A base path of "." is stored as empty, which means the storage root itself. Enumerate then
// neither checks the base nor puts it in the table as an item.
FoldersParser::FoldersParser(std::shared_ptr<IOContext> context, std::string name, Storage* storage,
                             std::string base_path, uint64_t resume)
    : context_(std::move(context)),
      name_(std::move(name)),
      storage_(storage),
      base_(base_path == "." ? std::string() : std::move(base_path)),
      resume_(resume) {
  // hardware_concurrency may return 0 when the count is unknown; it is raised to 1, which gives
  // two workers.
  workers = WorkerCount(std::max(1u, std::thread::hardware_concurrency()));
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "FoldersParser: \"%s\" : %u ...", base_.c_str(),
               0u);
}

// The threads are joined first because they read the table and write the report that the next
// steps take away. finalizing_ only selects the wording WipeCache logs on failure.
FoldersParser::~FoldersParser() {
  JoinWorkers();
  finalizing_ = true;
  WipeCache();
  if (report_fd_ >= 0 && Env::Current()->Close(report_fd_) != 0) {
    report_broken_ = true;
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to close skipped log \"%s\"...",
                 report_path_.c_str());
  }
  if (report_broken_)
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "Skipped-item report \"%s\" is incomplete - rows were lost and the report cannot "
                 "be relied on...",
                 report_path_.c_str());
}

uint32_t FoldersParser::WorkerCount(uint32_t processors) {
  // Twice the processors while few, one and a half up to 32, then one each, at most 64.
  if (processors <= 8) return processors * 2;
  // Integer division rounds down: 9 processors give 13 workers and 32 give 48, while 33 give 33.
  if (processors <= 32) return processors * 3 / 2;
  return std::min(processors, kMaxWalkWorkers);
}

// Deletes the table's files and its folder. The table object goes first, since an open LevelDB
// keeps using its files. Before Initialize has made cache_storage_ there is nothing more to do.
void FoldersParser::WipeCache() {
  cache_.reset();
  if (!cache_storage_) return;
  const std::string folder = kCachePrefix + name_;
  std::vector<std::string> files;
  // The paths are collected first and unlinked afterwards, so the folder does not change while it
  // is being listed.
  cache_storage_->Walk(
      folder, [&](const std::string& path) { files.push_back(path); }, false);
  for (const std::string& f : files) cache_storage_->Unlink(f);
  StorageStat st;
  // A failed Stat is taken to mean the folder is already gone; an error is logged only when the
  // folder is there and cannot be removed.
  if (cache_storage_->Stat(folder, &st, false, false) != 0 || cache_storage_->Rmdir(folder) == 0)
    return;
  if (finalizing_)
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "Failed fast hash cleanup on finalize %s (%d)...", folder.c_str(),
                 cache_storage_->LastError());
  else
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "Failed fast hash cleanup on initialize %s (%d)...", folder.c_str(),
                 cache_storage_->LastError());
}

// True when the table holds exactly this path. A missing table or a failed lookup also gives
// false.
bool FoldersParser::Contains(const std::string& path) const {
  std::string value;
  return cache_ && cache_->db() && cache_->db()->Get(leveldb::ReadOptions(), path, &value).ok();
}

// Packs four stat fields at fixed offsets; NextItem reads them back from the same offsets, so the
// two must change together. A failed write ends the run rather than skipping the item, because an
// item missing from the table would never reach the workers.
bool FoldersParser::CacheItem(const std::string& path, const StorageStat& st, bool root) {
  uint8_t record[kStatRecordPayloadSize] = {};
  StoreLe32(record + kWalkStatKindOffset, st.kind);
  StoreLe64(record + kWalkStatSizeOffset, st.size);
  StoreLe64(record + kWalkStatTimeOffset, st.modified);
  StoreLe32(record + kWalkStatMountOffset, st.mount_point);
  const int rc = cache_->PutStat(path, record);
  if (rc == 0) return true;
  LOGGER_ERROR(context_->logger, LogSource::Fbb, "Corrupted slow cache writing %s (%d)...",
               name_.c_str(), rc);
  if (root)
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "Failed to put root folder to cache \"%s\", stopping job...", path.c_str());
  else
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to put to cache \"%s\", stopping job...",
                 path.c_str());
  context_->RecordFirstError(static_cast<uint16_t>(rc));
  context_->StopRunning();
  return false;
}

int FoldersParser::Initialize(const std::vector<std::string>& exclusions) {
  Env* env = Env::Current();
  if (env->Mkdir(cache_folder_.c_str(), 0770) != 0 && env->LastErrno() != EEXIST)
    return kTableFailed;
  WipeCache();  // an earlier table of this parser, or what a run that ended hard left behind
  // On a first call the wipe above had no storage to work with, so files left by an earlier run
  // are removed by the second wipe, once the storage exists.
  if (!cache_storage_) cache_storage_.reset(new (std::nothrow) StorageFS("_fbb", cache_folder_));
  if (!cache_storage_) return kWalkNoMemory;
  WipeCache();
  // A fresh run's report holds this run's rows alone, even when it skips nothing.
  if (resume_ == 0 && !report_path_.empty() && env->Unlink(report_path_.c_str()) != 0 &&
      env->LastErrno() != ENOENT) {
    // With this flag set ReportSkipped writes no rows, so rows of this run are not mixed into the
    // old file.
    report_broken_ = true;
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to remove skipped log \"%s\" (%d)...",
                 report_path_.c_str(), env->LastErrno());
  }
  cache_.reset(new (std::nothrow) DiffTable(context_->logger, cache_storage_.get()));
  if (!cache_) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to allocate memory...");
    return kWalkNoMemory;
  }
  const int rc = cache_->Open(kCachePrefix + name_, kTableCreate);
  if (rc != 0) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed create fast hash %s (%d)...",
                 name_.c_str(), cache_storage_->LastError());
    cache_.reset();
    return rc;
  }
  // The system's own folders come first (where the environment names them).
  for (const char* name : {"windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432", "TEMP"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') exclusions_.push_back(Lower(value));
  }
  // Empty entries are dropped because a prefix of length 0 would match every path that begins with
  // a slash.
  for (const std::string& e : exclusions)
    if (!e.empty()) exclusions_.push_back(Lower(e));
  for (const std::string& e : exclusions_)
    LOGGER_DEBUG(context_->logger, LogSource::FileSystem, "exclude: \"%s\"...", e.c_str());
  return 0;
}

// Matches whole path components, ignoring case, against both the full and the relative path. The
// entry "/data/tmp" excludes "/data/tmp" and "/data/tmp/a" but not "/data/tmpfile", where the next
// character is no slash. Enumerate asks this for files as well as folders, and an excluded folder
// is not entered, so its whole subtree stays out.
bool FoldersParser::Excluded(const std::string& path) const {
  const std::string full = Lower(JoinPath(storage_->Root(), path));
  const std::string relative = Lower(path);
  for (const std::string& e : exclusions_) {
    for (const std::string* p : {&full, &relative}) {
      if (p->compare(0, e.size(), e) == 0 && (p->size() == e.size() || (*p)[e.size()] == '/')) {
        LOGGER_WARN(context_->logger, LogSource::Fbb, "Skip directory  \"%s\"...", path.c_str());
        return true;
      }
    }
  }
  return false;
}

// Counts every failed listing but keeps the status and full path of the first one only.
void FoldersParser::ListingFailed(const std::string& path, int err) {
  listing_failures_ += 1;
  if (listing_failures_ == 1) {
    first_failure_status_ = WalkStatus(storage_, err);
    first_failure_path_ = JoinPath(storage_->Root(), path);
  }
}

// Called by the walk and by the worker threads. The lock is held to the end so that the counters
// stay right, the report is opened once and rows do not interleave. An error of 0 means the item
// was left out without a system error and gets the general reason text.
void FoldersParser::ReportSkipped(int error, const std::string& path, bool folder) {
  std::lock_guard<std::mutex> g(lock_);
  skipped_ += 1;
  context_->AddSkipped(0);
  LOGGER_WARN(context_->logger, LogSource::Fbb, "Skipped %s \"%s\" (%d)...",
              folder ? "dir" : "file", JoinPath(storage_->Root(), path).c_str(), error);
  // Once the report is broken no more rows are added; counting and logging still go on.
  if (report_path_.empty() || report_broken_) return;
  Env* env = Env::Current();
  if (report_fd_ < 0) {
    // The file is opened at the first skipped item. A resumed run adds to the rows of the run
    // before it, while a fresh one starts empty. O_NOFOLLOW makes the open fail if the report's
    // name is a symbolic link.
    const int mode = resume_ != 0 ? O_APPEND : O_TRUNC;
    report_fd_ =
        env->Open(report_path_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | mode, 0660);
    if (report_fd_ < 0) {
      report_broken_ = true;
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to create skipped log \"%s\" (%d)...",
                   report_path_.c_str(), env->LastErrno());
      return;
    }
  }
  std::string reason = "Cannot backup - item is skipped";
  if (error != 0) {
    std::string text = strerror(error);
    while (!text.empty() && strchr("\r\n .", text.back()) != nullptr) text.pop_back();
    // Quotes, commas and line breaks in the system's text would disturb the quoted fields of the
    // row, so they become spaces.
    for (char& c : text)
      if (c == '\r' || c == '\n' || c == '"' || c == ',') c = ' ';
    reason = "Windows error: " + std::to_string(error) + (text.empty() ? "" : " (" + text + ")");
  }
  if (reason.size() > kReportReasonMax) reason.resize(kReportReasonMax);
  std::string tail = std::string("\",\"") + (folder ? "dir" : "file") + "\",\"" + reason + "\"\r\n";
  if (tail.size() > kReportTailMax) tail.resize(kReportTailMax);
  // The tail begins with the quote that closes the path. A file "/data/a" with error 13 gives the
  // row "/data/a","file","Windows error: 13 (Permission denied)", each field in quotes, ended by
  // CR LF.
  const std::string row = "\"" + JoinPath(storage_->Root(), path) + tail;
  const ssize_t n = env->Write(report_fd_, row.data(), row.size());
  if (n < 0) {
    report_broken_ = true;
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to write skipped log \"%s\" row (%d)...",
                 report_path_.c_str(), env->LastErrno());
  } else if (n != static_cast<ssize_t>(row.size())) {
    // A short write leaves a partial row at the end of the file, and a further row would run on
    // from it.
    report_broken_ = true;
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "Short write to skipped log \"%s\": %llu of %llu bytes...", report_path_.c_str(),
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(row.size()));
  }
}

// Walks with its own stack instead of recursion, so a deep tree does not use up the call stack.
// Failure of the base folder ends the run; failure to list a folder inside the loop only skips
// that folder's contents.
void FoldersParser::Enumerate() {
  Env* env = Env::Current();
  std::vector<std::string> stack;
  auto enter = [&](const std::string& folder) {
    // A folder already walked (a bind mount of an ancestor, say) is not walked again.
    struct stat s;
    // The folder's own record is already in the table by now. If it has vanished or is no longer a
    // directory, just its contents are left out.
    if (env->Stat(JoinPath(storage_->Root(), folder).c_str(), &s, false) != 0 ||
        !S_ISDIR(s.st_mode))
      return;
    // Device and inode are compared together because inode numbers repeat across file systems. A
    // folder met a second time keeps its own record, but its contents are not listed again.
    if (!folders_seen_.insert({s.st_dev, s.st_ino}).second) {
      LOGGER_WARN(context_->logger, LogSource::Fbb, "Folder \"%s\" was walked already...",
                  folder.c_str());
      return;
    }
    stack.push_back(folder);
  };
  if (!base_.empty()) {
    StorageStat st;
    if (storage_->Stat(base_, &st, false, false) != 0) {
      const int err = storage_->LastError();
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed root directory \"%s\" (%u)...",
                   base_.c_str(), static_cast<unsigned>(err));
      context_->RecordFirstError(WalkStatus(storage_, err));
      context_->StopRunning();
      return;
    }
    if (st.kind != kStorageFolder) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Do not detect directory \"%s\"...",
                   base_.c_str());
      context_->RecordFirstError(kWalkNotFolder);
      context_->StopRunning();
      return;
    }
    if (!CacheItem(base_, st, true)) return;
    discovered_ += 1;
  }
  enter(base_);
  while (context_->IsRunning() && !stack.empty()) {
    const std::string folder = stack.back();
    stack.pop_back();
    std::vector<std::pair<std::string, StorageStat>> entries;
    int rc = storage_->WalkWithStat(
        folder,
        [&](const std::string& path, const StorageStat& st) { entries.emplace_back(path, st); },
        false);
    // The entries gathered before the failure are dropped with the folder, so a partly listed
    // folder adds none of its contents.
    if (rc != 0) {
      const int err = storage_->LastError();
      LOGGER_ERROR(context_->logger, LogSource::Fbb,
                   "Failed to list source directory \"%s\" (%u)...",
                   JoinPath(storage_->Root(), folder).c_str(), static_cast<unsigned>(err));
      ReportSkipped(err, folder, true);
      ListingFailed(folder, err);
      continue;
    }
    for (const auto& entry : entries) {
      if (!context_->IsRunning()) break;
      if (Excluded(entry.first)) continue;
      // The break leaves only the inner loop; CacheItem has already asked the run to stop, which
      // ends the outer loop as well.
      if (!CacheItem(entry.first, entry.second)) break;
      discovered_ += 1;
      if (entry.second.kind == kStorageFolder) enter(entry.first);
    }
  }
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Counted items =  %u",
               static_cast<unsigned>(discovered_));
  // Progress counts items, as the folder target does: every item found can be sent at most once.
  if (context_->IsRunning()) context_->StartProgress(discovered_, 0);
}

// Gives each record to one worker: the shared iterator moves under the lock, and decoding happens
// outside it on a local buffer. Sets the four stored fields of st. False when the records are used
// up or there is no table.
bool FoldersParser::NextItem(std::string* path, StorageStat* st) {
  uint8_t record[kStatRecordPayloadSize];
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!cache_ || !cache_->NextStat(path, record)) return false;
  }
  st->kind = LoadLe32(record + kWalkStatKindOffset);
  st->size = LoadLe64(record + kWalkStatSizeOffset);
  st->modified = LoadLe64(record + kWalkStatTimeOffset);
  st->mount_point = LoadLe32(record + kWalkStatMountOffset);
  return true;
}

void FoldersParser::WorkerMain(FileStreamReader* reader, uint32_t index) {
  std::string path;
  StorageStat st;
  uint32_t rereads = 0, passed = 0;
  // One slot per thread, kept across items so that its read buffer can be used again.
  ReadSlot slot;
  while (context_->IsRunning() && NextItem(&path, &st)) {
    // A listing that could not tell a file's size and time: ask again before it is read.
    if (st.kind == kStorageFile && st.size == 0 && st.modified == 0) {
      rereads += 1;
      // The answer goes into st, so SendItem below works with the fresh size and time. A file that
      // really is empty with time 0 is asked about again too.
      if (storage_->Stat(path, &st, false, false) != 0) {
        const int err = storage_->LastError();
        LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Failed to get Stat() \"%s\" (%u)...",
                     path.c_str(), static_cast<unsigned>(err));
        ReportSkipped(err, path, false);
        continue;
      }
    }
    passed += 1;
    // Links go as links (their text as data); sockets, pipes and devices have nothing to back up.
    if (st.kind == kStorageOther) {
      LOGGER_WARN(context_->logger, LogSource::Fbb, "Skip special file \"%s\"...", path.c_str());
      ReportSkipped(0, path, false);
      continue;
    }
    if (resume_ != 0 && new_base_ != nullptr && new_base_->db() != nullptr) {
      // Sent by the run this one resumes.
      std::string value;
      // A path found in the new base counts as skipped but gets no row in the report, since
      // nothing about it failed. The lock is taken because ReportSkipped changes the same counter
      // from other threads.
      if (new_base_->db()->Get(leveldb::ReadOptions(), path, &value).ok()) {
        std::lock_guard<std::mutex> g(lock_);
        skipped_ += 1;
        context_->AddSkipped(0);
        continue;
      }
    }
    int err = 0;
    SendStep failed = SendStep::kNone;
    // A failure while the run is stopping is not reported, as it may come from the stop and not
    // from the item.
    if (!reader->SendItem(path, st, &slot, &err, &failed) && context_->IsRunning()) {
      if (failed == SendStep::kMetadata)
        LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Failed read metadata \"%s\" (%u)...",
                     path.c_str(), static_cast<unsigned>(err));
      else if (failed == SendStep::kOpen)
        LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Failed open file \"%s\" (%u)...",
                     path.c_str(), static_cast<unsigned>(err));
      else
        LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Failed read file \"%s\" (%u)...",
                     path.c_str(), static_cast<unsigned>(err));
      ReportSkipped(err, path, st.kind == kStorageFolder);
    }
  }
  StorageStat root;
  // Checked after the loop so that the log can tell a volume that went away from failures of
  // single items. It is only logged; the run's status is not changed here.
  if (storage_->Stat(".", &root, false, false) != 0)
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Not available root of volume \"%s\" (%u)...",
                 storage_->Root().c_str(), static_cast<unsigned>(storage_->LastError()));
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Parser %u: rereaded files %u", index, rereads);
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Parser %u: passed files %u", index, passed);
}

// Returns 0 once all threads run. A second call before JoinWorkers is refused without touching the
// run in progress. The reader must stay alive until the threads are joined, because they hold a
// plain pointer to it.
int FoldersParser::StartWorkers(FileStreamReader* reader) {
  if (!threads_.empty()) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Invalid worker instance...");
    return 22;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    // A LevelDB iterator shows the table as it was when the iterator was made, so Enumerate has to
    // be finished by now; records added later would not be sent.
    leveldb::Iterator* it =
        cache_ && cache_->db() ? cache_->db()->NewIterator(leveldb::ReadOptions()) : nullptr;
    if (it == nullptr) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb,
                   "Failed to get Iterator of LevelDB table \"%s\"...",
                   (kCachePrefix + name_).c_str());
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed seek to begin internal cache...");
      context_->RecordFirstError(1);
      context_->StopRunning();
      return 22;
    }
    it->SeekToFirst();
    cache_->SetIterator(it);
  }
  try {
    // Reserving up front brings a shortage of memory for the list to light before any thread runs,
    // and the list does not reallocate while it is filled.
    threads_.reserve(workers);
  } catch (const std::exception&) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "Failed to reserve FoldersParser worker pool...");
    context_->RecordFirstError(kWalkNoMemory);
    context_->StopRunning();
    return 12;
  }
  for (uint32_t i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back(&FoldersParser::WorkerMain, this, reader, i);
    } catch (...) {
      // Threads started before the failure stay in threads_ and end when they see the run stopped.
      // JoinWorkers must still collect them, since destroying a joinable std::thread terminates
      // the process.
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to start FoldersParser thread...");
      context_->RecordFirstError(2);
      context_->StopRunning();
      return 12;
    }
  }
  return 0;
}

// Must not run on a worker thread, which cannot join itself. Does nothing when no thread was
// started, so the destructor may call it again; clearing the list lets StartWorkers be used once
// more.
void FoldersParser::JoinWorkers() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

}  // namespace fbb
