/*
 * Compares a fresh walk with the index kept from the last one. Run opens the previous table for
 * reading and a staged one for writing, then takes blocks off the queue: the data is a path, the
 * metadata tag its record. Filter stores the record in the staged table and passes the block on
 * only if it is new or differs. Once the input has ended, paths of the previous table that are
 * absent from the staged one go on as deleted. Commit, a separate step that also works on a filter
 * never started, puts the staged table in place.
 */
#include "worker/index_filter.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "common/logger.h"
#include "fbb/index_format.h"
#include "worker/storage_indexer.h"

namespace {

// Blocks the filter creates for its deletion reports. By then the input queue is drained and
// serves as their free list, so a third report waits until one of the two comes back.
constexpr int kExtraBlocks = 2;

fbb::IndexRecord RecordOfTag(const uint8_t* tag) {
  fbb::IndexRecord record;
  fbb::DecodeIndexRecord(tag, fbb::kIndexRecordSize, &record);
  return record;
}

}  // namespace

std::string IndexName(const std::string& pair_id) {
  return std::string(kIndexBaseFolder) + "/" + pair_id;
}

IndexFilter::IndexFilter(std::shared_ptr<IOContext> context, std::string index_name)
    : IOWorker(std::move(context)), index_name_(std::move(index_name)), storage_("_index", ".") {}

// The thread goes first because Run uses both tables. The tables are dropped by hand because they
// were given a pointer to storage_, which is declared after them and would otherwise be destroyed
// before them.
IndexFilter::~IndexFilter() {
  StopThread();
  new_.reset();
  previous_.reset();
}

int IndexFilter::Start() {
  if (next_ == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::Action, "Invalid filter instance...");
    context_->RecordFirstError(1);
    return kStageInvalid;
  }
  return IOWorker::Start();
}

int IndexFilter::RemoveTable(const std::string& folder) {
  StorageStat st;
  if (storage_.Stat(folder, &st, false, true) != 0) return 0;
  int failed = 0;
  int walk = storage_.Walk(
      folder,
      [&](const std::string& path) {
        if (storage_.Unlink(path) != 0) failed = storage_.LastError();
      },
      false);
  if (walk != 0 || failed != 0 || storage_.Rmdir(folder) != 0) {
    const int err = failed != 0 ? failed : storage_.LastError();
    LOGGER_ERROR(context_->logger, LogSource::Action, "Failed to cleanup index database (%d)...",
                 err);
    return storage_.ErrorStatus(err, false);
  }
  return 0;
}

bool IndexFilter::Exists(const std::string& folder) {
  StorageStat st;
  return storage_.Stat(folder, &st, false, true) == 0;
}

int IndexFilter::RenameTable(const std::string& from, const std::string& to) {
  if (storage_.Rename(from, to) == 0) return 0;
  const int err = storage_.LastError();
  LOGGER_ERROR(context_->logger, LogSource::Action,
               "Failed to rename index database \"%s\" (%d)...", from.c_str(), err);
  const int status = storage_.ErrorStatus(err, false);
  // A failed rename must not come back as 0, which Commit would read as success.
  return status != 0 ? status : 1;
}

void IndexFilter::RestoreRetired() {
  // A commit that stopped between its two renames left the old index under the retired name.
  const std::string retired = index_name_ + kRetiredIndexSuffix;
  // If both names exist, the retired table is only a leftover of a commit whose second rename
  // worked, so nothing is moved.
  if (!Exists(index_name_) && Exists(retired)) RenameTable(retired, index_name_);
}

// For pair id "p", folder "p" becomes "p~", then "p_" becomes "p", then "p~" is removed, all under
// the base folder. Wherever this breaks off, a complete index still exists under one of the names.
int IndexFilter::Commit() {
  const std::string staged = index_name_ + kStagedIndexSuffix;
  const std::string retired = index_name_ + kRetiredIndexSuffix;
  RestoreRetired();
  // Without a staged index there is nothing to commit: the previous one stays.
  if (!Exists(staged)) return 0;
  int rc = RemoveTable(retired);
  if (rc != 0) return rc;
  // Each table moves whole, by one rename; the old one is removed only once the new one is
  // in its place, and comes back when that fails.
  const bool had = Exists(index_name_);
  if (had && (rc = RenameTable(index_name_, retired)) != 0) return rc;
  if ((rc = RenameTable(staged, index_name_)) != 0) {
    if (had) RenameTable(retired, index_name_);
    return rc;
  }
  if (had) RemoveTable(retired);  // a leftover only; the next commit removes it
  return 0;
}

void IndexFilter::Complete(bool ok) {
  const int rc = ok ? Commit() : RemoveTable(index_name_ + kStagedIndexSuffix);
  if (rc != 0) context_->RecordFirstError(static_cast<uint16_t>(rc));
}

// Null on failure. Run carries on without a previous index and treats each object as new, but
// stops the chain without a staged one.
std::unique_ptr<fbb::IndexTable> IndexFilter::OpenTable(bool create) {
  std::unique_ptr<fbb::IndexTable> table(new (std::nothrow)
                                             fbb::IndexTable(context_->logger, &storage_));
  if (!table) {
    LOGGER_ERROR(context_->logger, LogSource::Action, "Memory allocation failure...");
    return nullptr;
  }
  std::string path = index_name_;
  if (create) {
    path += kStagedIndexSuffix;
    // Entries left in a staged table by an earlier run would count as seen in this one and hide
    // deletions.
    RemoveTable(path);
    if (storage_.Mkdir(kIndexBaseFolder) != 0 && storage_.LastError() != EEXIST) {
      LOGGER_ERROR(context_->logger, LogSource::Action, "Failed to %s index database (%hu)...",
                   "create",
                   static_cast<unsigned short>(storage_.ErrorStatus(storage_.LastError(), false)));
      return nullptr;
    }
  }
  int rc = table->Open(path, create ? fbb::kTableCreate : fbb::kTableOpenReadOnly);
  if (rc != 0) {
    LOGGER_ERROR(context_->logger, LogSource::Action, "Failed to %s index database (%hu)...",
                 create ? "create" : "open", static_cast<unsigned short>(rc));
    return nullptr;
  }
  return table;
}

void IndexFilter::Fail(IOBlock* block, uint16_t code) { FailWithBlock(block, code); }

int IndexFilter::KeepSubtree(const std::string& folder) {
  if (!previous_) return 0;
  // The slash keeps sibling names out: folder "a" gives the prefix "a/", which fits "a/x" but not
  // "ab/x". An empty folder gives an empty prefix, which fits the whole index.
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  return previous_->ForEach(
      [this](const std::string& path, const fbb::IndexRecord& record) {
        fbb::IndexRecord present;
        if (new_->Get(path, &present) == 0) return 0;
        return new_->Put(path, record);
      },
      prefix);
}

// Settles the ownership of the block: after true it was pushed on or released, after false it went
// to Fail. The caller must not touch it again.
bool IndexFilter::Filter(IOBlock* block) {
  const std::string path(reinterpret_cast<const char*>(block->data),
                         static_cast<size_t>(block->length));
  uint32_t length = 0;
  const uint8_t* tag = block->FindTag(fbb::kObjectMetadataTag, &length);
  if (tag == nullptr || length != fbb::kObjectMetadataSize) {
    LOGGER_ERROR(context_->logger, LogSource::Action, "Block without metadata...");
    Fail(block, 1);
    return false;
  }
  // This block is a marker for the filter and is not passed on. Without the copied entries,
  // ReportDeleted would miss them in the staged table and report the whole subtree as deleted.
  if (block->flags & kIndexKeepSubtree) {
    int rc = KeepSubtree(path);
    if (rc != 0) {
      Fail(block, static_cast<uint16_t>(rc));
      return false;
    }
    IOBlock::Release(block);
    return true;
  }
  const fbb::IndexRecord record = RecordOfTag(tag);
  bool changed = true;
  if (previous_) {
    fbb::IndexRecord old;
    int rc = previous_->Get(path, &old);
    if (rc == 0) {
      // Only the low byte of kind counts, so 0x101 and 0x001 are the same kind here. With equal
      // kind and size, a modified time of 501 against an old 500 is enough to pass the object on.
      changed = (old.kind & 0xFF) != (record.kind & 0xFF) || old.size != record.size ||
                old.modified != record.modified;
    } else if (rc != fbb::kTableNotFound) {
      LOGGER_ERROR(context_->logger, LogSource::Action,
                   "Failed to lookup object %s in index database (%hu)...", path.c_str(),
                   static_cast<unsigned short>(rc));
      Fail(block, kIndexLookupFailed);
      return false;
    }
  }
  // Unchanged objects are stored too, because a path missing from the staged table is later
  // reported as deleted. Storing comes before Push, after which the block belongs to the next
  // stage.
  int rc = new_->Put(path, record);
  if (rc != 0) {
    LOGGER_ERROR(context_->logger, LogSource::Action,
                 "Failed to store object %s in index database (%hu)...", path.c_str(),
                 static_cast<unsigned short>(rc));
    Fail(block, static_cast<uint16_t>(rc));
    return false;
  }
  if (changed)
    next_->Push(block);
  else
    IOBlock::Release(block);
  return true;
}

int IndexFilter::ReportDeleted(const std::string& path, const fbb::IndexRecord& record) {
  fbb::IndexRecord present;
  int rc = new_->Get(path, &present);
  if (rc != fbb::kTableNotFound) return rc;
  if (path.size() > fbb::kIndexPathCapacity) {
    // No walk ever stores such a path; it does not fit a block and is left alone.
    LOGGER_ERROR(context_->logger, LogSource::Action,
                 "Object \"%.64s\" name overwflow (skipping)...", path.c_str());
    return 0;
  }
  IOBlock* block = nullptr;
  {
    std::unique_lock<std::mutex> lk(lock_);
    while (context_->IsRunning() && queue_.empty())
      wake_.wait_for(lk, std::chrono::milliseconds(context_->wait_timeout_ms));
    if (!context_->IsRunning()) return kIndexStopped;
    block = PopFront();
  }
  memcpy(block->data, path.data(), path.size());
  block->length = block->uncompressed_length = path.size();
  block->flags = 0;
  uint8_t* tag = block->SetTag(fbb::kObjectMetadataTag, fbb::kObjectMetadataSize);
  if (tag == nullptr) {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(block);
    return 2;
  }
  // The object is gone, so the tag carries its last known kind, size and time from the previous
  // index, with the deleted mark set.
  EncodeObjectTag(record.kind, record.size, record.modified, 0, true, tag);
  next_->Push(block);
  return 0;
}

int IndexFilter::Run() {
  // Must precede the open, or an index still under its retired name would be missed and each
  // object would pass as new.
  RestoreRetired();
  previous_ = OpenTable(false);
  new_ = OpenTable(true);
  if (!new_) {
    LOGGER_ERROR(context_->logger, LogSource::Action, "Unable to create new index database...");
    context_->RecordFirstError(1);
    context_->StopRunning();
    previous_.reset();
    FinishRun(false);
    return kStageInvalid;
  }
  bool input_ended = false;
  {
    std::unique_lock<std::mutex> lk(lock_);
    bool go = true;
    while (go && context_->IsRunning()) {
      if (end_of_input_ && queue_.empty()) {
        input_ended = true;
        break;
      }
      while (go && context_->IsRunning() && !queue_.empty()) {
        IOBlock* block = PopFront();
        lk.unlock();
        go = Filter(block);
        lk.lock();
      }
      while (go && context_->IsRunning() && !end_of_input_ && queue_.empty())
        wake_.wait_for(lk, std::chrono::milliseconds(context_->wait_timeout_ms));
    }
  }
  // Deletions are judged only after a complete walk. Had it broken off, objects not yet reached
  // would look deleted.
  if (input_ended && context_->IsRunning() && previous_) {
    bool have_blocks = true;
    for (int i = 0; i < kExtraBlocks; ++i) {
      IOBlock* block = IOBlock::Create(1, fbb::kIndexPathCapacity, this);
      if (block == nullptr ||
          block->SetTag(fbb::kObjectMetadataTag, fbb::kObjectMetadataSize) == nullptr) {
        if (block) IOBlock::Destroy(block);
        LOGGER_ERROR(context_->logger, LogSource::Action, "Memory allocation failure...");
        context_->RecordFirstError(2);
        context_->StopRunning();
        have_blocks = false;
        break;
      }
      block->ClearTag(fbb::kObjectMetadataTag);
      std::lock_guard<std::mutex> g(lock_);
      queue_.push_back(block);
    }
    if (have_blocks) {
      int rc = previous_->ForEach([this](const std::string& path, const fbb::IndexRecord& record) {
        return ReportDeleted(path, record);
      });
      if (rc != 0) {
        LOGGER_ERROR(context_->logger, LogSource::Action,
                     "Failed to check deleted objects in index database (%hu)...",
                     static_cast<unsigned short>(rc));
        context_->RecordFirstError(static_cast<uint16_t>(rc));
        context_->StopRunning();
      }
    }
  }
  new_.reset();
  previous_.reset();
  FinishRun(true);
  return 0;
}
