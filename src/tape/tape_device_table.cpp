// The tape engine's device table: which drives and changers exist, opening
// them into the table, and preparing a drive for a command.
#include <strings.h>

#include <vector>

#include "common/logger.h"
#include "message_fields.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "tape/tape_engine.h"
#include "tape/tape_header.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {

// Device paths carry a four-character namespace prefix ("\\.\").
constexpr size_t kDevicePrefixLength = 4;

// Compares the name behind the prefix, ignoring case: "\\.\Tape0" matches a listed "TAPE0". A path
// of four characters or fewer has no name left and counts as absent.
bool DevicePresent(const std::string& path, const std::vector<tapeos::DeviceInfo>& devices) {
  if (path.size() <= kDevicePrefixLength) return false;
  const std::string name = path.substr(kDevicePrefixLength);
  for (const tapeos::DeviceInfo& d : devices) {
    if (strcasecmp(d.name.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace

// Checks that the endpoint's devices exist. The endpoint id is stored at the very end, so a failed
// check is repeated on the next call, while a stored id makes later calls return at once.
uint16_t TapeEngine::CheckEndpointDevices(const PrimaryProtocol::Request_TapeEndpoint& ep) {
  if (!endpoint_id_.empty()) return kTapeOk;
  std::vector<tapeos::DeviceInfo> devices;
  int rc = tapeos::TapeSystem::Current()->ListDevices(&devices);
  if (rc != 0) return TapeOsErrorToStatus(rc, logger_);
  std::vector<std::string> wanted;
  // With a device list, the endpoint's own path is the changer, which is opened, and the listed
  // paths are the drives to look for. Without a list, that path is the drive itself, looked up but
  // not opened here.
  if (ep.devices_size() > 0) {
    TapeDeviceEntry* changer = nullptr;
    uint16_t code = OpenMediaDevice(TapeDevicePath(ep), kNoDriveIndex, 1, &changer);
    if (code != kTapeOk) return code;
    wanted.assign(ep.devices().begin(), ep.devices().end());
  } else {
    wanted.push_back(TapeDevicePath(ep));
  }
  for (const std::string& path : wanted) {
    if (!DevicePresent(path, devices)) {
      LOGGER_ERROR(logger_, LogSource::Tape, "Drive %s is not found...", path.c_str());
      return kTapeNotFound;
    }
  }
  endpoint_id_ = ep.endpoint_id();
  return kTapeOk;
}

// Finds or creates the table entry for a path and makes sure that its device is open. An existing
// entry keeps its driveIndex and side, whatever is passed now; out is written only on success.
uint16_t TapeEngine::OpenMediaDevice(const std::string& path, uint32_t driveIndex, uint32_t side,
                                     TapeDeviceEntry** out) {
  auto it = device_table_.find(path);
  std::unique_ptr<TapeDeviceEntry> created;
  TapeDeviceEntry* entry = nullptr;
  if (it != device_table_.end()) {
    entry = it->second.get();
  } else {
    created.reset(new TapeDeviceEntry());
    entry = created.get();
    entry->devicePath = path;
    entry->driveIndex = driveIndex;
    entry->side = side;
  }
  // Also true for a known entry after an eject, since ManageCartridge closes the device and leaves
  // the entry in the table.
  if (!entry->device) {
    entry->device = TapeOpen(path, false);
    // The null argument asks for the error of the open just made. Only a write-protect answer
    // (EROFS) leads to a second, read-only open.
    if (!entry->device && TapeErrorToStatus(nullptr) == kTapeWriteProtected) {
      LOGGER_LOG(logger_, LogSource::Tape, "Attempt to open media device %s in READONLY mode...",
                 path.c_str());
      entry->readOnly = 1;
      entry->device = TapeOpen(path, true);
    }
    if (!entry->device) {
      LOGGER_ERROR(logger_, LogSource::Tape, "Failed to open media device %s (%d)...", path.c_str(),
                   TapeLastOpenError());
      return TapeErrorToStatus(nullptr, logger_);
    }
    LOGGER_DEBUG(logger_, LogSource::TapeTrace, "Media device ready %s...", path.c_str());
  }
  // A new entry joins the table after a good open; on the failure return above, created frees it.
  // Moving the pointer does not move the object, so entry stays valid.
  if (created) device_table_[path] = std::move(created);
  *out = entry;
  return kTapeOk;
}

uint16_t TapeEngine::OpenChangerDevice(const PrimaryProtocol::Request& request,
                                       TapeDeviceEntry** out) {
  uint32_t side = 0;
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request, false, &side);
  if (side == 0) return kTapeInvalidRequest;
  return OpenMediaDevice(TapeDevicePath(ep), kNoDriveIndex, side, out);
}

uint16_t TapeEngine::OpenDriveDevice(const PrimaryProtocol::Request& request,
                                     TapeDeviceEntry** out) {
  uint32_t side = 0;
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request, false, &side);
  if (side == 0) return kTapeInvalidRequest;
  std::string path;
  uint32_t driveIndex = kNoDriveIndex;
  if (ep.devices_size() == 0) {
    path = TapeDevicePath(ep);
  } else {
    // The element gives the drive's position in the device list. With two devices, 0 and 1 are
    // taken, while 2 leaves the path empty and driveIndex at kNoDriveIndex.
    const uint32_t index = DecodeTapeElement(ep.element()).device_index;
    if (index < static_cast<uint32_t>(ep.devices_size())) {
      path = ep.devices(static_cast<int>(index));
      driveIndex = index;
    }
  }
  TapeDeviceEntry* entry = nullptr;
  uint16_t code = OpenMediaDevice(path, driveIndex, side, &entry);
  if (code != kTapeOk) return code;
  *out = entry;
  // A deletion that names no repository skips initialisation. Otherwise it is skipped when the
  // entry already has the requested settings: a drive set to 65536 bytes with compression is
  // initialised again for 65536 without it.
  const bool deletion = request.type() == kDeleteRepositoryCommand &&
                        !RequestEndpoint(request, false).has_repository();
  if (deletion || (entry->initialized && entry->blockSize == ep.block_size() &&
                   entry->compression == (ep.compression() ? 1 : 0))) {
    return kTapeOk;
  }
  // The lock is needed only for an initialisation and is gone when this function returns, which
  // lets the handler take the same lock for the command itself.
  DeviceLockTry lock(entry);
  if (!lock.Held()) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Drive %s is busy (init)...", path.c_str());
    return kTapeBusy;
  }
  LOGGER_DEBUG(logger_, LogSource::Tape, "Lock %s...", path.c_str());
  code = PrepareDrive(entry, request);
  // Identification cannot fail the command: code stays as PrepareDrive set it.
  if (code == kTapeOk) IdentifyTape(entry);
  LOGGER_DEBUG(logger_, LogSource::Tape, "Unlock %s...", path.c_str());
  return code;
}

uint16_t TapeEngine::PrepareDrive(TapeDeviceEntry* entry, const PrimaryProtocol::Request& request) {
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request, true, nullptr);
  uint32_t blockSize = 0;
  if (EffectiveTapeBlockSize(ep.block_size(), &blockSize) != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Requested block size is too big (%u)...",
                 ep.block_size());
    return kTapeBadBlockSize;
  }
  std::string identity;
  if (!GetInquiryText(entry->device, &identity)) identity = "unknown";
  LOGGER_LOG(logger_, LogSource::Tape, "\"%s\" init device %s [%u:%s]...", identity.c_str(),
             entry->devicePath.c_str(), blockSize, ep.compression() ? "C" : "U");
  if (InitDrive(entry->device, blockSize, ep.compression(), logger_) != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Failed to init drive %s (%d)...",
                 entry->devicePath.c_str(), entry->device ? entry->device->lastError : -1);
    // Mapped before TestUnitReady talks to the drive, so the code is that of the failed
    // initialisation.
    uint16_t code = TapeErrorToStatus(entry->device, logger_);
    const TestUnitReadyState state = TestUnitReady(entry->device, logger_);
    const bool inChanger = DecodeTapeElement(ep.element()).kind == kTapeElementDrive;
    // A missing medium counts as "not ready yet" only for a drive inside a changer; for a
    // stand-alone drive the mapped error stands.
    if (state == kUnitBecomingReady || (state == kUnitNoMedium && inChanger)) {
      LOGGER_LOG(logger_, LogSource::Tape,
                 "Drive %s is under calibration, waiting for it to become ready...",
                 entry->devicePath.c_str());
      code = kTapeBecomingReady;
    }
    // Makes the settings check in OpenDriveDevice fail, so the drive is initialised again before
    // it is next used with a repository.
    entry->initialized = 0;
    entry->blockSize = 0;
    entry->compression = 0;
    return code;
  }
  entry->initialized = 1;
  entry->blockSize = blockSize;
  entry->compression = ep.compression() ? 1 : 0;
  return kTapeOk;
}

// Fills in the tape's identity if a valid header is found. A tape without one is no error here, as
// CheckRepository reads the header again when the entry has no repository id.
void TapeEngine::IdentifyTape(TapeDeviceEntry* entry) {
  TapeRewind(entry->device);
  entry->positionState = kAtNothing;
  uint8_t header[kTapeHeaderSize];
  if (ReadTapeHeader(entry, header, logger_) != kTapeOk) return;
  TapeHeaderFields fields;
  if (!ParseTapeHeader(header, &fields)) return;
  entry->headerValue = fields.value;
  entry->repositoryId = fields.repositoryId;
  entry->mediaId = fields.mediaId;
}
