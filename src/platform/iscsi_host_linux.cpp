// Linux host of the recovery mounter: libiscsi sessions, image files as disks, loop mounts.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
}

#include "platform/env.h"
#include "platform/iscsi_host.h"

namespace {

// File systems tried in turn; the first the kernel accepts names the volume.
const char* const kFileSystems[] = {"ext4", "ext3", "ext2", "vfat"};
constexpr int kLoopAttempts = 8;
constexpr unsigned long kMountFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
// FAT through FUSE where the kernel has no FAT driver; it names its mount after the loop device.
constexpr char kFuseFat[] = "/usr/bin/fusefat";
constexpr uint32_t kLoopReleaseWaitMs = 5000;

// Waits until the loop device no longer has a backing file (its last user closed it).
void WaitLoopReleased(const std::string& loop) {
  Env* env = Env::Current();
  const std::string backing = "/sys/block/" + loop.substr(5) + "/loop/backing_file";
  struct stat st;
  for (uint32_t waited = 0; waited < kLoopReleaseWaitMs; waited += 20) {
    if (env->Stat(backing.c_str(), &st, true) != 0) return;
    env->SleepMillis(20);
  }
}

// Mounts a FAT volume read-only through fusefat; true once it is mounted.
bool MountFuseFat(const std::string& loop, const std::string& absolute);

// Undoes octal escapes of /proc/self/mountinfo fields.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = text[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Source device of the mount on the absolute path, or empty.
std::string MountedSource(const std::string& absolute) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::string found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (Unescape(point) != absolute) continue;
    std::string word;
    while (fields >> word && word != "-") {
    }
    std::string type, source;
    fields >> type >> source;
    found = Unescape(source);  // the last mount on the path is the visible one
  }
  return found;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd;
  if (Env::Current()->GetCwd(&cwd) != 0) return std::string();
  return cwd + "/" + path;
}

// Makes every missing folder of the path.
int MakeFolders(const std::string& path) {
  Env* env = Env::Current();
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (env->Mkdir(part.c_str(), 0700) != 0 && env->LastErrno() != EEXIST) return env->LastErrno();
  }
  return 0;
}

bool MountFuseFat(const std::string& loop, const std::string& absolute) {
  Env* env = Env::Current();
  struct stat st;
  if (env->Stat(kFuseFat, &st, true) != 0) return false;
  SpawnOptions opts;
  opts.argv = {kFuseFat, "-o", "ro,nosuid,nodev,noexec,fsname=" + loop, loop, absolute};
  pid_t pid = env->Spawn(opts, nullptr, nullptr);
  if (pid <= 0) return false;
  // The daemon's first process ends once the mount is in place.
  int status = 0;
  if (env->WaitPid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  if (MountedSource(absolute) == loop) return true;
  umount2(absolute.c_str(), UMOUNT_NOFOLLOW);
  return false;
}

class LinuxIscsiHost : public IscsiHost {
 public:
  LinuxIscsiHost(const std::map<std::string, std::string>& images, const std::string& initiator)
      : images_(images), initiator_(initiator) {}
  ~LinuxIscsiHost() override {
    for (auto& s : sessions_) {
      iscsi_logout_sync(s.second.context);
      iscsi_destroy_context(s.second.context);
    }
  }

  uint32_t Login(const std::string& address, uint16_t port, const std::string& target, uint64_t* session,
                 std::string* device) override {
    auto image = images_.find(target);
    if (image == images_.end()) return ENOENT;
    iscsi_context* context = iscsi_create_context(initiator_.c_str());
    if (context == nullptr) return ENOMEM;
    iscsi_set_targetname(context, target.c_str());
    iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(context, ISCSI_HEADER_DIGEST_NONE);
    const std::string portal = address + ":" + std::to_string(port);
    if (iscsi_connect_sync(context, portal.c_str()) != 0) {
      iscsi_destroy_context(context);
      return ECONNREFUSED;
    }
    if (iscsi_login_sync(context) != 0) {
      iscsi_destroy_context(context);
      return EACCES;
    }
    std::lock_guard<std::mutex> hold(lock_);
    const uint64_t id = ++lastSession_;
    sessions_[id] = Session{target, context};
    *session = id;
    *device = image->second;
    return 0;
  }

  uint32_t Logout(uint64_t session) override {
    iscsi_context* context = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = sessions_.find(session);
      if (it == sessions_.end()) return 0;
      context = it->second.context;
      sessions_.erase(it);
    }
    iscsi_logout_sync(context);
    iscsi_destroy_context(context);
    return 0;
  }

  bool ListSessions(std::map<std::string, uint64_t>* out) override {
    // A session lives in the process that logged in: one of a process that died is gone.
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& s : sessions_) (*out)[s.second.target] = s.first;
    return true;
  }

  int64_t ReadDisk(const std::string& device, uint64_t offset, void* buffer, size_t length) override {
    Env* env = Env::Current();
    int fd = env->Open(device.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    int64_t got = env->PRead(fd, buffer, length, static_cast<int64_t>(offset));
    int err = env->LastErrno();
    env->Close(fd);
    env->SetErrno(err);
    return got;
  }

  uint64_t DiskSize(const std::string& device) override {
    struct stat st;
    if (Env::Current()->Stat(device.c_str(), &st, true) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  uint32_t MountVolume(const std::string& device, uint64_t offset, uint64_t size, const std::string& mount_path,
                       std::string* file_system) override {
    Env* env = Env::Current();
    const std::string absolute = Absolute(mount_path);
    if (absolute.empty()) return EINVAL;
    if (int err = MakeFolders(absolute)) return static_cast<uint32_t>(err);
    int image = env->Open(device.c_str(), O_RDONLY, 0);
    if (image < 0) return static_cast<uint32_t>(env->LastErrno());
    std::string loop;
    int loopFd = -1;
    uint32_t result = AttachLoop(image, offset, size, &loop, &loopFd);
    env->Close(image);
    if (result != 0) return result;
    result = ENODEV;
    for (const char* type : kFileSystems) {
      // A journal that needs replaying cannot be replayed on a read-only device: skip it.
      const bool journalled = std::strcmp(type, "ext4") == 0 || std::strcmp(type, "ext3") == 0;
      if (mount(loop.c_str(), absolute.c_str(), type, kMountFlags, journalled ? "noload" : nullptr) == 0) {
        *file_system = type;
        result = 0;
        break;
      }
    }
    if (result != 0 && MountFuseFat(loop, absolute)) {
      *file_system = "vfat";
      result = 0;
    }
    if (result != 0) {
      ioctl(loopFd, LOOP_CLR_FD, 0);
      env->Rmdir(absolute.c_str());
    }
    // The loop device clears itself once its mount goes (autoclear).
    env->Close(loopFd);
    return result;
  }

  uint32_t UnmountVolume(const std::string& mount_path) override {
    Env* env = Env::Current();
    const std::string absolute = Absolute(mount_path);
    if (absolute.empty()) return EINVAL;
    const std::string source = MountedSource(absolute);
    if (!source.empty()) {
      // No lazy detach: a mount that cannot go is reported, not hidden.
      if (umount2(absolute.c_str(), UMOUNT_NOFOLLOW) != 0) return static_cast<uint32_t>(errno);
      if (source.compare(0, 9, "/dev/loop") == 0) {
        int fd = env->Open(source.c_str(), O_RDONLY, 0);
        if (fd >= 0) {
          ioctl(fd, LOOP_CLR_FD, 0);  // ENXIO when autoclear freed it already
          env->Close(fd);
        }
        // A FUSE daemon lets go of its device only after the unmount.
        WaitLoopReleased(source);
      }
    }
    if (env->Rmdir(absolute.c_str()) != 0 && env->LastErrno() != ENOENT) return static_cast<uint32_t>(env->LastErrno());
    return 0;
  }

 private:
  struct Session {
    std::string target;
    iscsi_context* context;
  };

  uint32_t AttachLoop(int image, uint64_t offset, uint64_t size, std::string* loop, int* loopFd) {
    Env* env = Env::Current();
    int control = env->Open("/dev/loop-control", O_RDWR, 0);
    if (control < 0) return static_cast<uint32_t>(env->LastErrno());
    uint32_t result = EBUSY;
    for (int attempt = 0; attempt < kLoopAttempts; ++attempt) {
      int number = ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        result = static_cast<uint32_t>(errno);
        break;
      }
      std::string path = "/dev/loop" + std::to_string(number);
      int fd = env->Open(path.c_str(), O_RDONLY, 0);
      if (fd < 0) {
        result = static_cast<uint32_t>(env->LastErrno());
        continue;
      }
      loop_info64 info;
      std::memset(&info, 0, sizeof info);
      info.lo_offset = offset;
      info.lo_sizelimit = size;
      info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
      // Backing file and settings in one step: a process that dies here never leaves a
      // device bound without its autoclear flag.
      loop_config config;
      std::memset(&config, 0, sizeof config);
      config.fd = static_cast<uint32_t>(image);
      config.info = info;
      if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        *loop = path;
        *loopFd = fd;
        result = 0;
        break;
      }
      result = static_cast<uint32_t>(errno);
      if (result == EBUSY) {
        env->Close(fd);
        continue;  // another process took it first
      }
      // Kernels without the one-step call bind first and set the flags after.
      if (ioctl(fd, LOOP_SET_FD, image) != 0) {
        result = static_cast<uint32_t>(errno);
        env->Close(fd);
        if (result == EBUSY) continue;  // another process took it first
        break;
      }
      if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
        result = static_cast<uint32_t>(errno);
        ioctl(fd, LOOP_CLR_FD, 0);
        env->Close(fd);
        break;
      }
      *loop = path;
      *loopFd = fd;
      result = 0;
      break;
    }
    env->Close(control);
    return result;
  }

  std::map<std::string, std::string> images_;
  std::string initiator_;
  std::mutex lock_;
  std::map<uint64_t, Session> sessions_;
  uint64_t lastSession_ = 0;
};

}  // namespace

std::unique_ptr<IscsiHost> MakeLinuxIscsiHost(const std::map<std::string, std::string>& images,
                                              const std::string& initiator_name) {
  return std::unique_ptr<IscsiHost>(new (std::nothrow) LinuxIscsiHost(images, initiator_name));
}
