/*
 * Turns a source path into a storage rooted at the item's parent folder, plus the item's own name.
 * A path with the device marker has its volume mounted first, and the storage is then rooted at or
 * below the mount's link; other paths are used directly. The storages go into the caller's list,
 * which owns them and so decides how long a mount lasts.
 */
#include "fbb/source_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/file_ops.h"
#include "common/logger.h"
#include "fbb/storage_env.h"
#include "fbb/volume_fs.h"
#include "name_rules.h"
#include "platform/env.h"

namespace fbb {

bool SplitParentPath(const std::string& path, std::string* parent, std::string* last) {
  // "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and a trailing slash gives an empty last
  // part.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    LOG_ERROR(LogSource::Fbb, "Failed to parse source endpoint path \"%s\"...",
              DisplayName(path).c_str());
    return false;
  }
  *parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  *last = path.substr(slash + 1);
  return true;
}

namespace {

// Mounts the volume, reusing a link only when it leads to this very device; any other link is
// removed (as a link: what it points at is never touched) and made anew. 0 or -1.
int MountVolume(VolumeFS* volume) {
  Env* env = Env::Current();
  const std::string link = volume->LinkPath();
  struct stat st;
  if (env->Stat(link.c_str(), &st, false) == 0) {
    if (volume->LinkReachesDevice()) {
      LOG_LOG(LogSource::FileSystem, "Reusing existing valid mount \"%s\"...", link.c_str());
      return 0;
    }
    LOG_LOG(LogSource::FileSystem, "Replacing mount \"%s\" that does not lead to \"%s\"...",
            link.c_str(), volume->Root().c_str());
    // A directory cannot be removed with unlink, so the kind found by Stat picks the call.
    const int removed = S_ISDIR(st.st_mode) ? env->Rmdir(link.c_str()) : UnlinkRetry(link.c_str());
    if (removed != 0) {
      LOG_ERROR(LogSource::FileSystem, "Failed to remove \"%s\" (error %lu)...", link.c_str(),
                static_cast<unsigned long>(env->LastErrno()));
      LOG_ERROR(LogSource::FileSystem, "Failed to remove stale mount \"%s\"...", link.c_str());
      return -1;
    }
    const int err = volume->Mount();
    if (err != 0) {
      LOG_ERROR(LogSource::FileSystem, "Failed to mount block device after stale cleanup (%hu)...",
                static_cast<unsigned short>(err));
      return -1;
    }
    return 0;
  }
  const int err = volume->Mount();
  if (err != 0) {
    LOG_ERROR(LogSource::FileSystem, "Failed to mount block device (%hu)...",
              static_cast<unsigned short>(err));
    return -1;
  }
  return 0;
}

}  // namespace

Storage* OpenSourceStorage(const std::string& path, const std::string& name, StorageList* owned,
                           std::string* item) {
  if (!IsPlainName(name)) {
    LOG_ERROR(LogSource::Fbb, "Refused source storage name \"%s\"...", DisplayName(name).c_str());
    return nullptr;
  }
  const size_t marker_length = std::strlen(kSourceDeviceMarker);
  // Paths of six characters or fewer are not searched for the five-character marker and count as
  // plain.
  const size_t p = path.size() > 6 ? path.find(kSourceDeviceMarker) : std::string::npos;
  std::string parent;
  std::string last;
  if (p != std::string::npos) {
    std::unique_ptr<VolumeFS> volume(new VolumeFS(name, path.substr(0, p)));
    if (MountVolume(volume.get()) != 0) {
      volume->Forget();  // whatever link is there is not ours to remove
      return nullptr;
    }
    // Read before the move below, which leaves volume empty.
    const std::string link = volume->LinkPath();
    // The volume joins the list before the inner path is split; if the split fails, the mount
    // lasts until the caller drops the entry.
    owned->push_back(std::move(volume));
    if (!SplitParentPath(path.substr(p + marker_length), &parent, &last)) return nullptr;
    // An inner path "dir/f" makes the folder "dir" under the link the root and "f" the item; "/f"
    // has the parent "/", so the link itself becomes the root.
    const std::string root = parent == "/" ? link : link + "/" + parent;
    owned->push_back(std::unique_ptr<Storage>(new StorageFS(name, root)));
  } else {
    if (!SplitParentPath(path, &parent, &last)) return nullptr;
    owned->push_back(std::unique_ptr<Storage>(new StorageFS(name, parent)));
  }
  *item = last;
  // A borrowed pointer to the storage just added, valid while the list keeps that entry.
  return owned->back().get();
}

}  // namespace fbb
