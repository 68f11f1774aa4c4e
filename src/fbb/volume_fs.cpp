/*
 * Makes a device path reachable through a symbolic link and removes that link again. Mount and
 * LinkReachesDevice both take the link text from LinkTarget, so the check compares with what
 * mounting would write. A non-empty root_ means there is a link to remove: Detach, also run by the
 * destructor, empties it, and Forget empties it to leave the link alone.
 */
#include "fbb/volume_fs.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "common/file_ops.h"
#include "common/logger.h"
#include "platform/env.h"

namespace fbb {

VolumeFS::VolumeFS(std::string name, std::string device)
    : StorageFS(std::move(name), std::move(device)),
      mount_link_(std::string(kMountFolder) + "/" + name_) {}

VolumeFS::~VolumeFS() { Detach(false); }

int VolumeFS::LinkTarget(const std::string& device, std::string* target) {
  if (device.empty()) return 1;
  *target = device;
  if (target->front() != '/') {
    // The link lives one folder down: a relative target would point elsewhere.
    std::string cwd;
    if (Env::Current()->GetCwd(&cwd) != 0) return Env::Current()->LastErrno();
    *target = cwd + "/" + *target;
  }
  // CheckMount compares texts exactly, so "/dev/x" and "/dev/x/" must both come out as "/dev/x/".
  if (target->back() != '/') *target += '/';
  return 0;
}

int VolumeFS::Mount() {
  if (root_.empty()) return 1;
  Env* env = Env::Current();
  std::string target;
  const int failed = LinkTarget(root_, &target);
  if (failed != 0) {
    LOG_ERROR(LogSource::FileSystem, "Mounting failed (%d)...", failed);
    return failed;
  }
  if (env->Symlink(target.c_str(), mount_link_.c_str()) != 0) {
    const int err = env->LastErrno();
    LOG_ERROR(LogSource::FileSystem, "Mounting failed (%d)...", err);
    return err;
  }
  return 0;
}

bool VolumeFS::LinkReachesDevice() const {
  std::string target;
  // For a relative device the target depends on the current folder, so this agrees with Mount only
  // while that folder is the same.
  return LinkTarget(root_, &target) == 0 && CheckMount(LinkPath(), target);
}

void VolumeFS::Detach(bool) {
  if (root_.empty()) return;
  const std::string link = LinkPath();
  if (UnlinkRetry(link.c_str()) != 0) {
    LOG_ERROR(LogSource::FileSystem, "Failed to remove mounted snapshot (%s) error = (%d)...",
              link.c_str(), Env::Current()->LastErrno());
  }
  // Cleared even when the removal failed, so a later Detach or the destructor does not try again.
  root_.clear();
}

bool VolumeFS::CheckMount(const std::string& link, const std::string& expected) {
  Env* env = Env::Current();
  struct stat st;
  // The link itself has to be examined: a followed link would show the type of its target and fail
  // S_ISLNK.
  if (env->Stat(link.c_str(), &st, false) != 0 || !S_ISLNK(st.st_mode)) return false;
  std::string target;
  if (env->ReadLink(link.c_str(), &target) != 0 || target.empty()) {
    LOG_WARN(LogSource::FileSystem, "Failed to resolve target of mount \"%s\" (error %lu)...",
             link.c_str(), static_cast<unsigned long>(env->LastErrno()));
    return false;
  }
  // A link left for another device (an older snapshot, or one planted there) is never reused.
  if (target != expected) {
    LOG_WARN(LogSource::FileSystem, "Mount \"%s\" leads to \"%s\", not to \"%s\"...", link.c_str(),
             target.c_str(), expected.c_str());
    return false;
  }
  // The open only proves that the target is accessible; the descriptor is closed at once.
  const int fd = env->Open(target.c_str(), O_RDONLY, 0);
  if (fd < 0) {
    LOG_WARN(LogSource::FileSystem, "Target \"%s\" of mount \"%s\" is not accessible...",
             target.c_str(), link.c_str());
    return false;
  }
  env->Close(fd);
  return true;
}

}  // namespace fbb
