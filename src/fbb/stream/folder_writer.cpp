/*
 * Restores a stream of item records and data blocks into a target folder, as the last stage of a
 * pipeline. Run makes a private temp folder holding a LevelDB table; ProcessBlock then takes an
 * item from Header through its data to Trailer, which stores the item's record under its restored
 * name. New files are staged in the temp folder, except in keep-existing mode, where missing ones
 * are made straight in the target. When the input ends, OnLoopEnd syncs, EndStep moves the staged
 * items into place and ApplyTimes works through the table. One set of fields describes the open
 * item, so items cannot interleave.
 */
#include "fbb/stream/folder_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "common/logger.h"
#include "common/path.h"
#include "fbb/security_format.h"
#include "fbb/table_db.h"
#include "fbb/unix_security.h"
#include "pipeline/chain_progress.h"
#include "platform/coding.h"
#include "platform/env.h"

namespace fbb {
namespace {

// Starting modes only: ApplyTimes later applies the recorded security and attributes to items
// whose record carries them.
constexpr mode_t kRestoredFileMode = 0644;
constexpr mode_t kRestoredFolderMode = 0755;
constexpr mode_t kTempFolderMode = 0700;
// With the plain name and "-recovered" before the numbered ones, RecoveredName tries at most 1 + 1
// + 99 = 101 names.
constexpr int kMaxRecoveredNumber = 99;

// Removes a tree without following links.
void RemoveTree(const std::string& full) {
  // Works depth first, since Rmdir takes only an empty folder. A link is not a directory under
  // this Stat, so the link itself is unlinked and its target stays. A missing path is no error,
  // and failures on the way are not reported to the caller.
  Env* env = Env::Current();
  struct stat s;
  if (env->Stat(full.c_str(), &s, false) != 0) return;
  if (!S_ISDIR(s.st_mode)) {
    env->Unlink(full.c_str());
    return;
  }
  std::vector<std::string> names;
  if (env->ListDir(full.c_str(), &names) == 0)
    for (const std::string& n : names)
      if (n != "." && n != "..") RemoveTree(full + "/" + n);
  env->Rmdir(full.c_str());
}

// "a/b/c" -> "a/b" and "c"; "c" -> "" and "c".
void SplitLeaf(const std::string& path, std::string* parent, std::string* leaf) {
  // Callers open the parent as a folder descriptor and then act on the leaf alone. An empty parent
  // stands for the base folder itself.
  const size_t slash = path.rfind('/');
  *parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
  *leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

// Setting the descriptor to -1 makes a second call harmless, so the destructor can close what an
// error path has already closed.
void CloseFd(int* fd) {
  if (*fd >= 0) Env::Current()->Close(*fd);
  *fd = -1;
}

}  // namespace

// The target is held as a plain pointer and is still needed by the Cleanup in the destructor, so
// it must outlive the writer. Nothing on disk is touched until Run.
FolderWriter::FolderWriter(std::shared_ptr<IOContext> context, Storage* target, int32_t pair_number,
                           uint32_t mode, std::string id, bool ignore_errors)
    : IOWorker(std::move(context)),
      target_(target),
      pair_number_(pair_number),
      mode_(mode),
      id_(std::move(id)),
      ignore_errors_(ignore_errors) {}

// The thread stops first, because it uses the descriptors and the table released below it. Cleanup
// comes last and removes the temp folder only if this writer made it.
FolderWriter::~FolderWriter() {
  StopThread();
  CloseFd(&fd_);
  CloseFd(&dir_.fd);
  CloseFd(&sync_fd_);
  objects_.reset();
  Cleanup();
}

// Pair 7 with id "abc" gives "7.abc". The name depends on nothing else, so a later run with the
// same pair and id finds what an interrupted one left and can remove it. The number takes at most
// 11 characters, which fits the buffer with the dot and the terminator.
std::string FolderWriter::TempFolder() const {
  char name[32];
  std::snprintf(name, sizeof(name), "%i.", pair_number_);
  return name + id_;
}

std::string FolderWriter::Full(const std::string& relative) const {
  return JoinPath(target_->Root(), relative);
}

// A writer must be the end of its chain: with a following stage attached it records an error and
// never starts its thread.
int FolderWriter::Start() {
  if (next_ != nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Invalid folder writer instance...");
    context_->RecordFirstError(kWriterCannotStart);
    return kStageInvalid;
  }
  // Restoring owners and access lists needs no privilege of its own here; a job that
  // ignores errors says so once.
  if (ignore_errors_)
    LOGGER_DEBUG(context_->logger, LogSource::Fbb, "FolderWriter. Ignoring errors...");
  return IOWorker::Start();
}

// Without `always` this does nothing unless Run made the temp folder, so a writer that never got
// that far leaves the disk alone.
void FolderWriter::Cleanup(bool always) {
  if (!temp_made_ && !always) return;
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "FolderWriter. Cleanup %s...",
               TempFolder().c_str());
  // The table lives inside the temp folder, so it is closed before its files are deleted.
  objects_.reset();
  RemoveTree(Full(TempFolder()));
  temp_made_ = false;
}

void FolderWriter::Complete(bool ok) {
  // Also what an earlier, interrupted run left: a cleanup request completes a writer that
  // never ran.
  Cleanup(true);
  IOWorker::Complete(ok);
}

// Finds a name not yet taken in the target. If "a.txt" exists it tries "a-recovered.txt", then
// "a-recovered-1.txt" up to "a-recovered-99.txt". The split is at the last dot, so "x.tar.gz"
// becomes "x.tar-recovered.gz". An empty result means that the names tried are all taken.
std::string FolderWriter::RecoveredName(const std::string& path) {
  Env* env = Env::Current();
  struct stat s;
  // A failed Stat counts as a free name. Links are not followed, so a dangling link still occupies
  // its name.
  if (env->Stat(Full(path).c_str(), &s, false) != 0) return path;
  const size_t dot = path.rfind('.');
  const std::string base = dot == std::string::npos ? path : path.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : path.substr(dot);
  std::string name = base + "-recovered" + ext;
  if (env->Stat(Full(name).c_str(), &s, false) != 0) return name;
  for (int n = 1; n <= kMaxRecoveredNumber; ++n) {
    name = base + "-recovered-" + std::to_string(n) + ext;
    if (env->Stat(Full(name).c_str(), &s, false) != 0) return name;
  }
  return std::string();
}

// Opens the base by its full name, where a link is allowed, and hands the descriptor to
// WalkFolders, which then owns it. Returns 0 with *fd set, or an errno value.
int FolderWriter::OpenFolderAt(const std::string& base, const std::string& path, bool create,
                               int* fd) {
  Env* env = Env::Current();
  const int at = env->Open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (at < 0) return env->LastErrno();
  return WalkFolders(at, false, path, create, fd);
}

// Goes down one component at a time, each opened relative to the one before, so no link inside
// `path` can lead out of the starting folder. With `borrowed` the starting descriptor stays the
// caller's; otherwise it is closed here once passed. On success *fd is a descriptor the caller
// must close.
int FolderWriter::WalkFolders(int at, bool borrowed, const std::string& path, bool create,
                              int* fd) {
  Env* env = Env::Current();
  // Only the starting descriptor can be borrowed. Clearing the flag after the first step makes the
  // intermediate ones, opened here, get closed in turn.
  auto release = [&] {
    if (!borrowed) env->Close(at);
    borrowed = false;
  };
  size_t start = 0;
  while (start < path.size()) {
    // For "a/b/c" the parts are "a" at 0, "b" at 2 and "c" at 4; after the last one `start` is 6,
    // past the size of 5, and the loop ends.
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    // An existing entry is fine at this point, whatever it is; the open below decides whether it
    // is a real folder.
    if (create && env->MkdirAt(at, part.c_str(), kRestoredFolderMode) != 0 &&
        env->LastErrno() != EEXIST) {
      const int err = env->LastErrno();
      release();
      LOGGER_ERROR(context_->logger, LogSource::Fbb,
                   "FolderWriter. Failed to make folder \"%s\" (%d)...", path.c_str(), err);
      return err;
    }
    // A link or a file in the way is refused, never followed.
    const int next =
        env->OpenAt(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    // Taken before release(), because closing the parent may overwrite errno.
    const int err = env->LastErrno();
    release();
    if (next < 0) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. Refused folder \"%s\" (%d)...",
                   path.c_str(), err);
      return err;
    }
    at = next;
  }
  if (borrowed) {  // an empty path: the caller's own folder is no new descriptor
    env->SetErrno(EINVAL);
    return EINVAL;
  }
  *fd = at;
  return 0;
}

// Keeps one folder open per cache, so neighbouring items avoid a walk from the base. The cache
// compares only `path`, not `base`, so one cache must always be used with the same base. On
// failure it is left empty.
int FolderWriter::CachedFolder(FolderFd* cache, const std::string& base, const std::string& path,
                               bool create) {
  if (cache->fd >= 0 && cache->path == path) return 0;
  const std::string& held = cache->path;
  // With "a/b" held, "a/b/c/d" needs only the walk "c/d", while "a/bc" starts again from the base
  // because the character after the prefix is no slash. An empty held path is the base itself, so
  // everything is below it.
  const bool below =
      cache->fd >= 0 && path.size() > held.size() &&
      (held.empty() || (path.compare(0, held.size(), held) == 0 && path[held.size()] == '/'));
  int fd = -1;
  const int err = below ? WalkFolders(cache->fd, true,
                                      path.substr(held.empty() ? 0 : held.size() + 1), create, &fd)
                        : OpenFolderAt(base, path, create, &fd);
  // Closed only after the walk, which may have started from this very descriptor.
  CloseFd(&cache->fd);
  cache->path.clear();
  if (err != 0) return err;
  cache->fd = fd;
  cache->path = path;
  return 0;
}

// Renames just the first component, so a whole tree moves together: if "docs" is taken,
// "docs/a/b.txt" becomes "docs-recovered/a/b.txt". The choice is made once per top name and kept
// in tops_, which EndStep later uses for the final renames. An empty result, also remembered,
// means no free name was found.
std::string FolderWriter::MapTop(const std::string& path) {
  const size_t slash = path.find('/');
  const std::string top = path.substr(0, slash);
  auto it = tops_.find(top);
  if (it == tops_.end()) {
    it = tops_.emplace(top, RecoveredName(top)).first;
    if (!it->second.empty())
      LOGGER_DEBUG(context_->logger, LogSource::Fbb, "FolderWriter. \"%s\" restored as \"%s\"...",
                   top.c_str(), it->second.c_str());
  }
  if (it->second.empty()) return std::string();
  return slash == std::string::npos ? it->second : it->second + path.substr(slash);
}

// Common exit for a refused or failed block: the partial file goes, the status is recorded, and
// the block is answered with kKeep instead of kRelease.
BlockAction FolderWriter::Fail(uint16_t status) {
  DropPartial();
  context_->RecordFirstError(status);
  return BlockAction::kKeep;
}

BlockAction FolderWriter::FsFail(const char* what, const std::string& path, int err) {
  LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. %s \"%s\" (%d)...", what,
               path.c_str(), err);
  return Fail(FsStatus(err));
}

// The target's code for the errno goes into the low 12 bits beside the base; a code of 0x1234
// would contribute 0x234.
uint16_t FolderWriter::FsStatus(int err) const {
  return static_cast<uint16_t>(kWriterFsBase | (target_->ErrorStatus(err, false) & 0xFFF));
}

// created_ is set only after an exclusive create succeeds, so a file that was already in the
// target is never unlinked here. Trailer clears it once the item's record is stored, which puts
// the finished file out of reach of later failures.
void FolderWriter::DropPartial() {
  if (!created_) return;
  created_ = false;
  CloseFd(&fd_);
  if (dir_.fd >= 0) Env::Current()->UnlinkAt(dir_.fd, leaf_.c_str());
}

// True when no file is open, which is the normal case for folders, links and kept files. After a
// failed close the descriptor is still forgotten, so it is not closed twice.
bool FolderWriter::CloseFile() {
  if (fd_ < 0) return true;
  Env* env = Env::Current();
  // Its bytes head for the device now; the next commit waits for them, and for the whole
  // batch at once instead of one file at a time.
  env->StartWriteBack(fd_, 0, 0);
  const bool ok = env->Close(fd_) == 0;
  fd_ = -1;
  files_stored += 1;
  return ok;
}

// Syncs the whole file system of the target through sync_fd_, then reports the waiting items as
// written. That order matters: an item acknowledged before the sync could be lost in a crash
// although the sender counts it as stored. If the sync fails the items stay unacknowledged.
bool FolderWriter::Commit() {
  Env* env = Env::Current();
  if (env->SyncFs(sync_fd_) != 0) {
    FsFail("Failed to sync", target_->Root(), env->LastErrno());
    return false;
  }
  last_commit_ms_ = env->MonotonicMillis();
  unsynced_bytes_ = 0;
  if (unacked_items_ != 0 && context_->progress)
    context_->progress->AddWritten(unacked_items_, unacked_ordinal_, 0);
  unacked_items_ = 0;
  return true;
}

// Commits when the items, the bytes or the time since the last commit reach their limit, and
// returns false only if that commit fails. It runs when an item ends, so one large file can go
// well past the byte limit before its sync.
bool FolderWriter::CommitDue() {
  if (unacked_items_ < kCommitItems && unsynced_bytes_ < kCommitBytes &&
      Env::Current()->MonotonicMillis() - last_commit_ms_ < kCommitMillis)
    return true;
  return Commit();
}

// Opens an item: validates the record, sets up the item's state, picks its restored name and
// prepares the folder and file its data goes to. A second header before the trailer of the first
// is a sequence error.
BlockAction FolderWriter::Header(const FileMetadata& meta) {
  if (in_item_ || fd_ >= 0) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "FolderWriter. did not get finisher for file \"%s\"...", current_.c_str());
    return Fail(kWriterSequence);
  }
  // Checked before the path is used for any name on disk, since it comes from the stream.
  if (!IsSafeRelativePath(meta.path)) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. Refused path \"%s\"...",
                 meta.path.c_str());
    return Fail(kWriterSequence);
  }
  if (meta.kind == kMetaKindLink && meta.size > kMaxLinkTarget) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. Refused link \"%s\"...",
                 meta.path.c_str());
    return Fail(kWriterSequence);
  }
  // One item more, at the record's ordinal: acknowledged to the sender as written by the
  // commit after it is on disk. A folder target learns its size from the stream alone, so
  // each item counts into its total too.
  items_ += 1;
  context_->StartProgress(items_, 0);
  unacked_items_ += 1;
  unacked_ordinal_ = meta.ordinal;
  in_item_ = true;
  discard_ = false;
  created_ = false;
  // Data normally starts at block 1, the header being block 0. ProcessBlock sets this back to 0
  // when the header's own block carries data.
  next_index_ = 1;
  written_ = 0;
  current_is_folder_ = meta.IsFolder();
  current_is_link_ = meta.kind == kMetaKindLink;
  link_target_.clear();
  current_ = mode_ == kRestoreNewLocation ? MapTop(meta.path) : meta.path;
  if (current_.empty()) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. No free name for \"%s\"...",
                 meta.path.c_str());
    return Fail(kWriterSequence);
  }
  // Staging keeps unfinished items out of the target's visible tree. In keep-existing mode nothing
  // is replaced, so items are made directly in the target.
  const bool staged = mode_ != kRestoreKeepExisting;
  const std::string base = staged ? Full(TempFolder()) : target_->Root();
  if (current_is_folder_) {
    // Kept open: its content follows it in the stream.
    const int err = CachedFolder(&dir_, base, current_, true);
    if (err != 0) return FsFail("Failed to make folder", current_, err);
    return BlockAction::kRelease;
  }
  std::string parent;
  SplitLeaf(current_, &parent, &leaf_);
  int err = CachedFolder(&dir_, base, parent, true);
  if (err != 0) return FsFail("Failed to make folder", current_, err);
  current_out_ = JoinPath(base, current_);
  Env* env = Env::Current();
  if (!staged) {
    // O_PATH with O_NOFOLLOW finds any kind of entry, a link included, without reading it or
    // needing read permission on it.
    const int probe = env->OpenAt(dir_.fd, leaf_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (probe >= 0) {
      // Kept as it is; only its time is set again at the end.
      env->Close(probe);
      discard_ = true;
      return BlockAction::kRelease;
    }
  }
  // A link is made at its trailer, from the text its data carries.
  if (current_is_link_) return BlockAction::kRelease;
  // O_EXCL makes this fail if the name exists, so data never lands in a file this item did not
  // create, and a link under that name is not followed.
  fd_ = env->OpenAt(dir_.fd, leaf_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kRestoredFileMode);
  if (fd_ < 0) return FsFail("Failed to create file", current_, env->LastErrno());
  created_ = true;
  return BlockAction::kRelease;
}

// Closes the item and checks it against the trailer. Its record enters the table only after the
// bytes are written and the size matches, so EndStep and ApplyTimes meet finished items only.
BlockAction FolderWriter::Trailer(const FileMetadata& meta, const uint8_t* tag, uint32_t length) {
  if (!in_item_) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. trailer without header \"%s\"...",
                 meta.path.c_str());
    return Fail(kWriterSequence);
  }
  in_item_ = false;
  // Remembered because CloseFile resets fd_. It stays false for a kept file, so the unchanged
  // branch below cannot unlink the target's own copy.
  const bool created = fd_ >= 0;
  if (!CloseFile()) return FsFail("Failed write to file", current_, Env::Current()->LastErrno());
  if (meta.Has(kMetaUnchanged) && !current_is_folder_) {
    // The sender found it equal to its base: nothing to restore, the target keeps its copy.
    if (created && dir_.fd >= 0) Env::Current()->UnlinkAt(dir_.fd, leaf_.c_str());
    created_ = false;
    return BlockAction::kRelease;
  }
  // Links count too, since the text of a link is added to written_ like file data. Folders have no
  // data, and a kept file took none.
  if (!current_is_folder_ && !discard_ && written_ != meta.size) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "FolderWriter. file \"%s\" got %llu of %llu bytes...", current_.c_str(),
                 static_cast<unsigned long long>(written_),
                 static_cast<unsigned long long>(meta.size));
    return Fail(kWriterSequence);
  }
  // The record must be longer than its fixed part, path and padding together, or the security it
  // announces has no bytes. With a 5-byte path and 3 bytes of padding, anything up to
  // kMetaFixedSize + 8 is refused.
  if (meta.Has(kMetaSecurity) && length <= kMetaFixedSize + meta.path.size() + meta.pad) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. empty ACL for file \"%s\"...",
                 current_.c_str());
    return Fail(kWriterSequence);
  }
  // Made as it was, wherever it points: nothing here ever goes through it.
  if (current_is_link_ && !discard_ &&
      Env::Current()->SymlinkAt(link_target_.c_str(), dir_.fd, leaf_.c_str()) != 0)
    return FsFail("Failed to create link", current_, Env::Current()->LastErrno());
  // The key is the restored name, while the stored record may still hold the original one, so
  // later passes take the path from the key.
  leveldb::Status s = objects_->Put(leveldb::WriteOptions(), current_,
                                    leveldb::Slice(reinterpret_cast<const char*>(tag), length));
  if (!s.ok()) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to put table record \"%s\" (%d)...",
                 meta.path.c_str(), TableStatusCode(s));
    return Fail(kWriterNoRecordStore);
  }
  created_ = false;
  return CommitDue() ? BlockAction::kRelease : BlockAction::kKeep;
}

// Dispatches on the record in the block, if there is one. Deleted, incomplete and trailer records
// are settled at once; a header may fall through to the data part, because its block can also
// carry the first bytes.
BlockAction FolderWriter::ProcessBlock(IOBlock* block) {
  if (block->flags & (kBlockEncrypted | kBlockCompressionMask)) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "FolderWriter. Refused encrypted or compressed block...");
    return Fail(kWriterSequence);
  }
  uint32_t length = 0;
  const uint8_t* tag = block->FindTag(kFileMetadataTag, &length);
  FileMetadata meta;
  if (tag != nullptr) {
    if (!DecodeFileMetadata(tag, length, &meta)) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. Bad file record...");
      return Fail(kWriterSequence);
    }
    // Only counted and logged: a restore removes nothing from the target for it.
    if (meta.Has(kMetaDeleted)) {
      deleted_seen += 1;
      LOGGER_LOG(context_->logger, LogSource::Fbb, "FolderWriter. deleted at the source \"%s\"...",
                 meta.path.c_str());
      return BlockAction::kRelease;
    }
    if (meta.Has(kMetaIncomplete)) {
      // Ends the open item; with none open there is nothing it may end.
      if (!in_item_) {
        LOGGER_ERROR(context_->logger, LogSource::Fbb,
                     "FolderWriter. incomplete record without header \"%s\"...", meta.path.c_str());
        return Fail(kWriterSequence);
      }
      CloseFile();
      in_item_ = false;
      LOGGER_WARN(context_->logger, LogSource::Fbb, "FolderWriter. skipped file \"%s\"...",
                  current_.c_str());
      // A partial file never reaches its place; only a file this item made goes.
      DropPartial();
      // A skipped item was counted at its header, so it takes part in the commit limits and is
      // acknowledged like a stored one.
      return CommitDue() ? BlockAction::kRelease : BlockAction::kKeep;
    }
    if (meta.Has(kMetaTrailer)) return Trailer(meta, tag, length);
    if (meta.Has(kMetaEntry)) {
      if (block->index != 0) {
        LOGGER_ERROR(context_->logger, LogSource::Fbb,
                     "FolderWriter. header of \"%s\" at block %llu...", meta.path.c_str(),
                     static_cast<unsigned long long>(block->index));
        return Fail(kWriterSequence);
      }
      BlockAction a = Header(meta);
      if (a != BlockAction::kRelease || block->length == 0 || (block->flags & kBlockZero)) return a;
      next_index_ = 0;  // the header's own data is block 0
    }
  } else if (block->index == 0) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed: block with missing data...");
    return Fail(1);
  }
  if (block->length == 0 || (block->flags & kBlockZero)) return BlockAction::kRelease;
  // A kept file takes none of the stream's bytes, whichever of its blocks come.
  if (discard_ && in_item_ && !current_is_folder_) return BlockAction::kRelease;
  // Indexes must follow each other without a gap: after block 4 only block 5 is accepted. Data is
  // appended without an offset, so a lost or repeated block would otherwise shift the rest of the
  // file.
  if (!in_item_ || current_is_folder_ || block->index != next_index_) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "FolderWriter. block %llu of \"%s\" out of order...",
                 static_cast<unsigned long long>(block->index), current_.c_str());
    return Fail(kWriterSequence);
  }
  next_index_ += 1;
  if (discard_) return BlockAction::kRelease;
  if (current_is_link_) {
    // The limit is tested on the running total, since the text may come in several blocks.
    // SymlinkAt gets it as a C string, so a zero byte would silently cut the target short.
    if (written_ + block->length > kMaxLinkTarget ||
        memchr(block->data, 0, block->length) != nullptr) {
      LOGGER_ERROR(context_->logger, LogSource::Fbb, "FolderWriter. Refused link \"%s\"...",
                   current_.c_str());
      return Fail(kWriterSequence);
    }
    link_target_.append(reinterpret_cast<const char*>(block->data), block->length);
    written_ += block->length;
    return BlockAction::kRelease;
  }
  Env* env = Env::Current();
  const uint64_t start = context_->Now();
  uint64_t done = 0;
  // Write may take less than asked: if 40000 of 65536 bytes go out, the next turn offers the
  // remaining 25536. An interrupted call is repeated, and a result of 0 is treated as EIO so the
  // loop cannot spin.
  while (done < block->length) {
    ssize_t n = env->Write(fd_, block->data + done, block->length - done);
    if (n < 0 && env->LastErrno() == EINTR) continue;
    if (n <= 0) return FsFail("Failed write to file", current_, n < 0 ? env->LastErrno() : EIO);
    done += static_cast<uint64_t>(n);
  }
  written_ += block->length;
  unsynced_bytes_ += block->length;
  if (band_limit_ && context_->IsRunning()) {
    std::unique_lock<std::mutex> lk(lock_);
    Throttle(lk, start, block->length, band_limit_->Share());
  }
  return BlockAction::kRelease;
}

// Moves staged items to their final names. Keep-existing mode has nothing to move, new-location
// mode renames each top name once, and overwrite mode merges with what the target holds, guided by
// the table.
bool FolderWriter::EndStep() {
  if (mode_ == kRestoreKeepExisting) return true;
  Env* env = Env::Current();
  const std::string temp = Full(TempFolder());
  if (mode_ == kRestoreNewLocation) {
    for (const auto& top : tops_) {
      if (top.second.empty()) continue;
      LOGGER_DEBUG(context_->logger, LogSource::Fbb, "[%u] Files are stored to \"%s\"...",
                   static_cast<unsigned>(files_stored), JoinPath(TempFolder(), top.second).c_str());
      const std::string from = JoinPath(temp, top.second);
      struct stat s;
      // A top name may have nothing staged, for example when its only file was unchanged and
      // removed again by Trailer.
      if (env->Stat(from.c_str(), &s, false) != 0) continue;
      if (env->Rename(from.c_str(), Full(top.second).c_str()) != 0) {
        const int err = env->LastErrno();
        LOGGER_ERROR(context_->logger, LogSource::Fbb,
                     "FolderWriter. Failed to rename filea \"%s\" ->  \"%s\" (%d)...", from.c_str(),
                     top.second.c_str(), err);
        context_->RecordFirstError(FsStatus(err));
        return false;
      }
    }
    return true;
  }
  // Overwrite: files first (each rename replaces the old file in one step), then folders.
  std::unique_ptr<leveldb::Iterator> it(objects_->NewIterator(leveldb::ReadOptions()));
  // Records come folder by folder: both folders stay open while the next file shares them.
  FolderFd from, to;
  auto close_folders = [&] {
    CloseFd(&from.fd);
    CloseFd(&to.fd);
    from.path.clear();
    to.path.clear();
  };
  // A staged folder that the target lacks moves there whole, in one rename: the same outcome
  // as moving its files one by one and making the folders after. Its records are then done.
  std::unordered_set<std::string> moved;
  // True if the path or a folder above it has moved. For "a/b/c" it looks up "a", then "a/b", then
  // the whole path.
  auto done = [&](const std::string& path) {
    for (size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1))
      if (moved.count(path.substr(0, at)) != 0) return true;
    return moved.count(path) != 0;
  };
  // The table is sorted by key, so a folder comes before its content. The highest missing folder
  // is therefore tried first, and once "docs" has moved, "docs/x" is skipped as done.
  for (it->SeekToFirst(); it->Valid() && context_->IsRunning(); it->Next()) {
    FileMetadata meta;
    const std::string path = it->key().ToString();
    // The table's own folder also lies in the temp folder. A record of that name is passed over
    // here, so the open database is not moved away.
    if (!DecodeFileMetadata(reinterpret_cast<const uint8_t*>(it->value().data()),
                            it->value().size(), &meta) ||
        !meta.IsFolder() || path == kObjectsTableName || done(path))
      continue;
    std::string parent, leaf;
    SplitLeaf(path, &parent, &leaf);
    if (CachedFolder(&from, temp, parent, false) != 0 ||
        CachedFolder(&to, target_->Root(), parent, true) != 0)
      continue;  // the passes below meet it again and say why
    const int probe = env->OpenAt(to.fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (probe >= 0) {
      env->Close(probe);
      continue;
    }
    // Something made there since is never lost: a rename onto it fails (all but an empty
    // folder), and the passes below merge item by item.
    if (env->LastErrno() == ENOENT &&
        env->RenameAt(from.fd, leaf.c_str(), to.fd, leaf.c_str()) == 0) {
      moved.insert(path);
      close_folders();
    }
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (it->SeekToFirst(); it->Valid() && context_->IsRunning(); it->Next()) {
      FileMetadata meta;
      if (!DecodeFileMetadata(reinterpret_cast<const uint8_t*>(it->value().data()),
                              it->value().size(), &meta))
        continue;
      const std::string path = it->key().ToString();
      // Pass 0 takes files and links, pass 1 folders. The second pass only makes sure each folder
      // exists, which also covers the empty ones no file has created.
      if (meta.IsFolder() != (pass == 1) || done(path)) continue;
      int err = 0;
      if (meta.IsFolder()) {
        err = CachedFolder(&to, target_->Root(), path, true);
      } else {
        std::string parent, leaf;
        SplitLeaf(path, &parent, &leaf);
        err = CachedFolder(&from, temp, parent, false);
        if (err == 0) err = CachedFolder(&to, target_->Root(), parent, true);
        // One rename: the old file stays whole until the new one takes its name. A folder in
        // its way is never replaced: the rename itself refuses it (EISDIR).
        if (err == 0 && env->RenameAt(from.fd, leaf.c_str(), to.fd, leaf.c_str()) != 0)
          err = env->LastErrno();
      }
      if (err != 0) {
        close_folders();
        LOGGER_ERROR(context_->logger, LogSource::Fbb,
                     "FolderWriter. Failed to rename file  \"%s\" (%d)...", path.c_str(), err);
        context_->RecordFirstError(FsStatus(err));
        return false;
      }
    }
  }
  close_folders();
  return true;
}

// Reads owner, group and access list from fixed offsets in the record's extension. A failure only
// logs a warning and the restore goes on; `rc` starts as EINVAL so that a missing or malformed
// list is reported the same way.
void FolderWriter::ApplySecurity(const std::string& path, const FileMetadata& meta) {
  const std::string& body = meta.extension;
  const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
  const size_t acl = body.size() > kSecAclOffset
                         ? DaclSize(bytes + kSecAclOffset, body.size() - kSecAclOffset)
                         : 0;
  int rc = EINVAL;
  if (acl != 0) {
    // The field has a fixed width; its text ends at the first zero byte, or fills the field if
    // there is none.
    auto text = [&](size_t at) {
      const std::string field = body.substr(at, kSecSidTextSize);
      return field.substr(0, field.find('\0'));
    };
    rc = target_->SetSecurity(path, body.substr(kSecAclOffset, acl), text(kSecOwnerOffset),
                              text(kSecGroupOffset));
  }
  // Where this process may not set them, the items keep what they got.
  if (rc != 0) LOGGER_WARN(context_->logger, LogSource::Fbb, "SetPermissions error: %d", rc);
}

// An extension too short to hold the 4-byte word has no attributes to apply and counts as success.
// Errors other than EPERM are recorded and end ApplyTimes.
bool FolderWriter::ApplyAttributes(const std::string& path, const FileMetadata& meta) {
  const std::string& body = meta.extension;
  if (body.size() < kSecAttributesOffset + 4) return true;
  const uint32_t word =
      LoadLe32(reinterpret_cast<const uint8_t*>(body.data()) + kSecAttributesOffset);
  if (target_->SetAttributes(path, word) == 0) return true;
  const int err = Env::Current()->LastErrno();
  if (err == EPERM) {
    // Bits this process may not set are left as they are, like the rest of its security.
    LOGGER_WARN(context_->logger, LogSource::Fbb, "SetPermissions error: %d", err);
    return true;
  }
  LOGGER_ERROR(context_->logger, LogSource::Fbb,
               "FolderWriter. Failed to apply permissions for \"%s\" (%d)...", path.c_str(), err);
  context_->RecordFirstError(FsStatus(err));
  return false;
}

// Applies security, attributes and times to the items in the table, now at their final places. It
// must follow EndStep, since paths are resolved against the target and no longer against the temp
// folder.
bool FolderWriter::ApplyTimes() {
  Env* env = Env::Current();
  std::unique_ptr<leveldb::Iterator> it(objects_->NewIterator(leveldb::ReadOptions()));
  // Each item through its open folder (kept while the next item shares it), never through a
  // link on the way.
  FolderFd at;
  bool ok = true;
  // Files first; folders after their content, deepest first.
  for (int pass = 0; pass < 2 && ok; ++pass) {
    if (pass == 0)
      it->SeekToFirst();
    else
      it->SeekToLast();
    // Walking backwards visits "a/b/c" before "a/b" and "a/b" before "a", because a folder's key
    // sorts ahead of the keys beneath it.
    for (; it->Valid() && context_->IsRunning(); pass == 0 ? it->Next() : it->Prev()) {
      FileMetadata meta;
      if (!DecodeFileMetadata(reinterpret_cast<const uint8_t*>(it->value().data()),
                              it->value().size(), &meta))
        continue;
      if (meta.IsFolder() != (pass == 1)) continue;
      const std::string path = it->key().ToString();
      if (meta.Has(kMetaSecurity)) {
        struct stat s;
        if (env->Stat(Full(path).c_str(), &s, false) != 0) continue;
        ApplySecurity(path, meta);
        if (!ApplyAttributes(path, meta)) return false;
      }
      // Never through a link: a link gets times of its own.
      std::string parent, leaf;
      SplitLeaf(path, &parent, &leaf);
      if (CachedFolder(&at, target_->Root(), parent, false) != 0) continue;  // not there
      // The recorded modification time is passed for both times. An item that is gone by now is
      // passed over.
      if (env->SetFileTimesAt(at.fd, leaf.c_str(), static_cast<int64_t>(meta.modified),
                              static_cast<int64_t>(meta.modified)) == 0 ||
          env->LastErrno() == ENOENT)
        continue;
      const int err = env->LastErrno();
      LOGGER_ERROR(context_->logger, LogSource::Fbb,
                   "FolderWriter. Failed to apply permissions for \"%s\" (%d)...",
                   Full(path).c_str(), err);
      context_->RecordFirstError(FsStatus(err));
      ok = false;
      break;
    }
  }
  CloseFd(&at.fd);
  return ok;
}

// Finishes the restore only if the input ended and the job still runs. A stopped job returns 0
// without moving anything, and an item still open at the end is dropped; with the input complete
// that is a sequence error.
int FolderWriter::OnLoopEnd(bool input_ended) {
  if (fd_ >= 0 || in_item_) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "FolderWriter. did not get finisher for file \"%s\"...", current_.c_str());
    CloseFile();
    DropPartial();
    if (input_ended && context_->IsRunning()) return kWriterSequence;
  }
  if (!input_ended || !context_->IsRunning()) return 0;
  // The staged bytes are on disk before any of them takes an old file's place.
  if (!Commit()) return kWriterSequence;
  if (mode_ != kRestoreNewLocation)
    LOGGER_DEBUG(context_->logger, LogSource::Fbb, "[%u] Files are stored to \"%s\"...",
                 static_cast<unsigned>(files_stored), TempFolder().c_str());
  // Placement comes before times, because renaming entries into a folder changes that folder's
  // modification time.
  if (!EndStep()) return kWriterSequence;
  if (!ApplyTimes()) return kWriterSequence;
  // And the names and times before the restore is reported done.
  if (!Commit()) return kWriterSequence;
  return 0;
}

// Prepares the target descriptor, the temp folder and the table, then enters the stage loop. A
// failure on the way records an error, stops the job and finishes the run before any block is
// taken.
int FolderWriter::Run() {
  // A range test, so it relies on the restore modes being numbered from kRestoreNewLocation up to
  // kRestoreOverwrite.
  if (mode_ < kRestoreNewLocation || mode_ > kRestoreOverwrite) {
    FinishRun(false);
    return -1;
  }
  Env* env = Env::Current();
  const std::string root = target_->Root().empty() ? std::string(".") : target_->Root();
  // Stays open for the whole run: Commit names the file system to sync by it.
  sync_fd_ = env->Open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (sync_fd_ < 0) {
    const int err = env->LastErrno();
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "FolderWriter. Failed to open target \"%s\" (%d)...", root.c_str(), err);
    context_->RecordFirstError(FsStatus(err));
    context_->StopRunning();
    FinishRun(false);
    return kWriterNoTemp;
  }
  last_commit_ms_ = env->MonotonicMillis();
  const std::string temp = Full(TempFolder());
  LOGGER_DEBUG(context_->logger, LogSource::Fbb, "FolderWriter. Versioning folder \"%s\"...",
               temp.c_str());
  struct stat s;
  // Leftovers are removed first, as Mkdir fails on an existing folder and old staged files would
  // collide with the exclusive creates in Header.
  if (env->Stat(temp.c_str(), &s, false) == 0) {
    LOGGER_WARN(context_->logger, LogSource::Fbb,
                "FolderWriter. tmp folder already created \"%s\"...", temp.c_str());
    RemoveTree(temp);
  }
  // Private: other users never see the files before they are in place.
  if (env->Mkdir(temp.c_str(), kTempFolderMode) != 0) {
    const int err = env->LastErrno();
    LOGGER_ERROR(context_->logger, LogSource::Fbb,
                 "FolderWriter. Failed to make tmp folder \"%s\" (%d)...", temp.c_str(), err);
    context_->RecordFirstError(FsStatus(err));
    context_->StopRunning();
    FinishRun(false);
    return kWriterNoTemp;
  }
  // From here on Cleanup removes the folder, also when opening the table below fails. It is made
  // in keep-existing mode too, because the table needs a place.
  temp_made_ = true;
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status st = leveldb::DB::Open(options, JoinPath(temp, kObjectsTableName), &db);
  if (!st.ok()) {
    const int status = TableStatusCode(st);
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to create LevelDB table \"%s\" (%hu)...",
                 JoinPath(temp, kObjectsTableName).c_str(), static_cast<unsigned short>(status));
    context_->RecordFirstError(static_cast<uint16_t>(status));
    context_->StopRunning();
    FinishRun(false);
    return kWriterNoTemp;
  }
  // objects_ owns the database from here and closes it when reset, which Cleanup does before
  // deleting the files.
  objects_.reset(db);
  return RunStageLoop();
}

}  // namespace fbb
