/*
 * Walks the incoming blocks alongside the sorted digest cache and passes on those that changed.
 * Run prepares both digest files and enters the stage loop, which hands blocks to ProcessBlock;
 * OnLoopEnd then closes the files. Complete works on the files by path, so it belongs after the
 * work file is closed. Blocks need their SHA-512 tag before they get here and must come in
 * ascending index order, because the cache is read forwards.
 */
#include "pipeline/differential_filter.h"

#include <errno.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <vector>

#include "common/file_ops.h"
#include "common/logger.h"
#include "pipeline/cache_file_reader.h"
#include "pipeline/digest_cache.h"
#include "pipeline/digest_stages.h"
#include "platform/coding.h"

namespace dc = digest_cache;

DifferentialFilter::DifferentialFilter(std::shared_ptr<IOContext> context,
                                       const std::string& base_path, uint64_t resume_index,
                                       bool reset)
    : IOWorker(std::move(context)),
      base_path_(base_path),
      work_path_(base_path + dc::kWorkSuffix),
      resume_index_(resume_index),
      reset_(reset) {
  // The digest of a full block of zeros is worked out once, for example over 2048 * 512 = 1048576
  // bytes. A constructor cannot return an error, so a failure or an empty geometry leaves
  // have_zero_digest_ false and Start refuses to run.
  const uint64_t bytes = context_->sectors_per_block * context_->sector_size;
  try {
    std::vector<uint8_t> zeros(bytes, 0);
    unsigned int got = 0;
    have_zero_digest_ =
        bytes != 0 &&
        EVP_Digest(zeros.data(), zeros.size(), zero_digest_, &got, EVP_sha512(), nullptr) == 1 &&
        got == sizeof(zero_digest_);
  } catch (const std::bad_alloc&) {
    have_zero_digest_ = false;
  }
  if (!have_zero_digest_)
    LOGGER_ERROR(context_->logger, LogSource::General, "Memory allocation failure...");
}

// The thread runs this class's overrides on its members, so it has to end before they are
// destroyed; the base destructor would be too late.
DifferentialFilter::~DifferentialFilter() { StopThread(); }

int DifferentialFilter::Start() {
  if (!have_zero_digest_ || next_ == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::General,
                 have_zero_digest_ ? "Invalid filter instance..." : "Not initialized...");
    context_->RecordFirstError(1);
    return kStageInvalid;
  }
  return IOWorker::Start();
}

int DifferentialFilter::Run() {
  Logger* logger = context_->logger;
  const uint32_t sector_size = context_->sector_size;
  const uint64_t per_block = context_->sectors_per_block;
  // An old-format cache has to be converted before cache_ opens the same path with the current
  // header.
  UpgradeCacheV3(logger, base_path_, sector_size, per_block);
  const std::string header = dc::Header(sector_size, per_block);
  cache_.reset(new (std::nothrow)
                   CacheFileReader(logger, base_path_, header, dc::kEntryBytes, dc::kReadBatch));
  work_.reset(new (std::nothrow) DigestCacheWriter(logger, work_path_, header));
  bool ready = cache_ && work_ && !work_->Failed();
  if (ready) {
    // Without a usable cache every block counts as new.
    if (!reset_ && cache_->Open(false)) cursor_ = cache_->Next();
    // A resumed run keeps the digests below resume_index_ and appends to them; without SetAppend
    // the first write-out would truncate the file.
    if (resume_index_ != 0) {
      ready = ContinueWorkFile(logger, work_path_, header, resume_index_);
      if (ready) work_->SetAppend();
    } else if (LookUpRetry(work_path_) == 0 && UnlinkRetry(work_path_.c_str()) != 0) {
      // A run from the start must not commit digests that an earlier, failed run left behind.
      ready = false;
    }
  }
  if (!ready) {
    LOGGER_ERROR(logger, LogSource::General, "Failed to continue differential base...");
    context_->RecordFirstError(kFilterCacheFailed);
    context_->StopRunning();
    work_.reset();
    cache_.reset();
    FinishRun(false);
    return kFilterCannotContinue;
  }
  return RunStageLoop();
}

// Moves the cursor up to index and leaves it there. With cached indexes 3, 7 and 9, asking for 8
// stops at 9 and returns null, and a later request for 9 still matches. An index behind the cursor
// finds nothing.
const uint8_t* DifferentialFilter::CacheEntryFor(uint64_t index) {
  while (cursor_ && dc::EntryIndex(cursor_) < index) cursor_ = cache_->Next();
  return cursor_ && dc::EntryIndex(cursor_) == index ? cursor_ : nullptr;
}

BlockAction DifferentialFilter::ProcessBlock(IOBlock* block) {
  if (block->flags & kBlockZero) return BlockAction::kForward;
  const uint8_t* entry = CacheEntryFor(block->index);
  uint32_t tag_bytes = 0;
  const uint8_t* tag = block->FindTag(DigestTagName(kDigestSha512, nullptr), &tag_bytes);
  if (tag == nullptr || tag_bytes < 4 + dc::kDigestBytes) {
    LOGGER_ERROR(context_->logger, LogSource::General, "Block without evaluated digests...");
    context_->RecordFirstError(kFilterCacheFailed);
    return BlockAction::kKeep;
  }
  const uint32_t stated = LoadLe32(tag);
  // The tag says how many bytes to compare; never more than a SHA-512 holds.
  const size_t compare = stated < dc::kDigestBytes ? stated : dc::kDigestBytes;
  const uint8_t* digest = tag + 4;
  bool record;
  if (entry != nullptr) {
    record = std::memcmp(entry + 8, digest, compare) != 0;
  } else if (block->length == block->capacity &&
             std::memcmp(digest, zero_digest_, dc::kDigestBytes) != 0) {
    // A full block whose digest differs from the zero digest cannot be all zeros, so its bytes
    // need no scan.
    record = true;
  } else {
    // The zero digest covers a full block and says nothing about a short one, and a match is
    // confirmed on the bytes themselves.
    record = !AllZero(block->data, block->length);
  }
  if (!record) {
    if (block->sector_size) context_->AddSkipped(block->uncompressed_length / block->sector_size);
    return BlockAction::kRelease;
  }
  uint8_t* out = work_->NextEntry();
  if (out == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::General, "Failed to get next delta cache entry...");
    context_->RecordFirstError(kFilterCacheFailed);
    return BlockAction::kKeep;
  }
  std::memcpy(out, &block->index, 8);
  std::memcpy(out + 8, digest, dc::kDigestBytes);
  return BlockAction::kForward;
}

int DifferentialFilter::OnLoopEnd(bool) {
  // Digests that never reached the disk would let the next run skip blocks the target lacks.
  bool ok = work_ && work_->Close();
  work_.reset();
  cache_.reset();
  cursor_ = nullptr;
  return ok ? 0 : kFilterCacheFailed;
}

void DifferentialFilter::Complete(bool ok) {
  // Without a work file there is nothing to commit, so the old cache stays, even with reset_.
  if (LookUpRetry(work_path_) != 0) return;
  if (!ok) {
    UnlinkRetry(work_path_.c_str());
    return;
  }
  // A rebuilt cache replaces the old one instead of merging with it.
  if (reset_ && LookUpRetry(base_path_) == 0) UnlinkRetry(base_path_.c_str());
  if (!CommitWorkFile(context_->logger, base_path_, context_->sector_size,
                      context_->sectors_per_block))
    context_->RecordFirstError(kFilterCacheFailed);
}
