/*
 * Presents the disks and dynamic groups that a DiskServiceHost reports through the disk service
 * interfaces. Control runs from platform to loader to service to two providers, one for disks in
 * no group and one with a pack per group, and from the packs on to disks and volumes. The objects
 * that call the host share one raw pointer to it, so it must outlive them. Groups, disks and
 * volumes are copies taken when they were listed; after a group is assembled or released, the
 * packs have to be queried again to show it.
 */
#include "platform/disk_service_linux.h"

#include <algorithm>
#include <new>
#include <utility>

namespace platform {

namespace {

namespace R = DiskServiceResult;

// Gives null instead of throwing when there is no memory for the object itself, so callers test
// the result before using it.
template <class T, class... Args>
std::unique_ptr<T> Make(Args&&... args) {
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// Make for an out parameter of a base type. Whatever *out held is destroyed, and it is left null
// when the allocation fails. Base and T are named by the caller, since T cannot be deduced.
template <class Base, class T, class... Args>
uint32_t Hand(std::unique_ptr<Base>* out, Args&&... args) {
  out->reset(new (std::nothrow) T(std::forward<Args>(args)...));
  return *out ? R::kOk : R::kOutOfMemory;
}

// A disk without a device keeps an empty name rather than showing the bare prefix.
std::string DeviceName(const std::string& device) {
  return device.empty() ? std::string() : kLinuxDevicePrefix + device;
}

// One disk as it was when listed. Only calls on this object update its status and flags; another
// object for the same disk does not see them.
class Disk : public DiskServiceDisk {
 public:
  Disk(DiskServiceHost* host, std::string device, DiskProperties props)
      : host_(host), device_(std::move(device)), props_(std::move(props)) {}
  uint32_t Properties(DiskProperties* props) override {
    *props = props_;
    return R::kOk;
  }
  // Disk files are read-only whatever the flag says; there is nothing to clear.
  uint32_t ClearFlags(uint32_t flags) override {
    // Changes this copy alone: 0x2040 with 0x40 cleared leaves 0x2000, while a newly listed disk
    // starts from fresh flags.
    props_.flags &= ~flags;
    return R::kOk;
  }
  uint32_t Online() override { return Set(host_->AttachDisk(device_), DiskStatus::kOnline); }
  uint32_t Offline() override { return Set(host_->DetachDisk(device_), DiskStatus::kOffline); }

 private:
  // The host call has already run, as the argument. On an errno the status stays as it was, so
  // Properties does not show a state that was not reached.
  uint32_t Set(int err, uint32_t status) {
    if (err != 0) return DiskServiceResultFromErrno(err);
    props_.status = status;
    return R::kOk;
  }
  DiskServiceHost* host_;
  std::string device_;
  DiskProperties props_;
};

class VolumeNames : public DiskServiceVolumeNames {
 public:
  explicit VolumeNames(std::string path) : path_(std::move(path)) {}
  uint32_t GuidPathNames(std::vector<std::string>* names) override {
    names->clear();
    // A volume without a path gives an empty list and still succeeds.
    if (!path_.empty()) names->push_back(path_ + kLinuxVolumeNameEnd);
    return R::kOk;
  }

 private:
  std::string path_;
};

// Keeps the id of its group beside its own data, because the host releases groups, not single
// volumes.
class Volume : public DiskServiceVolume {
 public:
  Volume(DiskServiceHost* host, DiskServiceId group, HostGroupVolume volume)
      : host_(host), group_(group), volume_(std::move(volume)) {}
  uint32_t Properties(VolumeProperties* props) override {
    props->id = volume_.id;
    // Failure is tested first, so a failed volume reads kFailed even when it has a path.
    props->status = volume_.failed
                        ? VolumeStatus::kFailed
                        : (volume_.path.empty() ? VolumeStatus::kOffline : VolumeStatus::kOnline);
    return R::kOk;
  }
  uint32_t MountFolders(std::unique_ptr<DiskServiceVolumeNames>* names) override {
    return Hand<DiskServiceVolumeNames, VolumeNames>(names, volume_.path);
  }
  // Mounting and dismounting succeed without a call to the host, so neither changes the path or
  // the status.
  uint32_t Mount() override { return R::kOk; }
  uint32_t Dismount(bool, bool) override { return R::kOk; }
  // Names the group, not this volume, so its sibling volumes are released too. This object's path
  // and status stay as they were.
  uint32_t Delete(bool) override { return DiskServiceResultFromErrno(host_->ReleaseGroup(group_)); }

 private:
  DiskServiceHost* host_;
  DiskServiceId group_;
  HostGroupVolume volume_;
};

// The disks of one pack, made when the enumerator is.
uint32_t DiskEnum(DiskServiceHost* host, std::vector<std::pair<std::string, DiskProperties>> disks,
                  std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* out) {
  auto items = Make<DiskServiceListEnum<DiskServiceDisk>>();
  if (!items) return R::kOutOfMemory;
  for (auto& d : disks) {
    auto disk = Make<Disk>(host, d.first, d.second);
    items->Add(std::move(disk), disk ? R::kOk : R::kOutOfMemory);
  }
  *out = std::move(items);
  return R::kOk;
}

// An id the host does not list counts as not attached.
bool IsAttached(const std::vector<HostDisk>& disks, const DiskServiceId& id) {
  for (const HostDisk& d : disks)
    if (d.id == id) return d.attached;
  return false;
}

// A pack of no group: no volumes, nothing to migrate or remove.
class PlainPack : public DiskServicePack {
 public:
  uint32_t QueryVolumes(std::unique_ptr<DiskServiceEnum<DiskServiceVolume>>* out) override {
    return Hand<DiskServiceEnum<DiskServiceVolume>, DiskServiceListEnum<DiskServiceVolume>>(out);
  }
  // Fails before looking at the disks, so results[] is not written; the caller has to check the
  // return value first.
  uint32_t MigrateDisks(const DiskServiceId*, size_t, const DiskServiceId&, bool, bool, uint32_t*,
                        bool* reboot) override {
    *reboot = false;
    return R::kFailed;
  }
  uint32_t RemoveMissingDisk(const DiskServiceId&) override { return R::kNotFound; }
};

// The pack of the disks that belong to no group.
class BasicPack : public PlainPack {
 public:
  explicit BasicPack(DiskServiceHost* host) : host_(host) {}
  uint32_t Properties(PackProperties* props) override {
    *props = PackProperties{kLinuxBasicPackId, std::string(), PackStatus::kOnline, 0};
    return R::kOk;
  }
  // Asks the host anew on each call, so a disk that joined a group since the last query drops out.
  uint32_t QueryDisks(std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* out) override {
    std::vector<HostDisk> disks;
    std::vector<HostGroup> groups;
    int err = host_->ListDisks(&disks);
    // Runs only when the disks were listed, which keeps the first error as the one reported.
    if (err == 0) err = host_->ListGroups(&groups);
    if (err != 0) return DiskServiceResultFromErrno(err);
    std::vector<std::pair<std::string, DiskProperties>> list;
    for (const HostDisk& d : disks) {
      bool inGroup = false;
      // Membership goes by id over the groups' disks, assembled or not: with disks A, B, C and a
      // group holding B, the pack lists A and C.
      for (const HostGroup& g : groups)
        for (const HostGroupDisk& m : g.disks) inGroup = inGroup || m.id == d.id;
      if (inGroup) continue;
      list.emplace_back(d.device,
                        DiskProperties{d.id, DeviceName(d.device),
                                       d.attached ? DiskStatus::kOnline : DiskStatus::kOffline, 0});
    }
    return DiskEnum(host_, std::move(list), out);
  }

 private:
  DiskServiceHost* host_;
};

// One dynamic group: foreign until assembled.
class GroupPack : public DiskServicePack {
 public:
  GroupPack(DiskServiceHost* host, HostGroup group) : host_(host), group_(std::move(group)) {}
  // An unassembled group is both offline and foreign. The state comes from the copy, which
  // MigrateDisks does not update, so this object still says foreign after a successful assembly.
  uint32_t Properties(PackProperties* props) override {
    *props = PackProperties{group_.id, group_.name,
                            group_.assembled ? PackStatus::kOnline : PackStatus::kOffline,
                            group_.assembled ? 0u : PackFlag::kForeign};
    return R::kOk;
  }
  uint32_t QueryDisks(std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* out) override {
    // The members come from the stored group, but whether each is attached is asked afresh.
    std::vector<HostDisk> sessions;
    const int err = host_->ListDisks(&sessions);
    if (err != 0) return DiskServiceResultFromErrno(err);
    std::vector<std::pair<std::string, DiskProperties>> list;
    for (const HostGroupDisk& m : group_.disks) {
      // The empty device is tested first: such a member is missing whatever the host's list says.
      // It stays in the list, with an empty name, so callers can still find its id.
      const uint32_t status = m.device.empty()             ? DiskStatus::kMissing
                              : IsAttached(sessions, m.id) ? DiskStatus::kOnline
                                                           : DiskStatus::kOffline;
      list.emplace_back(m.device,
                        DiskProperties{m.id, DeviceName(m.device), status, DiskFlag::kDynamic});
    }
    return DiskEnum(host_, std::move(list), out);
  }
  uint32_t QueryVolumes(std::unique_ptr<DiskServiceEnum<DiskServiceVolume>>* out) override {
    auto items = Make<DiskServiceListEnum<DiskServiceVolume>>();
    if (!items) return R::kOutOfMemory;
    for (const HostGroupVolume& v : group_.volumes) {
      auto volume = Make<Volume>(host_, group_.id, v);
      items->Add(std::move(volume), volume ? R::kOk : R::kOutOfMemory);
    }
    *out = std::move(items);
    return R::kOk;
  }
  // Whatever the target, the group is assembled on its own: this host keeps groups apart.
  // A failed assembly is released at once.
  uint32_t MigrateDisks(const DiskServiceId* disks, size_t count, const DiskServiceId&, bool,
                        bool queryOnly, uint32_t* results, bool* reboot) override {
    *reboot = false;
    uint32_t rc = R::kOk;
    // A query skips the assembly and leaves rc at kOk, so members are reported as movable without
    // the host being asked.
    if (!queryOnly) rc = DiskServiceResultFromErrno(host_->AssembleGroup(group_.id));
    // The result of the release is dropped, so the caller sees why the assembly failed.
    if (rc != R::kOk) host_->ReleaseGroup(group_.id);
    // The group is assembled as a whole, so its members share one result. After a successful
    // assembly, one member and one stranger give results of 0 and kNotFound, while the call itself
    // returns 0.
    for (size_t i = 0; i < count; ++i) {
      const bool member = std::any_of(group_.disks.begin(), group_.disks.end(),
                                      [&](const HostGroupDisk& m) { return m.id == disks[i]; });
      results[i] = member ? rc : R::kNotFound;
    }
    return rc;
  }
  // The disk id is not looked at: the whole group is released.
  uint32_t RemoveMissingDisk(const DiskServiceId&) override {
    return DiskServiceResultFromErrno(host_->ReleaseGroup(group_.id));
  }

 private:
  DiskServiceHost* host_;
  HostGroup group_;
};

// What a pack creation gives: an empty online pack to migrate into.
class NewPack : public PlainPack {
 public:
  // Each new pack has the same fixed id. That does no harm as a migration target, since GroupPack
  // ignores the target.
  uint32_t Properties(PackProperties* props) override {
    *props = PackProperties{kLinuxNewPackId, std::string(), PackStatus::kOnline, 0};
    return R::kOk;
  }
  // Stays empty after a migration too; the assembled group shows up as its own pack.
  uint32_t QueryDisks(std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* out) override {
    return Hand<DiskServiceEnum<DiskServiceDisk>, DiskServiceListEnum<DiskServiceDisk>>(out);
  }
};

// The flag picks the kind: false gives the single basic pack, true one pack per group.
class Provider : public DiskServiceProvider {
 public:
  Provider(DiskServiceHost* host, bool dynamic) : host_(host), dynamic_(dynamic) {}
  uint32_t QueryPacks(std::unique_ptr<DiskServiceEnum<DiskServicePack>>* out) override {
    auto items = Make<DiskServiceListEnum<DiskServicePack>>();
    if (!items) return R::kOutOfMemory;
    if (!dynamic_) {
      auto pack = Make<BasicPack>(host_);
      items->Add(std::move(pack), pack ? R::kOk : R::kOutOfMemory);
    } else {
      std::vector<HostGroup> groups;
      const int err = host_->ListGroups(&groups);
      // *out is set only after the listing worked, so an error leaves the caller's pointer alone.
      if (err != 0) return DiskServiceResultFromErrno(err);
      for (HostGroup& g : groups) {
        auto pack = Make<GroupPack>(host_, std::move(g));
        items->Add(std::move(pack), pack ? R::kOk : R::kOutOfMemory);
      }
    }
    *out = std::move(items);
    return R::kOk;
  }
  uint32_t CreatePack(std::unique_ptr<DiskServicePack>* out) override {
    // Only the dynamic provider makes packs, so a caller has to try the providers until one
    // agrees.
    if (!dynamic_) return R::kFailed;
    return Hand<DiskServicePack, NewPack>(out);
  }

 private:
  DiskServiceHost* host_;
  bool dynamic_;
};

class Service : public DiskService {
 public:
  explicit Service(DiskServiceHost* host) : host_(host) {}
  uint32_t WaitForReady() override { return R::kOk; }
  uint32_t QuerySoftwareProviders(
      std::unique_ptr<DiskServiceEnum<DiskServiceProvider>>* out) override {
    auto items = Make<DiskServiceListEnum<DiskServiceProvider>>();
    if (!items) return R::kOutOfMemory;
    // The basic provider comes first, then the dynamic one.
    for (bool dynamic : {false, true}) {
      auto provider = Make<Provider>(host_, dynamic);
      items->Add(std::move(provider), provider ? R::kOk : R::kOutOfMemory);
    }
    *out = std::move(items);
    return R::kOk;
  }
  // Every session disk is in a pack: the basic one or its group's.
  uint32_t QueryUnallocatedDisks(std::unique_ptr<DiskServiceEnum<DiskServiceDisk>>* out) override {
    return Hand<DiskServiceEnum<DiskServiceDisk>, DiskServiceListEnum<DiskServiceDisk>>(out);
  }
  // Nothing is cached in the service: packs are listed from the host at each query, so there is
  // nothing to refresh.
  uint32_t Reenumerate() override { return R::kOk; }

 private:
  DiskServiceHost* host_;
};

class Loader : public DiskServiceLoader {
 public:
  explicit Loader(DiskServiceHost* host) : host_(host) {}
  // Only this host's service.
  uint32_t LoadService(const std::string& machine, std::unique_ptr<DiskService>* out) override {
    // Cleared first, so a refused machine name leaves null and not an earlier service.
    out->reset();
    if (!machine.empty()) return R::kNotFound;
    return Hand<DiskService, Service>(out, host_);
  }

 private:
  DiskServiceHost* host_;
};

class LinuxPlatform : public DiskServicePlatform {
 public:
  explicit LinuxPlatform(DiskServiceHost* host) : host_(host) {}
  uint32_t CreateLoader(std::unique_ptr<DiskServiceLoader>* out) override {
    // The one check for a null host; the loader and the objects below it use the pointer
    // unchecked.
    if (host_ == nullptr) return R::kFailed;
    return Hand<DiskServiceLoader, Loader>(out, host_);
  }

 private:
  DiskServiceHost* host_;
};

}  // namespace

// The host is borrowed, not owned. A null host still gives a platform, whose CreateLoader then
// fails; a null result means out of memory.
std::unique_ptr<DiskServicePlatform> MakeLinuxDiskService(DiskServiceHost* host) {
  return Make<LinuxPlatform>(host);
}

}  // namespace platform
