// Linux host of the recovery mounter: libiscsi sessions whose disks are served as FUSE files,
// volumes on loop devices over those files.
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
#include <mutex>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "platform/env.h"
#include "platform/fuse_disk_file.h"
#include "platform/iscsi_host.h"
#include "platform/mount_table.h"

namespace {

// File systems tried in turn; the first the kernel accepts names the volume.
const char* const kFileSystems[] = {"ext4", "ext3", "ext2", "vfat"};
constexpr int kLoopAttempts = 8;
constexpr unsigned long kMountFlags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
// FAT through FUSE where the kernel has no FAT driver; it names its mount after the loop device.
constexpr char kFuseFat[] = "/usr/bin/fusefat";
// NTFS through ntfs-3g (FUSE), installed or unpacked beside the NTFS tools.
const char* const kNtfs3g[] = {"/usr/bin/ntfs-3g", "/bin/ntfs-3g", "/opt/ferro-ntfs/bin/ntfs-3g"};
constexpr uint32_t kNtfsOemOffset = 3;  // OEM id of an NTFS boot sector
constexpr char kNtfsOemId[] = "NTFS    ";
constexpr size_t kNtfsOemBytes = 8;
constexpr uint32_t kLoopReleaseWaitMs = 5000;
constexpr int kIscsiTimeoutSeconds = 30;
constexpr int kReportLunsBytes = 4096;
constexpr int kInquiryBytes = 96;
constexpr uint32_t kVolumeSectorBytes = 512;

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

// Source device of the mount on the absolute path, or empty.
std::string MountedSource(const std::string& absolute) {
  std::string type, source;
  if (!MountAt(absolute, &type, &source)) return std::string();
  return source;
}

std::string Absolute(const std::string& path) { return AbsolutePath(path); }

// The LUN of the target's disk (the first direct-access unit); -1 when it has none.
int FindDiskLun(iscsi_context* context) {
  scsi_task* report = iscsi_reportluns_sync(context, 0, kReportLunsBytes);
  if (report == nullptr) return -1;
  int found = -1;
  auto* list = report->status == SCSI_STATUS_GOOD
                   ? static_cast<scsi_reportluns_list*>(scsi_datain_unmarshall(report))
                   : nullptr;
  for (uint32_t i = 0; list != nullptr && i < list->num && found < 0; ++i) {
    scsi_task* inquiry = iscsi_inquiry_sync(context, list->luns[i], 0, 0, kInquiryBytes);
    if (inquiry == nullptr) continue;
    auto* standard = inquiry->status == SCSI_STATUS_GOOD
                         ? static_cast<scsi_inquiry_standard*>(scsi_datain_unmarshall(inquiry))
                         : nullptr;
    if (standard != nullptr && standard->qualifier == 0 &&
        standard->device_type == SCSI_INQUIRY_PERIPHERAL_DEVICE_TYPE_DIRECT_ACCESS)
      found = list->luns[i];
    scsi_free_scsi_task(inquiry);
  }
  scsi_free_scsi_task(report);
  return found;
}

// Block count and block size of the LUN; false when the target does not say.
bool ReadCapacity(iscsi_context* context, int lun, uint64_t* blocks, uint32_t* blockSize) {
  scsi_task* task = iscsi_readcapacity16_sync(context, lun);
  if (task != nullptr && task->status == SCSI_STATUS_GOOD) {
    auto* cap = static_cast<scsi_readcapacity16*>(scsi_datain_unmarshall(task));
    if (cap != nullptr) {
      *blocks = cap->returned_lba + 1;
      *blockSize = cap->block_length;
    }
    scsi_free_scsi_task(task);
    return cap != nullptr;
  }
  if (task != nullptr) scsi_free_scsi_task(task);
  task = iscsi_readcapacity10_sync(context, lun, 0, 0);
  if (task == nullptr) return false;
  auto* cap = task->status == SCSI_STATUS_GOOD
                  ? static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task))
                  : nullptr;
  if (cap != nullptr) {
    *blocks = static_cast<uint64_t>(cap->lba) + 1;
    *blockSize = cap->block_size;
  }
  scsi_free_scsi_task(task);
  return cap != nullptr;
}

// Reads whole blocks of the LUN over the session; 0 or EIO.
int ReadBlocks(iscsi_context* context, int lun, uint32_t blockSize, uint64_t lba, uint32_t count,
               uint8_t* out) {
  const uint32_t bytes = count * blockSize;
  scsi_task* task =
      iscsi_read16_sync(context, lun, lba, bytes, static_cast<int>(blockSize), 0, 0, 0, 0, 0);
  if (task == nullptr) return EIO;
  int err = EIO;
  if (task->status == SCSI_STATUS_GOOD && task->datain.size >= 0 &&
      static_cast<uint32_t>(task->datain.size) == bytes) {
    std::memcpy(out, task->datain.data, bytes);
    err = 0;
  }
  scsi_free_scsi_task(task);
  return err;
}

// Mounts a FAT volume read-only through fusefat; true once it is mounted.
bool MountFuseFat(const std::string& loop, const std::string& absolute);
// Mounts an NTFS volume read-only through ntfs-3g; true once it is mounted.
bool MountNtfs3g(const std::string& loop, const std::string& absolute);

// Runs a FUSE file-system tool that mounts `loop` on `absolute` and goes to the background
// once the mount is in place; true when the loop device is mounted there.
bool MountThroughTool(const char* tool, const std::vector<std::string>& options,
                      const std::string& loop, const std::string& absolute) {
  Env* env = Env::Current();
  struct stat st;
  if (env->Stat(tool, &st, true) != 0) return false;
  SpawnOptions opts;
  opts.argv.push_back(tool);
  opts.argv.insert(opts.argv.end(), options.begin(), options.end());
  opts.argv.push_back(loop);
  opts.argv.push_back(absolute);
  pid_t pid = env->Spawn(opts, nullptr, nullptr);
  if (pid <= 0) return false;
  // The daemon's first process ends once the mount is in place.
  int status = 0;
  if (env->WaitPid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  if (MountedSource(absolute) == loop) return true;
  umount2(absolute.c_str(), UMOUNT_NOFOLLOW);
  return false;
}

bool MountFuseFat(const std::string& loop, const std::string& absolute) {
  return MountThroughTool(kFuseFat, {"-o", "ro,nosuid,nodev,noexec,fsname=" + loop}, loop,
                          absolute);
}

bool MountNtfs3g(const std::string& loop, const std::string& absolute) {
  for (const char* tool : kNtfs3g)
    if (MountThroughTool(tool, {"-o", "ro,nosuid,nodev,noexec"}, loop, absolute)) return true;
  return false;
}

// Whether the volume at offset of the open disk starts with an NTFS boot sector.
bool IsNtfsVolume(int disk, uint64_t offset) {
  char oem[kNtfsOemBytes];
  const int64_t got =
      Env::Current()->PRead(disk, oem, sizeof oem, static_cast<int64_t>(offset + kNtfsOemOffset));
  return got == static_cast<int64_t>(sizeof oem) && std::memcmp(oem, kNtfsOemId, sizeof oem) == 0;
}

class LinuxIscsiHost : public IscsiHost {
 public:
  LinuxIscsiHost(const std::string& initiator, const std::string& diskRoot)
      : initiator_(initiator), disk_root_(diskRoot) {}
  ~LinuxIscsiHost() override {
    // Volume files read the disks' files: they go first.
    volumes_.clear();
    for (auto& s : sessions_) {
      // A disk still in use stays mounted, dead, for the replay (as after a crash).
      s.second.disk.reset();
      iscsi_logout_sync(s.second.context);
      iscsi_destroy_context(s.second.context);
    }
  }

  uint32_t Login(const std::string& address, uint16_t port, const std::string& target,
                 uint64_t* session, std::string* device) override {
    // The target name becomes the disk's folder.
    if (target.empty() || target.find('/') != std::string::npos || target == "." ||
        target == ".." || target.find(',') != std::string::npos)
      return EINVAL;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const auto& s : sessions_)
        if (s.second.target == target) return EEXIST;
    }
    iscsi_context* context = iscsi_create_context(initiator_.c_str());
    if (context == nullptr) return ENOMEM;
    iscsi_set_targetname(context, target.c_str());
    iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(context, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_timeout(context, kIscsiTimeoutSeconds);
    const std::string portal = address + ":" + std::to_string(port);
    if (iscsi_connect_sync(context, portal.c_str()) != 0) {
      iscsi_destroy_context(context);
      return ECONNREFUSED;
    }
    if (iscsi_login_sync(context) != 0) {
      iscsi_destroy_context(context);
      return EACCES;
    }
    const int lun = FindDiskLun(context);
    uint64_t blocks = 0;
    uint32_t blockSize = 0;
    if (lun < 0 || !ReadCapacity(context, lun, &blocks, &blockSize)) {
      iscsi_logout_sync(context);
      iscsi_destroy_context(context);
      return ENODEV;
    }
    // The disk is read over the session only, through a file of our own.
    std::unique_ptr<FuseDiskFile> disk(new (std::nothrow) FuseDiskFile(
        [context, lun, blockSize](uint64_t lba, uint32_t count, uint8_t* out) {
          return ReadBlocks(context, lun, blockSize, lba, count, out);
        },
        blocks, blockSize, target));
    const int started = disk ? disk->Start(DiskFolder(target)) : ENOMEM;
    if (started != 0) {
      disk.reset();
      iscsi_logout_sync(context);
      iscsi_destroy_context(context);
      return static_cast<uint32_t>(started);
    }
    std::lock_guard<std::mutex> hold(lock_);
    const uint64_t id = ++last_session_;
    *device = disk->FilePath();
    sessions_[id].target = target;
    sessions_[id].context = context;
    sessions_[id].disk = std::move(disk);
    *session = id;
    return 0;
  }

  uint32_t Logout(uint64_t session) override {
    iscsi_context* context = nullptr;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = sessions_.find(session);
      if (it == sessions_.end()) return 0;
      // The disk's file goes first; while a loop device still reads it, the session stays.
      if (int err = it->second.disk->Stop()) return static_cast<uint32_t>(err);
      context = it->second.context;
      sessions_.erase(it);
    }
    iscsi_logout_sync(context);
    iscsi_destroy_context(context);
    return 0;
  }

  uint32_t ServeVolume(const std::string& group, const std::string& volume, uint64_t size,
                       VolumeRead read, std::string* file) override {
    // Both names become folders and the group's name the mount's fsname.
    if (!IsPlainName(group) || !IsPlainName(volume) || size == 0 || size % kVolumeSectorBytes != 0)
      return EINVAL;
    std::lock_guard<std::mutex> hold(lock_);
    auto& served = volumes_[group];
    if (served.count(volume) != 0) return EEXIST;
    std::unique_ptr<FuseDiskFile> disk(new (std::nothrow) FuseDiskFile(
        [read](uint64_t lba, uint32_t count, uint8_t* out) {
          return read(lba * kVolumeSectorBytes, out, uint64_t(count) * kVolumeSectorBytes);
        },
        size / kVolumeSectorBytes, kVolumeSectorBytes, group));
    const int started = disk ? disk->Start(DiskFolder(group) + "/" + volume) : ENOMEM;
    if (started != 0) {
      if (served.empty()) volumes_.erase(group);
      return static_cast<uint32_t>(started);
    }
    *file = disk->FilePath();
    served[volume] = std::move(disk);
    return 0;
  }

  uint32_t RetireVolumes(const std::string& group) override {
    if (!IsPlainName(group)) return EINVAL;
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = volumes_.find(group);
      if (it != volumes_.end()) {
        for (auto v = it->second.begin(); v != it->second.end();) {
          if (int err = v->second->Stop()) return static_cast<uint32_t>(err);
          v = it->second.erase(v);  // its disks are closed with it
        }
        volumes_.erase(it);
      }
    }
    // What a process that is gone left: its volume files, dead, below the group's folder.
    Env* env = Env::Current();
    const std::string folder = DiskFolder(group);
    std::vector<std::string> names;
    if (env->ListDir(folder.c_str(), &names) != 0)
      return env->LastErrno() == ENOENT ? 0 : static_cast<uint32_t>(env->LastErrno());
    for (const std::string& name : names) {
      if (!IsPlainName(name)) continue;
      if (int err = ReleaseFuseDiskMount(folder + "/" + name)) return static_cast<uint32_t>(err);
    }
    if (env->Rmdir(folder.c_str()) != 0 && env->LastErrno() != ENOENT)
      return static_cast<uint32_t>(env->LastErrno());
    return 0;
  }

  uint32_t ReleaseTarget(const std::string& target) override {
    if (target.empty() || target.find('/') != std::string::npos || target == "." || target == "..")
      return EINVAL;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const auto& s : sessions_)
        if (s.second.target == target) return 0;  // a live session: its logout takes the disk
    }
    return static_cast<uint32_t>(ReleaseFuseDiskMount(DiskFolder(target)));
  }

  bool ListSessions(std::map<std::string, uint64_t>* out) override {
    // A session lives in the process that logged in: one of a process that died is gone.
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& s : sessions_) (*out)[s.second.target] = s.first;
    return true;
  }

  int64_t ReadDisk(const std::string& device, uint64_t offset, void* buffer,
                   size_t length) override {
    Env* env = Env::Current();
    int fd = env->Open(device.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    // A short read is only the end of the disk: an error in the rest of the range fails it all.
    uint8_t* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    int err = 0;
    while (done < length) {
      const int64_t got =
          env->PRead(fd, out + done, length - done, static_cast<int64_t>(offset + done));
      if (got < 0 && env->LastErrno() == EINTR) continue;
      if (got < 0) {
        err = env->LastErrno();
        break;
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    env->Close(fd);
    env->SetErrno(err);
    return err != 0 ? -1 : static_cast<int64_t>(done);
  }

  uint64_t DiskSize(const std::string& device) override {
    struct stat st;
    if (Env::Current()->Stat(device.c_str(), &st, true) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<uint64_t>(st.st_size);
  }

  uint32_t MountVolume(const std::string& device, uint64_t offset, uint64_t size,
                       const std::string& mount_path, std::string* file_system) override {
    Env* env = Env::Current();
    const std::string absolute = Absolute(mount_path);
    if (absolute.empty()) return EINVAL;
    if (int err = MakeFolders(absolute)) return static_cast<uint32_t>(err);
    int image = env->Open(device.c_str(), O_RDONLY, 0);
    if (image < 0) return static_cast<uint32_t>(env->LastErrno());
    std::string loop;
    int loopFd = -1;
    const bool ntfs = IsNtfsVolume(image, offset);
    uint32_t result = AttachLoop(image, offset, size, &loop, &loopFd);
    env->Close(image);
    if (result != 0) return result;
    result = ENODEV;
    if (ntfs && MountNtfs3g(loop, absolute)) {
      *file_system = "ntfs";
      result = 0;
    }
    for (const char* type : kFileSystems) {
      if (ntfs) break;
      // A journal that needs replaying cannot be replayed on a read-only device: skip it.
      const bool journalled = std::strcmp(type, "ext4") == 0 || std::strcmp(type, "ext3") == 0;
      if (mount(loop.c_str(), absolute.c_str(), type, kMountFlags,
                journalled ? "noload" : nullptr) == 0) {
        *file_system = type;
        result = 0;
        break;
      }
    }
    if (result != 0 && !ntfs && MountFuseFat(loop, absolute)) {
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
    if (env->Rmdir(absolute.c_str()) != 0 && env->LastErrno() != ENOENT)
      return static_cast<uint32_t>(env->LastErrno());
    return 0;
  }

 private:
  struct Session {
    std::string target;
    iscsi_context* context = nullptr;
    std::unique_ptr<FuseDiskFile> disk;
  };

  std::string DiskFolder(const std::string& target) const { return disk_root_ + "/" + target; }

  // One path component that may also stand in the mount's options.
  static bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/,=") == std::string::npos;
  }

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

  std::string initiator_;
  std::string disk_root_;
  std::mutex lock_;
  std::map<uint64_t, Session> sessions_;
  // Volume files by group and volume.
  std::map<std::string, std::map<std::string, std::unique_ptr<FuseDiskFile>>> volumes_;
  uint64_t last_session_ = 0;
};

}  // namespace

std::unique_ptr<IscsiHost> MakeLinuxIscsiHost(const std::string& initiator_name,
                                              const std::string& disk_root) {
  return std::unique_ptr<IscsiHost>(new (std::nothrow) LinuxIscsiHost(initiator_name, disk_root));
}
