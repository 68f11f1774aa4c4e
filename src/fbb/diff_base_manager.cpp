/*
 * Carries a source's digest table from one run to the next. Unpack fills the old table folder from
 * the packed base, CreateNewTable opens the table that the run writes, and Pack archives the new
 * folder and moves the archive over the packed base. CleanupUnpacked deletes the new folder as
 * well as the old one, so it has to come after Pack. These steps share storage_ and derive their
 * paths from the source name alone.
 */
#include "fbb/diff_base_manager.h"

#include <cerrno>
#include <new>

#include "common/file_ops.h"
#include "common/logger.h"
#include "fbb/diff_table.h"
#include "fbb/tar_archive.h"
#include "name_rules.h"
#include "platform/env.h"

namespace fbb {

namespace {

// Cuts the last part off the link target: /opt/app/agent gives /opt/app, and /agent gives /. A
// link that cannot be read gives an empty string.
std::string ProgramFolder() {
  std::string exe;
  if (Env::Current()->ReadLink("/proc/self/exe", &exe) != 0) return std::string();
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return exe;
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

}  // namespace

DiffBaseTableManager::DiffBaseTableManager(Logger* logger)
    : DiffBaseTableManager(logger, ProgramFolder()) {}

DiffBaseTableManager::DiffBaseTableManager(Logger* logger, const std::string& root)
    : logger_(logger), storage_(new StorageFS(kDiffStorageName, root)) {
  storage_->SetCreateModes(kDiffFileMode, kDiffFolderMode);
}

DiffBaseTableManager::~DiffBaseTableManager() = default;

// The other paths are built on this one: with "/" as separator, docs gives qm-base/docs,
// qm-base/docs_old, qm-base/docs_new and qm-base/docs_new.tar.
std::string DiffBaseTableManager::PackedPath(const std::string& name) const {
  return std::string(kDiffBaseFolder) + storage_->Separator() + name;
}
std::string DiffBaseTableManager::OldTablePath(const std::string& name) const {
  return PackedPath(name) + kDiffOldSuffix;
}
std::string DiffBaseTableManager::NewTablePath(const std::string& name) const {
  return PackedPath(name) + kDiffNewSuffix;
}
std::string DiffBaseTableManager::PackingPath(const std::string& name) const {
  return NewTablePath(name) + kDiffPackingSuffix;
}

// The name is pasted into paths, so the methods that act on storage_ for a name check it here
// first; the path builders themselves do not.
bool DiffBaseTableManager::CheckName(const std::string& name) const {
  if (IsPlainName(name)) return true;
  LOGGER_ERROR(logger_, LogSource::Fbb, "Refused diff base name \"%s\"...",
               DisplayName(name).c_str());
  return false;
}

// The caller owns the table returned; one whose Open fails is deleted here.
DiffTable* DiffBaseTableManager::CreateNewTable(const std::string& name, int mode) {
  if (!CheckName(name)) return nullptr;
  DiffTable* table = new (std::nothrow) DiffTable(logger_, storage_.get());
  if (table == nullptr) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Memory allocation failure...");
    return nullptr;
  }
  if (table->Open(NewTablePath(name), mode) != 0) {
    delete table;
    return nullptr;
  }
  return table;
}

// A folder that Stat does not find counts as removed. Only regular files are unlinked, so anything
// else left inside makes Rmdir fail, and that failure replaces the walk's code with
// kDiffBaseFailed.
int DiffBaseTableManager::RemoveTable(const std::string& folder, bool walk_error_as_status) {
  StorageStat st;
  if (storage_->Stat(folder, &st, true, false) != 0) return 0;
  int result = 0;
  const int walked = storage_->Walk(
      folder,
      [&](const std::string& path) {
        StorageStat entry;
        if (storage_->Stat(path, &entry, true, false) == 0 && entry.kind == kStorageFile)
          storage_->Unlink(path);
      },
      false);
  if (walked != 0) {
    const int err = storage_->LastError();
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to cleanup diff table (%d)...", err);
    result = walk_error_as_status ? ErrnoToStatus(err) : kDiffBaseFailed;
  }
  if (storage_->Rmdir(folder) != 0) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to cleanup diff table (%d)...",
                 storage_->LastError());
    result = kDiffBaseFailed;
  }
  return result;
}

int DiffBaseTableManager::CleanupUnpacked(const std::string& name) {
  if (!CheckName(name)) return kDiffBaseFailed;
  int result = 0;
  // Both folders are tried even when the first fails. If both fail, the code of the old table is
  // returned, as it is assigned last.
  const int fresh = RemoveTable(NewTablePath(name), false);
  if (fresh != 0) result = fresh;
  const int old = RemoveTable(OldTablePath(name), true);
  if (old != 0) result = old;
  return result;
}

int DiffBaseTableManager::Unpack(const std::string& name) {
  if (!CheckName(name)) return kDiffBaseFailed;
  TarArchive tar(logger_, storage_.get());
  if (!tar.Extract(PackedPath(name), OldTablePath(name))) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to unpack tar archive \"%s\" (%d)...",
                 PackedPath(name).c_str(), storage_->LastError());
    return kDiffBaseFailed;
  }
  return 0;
}

int DiffBaseTableManager::Pack(const std::string& name) {
  if (!CheckName(name)) return kDiffBaseFailed;
  const std::string packing = PackingPath(name);
  // Clears what an interrupted Pack may have left; the result is ignored because there is usually
  // nothing to remove.
  storage_->Unlink(packing);
  StorageHandle* out = storage_->OpenFile(packing, kStorageCreateNew);
  if (out == nullptr) {
    LOGGER_ERROR(logger_, LogSource::General, "Tar: Failed to create file %s (%d)...",
                 packing.c_str(), storage_->LastError());
    return kDiffBaseFailed;
  }
  TarArchive tar(logger_, storage_.get());
  tar.Attach(out, packing);
  const bool added = tar.AddTree(NewTablePath(name));
  // Saved before Finish, whose own storage calls could replace the error that AddTree left.
  const int add_error = storage_->LastError();
  // The archive counts only when its end was written and it reached the disk.
  const bool finished = tar.Finish();
  if (!added || !finished) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to create tar archive \"%s\" (%d)...",
                 packing.c_str(), added ? storage_->LastError() : add_error);
    storage_->Unlink(packing);
    return kDiffBaseFailed;
  }
  // rename(2) replaces the old base in one step; until it happens the old
  // base stays whole.
  if (storage_->Rename(packing, PackedPath(name)) != 0) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to rename diff base (%d)...",
                 storage_->LastError());
    storage_->Unlink(packing);
    return kDiffBaseFailed;
  }
  // The rename changes the folder, not the file, so the folder is synced to make the new entry
  // survive a crash.
  StorageHandle* folder = storage_->OpenFile(kDiffBaseFolder, kStorageRead);
  const bool synced = folder != nullptr && storage_->Sync(folder) == 0;
  if (folder != nullptr) storage_->CloseFile(folder, false);
  if (!synced) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to sync diff base folder (%d)...",
                 storage_->LastError());
    return kDiffBaseFailed;
  }
  return 0;
}

int DiffBaseTableManager::DeleteOriginal(const std::string& name) {
  if (!CheckName(name)) return kDiffBaseFailed;
  StorageStat st;
  // No packed base is a success: there is nothing to delete.
  if (storage_->Stat(PackedPath(name), &st, true, false) != 0) return 0;
  if (storage_->Unlink(PackedPath(name)) != 0) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to delete orig Diff base (%d)...",
                 storage_->LastError());
    return kDiffBaseFailed;
  }
  return 0;
}

}  // namespace fbb
