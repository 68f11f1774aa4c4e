/*
 * Writes and reads ustar archives through a Storage. For packing, Attach hands over an open
 * archive, AddTree walks the tree level by level with queue_ and writes an entry for each folder
 * and file, and Finish adds the end blocks and closes the handle. Extract uses a handle of its
 * own: it reads a header, checks it, maps the name to a path below the destination, then makes the
 * folder or copies the data, which leaves the archive at the next header. If that fails, the
 * folder recorded in created_ is removed again.
 */
#include "fbb/tar_archive.h"

#include <cstring>
#include <vector>

#include "common/logger.h"
#include "fbb/storage.h"
#include "fbb/tar_format.h"
#include "name_rules.h"
#include "platform/coding.h"

namespace fbb {

namespace {

// Also the size of the buffer that takes the padding, so it must not drop below 511 bytes.
constexpr size_t kCopyPiece = 4096;

// Zero-padded octal digits followed by a zero byte; false when they do not fit.
bool PutOctal(uint8_t* field, size_t digits, uint64_t value) {
  // Digits are filled from the last one back, so whatever remains in value did not fit. With three
  // digits, 420 gives "644" and leaves 0, while 512 gives "000" and leaves 1, hence false.
  for (size_t i = digits; i > 0; --i) {
    field[i - 1] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = 0;
  return value == 0;
}

}  // namespace

// Adds up the digits from the lowest: "0000644" with a zero byte gives 4 + 4*8 + 6*64 = 420. A
// field of only blanks and zero bytes gives 0.
uint64_t ParseTarOctal(const uint8_t* field, size_t length) {
  size_t i = length;
  while (i > 0 && (field[i - 1] == 0 || field[i - 1] == ' ')) --i;
  uint64_t value = 0;
  unsigned shift = 0;
  while (i > 0 && field[i - 1] != 0 && field[i - 1] != ' ') {
    // Shifting a 64-bit value by 64 or more is undefined, so digits beyond the 22nd add nothing. A
    // 12-byte field gets no further than a shift of 33.
    if (shift < 64) value += (static_cast<uint64_t>(field[i - 1]) - '0') << shift;
    shift += 3;
    --i;
  }
  return value;
}

// The checksum is taken over the whole block with its own field counted as eight blanks, that is
// 256. Some tar writers summed signed bytes, so both sums are accepted; they differ only if a byte
// is 0x80 or above, such as 0xE9, which counts as 233 or as -23.
bool IsValidTarHeader(const uint8_t* block) {
  if (std::memcmp(block + kTarMagicOffset, kTarMagic, 5) != 0) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    if (i >= kTarChecksumOffset && i < kTarChecksumOffset + kTarChecksumSize) continue;
    unsigned_sum += block[i];
    signed_sum += static_cast<int8_t>(block[i]);
  }
  const uint64_t stored = ParseTarOctal(block + kTarChecksumOffset, kTarChecksumSize);
  const uint64_t blanks = 8 * ' ';
  return stored == blanks + unsigned_sum ||
         static_cast<int64_t>(stored) == static_cast<int64_t>(blanks) + signed_sum;
}

TarArchive::TarArchive(Logger* logger, Storage* storage) : logger_(logger), storage_(storage) {}

// Covers an archive that was attached but never finished; Finish clears the handle, so it is not
// closed twice.
TarArchive::~TarArchive() {
  if (archive_ != nullptr) storage_->CloseFile(archive_, false);
}

// The object owns the handle from here on, and one attached earlier is closed without end blocks.
void TarArchive::Attach(StorageHandle* archive, const std::string& path) {
  if (archive_ != nullptr) storage_->CloseFile(archive_, false);
  archive_ = archive;
  archive_path_ = path;
}

bool TarArchive::AddEntry(StorageHandle* out, StorageHandle* in, const std::string& name,
                          uint64_t size, bool folder, uint64_t modified) {
  uint8_t header[kTarBlockSize] = {};
  // Eleven octal digits hold sizes below 8 GiB (8^11 bytes); a larger file is refused before
  // anything is written.
  if (!PutOctal(header + kTarSizeOffset, kTarNumberDigits, size)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed add file (%s) to tar, file size is too long.",
                 name.c_str());
    return false;
  }
  // A name has at most 99 bytes, so a zero byte always ends it in the cleared header; a zero byte
  // inside would cut it short for a reader.
  if (name.size() >= kTarNameSize || name.find('\0') != std::string::npos) {
    LOGGER_ERROR(logger_, LogSource::General,
                 "Failed add file (%s) to tar, length is more that 100 chars.", name.c_str());
    return false;
  }
  std::memcpy(header + kTarNameOffset, name.data(), name.size());
  PutOctal(header + kTarModeOffset, kTarIdDigits, folder ? kTarFolderMode : kTarFileMode);
  PutOctal(header + kTarUidOffset, kTarIdDigits, 0);
  PutOctal(header + kTarGidOffset, kTarIdDigits, 0);
  if (!PutOctal(header + kTarTimeOffset, kTarNumberDigits, modified)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed add file (%s) to tar, encode failure.",
                 name.c_str());
    return false;
  }
  header[kTarTypeOffset] = static_cast<uint8_t>(folder ? kTarTypeFolder : kTarTypeFile);
  std::memcpy(header + kTarMagicOffset, kTarMagic, kTarMagicSize);
  std::memcpy(header + kTarVersionOffset, kTarVersion, 2);
  // The field must hold blanks while the sum is taken, because IsValidTarHeader counts it that
  // way.
  std::memset(header + kTarChecksumOffset, ' ', kTarChecksumSize);
  uint64_t sum = 0;
  for (uint8_t b : header) sum += b;
  // The sum is at most 512 * 255 = 130560, below 8^6 = 262144, so six digits are enough.
  PutOctal(header + kTarChecksumOffset, kTarChecksumDigits, sum);  // then the zero byte and a blank
  if (storage_->Write(out, header, sizeof header) != static_cast<int64_t>(sizeof header)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed write data to tar archive (%d)...",
                 storage_->LastError());
    return false;
  }
  if (in == nullptr) return true;
  // Exactly the size the header announced: a read failure or a file that
  // shrank meanwhile is a failure, never a silently short entry.
  uint64_t left = size;
  uint8_t block[kTarBlockSize];
  while (left > 0) {
    // Clearing the block on each round pads the last one: a 700-byte file gives a full block, then
    // 188 bytes and 324 zeros.
    std::memset(block, 0, sizeof block);
    const size_t want = left < kTarBlockSize ? static_cast<size_t>(left) : kTarBlockSize;
    const int64_t got = storage_->Read(in, block, want);
    if (got != static_cast<int64_t>(want)) {
      LOGGER_ERROR(logger_, LogSource::General, "Failed to read file (%s) for tar (%d)...",
                   name.c_str(), got < 0 ? storage_->LastError() : 0);
      return false;
    }
    if (storage_->Write(out, block, sizeof block) != static_cast<int64_t>(sizeof block)) {
      LOGGER_ERROR(logger_, LogSource::General, "Failed write data to tar archive (%d)...",
                   storage_->LastError());
      return false;
    }
    left -= want;
  }
  return true;
}

bool TarArchive::AddFile(const std::string& path, const std::string& name, uint64_t size,
                         uint64_t modified) {
  StorageHandle* in = storage_->OpenFile(path, kStorageRead);
  if (in == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to open file %s (%d)...", path.c_str(),
                 storage_->LastError());
    return false;
  }
  const bool ok = AddEntry(archive_, in, name, size, false, modified);
  storage_->CloseFile(in, false);
  if (!ok)
    LOGGER_ERROR(logger_, LogSource::General, "Failed add to archive file (%s)...", path.c_str());
  return ok;
}

// Walks one folder at a time, with subfolders found on the way queued for later. The root itself
// gets no entry.
bool TarArchive::AddTree(const std::string& root) {
  queue_.clear();
  queue_.push_back(root);
  bool ok = archive_ != nullptr;
  while (ok && !queue_.empty()) {
    const std::string folder = queue_.front();
    const int r = storage_->Walk(
        folder,
        [&](const std::string& path) {
          // After a failure the remaining callbacks of this walk do nothing, and the outer loop
          // then stops.
          if (!ok) return;
          StorageStat st;
          // Not followed: a link in the tree never pulls outside files in.
          if (storage_->Stat(path, &st, false, false) != 0) {
            ok = false;
            return;
          }
          // The separator after root stays in the name: with root "/a/b", the file "/a/b/c/d" is
          // stored as "/c/d". TargetOf strips it again.
          const std::string name = path.substr(root.size());
          // Anything that is neither folder nor file, such as a link, is left out without an
          // error.
          if (st.kind == kStorageFolder) {
            // The folder's own entry is written now and its contents only when the queue reaches
            // it, so a folder comes before what it holds.
            queue_.push_back(path);
            ok = AddEntry(archive_, nullptr, name, 0, true, st.modified);
            if (!ok)
              LOGGER_ERROR(logger_, LogSource::General, "Failed add to archive folder (%s)...",
                           path.c_str());
          } else if (st.kind == kStorageFile) {
            ok = AddFile(path, name, st.size, st.modified);
          }
        },
        false);
    if (r != 0) ok = false;
    queue_.pop_front();
  }
  return ok;
}

// The close is tried even after a failed write or sync, and its own failure counts too. The handle
// is then gone, so a second call returns false.
bool TarArchive::Finish() {
  if (archive_ == nullptr) return false;
  const uint8_t zero[kTarBlockSize] = {};
  bool ok = true;
  for (size_t i = 0; i < kTarEndBlocks && ok; ++i) {
    ok = storage_->Write(archive_, zero, sizeof zero) == static_cast<int64_t>(sizeof zero);
  }
  if (ok && storage_->Sync(archive_) != 0) ok = false;
  if (storage_->CloseFile(archive_, false) != 0) ok = false;
  archive_ = nullptr;
  return ok;
}

// The destination must already end with a separator, as Extract arranges, because the name is
// appended directly.
bool TarArchive::TargetOf(const std::string& destination, std::string name, bool folder,
                          std::string* target) {
  // Backslashes become slashes first, so that the path check and the loop below see every
  // separator.
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // Our entries begin with one separator; names are always taken relative
  // to the destination.
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (folder) {
    while (!name.empty() && name.back() == '/') name.pop_back();
  }
  // A file name that ends in a slash is refused too; for folders the trailing slashes were removed
  // above.
  if (name.empty() || name.back() == '/' || !IsRelativeInsidePath(name)) return false;
  std::string path = destination;
  size_t start = 0;
  // Looks at each level of the path without following links: for "/d/" and "a/b" it checks "/d/a",
  // then "/d/a/b". A link at any level, the last included, refuses the entry, as it could lead
  // outside. A level that does not exist yet passes.
  for (;;) {
    const size_t slash = name.find('/', start);
    path += name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    StorageStat st;
    if (storage_->Stat(path, &st, false, true) == 0 && st.kind == kStorageLink) return false;
    if (slash == std::string::npos) break;
    path += '/';
    start = slash + 1;
  }
  *target = path;
  return true;
}

// Expects the archive to stand just behind the header and on success leaves it behind the padding,
// at the next header.
bool TarArchive::ExtractFile(StorageHandle* archive, const std::string& target,
                             const uint8_t* header) {
  StorageHandle* out = storage_->OpenFile(target, kStorageWrite);
  if (out == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Tar: Failed to create file %s (%d)...",
                 target.c_str(), storage_->LastError());
    return false;
  }
  uint64_t left = ParseTarOctal(header + kTarSizeOffset, kTarSizeSize);
  // The outer remainder turns a full block of padding into none: size 700 gives 324, while size
  // 1024 gives 0.
  const uint64_t padding = (kTarBlockSize - left % kTarBlockSize) % kTarBlockSize;
  std::vector<uint8_t> piece(kCopyPiece);
  bool ok = true;
  while (ok && left > 0) {
    const size_t want = left < kCopyPiece ? static_cast<size_t>(left) : kCopyPiece;
    ok = storage_->Read(archive, piece.data(), want) == static_cast<int64_t>(want) &&
         storage_->Write(out, piece.data(), want) == static_cast<int64_t>(want);
    left -= want;
  }
  // Closed on failure as well; a close that fails makes the whole extraction fail, since write
  // errors may show up only there.
  if (storage_->Close(out) != 0) ok = false;
  if (ok && padding > 0) {
    ok = storage_->Read(archive, piece.data(), static_cast<size_t>(padding)) ==
         static_cast<int64_t>(padding);
  }
  return ok;
}

bool TarArchive::Extract(const std::string& archive_path, const std::string& destination_in) {
  created_.clear();
  queue_.clear();
  StorageStat st;
  if (storage_->Stat(archive_path, &st, true, false) != 0) return true;
  StorageHandle* archive = storage_->OpenFile(archive_path, kStorageRead);
  if (archive == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to open file %s (%d)...",
                 archive_path.c_str(), storage_->LastError());
    return false;
  }
  std::string destination = destination_in;
  const std::string sep = storage_->Separator();
  if (!destination.empty() && destination.back() == sep[0]) destination.pop_back();
  // Links are not followed, so a destination that is itself a link is refused as not being a
  // folder.
  if (storage_->Stat(destination, &st, false, false) != 0) {
    if (storage_->Mkdir(destination) != 0) {
      LOGGER_ERROR(logger_, LogSource::General, "Tar: Failed to create dir %s (%d)...",
                   destination.c_str(), storage_->LastError());
      storage_->CloseFile(archive, false);
      return false;
    }
    // Recorded only when made here, so a folder that was there before is not removed after a
    // failure.
    created_.push_back(destination);
  } else if (st.kind != kStorageFolder) {
    LOGGER_ERROR(logger_, LogSource::General, "Tar: Failed to create dir %s (%d)...",
                 destination.c_str(), ENOTDIR);
    storage_->CloseFile(archive, false);
    return false;
  }
  destination += sep;
  bool ok = true;
  uint8_t block[kTarBlockSize];
  for (;;) {
    const int64_t got = storage_->Read(archive, block, sizeof block);
    // The end of the file is the end of the archive, but only at a block boundary; a partial block
    // is an error. Zero blocks are skipped and do not stop the loop.
    if (got == 0) break;
    if (got != static_cast<int64_t>(sizeof block)) {
      LOGGER_ERROR(logger_, LogSource::General, "Unable to read tar archive (%d)...",
                   got < 0 ? storage_->LastError() : 0);
      ok = false;
      break;
    }
    if (AllZero(block, kTarBlockSize)) continue;
    if (!IsValidTarHeader(block)) {
      LOGGER_ERROR(logger_, LogSource::General, "Tar archive is corrupted ...");
      ok = false;
      break;
    }
    const size_t name_length =
        strnlen(reinterpret_cast<const char*>(block + kTarNameOffset), kTarNameSize);
    const std::string name(reinterpret_cast<const char*>(block + kTarNameOffset), name_length);
    const char type = static_cast<char>(block[kTarTypeOffset]);
    if (type != kTarTypeFile && type != kTarTypeFolder) {
      LOGGER_ERROR(logger_, LogSource::General, "Found unhandled TAR Entry type (%d)",
                   static_cast<int>(static_cast<signed char>(type)));
      ok = false;
      break;
    }
    std::string target;
    if (!TargetOf(destination, name, type == kTarTypeFolder, &target)) {
      LOGGER_ERROR(logger_, LogSource::General,
                   "Tar: refused entry \"%s\" outside the destination...", name.c_str());
      ok = false;
      break;
    }
    // Parent folders are not created on demand, so an entry for a folder has to precede its
    // contents, the order AddTree writes.
    if (type == kTarTypeFolder) {
      if (storage_->Mkdir(target) != 0) {
        LOGGER_ERROR(logger_, LogSource::General, "Tar: Failed to create dir \"%s\" (%d)...",
                     target.c_str(), storage_->LastError());
        ok = false;
        break;
      }
    } else if (!ExtractFile(archive, target, block)) {
      ok = false;
      break;
    }
  }
  storage_->CloseFile(archive, false);
  if (!ok) RemoveCreated();
  return ok;
}

bool TarArchive::RemoveCreated() {
  for (const std::string& recorded : created_) {
    StorageStat st;
    // A recorded path that can no longer be looked up is passed over.
    if (storage_->Stat(recorded, &st, false, false) != 0) continue;
    if (st.kind != kStorageFolder) {
      if (storage_->Unlink(recorded) != 0) return false;
      continue;
    }
    std::vector<std::string> folders;
    // Collects folders with parents ahead of children and unlinks other entries on the way. Going
    // through the list backwards then empties inner folders first: for a, a/b, a/b/c it removes
    // a/b/c, a/b, a, as only an empty folder can be removed.
    std::list<std::string> pending{recorded};
    while (!pending.empty()) {
      const std::string folder = pending.front();
      pending.pop_front();
      folders.push_back(folder);
      storage_->WalkWithStat(
          folder,
          [&](const std::string& path, const StorageStat& entry) {
            if (entry.kind == kStorageFolder) {
              pending.push_back(path);
            } else {
              storage_->Unlink(path);  // files and links alike; a link is never followed
            }
          },
          false);
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) storage_->Rmdir(*it);
  }
  created_.clear();
  return true;
}

}  // namespace fbb
