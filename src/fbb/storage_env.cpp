/*
 * Serves LevelDB's file requests from a Storage, with an overlay of files in memory while the
 * read-only flag is set. Names first pass through MapName, and the mapped path is the key for
 * storage calls, for the overlay and for the lock list alike. In read-only mode lookups try the
 * overlay before the storage, so a file written there hides one of the same path on disk. Failed
 * storage calls mostly go through Fail, which picks the LevelDB status and keeps the first serious
 * failure until ResetFailure. The overlay, the failure record and the lock list each have their
 * own mutex.
 */
#include "fbb/storage_env.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <set>

#include "fbb/storage.h"
#include "fbb/storage_env_files.h"
#include "platform/env.h"

namespace fbb {

namespace {

constexpr size_t kDisplayNameBytes = 160;
constexpr char kReadOnlyText[] = "Read-only storage";

// A refusal is answered without Fail, so it leaves nothing in the failure record.
leveldb::Status NotSupportedReadOnly() { return leveldb::Status::NotSupported(kReadOnlyText); }

}  // namespace

// Works on a copy meant for messages; storage calls and the failure record keep the full name.
std::string DisplayName(const std::string& name) {
  std::string out;
  if (name.size() > kDisplayNameBytes) {
    // A name of 200 bytes starts at byte 40. If bytes 40 and 41 are UTF-8 continuation bytes
    // (binary 10xxxxxx), the start moves to 42, so 158 bytes follow the dots and no character is
    // cut in half.
    size_t start = name.size() - kDisplayNameBytes;
    while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) ++start;
    out = "..." + name.substr(start);
  } else {
    out = name;
  }
  // The cast to unsigned matters: where char is signed, the bytes of non-ASCII characters are
  // negative and would all turn into question marks.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return out;
}

// What this class does not override, such as threads and the clock, goes to LevelDB's default
// environment. The storage is kept as a plain pointer and not deleted here, so it must outlive
// this object and the files it hands out.
StorageEnv::StorageEnv(Storage* storage)
    : leveldb::EnvWrapper(leveldb::Env::Default()),
      storage_(storage),
      separator_length_(std::string(storage->Separator()).size()) {}

StorageEnv::~StorageEnv() = default;

// LevelDB joins folder and file with a slash. With a backslash as separator, "t/CURRENT" becomes
// "t\CURRENT"; a separator may also be longer than one character. Apply it once, at the entry of
// each operation, since the helpers below expect mapped paths.
std::string StorageEnv::MapName(const std::string& name) const {
  const std::string sep = storage_->Separator();
  if (sep == "/") return name;
  std::string out;
  for (char c : name) {
    if (c == '/') {
      out += sep;
    } else {
      out += c;
    }
  }
  return out;
}

// Builds a text such as: operation "a" -> "b" (5)... and picks the status class from the error
// number. LevelDB callers treat "not found" differently from an I/O error, so the choice of class
// changes behaviour, not just wording. Read LastError before making other calls that could replace
// it.
leveldb::Status StorageEnv::Fail(int err, const char* operation, const std::string& name,
                                 const std::string& second_name, bool with_error) {
  std::string text = operation;
  if (!name.empty()) text += " \"" + DisplayName(name) + "\"";
  if (!second_name.empty()) text += " -> \"" + DisplayName(second_name) + "\"";
  char tail[32];
  std::snprintf(tail, sizeof tail, " (%d)...", err);
  text += tail;
  leveldb::Status status;
  if (!with_error) {
    status = leveldb::Status::IOError(text);
  } else if (err == ENOENT || err == ENXIO || err == ENODEV || err == ENOTDIR) {
    status = leveldb::Status::NotFound(text);
  } else if (err == EINVAL) {
    status = leveldb::Status::InvalidArgument(text);
  } else if (err == ENOTSUP) {
    status = leveldb::Status::NotSupported(text);
  } else {
    status = leveldb::Status::IOError(text);
  }
  // Missing files are a normal answer while LevelDB probes, and so is a file that exists already;
  // recording them would take the place of the first real failure. With `with_error` false the
  // status is an I/O error even for ENOENT, so that case is recorded.
  if (!status.IsNotFound() && err != EEXIST) {
    MutexLock lock(&failure_mu_);
    // The first failure wins, because later ones are often only its consequences.
    if (!failure_.set) {
      failure_.error = static_cast<uint32_t>(err);
      failure_.operation = operation;
      failure_.name = name;
      failure_.second_name = second_name;
      failure_.set = true;
      failure_.has_error = with_error;
    }
  }
  return status;
}

// Leaves the output untouched when nothing is recorded.
bool StorageEnv::GetFailure(StorageFailure* out) {
  MutexLock lock(&failure_mu_);
  if (failure_.set) *out = failure_;
  return failure_.set;
}

void StorageEnv::ResetFailure() {
  MutexLock lock(&failure_mu_);
  failure_ = StorageFailure();
}

// Returns a shared pointer, so the bytes stay valid for the caller even if the entry is removed or
// replaced once the mutex is released. With the read-only flag off the overlay is not consulted,
// whatever it holds.
StorageEnv::MemoryFile StorageEnv::FindMemory(const std::string& path) {
  if (!read_only_) return nullptr;
  MutexLock lock(&memory_mu_);
  auto it = memory_.find(path);
  return it == memory_.end() ? nullptr : it->second;
}

leveldb::Status StorageEnv::NewSequentialFile(const std::string& name,
                                              leveldb::SequentialFile** out) {
  *out = nullptr;
  const std::string path = MapName(name);
  if (MemoryFile memory = FindMemory(path)) {
    *out = new (std::nothrow) SequentialFile(this, nullptr, path, memory);
    return *out != nullptr ? leveldb::Status::OK() : leveldb::Status::IOError("Allocation failure");
  }
  // The open kind asks the storage for few attempts. The same kind is used for each open in this
  // class.
  StorageHandle* h = storage_->OpenFileEx(path, kStorageRead, kStorageOpenFew);
  if (h == nullptr)
    return Fail(storage_->LastError(), "Failed in StorageEnv::NewSequentialFile", path);
  *out = new (std::nothrow) SequentialFile(this, h, path);
  // The file object takes over the handle only once it exists; until then the handle must be
  // closed here.
  if (*out == nullptr) {
    storage_->Close(h);
    return leveldb::Status::IOError("Allocation failure");
  }
  return leveldb::Status::OK();
}

leveldb::Status StorageEnv::NewRandomAccessFile(const std::string& name,
                                                leveldb::RandomAccessFile** out) {
  *out = nullptr;
  const std::string path = MapName(name);
  if (MemoryFile memory = FindMemory(path)) {
    *out = new (std::nothrow) RandomAccessFile(this, nullptr, path, memory);
    return *out != nullptr ? leveldb::Status::OK() : leveldb::Status::IOError("Allocation failure");
  }
  // Read only, in every mode: a reader must never create the file it looks for.
  StorageHandle* h = storage_->OpenFileEx(path, kStorageRead, kStorageOpenFew);
  if (h == nullptr)
    return Fail(storage_->LastError(), "Failed in StorageEnv::NewRandomAccessFile", path);
  *out = new (std::nothrow) RandomAccessFile(this, h, path);
  if (*out == nullptr) {
    storage_->Close(h);
    return leveldb::Status::IOError("Allocation failure");
  }
  return leveldb::Status::OK();
}

leveldb::Status StorageEnv::NewWritableFile(const std::string& name, leveldb::WritableFile** out) {
  *out = nullptr;
  const std::string path = MapName(name);
  if (read_only_) {
    // Fresh data replaces any earlier entry, as opening for writing starts an empty file. Readers
    // that already hold the old entry keep its bytes. The entry is listed at once, before anything
    // has been appended.
    MemoryFile memory = std::make_shared<MemoryData>();
    {
      MutexLock lock(&memory_mu_);
      memory_[path] = memory;
    }
    *out = new (std::nothrow) WritableFile(this, nullptr, path, memory);
    return *out != nullptr ? leveldb::Status::OK() : leveldb::Status::IOError("Allocation failure");
  }
  StorageHandle* h = storage_->OpenFileEx(path, kStorageWrite, kStorageOpenFew);
  if (h == nullptr)
    return Fail(storage_->LastError(), "Failed in StorageEnv::NewWritableFile", path);
  *out = new (std::nothrow) WritableFile(this, h, path);
  if (*out == nullptr) {
    storage_->Close(h);
    // Takes away the file that was just opened for writing, so that a failed call leaves no empty
    // file behind.
    storage_->Unlink(path);
    return leveldb::Status::IOError("Allocation failure");
  }
  return leveldb::Status::OK();
}

leveldb::Status StorageEnv::NewAppendableFile(const std::string& name,
                                              leveldb::WritableFile** out) {
  *out = nullptr;
  // Appending would need the contents already on disk, which the overlay does not hold, so it is
  // refused even for a file in memory.
  if (read_only_) return NotSupportedReadOnly();
  const std::string path = MapName(name);
  StorageHandle* h = storage_->OpenFileEx(path, kStorageAppend, kStorageOpenFew);
  if (h == nullptr)
    return Fail(storage_->LastError(), "Failed in StorageEnv::NewAppendableFile", path);
  *out = new (std::nothrow) WritableFile(this, h, path);
  if (*out == nullptr) {
    storage_->Close(h);
    return leveldb::Status::IOError("Allocation failure");
  }
  return leveldb::Status::OK();
}

bool StorageEnv::FileExists(const std::string& name) {
  const std::string path = MapName(name);
  if (FindMemory(path)) return true;
  StorageStat st;
  if (storage_->Stat(path, &st, true, false) != 0) {
    // Called only for its record; the status is dropped. A missing file returns false and records
    // nothing, while an error such as EACCES also returns false but can be found through
    // GetFailure.
    Fail(storage_->LastError(), "Failed in StorageEnv::FileExists", path);
    return false;
  }
  // The stat follows links, so a link to a regular file counts as existing. A folder does not.
  return st.kind == kStorageFile;
}

leveldb::Status StorageEnv::GetChildren(const std::string& dir, std::vector<std::string>* out) {
  out->clear();
  const std::string folder = MapName(dir);
  // Walk reports the folder in front of each entry. For folder "t" and a separator of one
  // character the cut is 2, and "t/CURRENT" becomes "CURRENT".
  const size_t cut = folder.size() + separator_length_;
  std::set<std::string> seen;
  const int r = storage_->Walk(
      folder,
      [&](const std::string& entry) {
        if (entry.size() <= cut) return;
        out->push_back(entry.substr(cut));
        seen.insert(out->back());
      },
      false);
  // On failure the output may already hold the entries reported before the error.
  if (r != 0) return Fail(storage_->LastError(), "Failed in StorageEnv::GetChildren", folder);
  if (read_only_) {
    const std::string prefix = folder + storage_->Separator();
    MutexLock lock(&memory_mu_);
    for (const auto& m : memory_) {
      if (m.first.compare(0, prefix.size(), prefix) != 0) continue;
      std::string child = m.first.substr(prefix.size());
      // Only direct children count, so a remainder that still contains a separator belongs to a
      // deeper folder. The set drops names already listed from disk, since a file in memory may
      // hide one there.
      if (child.find(storage_->Separator()) == std::string::npos && seen.insert(child).second) {
        out->push_back(child);
      }
    }
  }
  return leveldb::Status::OK();
}

leveldb::Status StorageEnv::RemoveFile(const std::string& name) {
  const std::string path = MapName(name);
  if (read_only_) {
    MutexLock lock(&memory_mu_);
    // Only files in memory can be removed. A file that exists on disk alone is refused, and it
    // becomes visible again once the entry that hid it is erased.
    return memory_.erase(path) != 0 ? leveldb::Status::OK() : NotSupportedReadOnly();
  }
  if (storage_->Unlink(path) != 0)
    return Fail(storage_->LastError(), "Failed in StorageEnv::DeleteFile", path);
  return leveldb::Status::OK();
}

// Builds its status without Fail, so a failure here is never recorded. LevelDB calls this on each
// open, also when the folder is there already.
leveldb::Status StorageEnv::CreateDir(const std::string& name) {
  if (read_only_) return NotSupportedReadOnly();
  const std::string path = MapName(name);
  if (storage_->Mkdir(path) != 0) {
    const int err = storage_->LastError();
    char text[32];
    std::snprintf(text, sizeof text, " (%d)...", err);
    return leveldb::Status::IOError("Failed in StorageEnv::CreateDir \"" + DisplayName(path) +
                                    "\"" + text);
  }
  return leveldb::Status::OK();
}

leveldb::Status StorageEnv::RemoveDir(const std::string& name) {
  if (read_only_) return NotSupportedReadOnly();
  const std::string path = MapName(name);
  if (storage_->Rmdir(path) != 0)
    return Fail(storage_->LastError(), "Failed in StorageEnv::DeleteDir", path);
  return leveldb::Status::OK();
}

leveldb::Status StorageEnv::GetFileSize(const std::string& name, uint64_t* size) {
  const std::string path = MapName(name);
  // The size is read under the file's own mutex because a writer may be appending.
  if (MemoryFile memory = FindMemory(path)) {
    MutexLock lock(&memory->mu);
    *size = memory->bytes.size();
    return leveldb::Status::OK();
  }
  StorageStat st;
  if (storage_->Stat(path, &st, true, false) != 0) {
    *size = 0;
    return Fail(storage_->LastError(), "Failed in StorageEnv::GetFileSize", path);
  }
  *size = st.size;
  return leveldb::Status::OK();
}

leveldb::Status StorageEnv::RenameFile(const std::string& from, const std::string& to) {
  const std::string a = MapName(from);
  const std::string b = MapName(to);
  if (read_only_) {
    MutexLock lock(&memory_mu_);
    auto it = memory_.find(a);
    if (it == memory_.end()) return NotSupportedReadOnly();
    // The target now shares the same data, so writers and readers that hold it are not disturbed.
    // LevelDB replaces CURRENT this way, by writing a temporary file and renaming it; the file on
    // disk stays as it was, hidden by the new entry.
    memory_[b] = it->second;
    memory_.erase(a);
    return leveldb::Status::OK();
  }
  // rename(2) replaces the target in one step: removing it first would leave
  // a moment (and, after a crash, a table) without it.
  if (storage_->Rename(a, b) != 0)
    return Fail(storage_->LastError(), "Failed in StorageEnv::RenameFile", a, b);
  return leveldb::Status::OK();
}

// Locks hold only within this object: a second request for the same mapped path fails until
// UnlockFile. The mutex covers both the search and the insertion, or two threads could both find
// the path free.
leveldb::Status StorageEnv::LockFile(const std::string& name, leveldb::FileLock** lock) {
  *lock = nullptr;
  const std::string path = MapName(name);
  MutexLock guard(&locks_mu_);
  for (const std::string& held : locks_) {
    if (held == path) return leveldb::Status::IOError("Already locked");
  }
  FileLock* l = new (std::nothrow) FileLock(path);
  if (l == nullptr) return leveldb::Status::IOError("Allocation failure");
  locks_.push_back(path);
  *lock = l;
  return leveldb::Status::OK();
}

// Accepts only a lock made by LockFile, because the cast is unchecked, and deletes it; the pointer
// is dead afterwards. At most one list entry can match, as LockFile refuses duplicates.
leveldb::Status StorageEnv::UnlockFile(leveldb::FileLock* lock) {
  FileLock* l = static_cast<FileLock*>(lock);
  if (l == nullptr) return leveldb::Status::InvalidArgument("Locking error");
  {
    MutexLock guard(&locks_mu_);
    for (auto it = locks_.begin(); it != locks_.end(); ++it) {
      if (*it == l->name()) {
        locks_.erase(it);
        break;
      }
    }
  }
  delete l;
  return leveldb::Status::OK();
}

// The name is ignored and no log file is created, so this works the same in read-only mode.
leveldb::Status StorageEnv::NewLogger(const std::string&, leveldb::Logger** out) {
  *out = new (std::nothrow) LoggerWrapper;
  return *out != nullptr ? leveldb::Status::OK() : leveldb::Status::IOError("Allocation failure");
}

}  // namespace fbb
