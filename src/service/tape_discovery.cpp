/*
 * Answers requests for the host's tape devices from a background thread. ServeTapeDiscovery hands
 * each request's channel to Enqueue, and Run takes the entries in order, scans with the lock
 * released, then writes one status and closes the channel. Both scans pass through CollectGroups,
 * which turns the flat lists of EnumerateMediaDevices into groups: one for each changer, and one
 * for each drive that no changer claimed. Enqueue and Run touch the shared queue under lock_. An
 * open that finds a device busy is repeated a few times before the scan gives up on it.
 */
#include "service/tape_discovery.h"

#include <cstdio>
#include <new>
#include <stdexcept>

#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/settings.h"
#include "common/socket_channel.h"
#include "platform/env.h"
#include "primary_constants.h"
#include "service/dispatch.h"
#include "service/service_engine.h"
#include "tape/tape_device.h"
#include "tape/tape_status.h"
#include "tape/virtual_library_setup.h"

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";
constexpr int kReplyDrainSeconds = 2;

// Opens a device, trying again a few times while it is busy.
int OpenWithRetry(tapeos::TapeSystem* system, const std::string& path,
                  std::unique_ptr<tapeos::TapeHandle>* out, bool readOnly = true) {
  // With kBusyRetries at 3 the device is tried at most four times, 250 ms apart, so a busy one
  // costs about 750 ms of sleep. Other errors end the loop at once.
  int rc = 0;
  for (uint32_t attempt = 0; attempt <= TapeDiscoverEngine::kBusyRetries; ++attempt) {
    if (attempt) Env::Current()->SleepMillis(TapeDiscoverEngine::kBusyRetryMs);
    rc = system->Open(path, readOnly, out);
    if (rc == 0 || !IsTapeBusyError(rc)) break;
  }
  return rc;
}

// Applies the limits of OpenWithRetry to a call on an open handle. The call may run four times, so
// it must reset whatever it fills; the result of the last run is returned.
template <typename Call>
int RetryBusy(Call call) {
  int rc = call();
  for (uint32_t retry = 0; IsTapeBusyError(rc) && retry < TapeDiscoverEngine::kBusyRetries;
       ++retry) {
    Env::Current()->SleepMillis(TapeDiscoverEngine::kBusyRetryMs);
    rc = call();
  }
  return rc;
}

void FillDevice(const MediaDeviceInfo& info, PrimaryProtocol::Status_MediaDevice* device) {
  device->set_path(info.name);
  device->set_vendor(info.vendor);
  device->set_product(info.product);
  device->set_serial(info.serial);
  if (!info.address.empty()) device->set_scsi_address(info.address);
}

void FillDrive(const MediaDeviceInfo& info, bool inChanger,
               PrimaryProtocol::Status_TapeDrive* drive) {
  FillDevice(info, drive->mutable_device());
  drive->set_max_block_size(info.maximumBlock);
  drive->set_min_block_size(info.minimumBlock);
  drive->set_compression(info.compression != 0);
  // 0 is the default elementAddress, so a standalone drive leaves the field unset instead of
  // claiming element 0.
  if (inChanger) drive->set_element(info.elementAddress);
}

void FillCartridges(
    const std::vector<MediaChanger::ChangerElement>& elements,
    google::protobuf::RepeatedPtrField<PrimaryProtocol::Status_CartridgeInfo>* out) {
  for (const MediaChanger::ChangerElement& e : elements) {
    PrimaryProtocol::Status_CartridgeInfo* c = out->Add();
    c->set_element(e.index);
    c->set_full(e.full != 0);
    if (!e.barcode.empty()) c->set_barcode(e.barcode);
  }
}

// The library the settings describe, made fresh for each scan, or the current system.
struct ScanSystem {
  std::unique_ptr<tapeos::VirtualTapeLibrary> library;
  // Borrowed: it points at the library above or at the current system, so a ScanSystem must live
  // as long as the scan that uses it.
  tapeos::TapeSystem* system = nullptr;
  int error = 0;
};

// Sets the system pointer even when an error was reported, so callers must test error before they
// scan.
void OpenScanSystem(ScanSystem* s) {
  s->library = MakeVirtualLibrary(SettingsSectionOrEmpty(kTapeSection), &s->error);
  s->system = s->library ? s->library.get() : tapeos::TapeSystem::Current();
}

}  // namespace

TapeDiscoverEngine::TapeDiscoverEngine(Logger* logger) : RequestHandler(logger, kBufferSize) {}

TapeDiscoverEngine::~TapeDiscoverEngine() {
  // The thread runs this class's Run and uses queue_, so it has to end before queue_ is cleared
  // and destroyed; waiting in the base destructor would be too late.
  Join(true);
  queue_.clear();
}

// The channel changes hands only on true. Both false returns come before the entry takes it, so
// the caller can still answer the peer.
bool TapeDiscoverEngine::Enqueue(DataChannel* channel, const PrimaryProtocol::Request& request) {
  if (!lock_) return false;
  MutexLock l(lock_);
  if (!running_) return false;
  // Replies are written whole before the close; the peer's leftovers are not waited for long.
  if (SocketChannel* s = dynamic_cast<SocketChannel*>(channel))
    s->SetDrainLimit(kReplyDrainSeconds);
  Entry e;
  e.id = request.id();
  e.flags = request.flags();
  e.channel.reset(channel);
  queue_.push_back(std::move(e));
  wakeup_->Signal();
  return true;
}

void TapeDiscoverEngine::OnFinished() { queue_.clear(); }

// Holds the lock except while an entry is served. running_ is tested again before each entry, so a
// stop lets the current scan finish and leaves the rest of the queue unserved.
uint32_t TapeDiscoverEngine::Run() {
  PrimaryProtocol::Status status;
  MutexLock l(lock_);
  while (running_) {
    while (running_ && !queue_.empty()) {
      status.Clear();
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      // A scan takes seconds: the listener queues the next request meanwhile, never waiting.
      Unlocked scanning(lock_);
      uint16_t result;
      if (entry.flags & kFlagSingleOption) {
        LOGGER_DEBUG(logger_, LogSource::Tape, "Get update of media devices...");
        result = UpdateScan(&status);
      } else {
        LOGGER_DEBUG(logger_, LogSource::Tape, "Full scan of media devices...");
        result = FullScan(&status);
      }
      status.set_id(entry.id);
      if (result != kTapeOk) {
        status.clear_tape_results();
        status.set_state(PrimaryProtocol::STATE_FAILED);
        status.set_code(result);
      } else {
        status.set_state(PrimaryProtocol::STATE_DONE);
      }
      WriteDelimitedStatus(entry.channel.get(), status, buffer_, buffer_size_);
      // Closed here, with the lock still released. Left to the end of the block, the channel would
      // be destroyed after `scanning` had taken the lock back, as locals go in reverse order, and
      // a slow close would stall Enqueue.
      entry.channel.reset();
    }
    if (running_ && queue_.empty()) wakeup_->WaitForMillis(kIdleWaitMs);
  }
  return 0;
}

// Leaves out a device that fails and goes on with the next. *busy is raised when the listing or
// the first open stays busy; it is not cleared here, so the caller must set it to false first.
void TapeDiscoverEngine::EnumerateMediaDevices(tapeos::TapeSystem* system, bool changers,
                                               std::vector<MediaDeviceInfo>* devices, bool* busy) {
  std::vector<tapeos::DeviceInfo> listed;
  int rc = system->ListDevices(&listed);
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Discovery: Failed to open media device (%d)...", rc);
    if (IsTapeBusyError(rc)) *busy = true;
    return;
  }
  for (const tapeos::DeviceInfo& d : listed) {
    // The limit counts the terminator: a path of 260 characters passes and one of 261 is skipped.
    if (d.changer != changers || d.interfacePath.size() >= kMaxInterfacePath) continue;
    std::unique_ptr<tapeos::TapeHandle> handle;
    rc = OpenWithRetry(system, d.interfacePath, &handle);
    if (rc != 0) {
      LOGGER_ERROR(logger_, LogSource::Tape, "Discovery: Failed to open media device (%d)...", rc);
      if (IsTapeBusyError(rc)) *busy = true;
      continue;
    }
    tapeos::StorageIdentity identity;
    rc = handle->QueryIdentity(&identity);
    if (rc != 0) {
      LOGGER_ERROR(logger_, LogSource::Tape,
                   "Media changer failure (IOCTL_STORAGE_QUERY_PROPERTY %d)...", rc);
      continue;
    }
    uint32_t number = 0;
    rc = handle->GetDeviceNumber(&number);
    if (rc != 0) {
      LOGGER_ERROR(logger_, LogSource::Tape,
                   "Media changer failure (IOCTL_STORAGE_GET_DEVICE_NUMBER %d)...", rc);
      continue;
    }
    MediaDeviceInfo info;
    info.vendor = identity.vendor;
    info.product = identity.product;
    info.serial = identity.serial;
    tapeos::ScsiAddress address;
    rc = handle->GetScsiAddress(&address);
    // The address is optional, unlike the identity and the number: a failure is logged and the
    // device is kept without one.
    if (rc == 0) {
      char text[64];
      snprintf(text, sizeof text, "[%u:%u:%u:%u]", address.port, address.pathId, address.targetId,
               address.lun);
      info.address = text;
      info.port = address.port;
      info.pathId = address.pathId;
    } else {
      LOGGER_ERROR(logger_, LogSource::Tape, "Media changer failure (IOCTL_SCSI_GET_ADDRESS %d)...",
                   rc);
    }
    handle.reset();
    if (!changers) {
      info.name = kDevicePrefix + std::string("Tape") + std::to_string(number);
    } else {
      // The changer's own names first; the interface path when neither opens.
      info.name = d.interfacePath;
      for (const char* base : {"Changer", "MediaChanger"}) {
        const std::string name = kDevicePrefix + std::string(base) + std::to_string(number);
        std::unique_ptr<tapeos::TapeHandle> named;
        if (OpenWithRetry(system, name, &named) == 0) {
          info.name = name;
          break;
        }
      }
    }
    devices->push_back(info);
  }
}

// Fills the group's slots and ports and moves the library's drives out of *unclaimed into the
// group. What is left there becomes standalone drives in CollectGroups. A failed step ends the
// work on this changer and returns its status.
uint16_t TapeDiscoverEngine::ScanMediaChanger(tapeos::TapeSystem* system, MediaDeviceGroup* group,
                                              std::vector<MediaDeviceInfo>* unclaimed) {
  std::unique_ptr<tapeos::TapeHandle> handle;
  int rc = OpenWithRetry(system, group->device.name, &handle, false);
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Media changer failure (open %d)...", rc);
    return MediaChanger::ChangerErrorToStatus(rc);
  }
  tapeos::ChangerParams params;
  rc = RetryBusy([&] { return handle->GetChangerParams(&params); });
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape,
                 "Media changer failure (IOCTL_CHANGER_GET_PARAMETERS %d)...", rc);
    return MediaChanger::ChangerErrorToStatus(rc);
  }
  uint16_t status =
      MediaChanger::GetInventory(handle.get(), nullptr, &group->slots, &group->ports, logger_);
  if (status != kTapeOk) return status;
  std::vector<tapeos::ElementStatus> map;
  rc = RetryBusy([&] {
    // An attempt that ended as busy may have added elements already; without the clear a retry
    // could list them twice.
    map.clear();
    return handle->GetElementStatus(tapeos::kElementDrive, 0, params.drives, false, &map);
  });
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape,
                 "Media changer failure (IOCTL_CHANGER_GET_ELEMENT_STATUS drive-map %d)...", rc);
    return MediaChanger::ChangerErrorToStatus(rc);
  }
  for (const tapeos::ElementStatus& e : map) {
    if (!e.hasProductData) continue;
    for (auto it = unclaimed->begin(); it != unclaimed->end(); ++it) {
      if (it->serial != e.serial) continue;
      it->elementAddress = e.address;
      // Copied into the group before erase destroys the original. The break below is required too:
      // erase invalidates the iterator, and one drive element stands for one drive.
      group->drives.push_back(*it);
      unclaimed->erase(it);
      break;
    }
  }
  return kTapeOk;
}

uint16_t TapeDiscoverEngine::ScanTapeTopology(tapeos::TapeSystem* system,
                                              std::vector<MediaDeviceGroup>* groups) {
  return CollectGroups(system, groups, true);
}

uint16_t TapeDiscoverEngine::ListTapeDevices(tapeos::TapeSystem* system,
                                             std::vector<MediaDeviceGroup>* groups) {
  return CollectGroups(system, groups, false);
}

// The order matters: drive parameters are read first so that the copies given to changers carry
// them, then changers claim their drives, then each remaining drive gets a group. On failure
// *groups may be partly filled and must be ignored.
uint16_t TapeDiscoverEngine::CollectGroups(tapeos::TapeSystem* system,
                                           std::vector<MediaDeviceGroup>* groups, bool full) {
  try {
    std::vector<MediaDeviceInfo> drives, changers;
    bool drivesBusy = false, changersBusy = false;
    EnumerateMediaDevices(system, false, &drives, &drivesBusy);
    EnumerateMediaDevices(system, true, &changers, &changersBusy);
    // One busy device fails the whole scan, so the client gets a busy code rather than a list that
    // silently lacks a device.
    if (drivesBusy || changersBusy) return kTapeBusy;
    uint16_t status = kTapeOk;
    for (MediaDeviceInfo& drive : drives) {
      if (!full) break;
      std::unique_ptr<tapeos::TapeHandle> handle;
      int rc = OpenWithRetry(system, drive.name, &handle);
      if (rc != 0) {
        LOGGER_ERROR(logger_, LogSource::Tape, "Discovery: Failed to open tape drive %s (%d)...",
                     drive.name.c_str(), rc);
        if (IsTapeBusyError(rc)) return kTapeBusy;
        continue;
      }
      tapeos::DriveParams params;
      if (handle->GetDriveParams(&params) == 0) {
        // Brings the reported range within the engine's limits: a maximum of 2097152 becomes
        // 1397760, and a minimum of 1 becomes 512.
        drive.maximumBlock =
            params.maxBlock > kMaximumBlockCap ? kMaximumBlockCap : params.maxBlock;
        drive.minimumBlock =
            params.minBlock < kMinimumBlockFloor ? kMinimumBlockFloor : params.minBlock;
        drive.compression = params.compressionCapable ? 1 : 0;
      }
    }
    for (const MediaDeviceInfo& changer : changers) {
      MediaDeviceGroup group;
      group.changer = true;
      group.device = changer;
      // A light scan claims nothing, so every drive ends up in a group of its own, even one that
      // sits in a library.
      if (full) {
        status = ScanMediaChanger(system, &group, &drives);
        if (status != kTapeOk) return status;
      }
      groups->push_back(std::move(group));
    }
    for (const MediaDeviceInfo& drive : drives) {
      MediaDeviceGroup group;
      group.drives.push_back(drive);
      groups->push_back(std::move(group));
    }
  } catch (const std::exception& e) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Tape topology scan failure: %s...", e.what());
    return kTapeBadArguments;
  }
  return kTapeOk;
}

uint16_t TapeDiscoverEngine::FullScan(PrimaryProtocol::Status* status) {
  ScanSystem scan;
  OpenScanSystem(&scan);
  if (scan.error != 0) return TapeOsErrorToStatus(scan.error, logger_);
  std::vector<MediaDeviceGroup> groups;
  uint16_t result = ScanTapeTopology(scan.system, &groups);
  if (result != kTapeOk) return result;
  for (const MediaDeviceGroup& g : groups) {
    if (!g.changer) {
      for (const MediaDeviceInfo& d : g.drives)
        FillDrive(d, false, status->mutable_tape_results()->add_drives());
      continue;
    }
    // The drives this changer claimed are left out of the reply with it.
    if (g.slots.empty()) {
      LOGGER_WARN(logger_, LogSource::Tape, "Skipping mediachanger \"%s\" (0 slots)...",
                  g.device.name.c_str());
      continue;
    }
    PrimaryProtocol::Status_MediaChanger* changer = status->mutable_tape_results()->add_changers();
    FillDevice(g.device, changer->mutable_device());
    FillCartridges(g.slots, changer->mutable_slots());
    FillCartridges(g.ports, changer->mutable_ie_ports());
    for (const MediaDeviceInfo& d : g.drives) FillDrive(d, true, changer->add_drives());
  }
  return kTapeOk;
}

// Reports names and identities; block sizes, slots and drive elements stay unset. When no device
// is found tape_results itself stays unset and the result is still kTapeOk.
uint16_t TapeDiscoverEngine::UpdateScan(PrimaryProtocol::Status* status) {
  ScanSystem scan;
  OpenScanSystem(&scan);
  if (scan.error != 0) return TapeOsErrorToStatus(scan.error, logger_);
  std::vector<MediaDeviceGroup> groups;
  uint16_t result = ListTapeDevices(scan.system, &groups);
  if (result != kTapeOk) return result;
  for (const MediaDeviceGroup& g : groups) {
    for (const MediaDeviceInfo& d : g.drives)
      FillDevice(d, status->mutable_tape_results()->add_drives()->mutable_device());
    if (g.changer)
      FillDevice(g.device, status->mutable_tape_results()->add_changers()->mutable_device());
  }
  return kTapeOk;
}

void ServeTapeDiscovery(ServiceEngine& engine, DispatchContext& ctx) {
  // A reference to the service's own pointer, so the engine made here stays for later requests. A
  // failed start resets it, and the next request tries again.
  std::unique_ptr<TapeDiscoverEngine>& discovery = engine.TapeDiscovery();
  if (!discovery) {
    discovery.reset(new (std::nothrow) TapeDiscoverEngine(engine.GetLogger()));
    if (!discovery) {
      LOGGER_ERROR(engine.GetLogger(), LogSource::General, "Failed to allocate memmory...");
    } else if (!discovery->Start()) {
      LOGGER_ERROR(engine.GetLogger(), LogSource::General,
                   "Failed to start tape device discovery engine...");
      discovery.reset();
    }
    if (!discovery) {
      ctx.status.set_state(PrimaryProtocol::STATE_FAILED);
      ctx.status.set_code(kTapeNoMemory);
      engine.SendStatusAndClose(ctx);
      return;
    }
  }
  if (discovery->Enqueue(ctx.channel, ctx.request)) {
    // The thread may already have served the request and closed the channel by now, so the context
    // must not keep the pointer.
    ctx.channel = nullptr;
    return;
  }
  ctx.status.set_state(PrimaryProtocol::STATE_FAILED);
  ctx.status.set_code(kTapeNoMemory);
  engine.SendStatusAndClose(ctx);
}
