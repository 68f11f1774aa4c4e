#include "fbb/volume_fs.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "common/file_ops.h"
#include "common/logger.h"
#include "platform/env.h"

namespace fbb {

VolumeFS::VolumeFS(std::string name, std::string device)
    : StorageFS(std::move(name), std::move(device)), mount_link_(std::string(kMountFolder) + "/" + name_) {}

VolumeFS::~VolumeFS() { Detach(false); }

int VolumeFS::Mount() {
    if (root_.empty()) return 1;
    Env* env = Env::Current();
    std::string target = root_;
    if (target.front() != '/') {
        // The link lives one folder down: a relative target would point elsewhere.
        std::string cwd;
        if (env->GetCwd(&cwd) != 0) {
            const int err = env->LastErrno();
            LOG_ERROR(LogSource::FileSystem, "Mounting failed (%d)...", err);
            return err;
        }
        target = cwd + "/" + target;
    }
    if (target.back() != '/') target += '/';
    if (env->Symlink(target.c_str(), mount_link_.c_str()) != 0) {
        const int err = env->LastErrno();
        LOG_ERROR(LogSource::FileSystem, "Mounting failed (%d)...", err);
        return err;
    }
    return 0;
}

void VolumeFS::Detach(bool) {
    if (root_.empty()) return;
    const std::string link = LinkPath();
    if (UnlinkRetry(link.c_str()) != 0) {
        LOG_ERROR(LogSource::FileSystem, "Failed to remove mounted snapshot (%s) error = (%d)...", link.c_str(),
                  Env::Current()->LastErrno());
    }
    root_.clear();
}

bool VolumeFS::CheckMount(const std::string& link) {
    Env* env = Env::Current();
    struct stat st;
    if (env->Stat(link.c_str(), &st, false) != 0 || !S_ISLNK(st.st_mode)) return false;
    std::string target;
    if (env->ReadLink(link.c_str(), &target) != 0 || target.empty()) {
        LOG_WARN(LogSource::FileSystem, "Failed to resolve target of mount \"%s\" (error %lu)...", link.c_str(),
                 static_cast<unsigned long>(env->LastErrno()));
        return false;
    }
    const int fd = env->Open(target.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        LOG_WARN(LogSource::FileSystem, "Target \"%s\" of mount \"%s\" is not accessible...", target.c_str(),
                 link.c_str());
        return false;
    }
    env->Close(fd);
    return true;
}

}  // namespace fbb
