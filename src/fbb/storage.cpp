/*
 * Supplies the parts of Storage that need no file system calls of their own: fallbacks a concrete
 * storage may override, and checks built on its pure virtual operations. OpenReadOnly wraps a
 * handle in a file object that closes it again, and CheckWritable tries a real create and delete.
 * Error numbers come from LastError, so read it before another operation can replace them.
 */
#include "fbb/storage.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <utility>

#include "common/file_ops.h"
#include "platform/env.h"
#include "platform/guid.h"

namespace {

// A file of a Storage open for reading.
class StorageReadOnlyFile : public ReadOnlyFile {
 public:
  StorageReadOnlyFile(Storage* storage, StorageHandle* handle)
      : storage_(storage), handle_(handle) {}
  // The file owns the handle but only borrows the storage, which must therefore outlive it.
  ~StorageReadOnlyFile() override { storage_->Close(handle_); }

  int64_t Read(uint8_t* buffer, size_t length, int* error) override {
    const int64_t n = storage_->Read(handle_, buffer, length);
    if (n < 0) *error = storage_->LastError();
    return n;
  }

 private:
  Storage* storage_;
  StorageHandle* handle_;
};

}  // namespace

Storage::Storage(std::string name, std::string root)
    : name_(std::move(name)), root_(std::move(root)) {}

std::unique_ptr<ReadOnlyFile> Storage::OpenReadOnly(const std::string& path, int* error) {
  StorageHandle* handle = OpenFile(path, kStorageRead);
  if (handle == nullptr) {
    *error = LastError();
    return nullptr;
  }
  // The nothrow form yields null instead of an exception, so the handle can still be closed when
  // memory runs out.
  std::unique_ptr<ReadOnlyFile> file(new (std::nothrow) StorageReadOnlyFile(this, handle));
  if (file == nullptr) {
    Close(handle);
    *error = ENOMEM;
  }
  return file;
}

int Storage::CheckWritable() {
  uint8_t id[16];
  if (Env::Current()->RandomBytes(id, sizeof id) != 0) return ErrnoToStatus(LastError());
  const std::string probe = FormatGuidText(id, false);
  // Create-new with a random name cannot overwrite an existing file; a clash fails with EEXIST
  // instead.
  StorageHandle* h = OpenFile(probe, kStorageCreateNew);
  if (h == nullptr) {
    const int err = LastError();
    return err == EACCES ? kFileStatusAccessDenied : ErrnoToStatus(err);
  }
  Close(h);
  // A root where the probe can be created but not deleted is reported as a failure too.
  if (Unlink(probe) != 0) return ErrnoToStatus(LastError());
  return 0;
}

int Storage::CloseFile(StorageHandle* handle, bool /*sync*/) { return Close(handle); }

int Storage::ErrorStatus(int err, bool not_found_as_folder) {
  const int status = ErrnoToStatus(err);
  return (not_found_as_folder && status == kFileStatusNotFound) ? kFileStatusIsFolder : status;
}

int Storage::Release() {
  Detach(false);
  return 0;
}

// These defaults report success without touching the output strings, so a 0 does not mean they
// were filled.
int Storage::GetSecurity(const std::string&, std::string*, std::string*, std::string*) { return 0; }
int Storage::SetSecurity(const std::string&, const std::string&, const std::string&,
                         const std::string&) {
  return 0;
}
uint32_t Storage::GetAttributes(const std::string&) { return 0; }
int Storage::SetAttributes(const std::string&, uint32_t) { return 0; }
int Storage::SetTimes(const std::string&, uint64_t, uint64_t) { return 0; }

// Goes by the stat the caller already holds and ignores the path, so nothing is looked up again.
bool Storage::IsFolder(const std::string&, const StorageStat* st) {
  return st->kind == kStorageFolder;
}
bool Storage::IsFile(const std::string&, const StorageStat* st) { return st->kind == kStorageFile; }
bool Storage::IsLink(const std::string&, const StorageStat* st) { return st->kind == kStorageLink; }

bool Storage::IsFolderPath(const std::string& path) {
  StorageStat st;
  // A failed lookup and an item of another kind both give false; a caller cannot tell them apart
  // here.
  return RequireFolder(path, &st) == 0 && st.kind == kStorageFolder;
}

bool Storage::IsFilePath(const std::string& path) {
  StorageStat st;
  return RequireFile(path, &st) == 0 && st.kind == kStorageFile;
}

StorageHandle* Storage::OpenFileEx(const std::string& path, int mode, int /*kind*/) {
  return OpenFile(path, mode);
}

// Fails without calling the callback, so a storage must override this to offer listings with
// stats.
int Storage::WalkWithStat(const std::string&, const WalkStatCallback&, bool) { return -1; }
