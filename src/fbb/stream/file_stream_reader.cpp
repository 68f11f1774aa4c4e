/*
 * Turns a single item or a whole folder tree into a stream of blocks in which each item has a
 * header, its data if needed, and a trailer. Run picks RunFolder when parser_ is set and RunSingle
 * otherwise. SendItem does the reading: BuildMetadata describes the item and marks it unchanged if
 * the previous base has the same stamp, then its blocks go out under send_lock_. The folder's
 * workers share that lock and ordinal_, so items don't mix in the stream. Deletions are sent
 * before the workers start.
 */
#include "fbb/stream/file_stream_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <leveldb/db.h>

#include "common/logger.h"
#include "common/path.h"
#include "fbb/diff_table.h"
#include "fbb/security_format.h"
#include "platform/coding.h"
#include "platform/env.h"

namespace fbb {
namespace {

constexpr uint16_t kStatusReadFailed = 1;
// What the walk over the previous base returns when the chain stopped under it.
constexpr int kWalkStopped = 0x7FFF;

}  // namespace

FileStreamReader::FileStreamReader(std::shared_ptr<IOContext> context, Storage* storage, bool acl)
    : StreamSource(std::move(context)), storage_(storage), acl_(acl) {}

FileStreamReader::~FileStreamReader() {
  // The stage's thread joins the walk's workers before it ends; they call into this stage.
  StopThread();
  if (parser_) parser_->JoinWorkers();
}

// Returns false only when permissions were asked for and could not be read. A missing or damaged
// record in the previous base just leaves the item without the unchanged mark, so its data is
// sent.
bool FileStreamReader::BuildMetadata(const std::string& path, const StorageStat& st,
                                     FileMetadata* meta) {
  *meta = FileMetadata();
  meta->path = path;
  meta->modified = st.modified;
  if (st.kind == kStorageFolder) {
    meta->kind = kMetaKindFolder;
  } else {
    meta->size = st.size;
    if (st.kind == kStorageLink) meta->kind = kMetaKindLink;
  }
  if (acl_) {
    std::string dacl, owner, group;
    const int rc = storage_->GetSecurity(path, &dacl, &owner, &group);
    if (rc != 0 || dacl.empty()) {
      LOGGER_WARN(context_->logger, LogSource::Fbb, "Failed to get permissions for %s...",
                  path.c_str());
      return false;
    }
    meta->flags |= kMetaSecurity;
    std::string body(kSecAclOffset, '\0');
    const uint32_t attributes = storage_->GetAttributes(path);
    StoreLe32(reinterpret_cast<uint8_t*>(&body[kSecAttributesOffset]), attributes);
    // Each replace swaps as many zero bytes as it writes, so the head keeps its length and the ACL
    // starts at kSecAclOffset. Text longer than kSecSidTextMax is cut, and shorter text stays
    // padded with zeros.
    body.replace(kSecOwnerOffset, std::min(owner.size(), kSecSidTextMax), owner, 0, kSecSidTextMax);
    body.replace(kSecGroupOffset, std::min(group.size(), kSecSidTextMax), group, 0, kSecSidTextMax);
    body += dacl;
    body.append(kSecTrailingZeros, '\0');
    meta->extension = body;
  }
  if (previous_ != nullptr && previous_->db() != nullptr) {
    std::string value;
    if (previous_->db()->Get(leveldb::ReadOptions(), path, &value).ok()) {
      DigestRecordHeader header;
      if (value.size() < kDigestRecordHeaderSize ||
          DecodeDigestRecord(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &header,
                             nullptr) != kDigestDecodeOk) {
        LOGGER_ERROR(context_->logger, LogSource::Fbb,
                     "Corrupted record in LevelDB hash-table, mark file as new \"%s\"...",
                     previous_->path().c_str());
      } else if (header.change_stamp == ChangeStamp(meta->size, meta->modified)) {
        // Rests on size and modification time alone, through the same ChangeStamp that
        // FileDiffFilter stores; the content is not read.
        meta->flags |= kMetaUnchanged;
      }
    }
  }
  return true;
}

// On failure no descriptor stays open and *err holds the reason. O_NONBLOCK keeps the open from
// waiting if a FIFO has taken the file's place.
bool FileStreamReader::OpenSource(const std::string& path, int* fd, int* err) {
  Env* env = Env::Current();
  // Never through a link put in place of the file after the listing.
  *fd = env->Open(JoinPath(storage_->Root(), path).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (*fd < 0) {
    *err = env->LastErrno();
    return false;
  }
  struct stat s;
  // Checks the open descriptor and not the path, so the object checked is the one that will be
  // read. Anything but a regular file is reported as ELOOP.
  if (env->Fstat(*fd, &s) != 0 || !S_ISREG(s.st_mode)) {
    env->Close(*fd);
    *fd = -1;
    *err = ELOOP;
    return false;
  }
  return true;
}

// Only grows, so one slot can serve many files. Growing does not keep the old contents, and a
// failed allocation leaves the slot empty with capacity 0, so a later call tries again.
bool ReadSlot::Reserve(uint64_t size) {
  if (capacity >= size) return true;
  ahead.reset(new (std::nothrow) uint8_t[size]);
  capacity = ahead ? size : 0;
  return ahead != nullptr;
}

bool FileStreamReader::SendItem(const std::string& path, const StorageStat& st, int* err,
                                SendStep* failed) {
  ReadSlot slot;
  return SendItem(path, st, &slot, err, failed);
}

// Sends one item in two phases: metadata, opening and read-ahead run without the lock, so several
// workers can do them at once; then all blocks from header to trailer go out under send_lock_.
// FileDiffFilter keeps the state of one file at a time and relies on that order. `failed` may be
// null, `err` may not.
bool FileStreamReader::SendItem(const std::string& path, const StorageStat& st, ReadSlot* slot,
                                int* err, SendStep* failed) {
  *err = 0;
  SendStep ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = SendStep::kNone;
  FileMetadata meta;
  if (!BuildMetadata(path, st, &meta)) {
    *failed = SendStep::kMetadata;
    return false;
  }
  const bool link = meta.kind == kMetaKindLink;
  bool needs_data = !meta.Has(kMetaUnchanged) && meta.size != 0 && !meta.IsFolder();
  int fd = -1;
  std::string link_target;
  if (needs_data && link) {
    // A link's data is the text it points to; it is never followed.
    if (Env::Current()->ReadLink(JoinPath(storage_->Root(), path).c_str(), &link_target) != 0) {
      *err = Env::Current()->LastErrno();
      *failed = SendStep::kOpen;
      return false;
    }
    // The size must match the text just read, since the fill loop below stops at meta.size.
    meta.size = link_target.size();
    needs_data = meta.size != 0;
  } else if (needs_data && !OpenSource(path, &fd, err)) {
    *failed = SendStep::kOpen;
    return false;
  }
  Env* env = Env::Current();
  // Read ahead, block by block, before the lock. A failure here is kept and met where the
  // data runs out, as a read failure under the lock would be.
  uint64_t ahead_len = 0, ahead_pos = 0;
  int ahead_err = 0;
  bool ahead_eof = false;
  const uint64_t block_bytes = context_->sectors_per_block * context_->sector_size;
  const uint64_t ahead_want = std::min<uint64_t>(kReadAheadBlocks * block_bytes, meta.size);
  // The slot grows to what its files need; without that room the chain stops.
  if (needs_data &&
      (link ? !slot->Reserve(meta.size) : block_bytes != 0 && !slot->Reserve(ahead_want))) {
    if (fd >= 0) env->Close(fd);
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Memmory allocation error...");
    Fail(kStreamNoMemory);
    *err = ENOMEM;
    *failed = SendStep::kRead;
    return false;
  }
  if (needs_data && link) {
    memcpy(slot->ahead.get(), link_target.data(), link_target.size());
    ahead_len = link_target.size();
    // A link has no descriptor, so the fill loop must end at the buffer and not try to read on.
    ahead_eof = true;
  } else if (needs_data && block_bytes != 0) {
    while (ahead_len < ahead_want) {
      // Each read ends at a block boundary at the latest. With blocks of 100, 130 bytes read and
      // 250 wanted, the chunk is min(70, 120) = 70, which brings the total to 200.
      const uint64_t chunk =
          std::min(block_bytes - ahead_len % block_bytes, ahead_want - ahead_len);
      const ssize_t n = env->Read(fd, slot->ahead.get() + ahead_len, chunk);
      if (n < 0 && env->LastErrno() == EINTR) continue;
      if (n < 0) {
        ahead_err = env->LastErrno();
        LOGGER_WARN(context_->logger, LogSource::Fbb, "Failed to read file \"%s\" (%d)...",
                    path.c_str(), ahead_err);
        break;
      }
      if (n == 0) {
        ahead_eof = true;
        break;
      }
      ahead_len += static_cast<uint64_t>(n);
    }
  }
  std::lock_guard<std::mutex> g(send_lock_);
  ordinal_ += 1;
  meta.ordinal = ordinal_;
  uint64_t sent = 0, index = 0;
  bool ok = true, trailer_next = !needs_data;
  bool first = true;
  // Each pass takes one block. The first carries the header together with the first data, later
  // ones carry data, and the trailer gets a block of its own. An item without data sends just an
  // empty header and a trailer.
  while (context_->IsRunning()) {
    IOBlock* block = GetFreeBlock();
    if (block == nullptr) break;
    block->index = index++;
    if (first) {
      meta.flags |= kMetaEntry;
      if (!Attach(block, meta, false)) break;
      first = false;
      if (!needs_data) {
        SendEmpty(block, block->index);
        continue;
      }
    } else if (trailer_next) {
      // An item with nothing to send keeps its stat size: the base stores its stamp from it.
      if (needs_data) meta.size = sent;
      // Flags are added to those of the header, so the trailer still has kMetaEntry and
      // kMetaUnchanged, which FileDiffFilter tests again there.
      meta.flags |= kMetaTrailer;
      if (!Attach(block, meta, true)) break;
      SendEmpty(block, block->index);
      break;
    }
    // Fill with data.
    const uint64_t start = context_->Now();
    uint64_t got = 0;
    // Stops at the size from the listing, so a file that grows is cut there: with size 250, 200
    // sent and capacity 100, the last block asks for 50.
    while (got < block->capacity && sent + got < meta.size) {
      const uint64_t want = std::min<uint64_t>(block->capacity - got, meta.size - sent - got);
      if (ahead_pos < ahead_len) {
        const uint64_t take = std::min(want, ahead_len - ahead_pos);
        memcpy(block->data + got, slot->ahead.get() + ahead_pos, take);
        ahead_pos += take;
        got += take;
        continue;
      }
      // Reached once the bytes read before the error have been used, so they are still sent.
      if (ahead_err != 0) {
        *err = ahead_err;
        ahead_err = 0;
        ok = false;
        break;
      }
      if (ahead_eof) break;
      ssize_t n = env->Read(fd, block->data + got, want);
      if (n < 0 && env->LastErrno() == EINTR) continue;
      if (n < 0) {
        *err = env->LastErrno();
        LOGGER_WARN(context_->logger, LogSource::Fbb, "Failed to read(2) file \"%s\" (%d)...",
                    path.c_str(), *err);
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<uint64_t>(n);
    }
    // The number goes back, so ordinal_ counts only items without a read error; the lock is still
    // held, so no other item can have taken the next one. The trailer keeps the number and tells
    // the receiver that the item is incomplete.
    if (!ok) {
      meta.flags |= kMetaIncomplete;
      ordinal_ -= 1;
    }
    if (got == 0) {
      if (ok)
        LOGGER_WARN(context_->logger, LogSource::Fbb, "File size was changed \"%s\" ...",
                    path.c_str());
      if (block->FindTag(kFileMetadataTag) != nullptr) {
        // The header must still go, and say that no data follows: a payload-less header that
        // claims a size stands for the previous run's first block in every later stage.
        FileMetadata header = meta;
        // The header describes an empty item; the incomplete mark is left to the trailer, where
        // FileDiffFilter looks for it.
        header.flags &= static_cast<uint8_t>(~kMetaIncomplete);
        header.size = 0;
        if (!Attach(block, header, false)) break;
        SendEmpty(block, block->index);
      } else {
        IOBlock::Release(block);
      }
      trailer_next = true;
      continue;
    }
    block->length = block->uncompressed_length = got;
    sent += got;
    // After a read error the part already read still goes out, and the trailer follows it.
    if (!ok || sent >= meta.size) trailer_next = true;
    SendThrottled(block, start);
  }
  if (fd >= 0) env->Close(fd);
  // A stopped chain is not a failure of the item: the loop ends early and ok stays true.
  if (!ok) *failed = SendStep::kRead;
  return ok;
}

// A deletion is one block without a trailer. It does not take send_lock_, so it must run while no
// worker is sending; RunFolder calls it before StartWorkers.
void FileStreamReader::EmitDeleted(const std::string& path) {
  FileMetadata meta;
  meta.flags = kMetaDeleted;
  meta.path = path;
  IOBlock* block = GetFreeBlock();
  if (block == nullptr) return;
  if (!Attach(block, meta, false)) return;
  SendEmpty(block, 0);
  deleted_ += 1;
}

int FileStreamReader::RunSingle() {
  StorageStat st;
  const bool found = storage_->Stat(item_, &st, false, false) == 0;
  context_->StartProgress(1, 0);
  if (!found) {
    const int err = storage_->LastError();
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to get Stat(\"%s\") (%u)...",
                 item_.c_str(), static_cast<unsigned>(err));
    StorageStat root;
    if (storage_->Stat(".", &root, false, false) != 0)
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "Not available root of volume \"%s\" (%u)...",
                   storage_->Root().c_str(), static_cast<unsigned>(storage_->LastError()));
    Fail(kStatusReadFailed);
  } else {
    int err = 0;
    // Preset to kRead because an item of kind kStorageOther does not reach SendItem and is then
    // logged as a read failure.
    SendStep failed = SendStep::kRead;
    if (st.kind == kStorageOther || !SendItem(item_, st, &err, &failed)) {
      if (failed == SendStep::kMetadata)
        LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed read metadata \"%s\"...",
                     item_.c_str());
      else if (failed == SendStep::kOpen)
        LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed open file \"%s\"...", item_.c_str());
      else
        LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed read file \"%s\"...", item_.c_str());
      Fail(kStatusReadFailed);
    }
  }
  FinishRun(false);
  return 0;
}

// The order matters: a path counts as deleted when the listing lacks it, so the listing must be
// complete before the previous base is walked. Each later step tests IsRunning, so a failure skips
// the rest and still gets to FinishRun.
int FileStreamReader::RunFolder() {
  parser_->Enumerate();
  if (context_->IsRunning() && parser_->ListingFailures() != 0) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "Source enumeration incomplete: %llu location(s) could not be fully listed, first "
                 "\"%s\". Failing "
                 "the job so previously backed up content is not marked as deleted...",
                 static_cast<unsigned long long>(parser_->ListingFailures()),
                 parser_->FirstFailurePath().c_str());
    Fail(parser_->FirstFailureStatus());
  }
  if (context_->IsRunning()) {
    if (previous_ == nullptr) {
      LOGGER_WARN(context_->logger, LogSource::Fbb, "Not detected deleted files...");
    } else {
      const int rc = previous_->ForEach([&](const DiffTable::RecordView& record) {
        if (!context_->IsRunning()) return kWalkStopped;
        if (!parser_->Contains(record.key)) EmitDeleted(record.key);
        return 0;
      });
      if (rc != 0 && rc != kWalkStopped) {
        // Items the base still lists were never looked at: their deletions would go unsent.
        LOGGER_ERROR(context_->logger, LogSource::Fbb,
                     "Failed to look for deleted files in \"%s\" (%d)...",
                     previous_->path().c_str(), rc);
        Fail(static_cast<uint16_t>(rc));
      }
      LOGGER_DEBUG(context_->logger, LogSource::Fbb, "Count deleted files: %u",
                   static_cast<unsigned>(deleted_));
    }
  }
  if (context_->IsRunning()) {
    if (parser_->StartWorkers(this) != 0) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb,
                   "Failed to start FoldersParser worker pool...");
      context_->StopRunning();
    }
    // Also runs after a failed start, so workers that did start are joined before the stage ends.
    parser_->JoinWorkers();
  }
  if (context_->IsRunning()) {
    context_->StartProgress(ordinal_ + parser_->Skipped(), 0);
    LOGGER_DEBUG(context_->logger, LogSource::Fbb,
                 "Progress: discovered %u; processed %u: skipped %u ...",
                 static_cast<unsigned>(parser_->Discovered()), static_cast<unsigned>(ordinal_),
                 static_cast<unsigned>(parser_->Skipped()));
  }
  FinishRun(false);
  return 0;
}

int FileStreamReader::Run() {
  if (parser_) return RunFolder();
  return RunSingle();
}

}  // namespace fbb
