/*
 * Runs one tape command on a drive entry and sends the client its outcome. Run takes the device
 * lock, starts the background progress messages, adds the drive's data to the reply, lets Command
 * pick the method for the request type and turns the returned status into the final reply. The
 * methods share the entry, which remembers the tape's header ids, last marker and drive settings
 * between commands. Listing, reading, storing and deleting by repository first pass
 * CheckRepository, which relies on the remembered id and reads the tape when there is none. Code
 * that changes or ejects the tape must therefore update or reset the entry.
 */
#include "tape/tape_drive_handler.h"

#include <memory>
#include <stdexcept>

#include "common/background_progress.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "message_fields.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "tape/backup_records.h"
#include "tape/tape_buffer.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_engine.h"
#include "tape/tape_header.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {

constexpr uint32_t kFormatFlag = 0x1000;      // repository header value: format at initialisation
constexpr uint32_t kLongOperationFlag = 0x1;  // long erase, short search
// The low four bits of the request flags, read by command: the operation for ManageCartridge, the
// marker for StoreObject. Flags 0x21 give 1, an eject. Bit 0 is also kLongOperationFlag, so the
// same value means something else to an erase or a read.
constexpr uint32_t kOperationMask = 0xF;
constexpr uint32_t kEjectOperation = 1;
// Bits of the cartridge flags in the reply. They combine, so a read-only cartridge that is also
// full has 0x3.
constexpr uint32_t kCartridgeReadOnly = 0x1;
constexpr uint32_t kCartridgeFull = 0x2;
constexpr uint8_t kCapacityLogPage = 0x31;

// The result may point into s, so it holds only while s lives unchanged; here it is used for the
// arguments of log calls.
const char* EmptyAs(const std::string& s, const char* fallback) {
  return s.empty() ? fallback : s.c_str();
}

// Drive states the commands work with: the status query said so, or the
// device status is one of these.
bool AcceptedDriveStatus(int rc, uint16_t status) {
  // A tape that is full, blank or write-protected can still be worked with, so these states pass,
  // while a busy drive or a missing medium does not.
  return rc == 0 || rc == tapeos::kErrFilemark || status == kTapeOk || status == kTapeEndOfMedia ||
         status == kTapeDataError || status == kTapeNoData || status == kTapeWriteProtected;
}

}  // namespace

// context was handed over as a TapeDriveHandler pointer, so it must be cast back to that type
// first. Going straight from void* to ThreadedHandler would skip the pointer adjustment that a
// base class can need.
int32_t TapeDriveHandler::TapeHandlerProgress(void* context, PrimaryProtocol::Status* status,
                                              uint32_t value) {
  return SendKeepAlive(static_cast<ThreadedHandler*>(static_cast<TapeDriveHandler*>(context)),
                       status, value);
}

// Takes the command from lock to final reply and returns its status code. A drive held by another
// command is not waited for: the request fails at once with kTapeBusy.
int TapeDriveHandler::Run(Logger* logger) {
  PrimaryProtocol::Status reply;
  reply.set_id(request_.id());
  DeviceLockTry lock(entry_);
  if (!lock.Held()) {
    LOGGER_ERROR(logger, LogSource::Tape, "Media drive %s is busy (handler)",
                 entry_->devicePath.c_str());
    reply.set_state(PrimaryProtocol::STATE_FAILED);
    reply.set_code(kTapeBusy);
    WriteReply(reply);
    return kTapeBusy;
  }
  LOGGER_DEBUG(logger, LogSource::Tape, "Lock %s...", entry_->devicePath.c_str());
  uint16_t result = kTapeOk;
  {
    // The inner scope ends the progress reporter before the final reply is written, so that the
    // in-progress state does not follow the outcome.
    PrimaryProtocol::Status keepAlive;
    keepAlive.set_id(request_.id());
    keepAlive.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    BackgroundProgress progress(keepAlive, &TapeDriveHandler::TapeHandlerProgress, this);
    keep_alive_ = &progress;
    try {
      const int rc = TapeGetStatus(entry_->device);
      // The status is mapped before GetMediaDensity below overwrites lastError. A drive in another
      // state only loses this part of the reply; the command still runs and gives its own status.
      if (entry_->device && AcceptedDriveStatus(rc, TapeErrorToStatus(entry_->device, logger))) {
        PrimaryProtocol::Status_TapeDrive* drive = reply.mutable_tape_results()->add_drives();
        drive->mutable_device()->set_path(entry_->devicePath);
        drive->mutable_cartridge()->set_flags(entry_->readOnly ? kCartridgeReadOnly : 0);
        drive->mutable_cartridge()->set_density(GetMediaDensity(entry_->device));
      }
      result = Command(&reply, logger);
    } catch (const std::runtime_error& e) {
      // The exception becomes a failed reply, so the release of the lock and the answer to the
      // client below still take place.
      LOGGER_ERROR(logger, LogSource::Tape, "Runtime exception: %s", e.what());
      result = kTapeBadArguments;
    }
    progress.Stop(true);
    // Cleared while progress still exists, because the pointer refers to a local of this scope.
    keep_alive_ = nullptr;
  }
  // A command that ends well once Running() is false counts as canceled; a failure stays a failure
  // even then.
  if (result == kTapeOk) {
    reply.set_state(Running() ? PrimaryProtocol::STATE_DONE : PrimaryProtocol::STATE_CANCELED);
  } else {
    reply.set_state(PrimaryProtocol::STATE_FAILED);
    reply.set_code(result);
  }
  // The drive is free before the client hears the outcome: a next command sent
  // at once never finds it busy with this one.
  lock.Release();
  LOGGER_DEBUG(logger, LogSource::Tape, "Unlock %s...", entry_->devicePath.c_str());
  if (channel_ && channel_->IsOpen()) WriteReply(reply);
  return result;
}

uint16_t TapeDriveHandler::Command(PrimaryProtocol::Status* reply, Logger* logger) {
  switch (request_.type()) {
    case kInitEndpointCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kInitEndpointCommand");
      return InitEndpoint(reply, logger);
    case kListRepositoryCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kListRepositoryCommand");
      return ListRepository(reply, logger);
    case kManageCartridgeCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kManageCartridgeCommand");
      return ManageCartridge(logger);
    case kDeleteRepositoryCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kDeleteRepositoryCommand");
      return DeleteRepository(logger);
    case kReadObjectCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kReadObjectCommand");
      return ReadObject(reply, logger);
    case kStoreObjectCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kStoreObjectCommand");
      return StoreObject(logger);
    case kUploadObjectFileCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kUploadObjectFileCommand");
      return UploadObjectFile(reply, logger);
    case kDownloadObjectFileCommand:
      LOGGER_DEBUG(logger, LogSource::Tape, "kDownloadObjectFileCommand");
      return DownloadObjectFile(reply, logger);
    default:
      LOGGER_ERROR(logger, LogSource::Tape, "Unexpected command received (%u)...", request_.type());
      return kTapeInvalidRequest;
  }
}

// Copies from the entry, so the tape must have been identified or formatted before.
void TapeDriveHandler::SetContentIds(PrimaryProtocol::Status* reply) {
  PrimaryProtocol::Status_RepositoryContent* content = reply->mutable_repository_content();
  content->set_repository_id(entry_->repositoryId);
  content->set_header_value(entry_->headerValue);
  content->set_media_name(entry_->mediaId);
}

// Rewinds, reads the header and refreshes the entry's record of the tape, whatever it held before.
uint16_t TapeDriveHandler::RewindAndIdentifyTape(Logger* logger) {
  LOGGER_DEBUG(logger, LogSource::Tape, "Rewind tape to begin...");
  if (!TapeRewind(entry_->device)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekRewind,
                 entry_->device ? entry_->device->lastError : -1);
    uint16_t status = entry_->device ? TapeErrorToStatus(entry_->device, logger) : kTapeDeviceError;
    // A failed rewind can still map to kTapeOk, as kErrFilemark does; the header read below then
    // decides.
    if (status != kTapeOk) return status;
  }
  entry_->positionState = kAtNothing;
  uint8_t header[kTapeHeaderSize];
  uint16_t status = ReadTapeHeader(entry_, header, logger);
  TapeHeaderFields fields;
  if (status == kTapeOk && !ParseTapeHeader(header, &fields)) status = kTapeBadHeader;
  if (status != kTapeOk) {
    // The old ids may belong to another cartridge, so they are dropped. The reset also clears
    // initialized, which has the drive set up again later, and zeroes the density, which is why
    // that is read afterwards.
    ResetTapeState(entry_);
    entry_->densityCode = GetMediaDensity(entry_->device);
    return status;
  }
  entry_->headerValue = fields.value;
  entry_->repositoryId = fields.repositoryId;
  entry_->mediaId = fields.mediaId;
  entry_->densityCode = GetMediaDensity(entry_->device);
  LOGGER_DEBUG(logger, LogSource::Tape, "Tape header: %s [%s 0x%08x]...",
               fields.repositoryId.c_str(), EmptyAs(fields.mediaId, "EMPTY"), fields.value);
  return kTapeOk;
}

// With an id in the entry the tape does not move, which the short search in ReadObject needs, as
// it starts from the current position. Without one, the tape is rewound and its header read.
uint16_t TapeDriveHandler::CheckRepository(const std::string& wanted, Logger* logger) {
  if (entry_->repositoryId.empty()) {
    uint16_t status = RewindAndIdentifyTape(logger);
    if (status != kTapeOk) return status;
  }
  return wanted == entry_->repositoryId ? kTapeOk : kTapeOtherRepository;
}

// Erases the tape, then writes a new header and one filemark. The old contents are lost, whichever
// repository they belong to.
uint16_t TapeDriveHandler::FormatTape(const PrimaryProtocol::Request_BackupRepository& repository,
                                      bool shortErase, Logger* logger) {
  TapeHeaderFields fields;
  fields.value = RepositoryFormatWord(repository);
  fields.repositoryId = repository.repository_id();
  fields.mediaId = RepositoryMediaId(repository);
  uint8_t header[kTapeHeaderSize];
  // The header is built before the tape moves, so that an invalid request does not cost the old
  // contents.
  if (fields.repositoryId.empty() || !BuildTapeHeader(fields, header)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid tape repository in request...");
    return kTapeInvalidRequest;
  }
  TapeDevice* device = entry_->device;
  // TapeRewind gives false for a null device, so device->handle below is reached only with an open
  // one.
  bool ok = TapeRewind(device);
  if (ok) {
    tapeos::DriveParams drive;
    tapeos::MediaParams media;
    device->lastError = device->handle->GetDriveParams(&drive);
    if (device->lastError == 0) device->lastError = device->handle->GetMediaParams(&media);
    // The drive must offer the very erase that was asked for: with shortErase set, drive.longErase
    // does not count. ENOTSUP goes into lastError so that the common failure path maps it to
    // kTapeNotSupported.
    if (device->lastError == 0 && !(drive.spaceFilemarks && drive.writeFilemarks &&
                                    (shortErase ? drive.shortErase : drive.longErase))) {
      device->lastError = ENOTSUP;
    }
    ok = device->lastError == 0 && TapeErase(device, !shortErase);
  }
  if (!ok) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to format tape (%d)...",
                 device ? device->lastError : -1);
    return device ? TapeErrorToStatus(device, logger) : kTapeDeviceError;
  }
  entry_->positionState = kAtNothing;
  TapeBuffer buffer(entry_, logger);
  if (!buffer.FlushTapeBuffer(header, sizeof header)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to format tape (%d, header)...",
                 device->lastError);
    // A zero status would read as success in Run, so a failed write without a status of its own
    // becomes a device error.
    return buffer.Status() ? buffer.Status() : kTapeDeviceError;
  }
  // Ends the header as a tape file of its own, apart from the data that follows.
  if (!TapeWriteFilemarks(device, 1)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to format tape  (%d, FM)...", device->lastError);
    uint16_t status = TapeErrorToStatus(device, logger);
    return status ? status : kTapeDeviceError;
  }
  // The new ids are remembered once header and filemark are written. No backup has been stored
  // since the format, hence kMarkerNone.
  entry_->headerValue = fields.value;
  entry_->repositoryId = fields.repositoryId;
  entry_->mediaId = fields.mediaId;
  entry_->lastMarker = kMarkerNone;
  entry_->densityCode = GetMediaDensity(device);
  LOGGER_DEBUG(logger, LogSource::Tape, "Tape created %s [%s 0x%08x]...",
               fields.repositoryId.c_str(), EmptyAs(fields.mediaId, "EMPTY"), fields.value);
  return kTapeOk;
}

// Rewinds before an erase, allowing for a cartridge that was just changed: that error can get one
// more rewind, other errors get none.
uint16_t TapeDriveHandler::RewindForErase(Logger* logger) {
  if (TapeRewind(entry_->device)) {
    entry_->positionState = kAtNothing;
    return kTapeOk;
  }
  LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekRewind,
               entry_->device ? entry_->device->lastError : -1);
  if (!entry_->device) return kTapeDeviceError;
  // Tests the OS error and not the status, since kErrorTable maps a changed and a missing medium
  // to the same kTapeNoMedia.
  if (entry_->device->lastError == tapeos::kErrMediaChanged) {
    const TestUnitReadyState state = TestUnitReady(entry_->device, logger);
    const bool inChanger =
        DecodeTapeElement(RequestTapeEndpoint(request_, false, nullptr).element()).kind ==
        kTapeElementDrive;
    // A drive still taking in its cartridge gets no second rewind; kTapeBecomingReady tells the
    // client to wait.
    if (state == kUnitBecomingReady || (state == kUnitNoMedium && inChanger)) {
      LOGGER_LOG(logger, LogSource::Tape,
                 "Drive %s is under calibration, waiting for it to become ready...",
                 entry_->devicePath.c_str());
      return kTapeBecomingReady;
    }
    LOGGER_LOG(logger, LogSource::Tape,
               "Drive %s reported media change on erase rewind, retrying...",
               entry_->devicePath.c_str());
    if (TapeRewind(entry_->device)) {
      entry_->positionState = kAtNothing;
      return kTapeOk;
    }
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekRewind,
                 entry_->device->lastError);
  }
  // After a failed second rewind this maps the second error, as TapeRewind has replaced the first.
  return TapeErrorToStatus(entry_->device, logger);
}

// Adds the tape's total and remaining MiB to the reply. It has no result: when the figures cannot
// be read, the client gets 0 and 0 and the command's status is unchanged.
void TapeDriveHandler::ReportCapacity(PrimaryProtocol::Status* reply, Logger* logger) {
  TapeDevice* device = entry_->device;
  uint32_t remaining = 0, maximum = 0;
  bool read = false;
  // The log page is preferred, and the medium attributes (0 remaining, 1 maximum) serve drives
  // without it. If a supported page fails to read, the attributes are not tried.
  if (IsLogPageSupported(device, kCapacityLogPage)) {
    read = ReadCapacityLogPage(device, &remaining, &maximum) == 0;
  } else if (IsAttributeSupported(device, 0) && IsAttributeSupported(device, 1)) {
    read = ReadMediumAttribute(device, 0, &remaining) == 0 &&
           ReadMediumAttribute(device, 1, &maximum) == 0;
  } else {
    device->lastError = ENOTSUP;
  }
  PrimaryProtocol::Status_RepositoryContent* content = reply->mutable_repository_content();
  uint32_t generation = 0;
  std::string product;
  const bool known = GetLtoGeneration(device, &generation, &product) == 0;
  if (!read) {
    SetTapeCapacity(content, 0, 0);
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to get tape capacity [%s] (0x%x)...",
                 entry_->devicePath.c_str(), static_cast<unsigned>(device->lastError));
    return;
  }
  // Widened to 64 bits before the multiplication, as 0x40000000 * 5 no longer fits in 32.
  uint64_t rem = remaining, max = maximum;
  // With compression on, the native figures are raised by the nominal ratio, 2:1 up to generation
  // 5 and 2.5:1 after it: 1000 MiB become 2000 or 2500. Multiplying before dividing keeps odd
  // values closer, as 1001 gives 2502 and not 2500. With an unknown generation the native figures
  // go out.
  if (entry_->compression && known) {
    if (generation <= 5) {
      rem *= 2;
      max *= 2;
    } else {
      rem = rem * 5 / 2;
      max = max * 5 / 2;
    }
  }
  SetTapeCapacity(content, max, rem);
  LOGGER_DEBUG(logger, LogSource::Tape, "[%s] tape \"%s\" capacity (0x%llx / 0x%llx)MiB ...",
               entry_->devicePath.c_str(), product.c_str(), static_cast<unsigned long long>(rem),
               static_cast<unsigned long long>(max));
}

// Checks that the drive is ready and, if the request names a repository, formats the tape or reads
// its header.
uint16_t TapeDriveHandler::InitEndpoint(PrimaryProtocol::Status* reply, Logger* logger) {
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request_, false, nullptr);
  const bool inChanger = DecodeTapeElement(ep.element()).kind == kTapeElementDrive;
  const TestUnitReadyState state = TestUnitReady(entry_->device, logger);
  // Asked first, so that a drive still loading makes the client wait instead of failing. An empty
  // drive counts as loading only inside a changer.
  if (state == kUnitBecomingReady || (state == kUnitNoMedium && inChanger)) {
    LOGGER_LOG(logger, LogSource::Tape,
               "Drive %s is under calibration, waiting for it to become ready...",
               entry_->devicePath.c_str());
    return kTapeBecomingReady;
  }
  if (!entry_->device) return kTapeDeviceError;
  const int rc = TapeGetStatus(entry_->device);
  const uint16_t driveStatus = TapeErrorToStatus(entry_->device, logger);
  if (!AcceptedDriveStatus(rc, driveStatus)) return driveStatus;
  const PrimaryProtocol::Request_Endpoint& endpoint = RequestEndpoint(request_, false);
  if (!endpoint.has_repository()) return kTapeOk;
  const PrimaryProtocol::Request_BackupRepository& repository = endpoint.repository();
  // The format bit in the repository's header word picks the erasing path; without it the tape is
  // only read. The erase is short unless the request's long flag is set.
  uint16_t result = (RepositoryFormatWord(repository) & kFormatFlag)
                        ? FormatTape(repository, !(request_.flags() & kLongOperationFlag), logger)
                        : RewindAndIdentifyTape(logger);
  if (result == kTapeOk) SetContentIds(reply);
  // Also done after a failure, so the client can learn the size of a tape that has no usable
  // header.
  ReportCapacity(reply, logger);
  return result;
}

uint16_t TapeDriveHandler::ListRepository(PrimaryProtocol::Status* reply, Logger* logger) {
  const PrimaryProtocol::Request_Endpoint& endpoint = RequestEndpoint(request_, false);
  uint16_t result = CheckRepository(endpoint.repository().repository_id(), logger);
  if (result != kTapeOk) return result;
  SetContentIds(reply);
  result = ListBackups(
      entry_, [this] { return Running(); }, reply, logger);
  // End of media while listing means a full tape, not a failed listing, so it becomes a flag in
  // the reply.
  if (result == kTapeEndOfMedia) {
    LOGGER_LOG(logger, LogSource::Tape, "Tape cartridge is full...");
    // Run adds this drive record only for an accepted drive status, so it may be absent. The full
    // bit is or-ed in to keep the read-only bit.
    if (reply->has_tape_results() && reply->tape_results().drives_size() > 0) {
      PrimaryProtocol::Status_CartridgeInfo* c =
          reply->mutable_tape_results()->mutable_drives(0)->mutable_cartridge();
      c->set_flags(c->flags() | kCartridgeFull);
    }
    result = kTapeOk;
  }
  return result;
}

// Ejects the cartridge; other operation values are refused before the drive is touched.
uint16_t TapeDriveHandler::ManageCartridge(Logger* logger) {
  const uint32_t operation = request_.flags() & kOperationMask;
  if (operation != kEjectOperation) {
    LOGGER_ERROR(logger, LogSource::Tape, "Unsupported management operation (%lu)...",
                 static_cast<unsigned long>(operation));
    return kTapeInvalidRequest;
  }
  if (entry_->device && TapeUnload(entry_->device)) {
    // Closing sets entry_->device to null, so the next OpenMediaDevice opens the path anew. The
    // entry itself must stay, as Run still holds its lock.
    if (TapeClose(&entry_->device) == 0) {
      ResetTapeState(entry_);
      LOGGER_DEBUG(logger, LogSource::Tape, "Closed media device %s", entry_->devicePath.c_str());
    } else {
      LOGGER_ERROR(logger, LogSource::Tape, "Failed to close drive handle (%d)...", -1);
    }
    return kTapeOk;
  }
  LOGGER_ERROR(logger, LogSource::Tape, "Failed to eject tape (%d)...",
               entry_->device ? entry_->device->lastError : -1);
  return entry_->device ? TapeErrorToStatus(entry_->device, logger) : kTapeDeviceError;
}

// Erases the loaded tape. If the request names a repository, the tape must carry that id;
// otherwise no id is compared.
uint16_t TapeDriveHandler::DeleteRepository(Logger* logger) {
  const PrimaryProtocol::Request_Endpoint& endpoint = RequestEndpoint(request_, false);
  if (endpoint.has_repository()) {
    uint16_t result = CheckRepository(endpoint.repository().repository_id(), logger);
    if (result != kTapeOk) {
      LOGGER_ERROR(logger, LogSource::Tape, "Tape %s safe erase failed (%s)...",
                   endpoint.repository().repository_id().c_str(),
                   EmptyAs(entry_->repositoryId, "UNKNOWN"));
      return result;
    }
  }
  if (!entry_->device) return kTapeDeviceError;
  uint16_t result = RewindForErase(logger);
  // kTapeNoData is not passed on as the outcome of an erase; the client gets a device error
  // instead.
  if (result != kTapeOk) return result == kTapeNoData ? kTapeDeviceError : result;
  const bool longErase = request_.flags() & kLongOperationFlag;
  TapeDevice* device = entry_->device;
  tapeos::DriveParams drive;
  device->lastError = device->handle->GetDriveParams(&drive);
  if (device->lastError == 0 && !(longErase ? drive.longErase : drive.shortErase))
    device->lastError = ENOTSUP;
  if (device->lastError == 0 && TapeErase(device, longErase)) {
    // The ids described the erased contents. Without them the next repository command has to read
    // the header again.
    ResetTapeState(entry_);
    return kTapeOk;
  }
  uint16_t status = TapeErrorToStatus(device, logger);
  // The erase has failed by now, so a mapped kTapeOk must not reach Run, which would report the
  // command as done.
  if (status == kTapeOk || status == kTapeNoData) status = kTapeDeviceError;
  LOGGER_ERROR(logger, LogSource::Tape, "Tape erase failed (%d)...", device->lastError);
  return status;
}

// Finds one backup and puts its description in the reply. The long search scans from the beginning
// of the tape, while the short one looks just at the record behind the next filemark.
uint16_t TapeDriveHandler::ReadObject(PrimaryProtocol::Status* reply, Logger* logger) {
  const PrimaryProtocol::Request_Endpoint& endpoint = RequestEndpoint(request_, false);
  uint16_t result = CheckRepository(endpoint.repository().repository_id(), logger);
  if (result != kTapeOk) return result;
  reply->mutable_repository_content()->set_repository_id(entry_->repositoryId);
  const PrimaryProtocol::Request_BackupInfo& wanted = endpoint.backup_info();
  // Here the set bit asks for the short search, while for an erase the same bit means the long
  // one.
  if (!(request_.flags() & kLongOperationFlag)) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Tape long search...");
    // The search walks forward: it starts at the beginning, wherever the last command left the
    // tape.
    if (!TapeRewind(entry_->device)) {
      LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekRewind,
                   entry_->device->lastError);
      return TapeErrorToStatus(entry_->device, logger);
    }
    entry_->positionState = kAtNothing;
    return FindBackup([this] { return Running(); }, entry_, wanted, reply, logger);
  }
  // The short search compares recovery_point_ids(0) below, so one id must be present.
  if (wanted.recovery_point_ids_size() == 0) return kTapeInvalidRequest;
  // Moves on from where the previous command left the tape; a rewind here would defeat the short
  // search.
  if (!TapeSpaceFilemarks(entry_->device, 1)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekFilemark,
                 entry_->device->lastError);
    uint16_t status = TapeErrorToStatus(entry_->device, logger);
    // Goes on when the error maps to kTapeOk, as kErrFilemark does; the record read below then
    // decides.
    if (status != kTapeOk) return status;
  }
  uint32_t marker = 0;
  std::unique_ptr<PrimaryProtocol::Request_BackupInfo> record =
      ReadBackupRecord(entry_, &marker, logger);
  if (!record) return kTapeBackupNotFound;
  LOGGER_DEBUG(logger, LogSource::Tape, "Backup object %s->%s marker [%u]...",
               record->backup_id().c_str(), record->recovery_point().id().c_str(), marker);
  // Backup and recovery point must both match. No further record is tried, so finding a backup
  // elsewhere on the tape takes the long search.
  if (record->backup_id() != wanted.backup_id() ||
      record->recovery_point().id() != wanted.recovery_point_ids(0)) {
    return kTapeBackupNotFound;
  }
  CopyRecoveryPointToVmState(*record, reply->mutable_vm_state());
  AddBackupSummary(*record, reply->mutable_repository_content()->add_backups(),
                   static_cast<int>(marker));
  return kTapeOk;
}

// Appends a backup record to a tape that belongs to the requested repository.
uint16_t TapeDriveHandler::StoreObject(Logger* logger) {
  const PrimaryProtocol::Request_Endpoint& endpoint = RequestEndpoint(request_, false);
  uint16_t result = CheckRepository(endpoint.repository().repository_id(), logger);
  if (result != kTapeOk) return result;
  // Tape is written in sequence, and a write in the middle makes the data behind it unreachable,
  // so the earlier backups are kept only by starting at the end of data.
  if (!TapeSeekEndOfData(entry_->device)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekEndOfData,
                 entry_->device->lastError);
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to store RP header(%d)...",
                 entry_->device->lastError);
    uint16_t status = TapeErrorToStatus(entry_->device, logger);
    // A zero status would read as success, although the seek has failed.
    return status ? status : kTapeDeviceError;
  }
  entry_->positionState = kAtNothing;
  // Four bits are kept, so flags 0x12 store marker 2 and markers range from 0 to 15.
  const uint32_t marker = request_.flags() & kOperationMask;
  result = WriteBackupRecord(entry_, endpoint.backup_info(), marker, logger);
  if (result != kTapeOk) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to store RP header(%d)...",
                 entry_->device->lastError);
    return result;
  }
  // Remembered after the record was written, so a failed write leaves the previous marker in the
  // entry.
  entry_->lastMarker = marker;
  return kTapeOk;
}
