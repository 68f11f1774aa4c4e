#pragma once
// The host's iSCSI initiator, its disks and their volumes, behind one interface so that
// the recovery mounter can be driven against a real host or against one that fails on cue.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

class IscsiHost {
 public:
  virtual ~IscsiHost() = default;
  // Logs in to `target` at address:port; 0 with the session id and the path of a read-only
  // file holding the disk the target exposes (read over the session), else an error number.
  virtual uint32_t Login(const std::string& address, uint16_t port, const std::string& target,
                         uint64_t* session, std::string* device) = 0;
  // 0, EBUSY while the session's disk is still in use, else an error number.
  virtual uint32_t Logout(uint64_t session) = 0;
  // Frees what a session of `target` left on this host when its process ended without a
  // logout (the disk's file); 0 also when nothing is left or a live session holds it,
  // EBUSY while the disk is in use, else an error number.
  virtual uint32_t ReleaseTarget(const std::string& target) = 0;
  // Target name -> session id of every session of this host; false when unknown.
  virtual bool ListSessions(std::map<std::string, uint64_t>* sessions) = 0;
  // Bytes of the disk at offset; the count read, or -1 (errno set).
  virtual int64_t ReadDisk(const std::string& device, uint64_t offset, void* buffer,
                           size_t length) = 0;
  // Size of the disk in bytes; 0 when unknown.
  virtual uint64_t DiskSize(const std::string& device) = 0;
  // Mounts the volume at [offset, offset + size) of the disk read-only on `mount_path`
  // (created); 0 with the file system's name, else an error number.
  virtual uint32_t MountVolume(const std::string& device, uint64_t offset, uint64_t size,
                               const std::string& mount_path, std::string* file_system) = 0;
  // Unmounts what is mounted on `mount_path` and frees its device; 0 also when nothing is
  // mounted there, else an error number (the mount stays).
  virtual uint32_t UnmountVolume(const std::string& mount_path) = 0;

  // Reads exactly `length` bytes of an assembled volume at `offset`; 0 or an error number.
  using VolumeRead = std::function<int(uint64_t offset, void* buffer, uint64_t length)>;
  // Serves a volume assembled from disks of this host's sessions as a read-only file beside
  // the disks' files, one folder per group and per volume (plain names); 0 with the file's
  // path, which MountVolume then takes like a disk, else an error number. `size` is a whole
  // number of 512-byte sectors.
  virtual uint32_t ServeVolume(const std::string& group, const std::string& volume, uint64_t size,
                               VolumeRead read, std::string* file) = 0;
  // Stops serving every volume file of `group`, also those that a process which is gone
  // left behind, and removes the group's folder; 0 also when there is none, EBUSY while a
  // file is in use (it stays), else an error number.
  virtual uint32_t RetireVolumes(const std::string& group) = 0;
};

// Forwards every call; tests derive from it to fail on cue.
class IscsiHostWrapper : public IscsiHost {
 public:
  explicit IscsiHostWrapper(IscsiHost* target) : target_(target) {}
  uint32_t Login(const std::string& a, uint16_t p, const std::string& t, uint64_t* s,
                 std::string* d) override {
    return target_->Login(a, p, t, s, d);
  }
  uint32_t Logout(uint64_t s) override { return target_->Logout(s); }
  uint32_t ReleaseTarget(const std::string& t) override { return target_->ReleaseTarget(t); }
  bool ListSessions(std::map<std::string, uint64_t>* s) override {
    return target_->ListSessions(s);
  }
  int64_t ReadDisk(const std::string& d, uint64_t o, void* b, size_t n) override {
    return target_->ReadDisk(d, o, b, n);
  }
  uint64_t DiskSize(const std::string& d) override { return target_->DiskSize(d); }
  uint32_t MountVolume(const std::string& d, uint64_t o, uint64_t n, const std::string& m,
                       std::string* f) override {
    return target_->MountVolume(d, o, n, m, f);
  }
  uint32_t UnmountVolume(const std::string& m) override { return target_->UnmountVolume(m); }
  uint32_t ServeVolume(const std::string& g, const std::string& v, uint64_t n, VolumeRead r,
                       std::string* f) override {
    return target_->ServeVolume(g, v, n, std::move(r), f);
  }
  uint32_t RetireVolumes(const std::string& g) override { return target_->RetireVolumes(g); }

 private:
  IscsiHost* target_;
};

// Where the Linux host serves the disks of its sessions: one folder per target below it.
constexpr char kFlrDiskRoot[] = "qm-flr-disks";

// The Linux host: a real iSCSI login with libiscsi; the disk behind the target is read over
// that session and served as the file `disk_root`/TARGET/disk of a FUSE mount of this
// process; an assembled volume of a group likewise as `disk_root`/GROUP/VOLUME/disk; volumes
// are mounted read-only through loop devices on those files. Needs root,
// /dev/fuse and loop devices.
std::unique_ptr<IscsiHost> MakeLinuxIscsiHost(const std::string& initiator_name,
                                              const std::string& disk_root = kFlrDiskRoot);
