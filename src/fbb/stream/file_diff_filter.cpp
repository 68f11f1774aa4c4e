/*
 * Compares the block digests of incoming files with those of the previous run, drops data that is
 * already known and fills a new digest table on the way. OpenDiffBase must succeed before Run: it
 * opens previous_ for lookups and new_ for writing. ProcessBlock sends tagged blocks to Record,
 * which handles deletions, headers and trailers, and plain data to Compare. previous_list_ and
 * current_list_ hold the digests of one file between its header and trailer, so the blocks of
 * different files must not mix. Complete closes both tables and packs the new one if the chain
 * succeeded.
 */
#include "fbb/stream/file_diff_filter.h"

#include <cstring>

#include "common/logger.h"
#include "pipeline/digest_stages.h"
#include "platform/coding.h"

namespace fbb {
namespace {

bool SameEntry(const DigestEntry& a, const DigestEntry& b) {
  return a.length == b.length && memcmp(a.digest.data(), b.digest.data(), a.length) == 0;
}

bool SameList(const std::vector<DigestEntry>& a, const std::vector<DigestEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!SameEntry(a[i], b[i])) return false;
  return true;
}

}  // namespace

// Takes ownership of the raw manager pointer, since manager_ is a unique_ptr; the caller must not
// delete it.
FileDiffFilter::FileDiffFilter(std::shared_ptr<IOContext> context, std::string name,
                               DiffBaseTableManager* manager,
                               std::shared_ptr<IBackupStrategy> strategy)
    : IOWorker(std::move(context)),
      name_(std::move(name)),
      manager_(manager),
      strategy_(std::move(strategy)) {}

// The stage's thread uses both tables in ProcessBlock, so it has to stop before they are closed.
FileDiffFilter::~FileDiffFilter() {
  StopThread();
  CloseTables();
}

void FileDiffFilter::CloseTables() {
  previous_.reset();
  new_.reset();
}

// A resume of 0 is a fresh start that first clears unpacked leftovers; another value continues on
// the tables still on disk. Every failure goes through fail, which records the status, stops the
// chain and returns kStageInvalid.
int FileDiffFilter::OpenDiffBase(uint64_t resume) {
  Logger* logger = context_->logger;
  auto fail = [&](int status) {
    context_->RecordFirstError(static_cast<uint16_t>(status));
    context_->StopRunning();
    return kStageInvalid;
  };
  if (resume == 0 && manager_->CleanupUnpacked(name_) != 0) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to delete unpacked diff base...");
    return fail(kDiffBaseFailed);
  }
  Storage* storage = manager_->storage();
  StorageStat st;
  // The first run of a source makes the private folder of the bases.
  if (storage->Stat(kDiffBaseFolder, &st, false, false) != 0) storage->Mkdir(kDiffBaseFolder);
  // On a resume the old table may still be unpacked, and it is then kept: Record may have removed
  // records from it already, and unpacking again would bring them back.
  if (storage->Stat(manager_->OldTablePath(name_), &st, false, false) != 0) {
    const int rc = manager_->Unpack(name_);
    if (rc != 0) {
      manager_->CleanupUnpacked(name_);
      LOGGER_ERROR(logger, LogSource::Fbb, "Unable to unpack diffbase...");
      return fail(rc);
    }
  }
  // The table can be absent even after Unpack returned 0. previous_ then stays null and the run
  // has nothing to compare with.
  if (storage->Stat(manager_->OldTablePath(name_), &st, false, false) == 0) {
    std::unique_ptr<DiffTable> old(new (std::nothrow) DiffTable(logger, storage));
    if (old && old->Open(manager_->OldTablePath(name_), kTableOpenExisting) == 0)
      previous_ = std::move(old);
  }
  new_.reset(manager_->CreateNewTable(name_, resume != 0 ? kTableOpenExisting : kTableCreate));
  // A resume whose new table can't be opened falls back to a fresh start. Setting resume to 0
  // skips the cut below, and dropping previous_ makes files count as new.
  if (!new_ && resume != 0) {
    LOGGER_LOG(logger, LogSource::Fbb, "Reset diffbase...");
    previous_.reset();
    manager_->CleanupUnpacked(name_);
    resume = 0;
    new_.reset(manager_->CreateNewTable(name_, kTableCreate));
  }
  if (!new_) {
    previous_.reset();
    manager_->CleanupUnpacked(name_);
    LOGGER_ERROR(logger, LogSource::Fbb, "Unable to %s new database...", "create");
    return fail(kDiffBaseFailed);
  }
  LOGGER_LOG(logger, LogSource::Fbb,
             previous_ ? "Open diffbase [%d:\"%s\"]..." : "Create diffbase [%d:\"%s\"]...",
             static_cast<int>(resume), name_.c_str());
  if (resume != 0) {
    // Cuts to 3 percent below the resume point: 1000 gives 1000 - 30 = 970. The division rounds
    // down, so 33 stays 33.
    if (new_->Cut(resume - resume * 3 / 100) != 0) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Unable to cut diffbase...");
      CloseTables();
      manager_->CleanupUnpacked(name_);
      return fail(kDiffBaseFailed);
    }
    // Closed and opened again, so the run goes on from what the cut left on disk.
    new_.reset();
    new_.reset(manager_->CreateNewTable(name_, kTableOpenExisting));
    if (!new_) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Unable to cut-reopen new database...");
      CloseTables();
      manager_->CleanupUnpacked(name_);
      return fail(kDiffBaseFailed);
    }
  }
  return 0;
}

int FileDiffFilter::Start() {
  if (next_ == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Invalid filter instance...");
    context_->RecordFirstError(kFilterProtocolFault);
    return kStageInvalid;
  }
  return IOWorker::Start();
}

int FileDiffFilter::Run() {
  if (!new_) {
    context_->RecordFirstError(kDiffBaseFailed);
    context_->StopRunning();
    FinishRun(false);
    return kStageInvalid;
  }
  if (strategy_->Mode() < kBackupModeBackup || strategy_->Mode() > kBackupModeM365) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Diff filter %s is not available here...",
                 strategy_->Name());
    context_->RecordFirstError(kFilterProtocolFault);
    context_->StopRunning();
    FinishRun(false);
    return kStageInvalid;
  }
  return RunStageLoop();
}

// Only records the status; the block is neither changed nor released. Callers return the result at
// once, so no later step runs.
BlockAction FileDiffFilter::Fail(IOBlock* block, uint16_t status) {
  (void)block;
  context_->RecordFirstError(status);
  return BlockAction::kKeep;
}

// Drops the payload but keeps the block and its tags, so that a file's header still reaches the
// next stage.
void FileDiffFilter::Strip(IOBlock* block) {
  block->length = 0;
  block->uncompressed_length = 0;
  block->flags |= kBlockZero;
}

// Adds one digest to current_list_ and compares it with the previous run's at the same position. A
// payload brings its digest in a tag; an empty block stands for the old block at its index and
// borrows that entry. A known block is released, or stripped and forwarded when has_record says
// that it carries the header.
BlockAction FileDiffFilter::Compare(IOBlock* block, bool has_record) {
  Logger* logger = context_->logger;
  const bool m365 = strategy_->Mode() == kBackupModeM365;
  const bool copy = strategy_->Mode() == kBackupModeCopy;
  const bool payload = block->length != 0 && !(block->flags & kBlockZero);
  // With 2 entries so far, a block of index 5 and 8 previous entries, entries 2, 3 and 4 are
  // copied, so the list reaches size 5 and passes the order check below. An index beyond the
  // previous list is not filled and fails there.
  if (payload && copy && block->index > current_list_.size() &&
      block->index <= previous_list_.size()) {
    // A copy carries only changed blocks: the ones between stand for the previous run's.
    current_list_.insert(current_list_.end(), previous_list_.begin() + current_list_.size(),
                         previous_list_.begin() + block->index);
  }
  if (payload) {
    uint32_t digest_length = 0;
    const char* name = DigestTagName(kDigestSha512, &digest_length);
    uint32_t tag_length = 0;
    const uint8_t* tag = block->FindTag(name, &tag_length);
    if (tag == nullptr || tag_length < 4) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Block without evaluated digests...");
      return Fail(block, kDiffBaseFailed);
    }
    // Digests are matched by position, so a gap or a repeated block would shift every entry after
    // it.
    if (block->index != current_list_.size()) {
      LOGGER_ERROR(logger, LogSource::Fbb,
                   "Failed incremental order of block[%u:%u] for HASH[%u]...",
                   static_cast<unsigned>(block->index), static_cast<unsigned>(block->length),
                   static_cast<unsigned>(current_list_.size()));
      return Fail(block, kDiffBaseFailed);
    }
    DigestEntry entry;
    entry.length = LoadLe32(tag);
    // The tag is a 4-byte little-endian length followed by the digest, so 64 bytes of SHA-512 need
    // at least 68. Testing the maximum first keeps the addition from wrapping.
    if (entry.length > kDigestMaxLength || entry.length + 4 > tag_length) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Block without evaluated digests...");
      return Fail(block, kDiffBaseFailed);
    }
    memcpy(entry.digest.data(), tag + 4, entry.length);
    current_list_.push_back(entry);
  } else {
    if (m365) {
      LOGGER_ERROR(logger, LogSource::Fbb,
                   "Unexpected out-of-band block in M365 diff filter for block[%u:%u]...",
                   static_cast<unsigned>(block->index), static_cast<unsigned>(block->length));
      return Fail(block, kDiffBaseFailed);
    }
    if (block->index >= previous_list_.size()) {
      LOGGER_ERROR(
          logger, LogSource::Fbb,
          "Failed mapping run, parent diff base doesn`t contain SHA512_DIGEST parent_len[%u]  for "
          "block[%u:%u]...",
          static_cast<unsigned>(previous_list_.size()), static_cast<unsigned>(block->index),
          static_cast<unsigned>(block->length));
      return Fail(block, kDiffBaseFailed);
    }
    current_list_.push_back(previous_list_[block->index]);
  }
  const size_t at = current_list_.size() - 1;
  if (at < previous_list_.size() && SameEntry(previous_list_[at], current_list_[at])) {
    if (has_record) {
      Strip(block);
      return BlockAction::kForward;
    }
    return BlockAction::kRelease;
  }
  // An empty block borrowed the entry at its own index, so it can differ here only if it landed at
  // another position in the list.
  if (copy && !payload) {
    LOGGER_ERROR(logger, LogSource::Fbb,
                 "Mismatch data HASH vs diff base record block[%u] vs HASH len[%u]...",
                 static_cast<unsigned>(block->index), static_cast<unsigned>(current_list_.size()));
    return Fail(block, kFilterProtocolFault);
  }
  return BlockAction::kForward;
}

// The header resets the per-file state and looks up the old digests, Compare then extends
// current_list_, and the trailer stores that list in new_. Flags worked out here are written
// straight into the encoded tag, so the metadata need not be encoded again for later stages.
BlockAction FileDiffFilter::Record(IOBlock* block, uint8_t* tag, uint32_t tag_length) {
  Logger* logger = context_->logger;
  const bool backup = strategy_->Mode() == kBackupModeBackup;
  const bool copy = strategy_->Mode() == kBackupModeCopy;
  FileMetadata meta;
  if (!DecodeFileMetadata(tag, tag_length, &meta)) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed protocol subsequence for file %s ...", "?");
    return Fail(block, kFilterProtocolFault);
  }
  if (meta.Has(kMetaDeleted)) {
    LOGGER_DEBUG(logger, LogSource::Fbb, "Delete file 0x%llx:\"%s\"...",
                 static_cast<unsigned long long>(meta.ordinal), meta.path.c_str());
    // In M365 mode OnLoopEnd copies what is left in previous_ into new_, so a deleted file must
    // leave the old table too or it would come back.
    if (!backup && !copy && previous_) {
      const int rc = previous_->RemoveRecord(meta.path);
      if (rc != 0) {
        LOGGER_ERROR(logger, LogSource::Fbb, "Failed to delete file \"%s\" from diff base (%d)...",
                     meta.path.c_str(), rc);
        return Fail(block, static_cast<uint16_t>(rc));
      }
    }
    const int rc = new_->RemoveRecord(meta.path);
    if (rc != 0) {
      if (!backup && !copy)
        LOGGER_ERROR(logger, LogSource::Fbb,
                     "Failed to delete file \"%s\" from new diff base (%d)...", meta.path.c_str(),
                     rc);
      else
        LOGGER_ERROR(logger, LogSource::Fbb, "Failed to delete file \"%s\" from diff base (%d)...",
                     meta.path.c_str(), rc);
      return Fail(block, static_cast<uint16_t>(rc));
    }
    return copy ? BlockAction::kRelease : BlockAction::kForward;
  }
  if (!meta.Has(kMetaEntry)) {
    if (backup) return Compare(block, false);
    if (copy)
      LOGGER_ERROR(logger, LogSource::Fbb, "Failed protocol subsequence for file  %s ...",
                   meta.path.c_str());
    else
      LOGGER_ERROR(logger, LogSource::Fbb, "Failed protocol subsequence for file %s ...",
                   meta.path.c_str());
    return Fail(block, kFilterProtocolFault);
  }
  const uint64_t stamp = ChangeStamp(meta.size, meta.modified);
  if (!meta.Has(kMetaTrailer)) {
    previous_list_.clear();
    current_list_.clear();
    skipped_file_ = false;
    header_sent_ = false;
    in_file_ = true;
    // The unchanged mark counts only in the backup routine.
    const bool no_data =
        meta.IsFolder() || (meta.size == 0 && (!backup || !meta.Has(kMetaUnchanged)));
    // An empty file marked unchanged in backup mode does not count as no_data: it takes the
    // skipped path below and is stored at its trailer.
    if (no_data) {
      // Backup stores the item now with an empty list. The other modes store it at the trailer,
      // where current_list_ is still empty.
      if (backup) {
        const int rc = new_->Put(meta.ordinal, meta.path, stamp, {});
        if (rc != 0) {
          LOGGER_ERROR(logger, LogSource::Fbb,
                       "Failed to store folder/empty file \"%s\" to diff base (%d)...",
                       meta.path.c_str(), rc);
          return Fail(block, static_cast<uint16_t>(rc));
        }
      }
      return BlockAction::kForward;
    }
    if (!previous_) {
      if ((backup || copy) && meta.Has(kMetaUnchanged)) {
        if (copy)
          LOGGER_ERROR(logger, LogSource::Fbb, "Failed diff status of file %s ...",
                       meta.path.c_str());
        else
          LOGGER_ERROR(
              logger, LogSource::Fbb,
              "Failed diff status of file %s - FILE_NOT_CHANGED set without a diff base...",
              meta.path.c_str());
        return Fail(block, kDiffBaseFailed);
      }
      header_sent_ = true;
      return Compare(block, true);
    }
    const int rc = previous_->Get(meta.path, &previous_list_);
    if (rc != 0 && rc != kTableNotFound) {
      LOGGER_ERROR(logger, LogSource::Fbb, "Failed to lookup file in diff base %s (%d)...",
                   meta.path.c_str(), rc);
      return Fail(block, kDiffBaseFailed);
    }
    // The old digests become the new list as a whole. previous_list_ is emptied, so the trailer
    // goes by the unchanged mark and not by a comparison, and header_sent_ stays false, so the
    // trailer is dropped like the header.
    if (backup && meta.Has(kMetaUnchanged)) {
      skipped_file_ = true;
      current_list_ = previous_list_;
      previous_list_.clear();
      return BlockAction::kRelease;
    }
    header_sent_ = true;
    if (copy && meta.Has(kMetaUnchanged)) return BlockAction::kForward;  // nothing of it follows
    return Compare(block, true);
  }
  // Trailer.
  in_file_ = false;
  if (meta.Has(kMetaIncomplete)) {
    LOGGER_DEBUG(logger, LogSource::Fbb, "Skip file 0x%llx:\"%s\"...",
                 static_cast<unsigned long long>(meta.ordinal), meta.path.c_str());
    if (backup) {
      // A file whose first read failed was stored at its header (which had no data): nothing
      // of it may stay in the new base.
      const int rc = new_->RemoveRecord(meta.path);
      if (rc != 0) {
        LOGGER_ERROR(logger, LogSource::Fbb, "Failed to delete file \"%s\" from diff base (%d)...",
                     meta.path.c_str(), rc);
        return Fail(block, static_cast<uint16_t>(rc));
      }
    }
    return BlockAction::kForward;
  }
  // An empty file skipped as unchanged was not stored at its header, so skipped_file_ lets it go
  // on to Put.
  if (backup && (meta.IsFolder() || (meta.size == 0 && !skipped_file_))) {
    // Stored at its header already; passes on so the other side closes the item.
    return BlockAction::kForward;
  }
  if (copy) {
    if (meta.Has(kMetaUnchanged)) {
      current_list_ = previous_list_;
    } else if (!previous_list_.empty() && !current_list_.empty() && block->capacity != 0) {
      // Blocks after the last changed one stand for the previous run's too.
      const uint64_t expected = (meta.size + block->capacity - 1) / block->capacity;
      // expected is rounded up: size 10 with capacity 4 gives (10 + 3) / 4 = 3. If only block 0
      // came, entries 1 and 2 are taken from the previous list, and filling stops where that list
      // ends.
      for (uint64_t i = current_list_.size(); i < expected; ++i) {
        if (i >= previous_list_.size()) {
          LOGGER_DEBUG(logger, LogSource::Fbb, "Drop diff rec[%llu:%llu:%zu:%zu]...",
                       static_cast<unsigned long long>(expected),
                       static_cast<unsigned long long>(i), previous_list_.size(),
                       current_list_.size());
          break;
        }
        current_list_.push_back(previous_list_[i]);
      }
    }
    if (current_list_.size() == previous_list_.size() && !previous_list_.empty() &&
        SameList(previous_list_, current_list_))
      tag[kMetaFlagsOffset] |= kMetaContentUnchanged;
  }
  // Stored even when nothing changed, because the new table replaces the old one and would
  // otherwise lack this file.
  const int rc = new_->Put(meta.ordinal, meta.path, stamp, current_list_);
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Fbb, "Failed to store file \"%s\" to diff base (%d)...",
                 meta.path.c_str(), rc);
    return Fail(block, static_cast<uint16_t>(rc));
  }
  if (copy) return BlockAction::kForward;
  // An empty previous list does not count as the same, even when the current list is empty too.
  const bool same = !previous_list_.empty() && SameList(previous_list_, current_list_);
  if (!backup) {
    if (same) tag[kMetaFlagsOffset] |= kMetaContentUnchanged;
    // The old record must go once the new one is stored, or the merge in OnLoopEnd would copy it
    // as well.
    if (previous_) {
      const int removed = previous_->RemoveRecord(meta.path);
      if (removed != 0) {
        LOGGER_ERROR(logger, LogSource::Fbb,
                     "Failed to delete file \"%s\" from diff base after processing (%d)...",
                     meta.path.c_str(), removed);
        return Fail(block, static_cast<uint16_t>(removed));
      }
    }
    return BlockAction::kForward;
  }
  if (same) tag[kMetaFlagsOffset] |= kMetaUnchanged;
  if (tag[kMetaFlagsOffset] & kMetaUnchanged) {
    context_->AddSkipped(0);
    // Once its header went on, the item is closed for the receiver: as unchanged.
    return header_sent_ ? BlockAction::kForward : BlockAction::kRelease;
  }
  return BlockAction::kForward;
}

// Empty blocks of a skipped file are dropped before Compare, which would append to a list that was
// already complete at the header.
BlockAction FileDiffFilter::ProcessBlock(IOBlock* block) {
  uint32_t tag_length = 0;
  uint8_t* tag = block->FindTag(kFileMetadataTag, &tag_length);
  if (tag != nullptr) return Record(block, tag, tag_length);
  if (skipped_file_ && (block->length == 0 || (block->flags & kBlockZero)))
    return BlockAction::kRelease;
  return Compare(block, false);
}

// Record took deleted and rewritten files out of previous_, so the records left are those of files
// this run did not report. They are copied only when the input ended with the chain still running.
int FileDiffFilter::OnLoopEnd(bool input_ended) {
  if (!context_->IsRunning() || !input_ended) return 0;
  if (strategy_->Mode() == kBackupModeM365 && previous_) {
    LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Do merge of diff base...");
    const int rc = previous_->ForEach(
        [&](const DiffTable::RecordView& r) { return new_->CopyRecord(r.key, r.value, r.length); });
    if (rc != 0) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb,
                   "Failed to merge diff base records \"%s\" (%u)...", name_.c_str(),
                   static_cast<unsigned>(rc));
      return rc;
    }
  }
  return 0;
}

// The tables are closed first because packing and cleaning up work on their files. The unpacked
// tables are deleted whether or not the run succeeded.
void FileDiffFilter::Complete(bool ok) {
  // The new base replaces the old one only once every later stage has succeeded too.
  CloseTables();
  if (ok) {
    const int rc = manager_->Pack(name_);
    if (rc != 0) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to pack diff database  \"%s\" (%u)...",
                   name_.c_str(), static_cast<unsigned>(rc));
      context_->RecordFirstError(static_cast<uint16_t>(rc));
    }
  }
  manager_->CleanupUnpacked(name_);
  IOWorker::Complete(ok);
}

}  // namespace fbb
