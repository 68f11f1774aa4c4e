/*
 * Attaches iSCSI targets, mounts their volumes below one mount root and undoes both, with targets_
 * as the shared record of what is attached. ConnectTargets stops after the login, while
 * MountTargets goes on to the partitions, then to the groups that lie on those disks. Each step is
 * journalled before it is carried out, so an append failure ends the request. Undoing runs the
 * other way: group volumes, partitions, then sessions, and a journal goes once no entry names it.
 * ConnectTargets, MountTargets, UnmountTargets and BuildPath take lock_ themselves; Cleanup takes
 * no lock.
 */
#include "flr/flr_mounter.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "JournalProtocol.pb.h"
#include "common/logger.h"
#include "fbb/storage_fs.h"
#include "flr/flr_disk_layout.h"
#include "flr/flr_fat_root.h"
#include "flr/flr_journal.h"
#include "flr/flr_journal_format.h"
#include "flr_rules.h"
#include "journal_records.h"
#include "platform/env.h"
#include "platform/iscsi_host.h"

namespace {

constexpr uint32_t kSrc = LogSource::Flr;

// A request without a flag counts as running, so callers may pass null when nothing can cancel
// them.
bool IsRunning(const RunFlag_t* running) { return running == nullptr || running->load(); }

}  // namespace

// Since '/' is not among the accepted characters, an accepted name stays a single path component
// when MountPathFor puts it below the mount root.
bool IsMountableTargetName(const std::string& name) {
  if (!IsValidTargetName(name)) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The callback gives the disk service the disks of this mounter's own sessions, read from targets_
// at the time of the query and without locking. targets_ is declared before disk_host_, so the map
// exists before the callback is stored and is destroyed after it.
FlrIscsiMounter::FlrIscsiMounter(Logger* logger, IscsiHost* host, const FlrMounterConfig& config)
    : logger_(logger),
      host_(host),
      config_(config),
      disk_host_(logger, host, [this](std::vector<FlrSessionDisk>* disks) {
        for (const auto& t : targets_)
          if (!IsGroupName(t.first) && t.second.hasSession && !t.second.device.empty())
            disks->push_back(FlrSessionDisk{t.first, t.second.device});
      }) {
  // A service from the configuration is only borrowed. The one made here is owned by
  // linux_service_, which is declared after disk_host_ and so is destroyed before the host it
  // points to.
  disk_service_ = config_.diskService;
  if (disk_service_ == nullptr) {
    linux_service_ = platform::MakeLinuxDiskService(&disk_host_);
    disk_service_ = linux_service_.get();
  }
  Env::Current()->Mkdir(config_.journalRoot.c_str(), 0700);
  // Without memory journal_ stays null and the mounter still exists. Appends then return 22, and
  // as AttachJournalled appends before it logs in, no target gets attached.
  journal_.reset(new (std::nothrow) StorageFS(flr_journal::kStorageName, config_.journalRoot));
  if (!journal_) LOGGER_ERROR(logger_, kSrc, "Failed to initialize the FLR journal storage.");
}

FlrIscsiMounter::~FlrIscsiMounter() {
  // Cleanup takes no lock, so no other thread may be inside a method by now. Once
  // SetRunning(false) was called nothing is undone here.
  if (running_) Cleanup(false, true);
}

std::string FlrIscsiMounter::MountPathFor(const std::string& target, const std::string& id) const {
  // With the default root, target "T" and id "c:" give "qm-flr/T/c". The colon is dropped only at
  // the end of the id.
  std::string letter = id;
  if (!letter.empty() && letter.back() == ':') letter.pop_back();
  return config_.mountRoot + "/" + target + "/" + letter;
}

// Polls with TryLock instead of blocking, so that a request whose flag is cleared gives up after
// at most about one wait. A nonzero result means the lock is not held, and the caller must not
// call Unlock.
uint32_t FlrIscsiMounter::Lock(const RunFlag_t* running) {
  if (!IsRunning(running)) return FlrCode::kUnavailable;
  while (!lock_.TryLock()) {
    if (!IsRunning(running)) return FlrCode::kUnavailable;
    MutexLock hold(&wait_lock_);
    // The wait is timed because Unlock may signal between the failed TryLock and this line. Such a
    // missed signal costs at most lockWaitMs, after which the loop tries again.
    wake_.WaitForMillis(config_.lockWaitMs);
  }
  return 0;
}

uint32_t FlrIscsiMounter::LockLogged(const RunFlag_t* running) {
  const uint32_t rc = Lock(running);
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to lock FLR iSCSI mounter instance...");
  return rc;
}

uint32_t FlrIscsiMounter::Unlock() {
  lock_.Unlock();
  // lock_ is already free when a waiter wakes, so its next TryLock can succeed.
  MutexLock hold(&wait_lock_);
  wake_.Signal();
  return 0;
}

// Sleeps in slices of at most 100 ms so that a stop of the engine is noticed soon: 250 ms become
// 100, 100 and 50. It watches running_, not the flag of a single request.
void FlrIscsiMounter::SleepWhileRunning(uint32_t ms) {
  const uint64_t end = Env::Current()->MonotonicMillis() + ms;
  while (running_) {
    const uint64_t now = Env::Current()->MonotonicMillis();
    if (now >= end) break;
    const uint64_t step = end - now < 100 ? end - now : 100;
    Env::Current()->SleepMillis(static_cast<uint32_t>(step));
  }
}

uint32_t FlrIscsiMounter::ConnectTarget(const std::string& portal, const std::string& name,
                                        FlrTargetEntry* entry) {
  std::string address;
  uint16_t port = 0;
  if (!SplitPortal(portal, &address, &port)) return FlrCode::kUnavailable;
  // The name becomes a folder of the mount points.
  if (!IsMountableTargetName(name)) return FlrCode::kInvalid;
  uint64_t session = 0;
  std::string device;
  uint32_t rc = host_->Login(address, port, name, &session, &device);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to login static iSCSI target (0x%08x)", rc);
    return FlrCode::kUnavailable;
  }
  // Recorded before the device is checked: a login that yields no device returns kInvalid with the
  // session still in the entry, and AttachJournalled needs it there to log out.
  entry->hasSession = true;
  entry->session = session;
  if (device.empty()) {
    LOGGER_ERROR(logger_, kSrc, "Failed to get device for iSCSI target (0x%08x)", 0u);
    return FlrCode::kInvalid;
  }
  entry->device = device;
  return 0;
}

// Only EBUSY is retried, as a disk may stay in use for a while after its volumes were unmounted.
// Without a session there is nothing to do and the result is 0, which lets DisconnectTarget be
// repeated after a partial failure.
uint32_t FlrIscsiMounter::LogoutBusy(FlrTargetEntry* entry) {
  if (!entry->hasSession) return 0;
  uint32_t last = 0;
  // The first try comes without a wait. With the defaults, 60 tries have 59 pauses of 1000 ms
  // between them, so a busy disk can hold the caller, and the mounter lock it has, for about a
  // minute.
  for (uint32_t attempt = 0; attempt < config_.logoutTries && running_; ++attempt) {
    if (attempt > 0) SleepWhileRunning(config_.logoutRetryMs);
    if (!running_) break;
    last = host_->Logout(entry->session);
    if (last != EBUSY) break;
  }
  if (!running_) return FlrCode::kStopped;
  if (last == EBUSY) {
    // The session stays known, so that a later unmount or the cleanup logs it out.
    LOGGER_ERROR(logger_, kSrc, "Failed to log out of an iSCSI target whose disk stays in use...");
    return FlrCode::kUnmountFailed;
  }
  entry->hasSession = false;
  entry->session = 0;
  return 0;
}

// Works in an order that can be resumed. If the release fails after the logout, the device name
// stays in the entry and a later call skips the logout and tries the release again.
uint32_t FlrIscsiMounter::DisconnectTarget(const std::string& name, FlrTargetEntry* entry) {
  if (!running_) return FlrCode::kStopped;
  uint32_t rc = LogoutBusy(entry);
  if (rc != 0) return rc;
  // What a session of a worker that is gone left behind (its disk's file) goes as well.
  rc = host_->ReleaseTarget(name);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to release the disk of iSCSI target \"%s\" (%u)...",
                 name.c_str(), rc);
    return FlrCode::kUnmountFailed;
  }
  entry->device.clear();
  return 0;
}

std::unique_ptr<platform::DiskService> FlrIscsiMounter::LoadService() {
  return LoadVdsService(disk_service_, logger_);
}

void FlrIscsiMounter::ReleaseService(std::unique_ptr<platform::DiskService>* service) {
  // The service goes before the probes, since its queries are what fill them. A probe left open
  // would keep a disk in use and make a later logout busy.
  service->reset();
  disk_host_.DropProbes();
}

// Letters go to mounted volumes without gaps. If the second of three partitions fails to mount,
// the first gets "c:", and the third takes "d:", which the second had tried. A partition that
// fails does not fail the call, so the result can be 0 with nothing mounted.
uint32_t FlrIscsiMounter::MountDevice(const std::string& name, FlrTargetEntry* entry,
                                      platform::DiskService* service, bool* journalFailed) {
  if (entry->device.empty()) {
    LOGGER_ERROR(logger_, kSrc, "Invalid mounted device string: %s", entry->device.c_str());
    return FlrCode::kInvalid;
  }
  SetDiskOnline(service, entry->device, true, logger_, &running_, config_.vdsWaits);
  if (!running_) return FlrCode::kStopped;
  std::vector<FlrDataPartition> parts;
  if (!FindDataPartitions(logger_, host_, entry->device, &parts)) {
    LOGGER_ERROR(logger_, kSrc, "Failed to get layout of iSCSI target (0x%08x)",
                 static_cast<uint32_t>(errno));
    // A disk without a readable layout is put offline again, the state this call took it out of,
    // while its session stays.
    SetDiskOnline(service, entry->device, false, logger_, &running_, config_.vdsWaits);
    return FlrCode::kInvalid;
  }
  if (!running_) return FlrCode::kStopped;
  entry->partitions.clear();
  unsigned matched = 0;
  for (const FlrDataPartition& p : parts) {
    FlrPartitionRecord record;
    record.size = p.size;
    record.startOffset = p.offset;
    std::string id;
    if (PartitionDeviceName(matched, &id)) {
      const std::string path = MountPathFor(name, id);
      // Journalled before it is made: a worker that dies during the mount leaves a record
      // of every volume it may have mounted.
      uint32_t journalled = AppendVolumeJournalLocked(entry->journalName, name, id, p.size, path);
      if (journalled != 0) {
        // What this call mounted goes again: the entry stays attached only.
        UnmountDevice(name, entry, service);
        *journalFailed = true;
        return journalled;
      }
      if (MountRecord(name, entry->device, p.offset, id, &record)) ++matched;
    }
    // Also kept when the mount failed: the record then has a size and an offset but an empty id
    // and path, which BuildPath and UnmountDevice skip.
    entry->partitions.push_back(record);
  }
  return 0;
}

bool FlrIscsiMounter::MountRecord(const std::string& name, const std::string& device,
                                  uint64_t offset, const std::string& id,
                                  FlrPartitionRecord* record) {
  const std::string path = MountPathFor(name, id);
  std::string fs;
  uint32_t rc = host_->MountVolume(device, offset, record->size, path, &fs);
  if (rc != 0) {
    LOGGER_LOG(logger_, kSrc, "Failed to mount volume at offset %llu of \"%s\" (%u)...",
               static_cast<unsigned long long>(offset), device.c_str(), rc);
    return false;
  }
  // These fields are filled only after the mount worked, so a nonempty volumePath means that there
  // is something to unmount.
  record->id = id;
  record->volumePath = path;
  record->fileSystem = fs;
  if (fs == "vfat") {
    // The reader gets positions counted from the start of the volume and adds the volume's offset
    // on the disk: position 512 of a volume at 1048576 reads the disk at 1049088.
    FatRootLabelNames(
        [this, &device, offset](uint64_t at, void* buffer, size_t length) {
          return host_->ReadDisk(device, offset + at, buffer, length);
        },
        record->size, &record->rootHidden);
  }
  return true;
}

// Can be called again after a failure, since volumes that went have an empty path and are passed
// over. One busy volume does not stop the others from being unmounted, but it makes the result
// kUnmountFailed.
uint32_t FlrIscsiMounter::UnmountDevice(const std::string& name, FlrTargetEntry* entry,
                                        platform::DiskService* service) {
  if (!running_) return FlrCode::kStopped;
  uint32_t result = 0;
  for (FlrPartitionRecord& record : entry->partitions) {
    if (record.volumePath.empty()) continue;
    if (service && !record.volumeName.empty())
      SetVolumeOnline(service, record.volumeName, false, logger_);
    uint32_t rc = host_->UnmountVolume(record.volumePath);
    if (rc != 0) {
      // The volume stays recorded so that a later unmount or replay tries again.
      LOGGER_ERROR(logger_, kSrc, "Failed to unmount volume \"%s\" (%u)...",
                   record.volumePath.c_str(), rc);
      result |= FlrCode::kUnmountFailed;
      continue;
    }
    record.volumePath.clear();
  }
  // The target's folder holds the mount points, so it is removed only when none of its volumes
  // failed to unmount.
  if (result == 0) Env::Current()->Rmdir((config_.mountRoot + "/" + name).c_str());
  // A disk whose session is gone (a replay's) is no disk of this host any more.
  if (service && !entry->device.empty() && entry->hasSession)
    SetDiskOnline(service, entry->device, false, logger_, &running_, config_.vdsWaits);
  if (!running_) return FlrCode::kStopped;
  return result;
}

// AttachJournalled calls this twice for one target: entry.device is still empty before the login
// and set after it. Callers hold the mounter lock.
uint32_t FlrIscsiMounter::AppendTargetJournalLocked(const std::string& journal,
                                                    const std::string& name,
                                                    const FlrTargetEntry& entry) {
  if (!IsJournalName(journal)) return FlrCode::kInvalid;
  JournalProtocol::JournalEntry record;
  MakeTargetJournalEntry(name, entry.device, &record);
  uint32_t rc = AppendJournalRecord(journal_.get(), JournalFileName(journal), record);
  if (rc != 0)
    LOGGER_ERROR(logger_, kSrc, "AppendTargetJournalLocked: append \"%s\" failed (%d).",
                 journal.c_str(), static_cast<int>(rc));
  return rc;
}

uint32_t FlrIscsiMounter::AppendVolumeJournalLocked(const std::string& journal,
                                                    const std::string& name, const std::string& id,
                                                    uint64_t size, const std::string& path) {
  if (!IsJournalName(journal)) return FlrCode::kInvalid;
  JournalProtocol::JournalEntry record;
  // The file system is not known before the mount, so the default of a fresh record, "unknown", is
  // written. AppendPartitionsJournalLocked later adds a record with the detected one.
  FlrPartitionRecord planned;
  MakePartitionJournalEntry(name, id, planned.fileSystem, size, path, &record);
  uint32_t rc = AppendJournalRecord(journal_.get(), JournalFileName(journal), record);
  if (rc != 0)
    LOGGER_ERROR(logger_, kSrc, "AppendPartitionsJournalLocked: append \"%s\" failed (%d).",
                 journal.c_str(), static_cast<int>(rc));
  return rc;
}

uint32_t FlrIscsiMounter::AppendPartitionsJournalLocked(const std::string& journal,
                                                        const std::string& name,
                                                        const FlrTargetEntry& entry) {
  if (!IsJournalName(journal)) return FlrCode::kInvalid;
  // Stops at the first failed append, and the records written before it stay in the journal.
  for (const FlrPartitionRecord& p : entry.partitions) {
    JournalProtocol::JournalEntry record;
    MakePartitionJournalEntry(name, p.id, p.fileSystem, p.size, p.volumePath, &record);
    uint32_t rc = AppendJournalRecord(journal_.get(), JournalFileName(journal), record);
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "AppendPartitionsJournalLocked: append \"%s\" failed (%d).",
                   journal.c_str(), static_cast<int>(rc));
      return rc;
    }
  }
  return 0;
}

// Targets attached by one request share a journal name, which the set holds once.
void FlrIscsiMounter::CollectLiveJournals(std::set<std::string>* names) const {
  for (const auto& t : targets_)
    if (!t.second.journalName.empty()) names->insert(t.second.journalName);
}

// A journal is deleted only when no entry in targets_ names it any more. Callers therefore have to
// erase the entries first, or the journal counts as live and stays.
void FlrIscsiMounter::DeleteUnusedJournals(const std::set<std::string>& names) {
  if (names.empty() || !journal_) return;
  std::set<std::string> live;
  CollectLiveJournals(&live);
  for (const std::string& name : names)
    if (live.count(name) == 0 && IsJournalName(name)) journal_->Unlink(JournalFileName(name));
}

void FlrIscsiMounter::AddTargetHint(const std::string& name, const FlrTargetEntry& entry,
                                    bool partitions, FlrProtocol::IscsiMount* mount) const {
  FlrProtocol::IscsiMount_TargetHint* hint = mount->add_target_hints();
  hint->set_iqn(name);
  if (!entry.device.empty()) hint->set_device(entry.device);
  if (!partitions) return;
  // Partitions that were not mounted are reported too, without a mount point, so that the
  // requester sees their size.
  for (const FlrPartitionRecord& p : entry.partitions) {
    FlrProtocol::IscsiMount_Partition* out = hint->add_partitions();
    out->set_device(p.id);
    out->set_file_system(p.fileSystem);
    out->set_size(p.size);
    if (!p.volumePath.empty()) out->set_mount(p.volumePath);
  }
}

uint32_t FlrIscsiMounter::AttachJournalled(const std::string& portal, const std::string& name,
                                           FlrTargetEntry* entry, bool* journalFailed) {
  // The target is journalled before the login, and again with its device once it has one:
  // whenever the worker dies, the journal names what may be attached.
  *journalFailed = true;
  uint32_t r = AppendTargetJournalLocked(entry->journalName, name, *entry);
  if (r != 0) return r;
  *journalFailed = false;
  r = ConnectTarget(portal, name, entry);
  if (r != 0) {
    // Needed when the login gave a session but no device: the entry never reaches targets_, so no
    // later unmount would find that session. The journal deletion after it spares a journal that
    // an earlier target of the same request still names.
    LogoutBusy(entry);
    // A journal that names nothing attached is not left for a replay.
    DeleteUnusedJournals({entry->journalName});
    return r;
  }
  // Stored before the second append, so that a target whose append fails is still found by a later
  // unmount or cleanup.
  targets_[name] = *entry;
  r = AppendTargetJournalLocked(entry->journalName, name, *entry);
  *journalFailed = r != 0;
  return r;
}

uint32_t FlrIscsiMounter::ConnectTargets(const std::string& journal,
                                         const FlrProtocol::IscsiHint& hint,
                                         FlrProtocol::IscsiMount* mount, const RunFlag_t* running) {
  // Nothing is attached that could not be journalled.
  if (!IsJournalName(journal)) return FlrCode::kInvalid;
  uint32_t rc = LockLogged(running);
  if (rc != 0) return rc;
  for (const std::string& name : hint.iqns()) {
    // A cancelled request keeps what it attached so far and still returns 0. The hints in mount
    // show which targets those are.
    if (!IsRunning(running)) break;
    auto it = targets_.find(name);
    if (it != targets_.end()) {
      // A known target is not logged in again and keeps the journal of the request that first
      // attached it.
      ++it->second.useCount;
      continue;
    }
    FlrTargetEntry entry;
    entry.journalName = journal;
    bool journalFailed = false;
    uint32_t r = AttachJournalled(hint.portal(), name, &entry, &journalFailed);
    if (journalFailed) {
      Unlock();
      return r;
    }
    if (r != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to connect iSCSI target \"%s\" (%d)...", name.c_str(),
                   static_cast<int>(r));
      // A target that cannot be attached is only logged and does not fail the request; it is
      // simply absent from the hints.
      continue;
    }
    AddTargetHint(name, targets_[name], false, mount);
  }
  Unlock();
  return 0;
}

uint32_t FlrIscsiMounter::MountTargets(const std::string& journal,
                                       const FlrProtocol::IscsiHint& hint,
                                       FlrProtocol::IscsiMount* mount, const RunFlag_t* running) {
  // Nothing is attached that could not be journalled.
  if (!IsJournalName(journal)) return FlrCode::kInvalid;
  uint32_t rc = LockLogged(running);
  if (rc != 0) return rc;
  std::unique_ptr<platform::DiskService> service = LoadService();
  if (!service) {
    Unlock();
    return FlrCode::kUnavailable;
  }
  // The foreign groups present before: only one that these targets bring is imported.
  std::vector<platform::DiskServiceId> before;
  CollectForeignPacks(service.get(), &before, logger_);
  // Every exit between here and the explicit ReleaseService below goes through this, so that the
  // service and its probes are gone before another request gets the lock.
  auto finish = [this, &service](uint32_t code) {
    ReleaseService(&service);
    Unlock();
    return code;
  };
  std::vector<std::string> handled;
  uint32_t last = 0;
  for (const std::string& name : hint.iqns()) {
    if (!IsRunning(running)) break;
    auto it = targets_.find(name);
    if (it != targets_.end()) {
      ++it->second.useCount;
      handled.push_back(name);
      continue;
    }
    FlrTargetEntry entry;
    entry.journalName = journal;
    bool journalFailed = false;
    last = AttachJournalled(hint.portal(), name, &entry, &journalFailed);
    if (journalFailed) return finish(last);
    if (last != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to mount iSCSI target \"%s\" (%d)...", name.c_str(),
                   static_cast<int>(last));
      continue;
    }
    handled.push_back(name);
  }
  // An attach error reaches the caller only if no target was handled, and then it is the last one:
  // failures 14 and then 22 return 22. With an empty list, or when cancelled at once, the result
  // is kUnavailable.
  if (handled.empty()) return finish(last != 0 ? last : FlrCode::kUnavailable);
  for (const std::string& name : handled) {
    if (!IsRunning(running)) break;
    FlrTargetEntry& entry = targets_[name];
    // A target found in the map was raised by the first loop, for example from 1 to 2, and keeps
    // the mounts it has.
    if (entry.useCount != 0) continue;
    bool journalFailed = false;
    uint32_t r = MountDevice(name, &entry, service.get(), &journalFailed);
    if (journalFailed) return finish(r);
    if (r == 0) {
      // Counted only after success. An entry that failed stays attached at 0, and UnmountTargets
      // then passes over its volumes and just disconnects it.
      entry.useCount = 1;
    } else {
      LOGGER_ERROR(logger_, kSrc, "Failed to mount device for iSCSI target \"%s\" (%d)...",
                   name.c_str(), static_cast<int>(r));
    }
  }
  for (const std::string& name : handled) {
    if (!IsRunning(running)) break;
    const FlrTargetEntry& entry = targets_[name];
    AddTargetHint(name, entry, true, mount);
    // Goes to the journal the entry was attached under, which for a shared target is that of an
    // earlier request, not the one passed in.
    uint32_t r = AppendPartitionsJournalLocked(entry.journalName, name, entry);
    if (r != 0) return finish(r);
  }
  bool journalFailed = false;
  // Runs after all targets are attached, because a group can lie on the disks of several of them.
  uint32_t r = MountGroupsLocked(journal, handled, mount, running, &journalFailed);
  if (journalFailed) return finish(r);
  std::string group;
  uint32_t journalResult = 0;
  // Import is not begun once either the request or the engine has stopped. journalResult is
  // checked on its own, as a failed append must end the request whatever the return value says.
  const bool imported = IsRunning(running) && running_ &&
                        MountForeignGroup(journal, &group, before, service.get(), &journalResult);
  if (journalResult != 0) return finish(journalResult);
  if (imported) AddTargetHint(group, targets_[group], true, mount);
  // Once more, for the log: the layout the mount left.
  std::vector<platform::DiskServiceId> now;
  CollectForeignPacks(service.get(), &now, logger_);
  ReleaseService(&service);
  if (imported) {
    // The service is already released here, so these exits only unlock and do not use finish.
    const FlrTargetEntry& entry = targets_[group];
    r = AppendTargetJournalLocked(journal, group, entry);
    if (r == 0) r = AppendPartitionsJournalLocked(journal, group, entry);
    if (r != 0) {
      Unlock();
      return r;
    }
  }
  Unlock();
  return 0;
}

// Takes one use off each named target and undoes only those at their last one. With two requests
// on a target the first call lowers 2 to 1 and leaves the mounts alone; the second unmounts and
// logs out. Targets at 0 are attached only and go straight to the logout.
uint32_t FlrIscsiMounter::UnmountTargets(const FlrProtocol::IscsiHint& hint,
                                         const RunFlag_t* running) {
  uint32_t rc = LockLogged(running);
  if (rc != 0) return rc;
  std::set<std::string> journals;
  std::set<std::string> keepConnected;
  uint32_t result = 0;
  // Collected up front, because the entries that hold the journal names are erased further down.
  for (const std::string& name : hint.iqns()) {
    auto it = targets_.find(name);
    if (it != targets_.end() && !it->second.journalName.empty())
      journals.insert(it->second.journalName);
  }
  std::unique_ptr<platform::DiskService> service = LoadService();
  if (!service) {
    Unlock();
    return FlrCode::kUnavailable;
  }
  // What is missing or failed before anything goes stays as it is after.
  std::vector<platform::DiskServiceId> missingDisks, failedVolumes;
  CleanDynamicPack(service.get(), &missingDisks, &failedVolumes, true, logger_);
  bool cleanPack = false;
  // Groups first: their volume files read the disks.
  for (const std::string& name : hint.iqns()) {
    auto it = targets_.find(name);
    if (it == targets_.end() || it->second.useCount != 1 || !IsGroupName(name)) continue;
    cleanPack |= IsDynamicGroupName(name);
    uint32_t r = ReleaseGroup(name, &it->second, service.get());
    if (r != 0) {
      result |= r;
      // The group's volumes are still served from these disks, so logging out their sessions would
      // take the data away from under a mounted volume.
      keepConnected.insert(it->second.members.begin(), it->second.members.end());
      continue;
    }
    targets_.erase(it);
  }
  for (const std::string& name : hint.iqns()) {
    auto it = targets_.find(name);
    if (it == targets_.end() || it->second.useCount != 1 || IsGroupName(name)) continue;
    uint32_t r = UnmountDevice(name, &it->second, service.get());
    if (r != 0) {
      result |= r;
      keepConnected.insert(name);
    }
  }
  // Probes hold the disks open, so they have to go before the logouts below, which would otherwise
  // stay busy.
  disk_host_.DropProbes();
  if (config_.settleMs) SleepWhileRunning(config_.settleMs);
  for (const std::string& name : hint.iqns()) {
    auto it = targets_.find(name);
    if (it == targets_.end()) continue;
    // Groups lose a use here as well. The passes above touch only entries at exactly 1, so nothing
    // lowered in this loop is torn down in the same call.
    if (it->second.useCount >= 2) {
      --it->second.useCount;
      continue;
    }
    if (IsGroupName(name) || keepConnected.count(name)) continue;
    // On failure the entry stays in the map with its count, and a later request can try again.
    uint32_t r = DisconnectTarget(name, &it->second);
    if (r == 0)
      targets_.erase(it);
    else
      result |= r;
  }
  // Only what went missing through this detach is taken out of the dynamic group.
  if (cleanPack) CleanDynamicPack(service.get(), &missingDisks, &failedVolumes, false, logger_);
  ReleaseService(&service);
  // Has to come after the entries were erased, and it leaves a journal alone while any remaining
  // target names it.
  DeleteUnusedJournals(journals);
  Unlock();
  return result;
}

// Empty for an unknown or unmounted partition or when the lock was not obtained; ntfs and
// rootHidden are then left as the caller set them. The path is a copy and the lock is released on
// return, so it does not keep the volume mounted.
std::string FlrIscsiMounter::BuildPath(const std::string& target, const std::string& partition,
                                       const RunFlag_t* running, bool* ntfs,
                                       std::vector<std::string>* rootHidden) {
  if (LockLogged(running) != 0) return std::string();
  std::string path;
  auto it = targets_.find(target);
  if (it != targets_.end()) {
    for (const FlrPartitionRecord& p : it->second.partitions) {
      // Partitions that were never mounted have an empty id, and the second test keeps an empty
      // request from matching one.
      if (p.id != partition || p.id.empty()) continue;
      path = p.volumePath;
      if (ntfs) *ntfs = p.fileSystem == "ntfs" || p.fileSystem == "NTFS";
      if (rootHidden) *rootHidden = p.rootHidden;
      break;
    }
  }
  Unlock();
  if (path.empty()) LOGGER_ERROR(logger_, kSrc, "Build path for invalid target/partition...");
  return path;
}

// Failures do not end the teardown; their codes are combined with OR. Different failures can run
// together, as 14 and 16 give 30, so only 0 has a clear meaning: everything went.
int FlrIscsiMounter::Cleanup(bool sessionListUnknown, bool deleteJournals) {
  uint32_t result = 0;
  // Without the disk service the volumes and disks still go; the result says it was missing.
  std::unique_ptr<platform::DiskService> service = LoadService();
  if (!service) result |= FlrCode::kUnavailable;
  std::vector<platform::DiskServiceId> missingDisks, failedVolumes;
  if (service) CleanDynamicPack(service.get(), &missingDisks, &failedVolumes, true, logger_);
  bool cleanPack = false;
  // A group's volume files read its disks: they go before any disk is logged out, and a
  // group that stays keeps its disks' sessions.
  std::set<std::string> keepConnected;
  for (auto& t : targets_) {
    if (!IsGroupName(t.first)) continue;
    cleanPack |= IsDynamicGroupName(t.first);
    uint32_t r = ReleaseGroup(t.first, &t.second, service.get());
    if (r != 0) keepConnected.insert(t.second.members.begin(), t.second.members.end());
    result |= r;
  }
  for (auto& t : targets_)
    if (!IsGroupName(t.first)) result |= UnmountDevice(t.first, &t.second, service.get());
  disk_host_.DropProbes();
  for (auto& t : targets_) {
    if (IsGroupName(t.first) || keepConnected.count(t.first) != 0) continue;
    // A target whose volumes stay mounted keeps its session: its disk is in use.
    bool mounted = false;
    // One volume that is still mounted is enough to keep the session.
    for (const FlrPartitionRecord& p : t.second.partitions) mounted |= !p.volumePath.empty();
    if (mounted) continue;
    result |= DisconnectTarget(t.first, &t.second);
  }
  // Makes the result nonzero even if all steps worked, which also keeps the journals below.
  if (sessionListUnknown) result |= FlrCode::kSessionsUnknown;
  std::set<std::string> names;
  // The names are taken before the map is cleared. Afterwards no entry is live, so
  // DeleteUnusedJournals can remove them all. After a failure the entries are forgotten just the
  // same, but the journals stay for a replay.
  CollectLiveJournals(&names);
  targets_.clear();
  if (result == 0 && deleteJournals) DeleteUnusedJournals(names);
  if (cleanPack && service)
    CleanDynamicPack(service.get(), &missingDisks, &failedVolumes, false, logger_);
  ReleaseService(&service);
  return static_cast<int>(result);
}
