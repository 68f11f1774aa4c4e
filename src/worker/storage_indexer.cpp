/*
 * Walks a storage tree and turns each accepted object into a block for the next pipeline stage.
 * Run keeps the folders still to be read on a stack; walking one calls VisitObject per entry,
 * which fills a pooled block, pushes it on and stacks the entry if it is a folder. Blocks come
 * from queue_, guarded by lock_, and TakeBlock adds more when none is free. AddPoolBlock has to
 * succeed at least once, and next_ has to be set, before Start will accept the indexer.
 */
#include "worker/storage_indexer.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/logger.h"
#include "fbb/index_format.h"
#include "platform/coding.h"

void EncodeObjectTag(uint32_t kind, uint64_t size, uint64_t modified, uint32_t mount_point,
                     bool deleted, uint8_t* tag) {
  // Clears the whole tag first, so bytes between the fields are zero and equal inputs encode to
  // equal tags.
  memset(tag, 0, fbb::kObjectMetadataSize);
  StoreLe32(tag + fbb::kIndexRecordKindOffset, kind);
  StoreLe64(tag + fbb::kIndexRecordSizeOffset, size);
  StoreLe64(tag + fbb::kIndexRecordModifiedOffset, modified);
  StoreLe32(tag + fbb::kObjectMountPointOffset, mount_point);
  tag[fbb::kObjectDeletedOffset] = deleted ? 1 : 0;
}

StorageIndexer::StorageIndexer(std::shared_ptr<IOContext> context, Storage* storage,
                               bool cross_mount_points, std::vector<std::string> skip,
                               bool keep_markers)
    : IOWorker(std::move(context)),
      storage_(storage),
      cross_mount_points_(cross_mount_points),
      skip_(std::move(skip)),
      keep_markers_(keep_markers) {}

// The thread is stopped here because Run uses members of this class, which are gone by the time
// the base destructor runs.
StorageIndexer::~StorageIndexer() { StopThread(); }

bool StorageIndexer::AddPoolBlock() {
  IOBlock* block = IOBlock::Create(1, fbb::kIndexPathCapacity, this);
  if (block == nullptr) return false;
  // Trying the tag now makes a lack of memory show while the pool is built; a block that cannot
  // take one is destroyed and never counted.
  if (block->SetTag(fbb::kObjectMetadataTag, fbb::kObjectMetadataSize) == nullptr) {
    IOBlock::Destroy(block);
    return false;
  }
  block->ClearTag(fbb::kObjectMetadataTag);
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back(block);
  ++pool_size_;
  return true;
}

int StorageIndexer::Start() {
  if (next_ == nullptr || QueueSize() == 0) {
    LOGGER_ERROR(context_->logger, LogSource::Index, "Invalid indexer instance...");
    return kStageInvalid;
  }
  return IOWorker::Start();
}

IOBlock* StorageIndexer::TakeBlock() {
  std::unique_lock<std::mutex> lk(lock_);
  while (context_->IsRunning() && queue_.empty()) {
    const bool may_grow = can_grow_ && pool_size_ < context_->max_pool_size;
    // Microseconds are rounded up to milliseconds, so 1500 gives 2 and 1 gives 1, not a wait of
    // zero. Once growth is ruled out, the longer-term timeout applies and the loop simply waits
    // for a block to come back.
    const uint64_t ms =
        may_grow ? (context_->pool_grow_wait_us + 999) / 1000 : context_->wait_timeout_ms;
    wake_.wait_for(lk, std::chrono::milliseconds(ms));
    if (queue_.empty() && may_grow && context_->IsRunning()) {
      // AddPoolBlock locks lock_ itself, so holding it across the call would deadlock. One failure
      // turns growth off for good, and the loop then lives with the blocks it has.
      lk.unlock();
      if (!AddPoolBlock()) {
        LOGGER_ERROR(context_->logger, LogSource::Index, "Memory allocation failure...");
        can_grow_ = false;
      }
      lk.lock();
    }
  }
  if (!context_->IsRunning()) return nullptr;
  IOBlock* block = queue_.front();
  queue_.pop_front();
  return block;
}

void StorageIndexer::ReturnBlock(IOBlock* block) {
  std::lock_guard<std::mutex> g(lock_);
  queue_.push_back(block);
}

void StorageIndexer::SendKeepMarker(const std::string& folder) {
  if (!keep_markers_ || folder.size() > fbb::kIndexPathCapacity) return;
  IOBlock* block = TakeBlock();
  if (block == nullptr) return;
  memcpy(block->data, folder.data(), folder.size());
  block->length = block->uncompressed_length = folder.size();
  block->flags = kIndexKeepSubtree;
  uint8_t* tag = block->SetTag(fbb::kObjectMetadataTag, fbb::kObjectMetadataSize);
  // The marker is sent even without a tag; its flag and path carry the meaning. For the root the
  // path is empty and the length 0.
  if (tag) EncodeObjectTag(kStorageFolder, 0, 0, 0, false, tag);
  next_->Push(block);
}

void StorageIndexer::VisitObject(const std::string& path, const StorageStat& st) {
  if (!context_->IsRunning()) return;
  // Read before TakeBlock, so the time spent waiting for a free block is counted too.
  const uint64_t taken = context_->profiling ? context_->Now() : 0;
  if (st.mount_point && !cross_mount_points_) {
    LOGGER_DEBUG(context_->logger, LogSource::Index, "Object \"%s\" is on different mount point...",
                 path.c_str());
    return;
  }
  auto skip = std::find(skip_.begin(), skip_.end(), path);
  if (skip != skip_.end()) {
    LOGGER_DEBUG(context_->logger, LogSource::Index, "Skipping \"%s\"...", path.c_str());
    // A match is used up at once, which shortens later searches. A skipped folder is not stacked,
    // so nothing below it is visited either.
    skip_.erase(skip);
    return;
  }
  IOBlock* block = TakeBlock();
  if (block == nullptr) return;
  if (context_->profiling) block->taken_at = taken;
  if (path.size() > block->capacity) {
    LOGGER_ERROR(context_->logger, LogSource::Index, "Object \"%s\" name overwflow (skipping)...",
                 path.c_str());
    // The unused block goes back to the pool, otherwise each overlong name would shrink it by one.
    ReturnBlock(block);
    return;
  }
  memcpy(block->data, path.data(), path.size());
  block->length = block->uncompressed_length = path.size();
  block->flags = 0;
  uint8_t* tag = block->SetTag(fbb::kObjectMetadataTag, fbb::kObjectMetadataSize);
  if (tag == nullptr) {
    ReturnBlock(block);
    return;
  }
  EncodeObjectTag(st.kind, st.size, st.modified, st.mount_point, false, tag);
  next_->Push(block);
  // The block has been handed on by now, so only path and st are used here.
  if (st.kind == kStorageFolder) folders_.push_back(path);
}

int StorageIndexer::Run() {
  if (QueueSize() == 0 || storage_ == nullptr) {
    context_->StopRunning();
    return kStageNoThread;
  }
  folders_.assign(1, std::string());
  const auto visit = [this](const std::string& path, const StorageStat& st) {
    VisitObject(path, st);
  };
  while (context_->IsRunning() && !folders_.empty()) {
    // Copied, since pop_back destroys the element and the walk below appends to the same vector.
    // Taking the last entry is what makes the order depth-first.
    const std::string folder = folders_.back();
    folders_.pop_back();
    bool walked = true;
    if (!folder.empty()) {
      StorageStat st;
      if (storage_->Stat(folder, &st, false, true) != 0) {
        LOGGER_ERROR(context_->logger, LogSource::Index, "Failed to stat folder \"%s\" (%d)...",
                     folder.c_str(), storage_->LastError());
        walked = false;
      }
    }
    // When a walk fails part way, entries already visited stay sent and their folders stay
    // stacked; the marker is added for the folder as a whole.
    if (walked && storage_->WalkWithStat(folder, visit, false) != 0) {
      LOGGER_ERROR(context_->logger, LogSource::Index, "Failed to parse folder \"%s\" (%d)...",
                   folder.c_str(), storage_->LastError());
      walked = false;
    }
    // Skip entries name objects of the root only.
    skip_.clear();
    if (!walked) SendKeepMarker(folder);
  }
  // Reached both when the stack is empty and when the chain was stopped.
  FinishRun(true);
  return 0;
}
