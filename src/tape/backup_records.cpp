/*
 * Writes, reads and searches the records that mark out backups on a tape. A record is one box
 * followed by a filemark, so listing and search hop from filemark to filemark and try to read a
 * record after each hop. Both use ReadBackupRecord, where null often just means that other data
 * lies there. A backup is recognised by its begin record, and the listing also looks for an end
 * record with the same ids. Device and position state are shared through the TapeDeviceEntry.
 */
#include "tape/backup_records.h"

#include <vector>

#include "common/logger.h"
#include "message_fields.h"
#include "tape/tape_box.h"
#include "tape/tape_buffer.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

namespace {

// Maps the first word of a box to the position after it. An unknown word gives kAtNothing, so the
// state of an earlier read does not linger.
uint32_t PositionOfWord(uint32_t word) {
  switch (word) {
    case kBackupInfoBoxType:
      return kAfterBackupRecord;
    case kFileHintBoxType:
      return kAfterFileObject;
    case kDiskImageMagic:
      return kAfterDiskImageHeader;
    case kFolderImageMagic:
      return kAfterFolderImageHeader;
    default:
      return kAtNothing;
  }
}

// The reference points into info, or into protobuf's default instance when no recovery point is
// set, which gives an empty id. It must not outlive info.
const std::string& RecoveryPointId(const PrimaryProtocol::Request_BackupInfo& info) {
  return info.recovery_point().id();
}

void LogSeekFailure(Logger* logger, uint32_t what, const TapeDeviceEntry* entry) {
  LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", what,
               entry->device ? entry->device->lastError : -1);
}

}  // namespace

// Null covers a failed box read, a box of another type and a corrupt record. Only the first leaves
// positionState as it was; marker has a meaning only with a non-null result.
std::unique_ptr<PrimaryProtocol::Request_BackupInfo> ReadBackupRecord(TapeDeviceEntry* entry,
                                                                      uint32_t* marker,
                                                                      Logger* logger) {
  TapeBuffer buffer(entry, logger);
  TapeWrapper::BackupInfoBox box(logger);
  if (!TapeWrapper::IBox::Read(&buffer, &box)) {
    // A failed read with status kTapeOk is no device error and is not logged.
    if (buffer.Status() != kTapeOk) {
      LOGGER_ERROR(logger, LogSource::Tape, "Tape read failure (%d, backup)...",
                   entry->device ? entry->device->lastError : -1);
    }
    return nullptr;
  }
  const uint32_t word = box.FirstWord();
  // Set before the type check, so a box of another kind is recorded as well.
  entry->positionState = PositionOfWord(word);
  if (word != kBackupInfoBoxType) {
    LOGGER_DEBUG(logger, LogSource::TapeTrace, "IBox: deserialize object failed (0x%08x, type)...",
                 word);
    return nullptr;
  }
  std::unique_ptr<PrimaryProtocol::Request_BackupInfo> info(
      new PrimaryProtocol::Request_BackupInfo());
  // The image holds the marker along with the message, so one parse fills both.
  uint16_t rc = ParseBackupRecordImage(box.Data().data(), box.Data().size(), marker, info.get());
  if (rc != kTapeOk) {
    LOGGER_ERROR(logger, LogSource::Tape, "IBox: deserialize object is failed (message)...");
    LOGGER_ERROR(logger, LogSource::Tape, "Corrupted backup info on tape...");
    LOGGER_ERROR(logger, LogSource::Tape, "Tape data deserialize (%hu, backup)...",
                 kTapeCorruptRecord);
    return nullptr;
  }
  return info;
}

uint16_t WriteBackupRecord(TapeDeviceEntry* entry, const PrimaryProtocol::Request_BackupInfo& info,
                           uint32_t marker, Logger* logger) {
  LOGGER_DEBUG(logger, LogSource::Tape, "[%u] mark RP %s->%s", marker, info.backup_id().c_str(),
               RecoveryPointId(info).c_str());
  TapeWrapper::BackupInfoBox box(logger);
  // The whole record is serialised before the device is touched, so a failure here leaves the tape
  // as it was.
  if (!box.Serialize(info, marker)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape data serialize failure (%hu, backup)...",
                 box.Status());
    return box.Status();
  }
  TapeBuffer buffer(entry, logger);
  if (!buffer.FlushTapeBuffer(box.Data().data(), box.Data().size())) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape write failure (%d, backup)...",
                 entry->device ? entry->device->lastError : -1);
    // The buffer may hold no status after a failed flush; the fallback keeps the failure from
    // being returned as 0.
    return buffer.Status() ? buffer.Status() : kTapeDeviceError;
  }
  // Later scans stop at this filemark; without it they would have no halt right behind the record.
  if (!TapeWriteFilemarks(entry->device, 1)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape set mark failure (%d, backup)...",
                 entry->device ? entry->device->lastError : -1);
    return kTapeFilemarkWriteFailed;
  }
  return kTapeOk;
}

int MarkBackupCorrupted(TapeDeviceEntry* entry, const std::string& backupId,
                        const std::string& recoveryPointId, Logger* logger) {
  // The mark goes behind all existing data, since the backup's own records are not rewritten. It
  // carries just the two ids and the state.
  if (!entry->device || !TapeSeekEndOfData(entry->device)) return -1;
  PrimaryProtocol::Request_BackupInfo info;
  info.set_backup_id(backupId);
  info.mutable_recovery_point()->set_id(recoveryPointId);
  info.mutable_recovery_point()->set_state(BackupProtocol::STATE_CORRUPTED);
  return WriteBackupRecord(entry, info, kMarkerCorrupted, logger);
}

void AddBackupSummary(const PrimaryProtocol::Request_BackupInfo& info,
                      PrimaryProtocol::Status_RepositoryContent_BackupSummary* summary,
                      int marker) {
  summary->set_backup_id(info.backup_id());
  // Without a recovery point the summary holds the backup id alone.
  if (!info.has_recovery_point()) return;
  BackupProtocol::RecoveryPoint* rp = summary->add_recovery_points();
  rp->CopyFrom(info.recovery_point());
  // The casts bring the unsigned markers to the signed parameter; -1 matches neither and leaves
  // the recorded state alone.
  if (marker == static_cast<int>(kMarkerBeginUnfinished))
    rp->set_state(BackupProtocol::STATE_INCOMPLETE);
  if (marker == static_cast<int>(kMarkerCorrupted)) rp->set_state(BackupProtocol::STATE_CORRUPTED);
}

void CopyRecoveryPointToVmState(const PrimaryProtocol::Request_BackupInfo& info,
                                PrimaryProtocol::Status_VmState* vm) {
  const BackupProtocol::RecoveryPoint& rp = info.recovery_point();
  vm->set_kind(rp.kind_8());
  // CopyFrom replaces the hint, while the MergeFrom calls below add to what vm already holds, so a
  // second call on the same vm piles up entries.
  vm->mutable_config_hint()->CopyFrom(rp.config_hint());
  vm->set_text(RecoveryPointVmText(rp));
  vm->mutable_disk_hints()->MergeFrom(rp.disk_hints());
  vm->mutable_nic_hints()->MergeFrom(rp.nic_hints());
  vm->mutable_file_hints()->MergeFrom(rp.file_hints());
  vm->mutable_folder_hints()->MergeFrom(rp.folder_hints());
}

// Pairs begin and end records in one pass from the start of the tape, with the latest begin kept
// in open. For example, begin A, end A, begin B and then the end of data lists A with its recorded
// state and B as incomplete.
uint16_t ListBackups(TapeDeviceEntry* entry, const RunningFn& running,
                     PrimaryProtocol::Status* status, Logger* logger) {
  entry->lastMarker = kMarkerNone;
  if (!TapeRewind(entry->device)) {
    LogSeekFailure(logger, kSeekRewind, entry);
    uint16_t s = TapeErrorToStatus(entry->device, logger);
    // A failed rewind ends the listing only when the device error maps to something other than
    // kTapeOk.
    if (s != kTapeOk) return s;
  }
  entry->positionState = kAtNothing;
  std::vector<PrimaryProtocol::Request_BackupInfo> found;
  std::unique_ptr<PrimaryProtocol::Request_BackupInfo> open;
  uint16_t result = kTapeOk;
  while (running()) {
    // The hop comes before the read, so what lies ahead of the first filemark is passed over. The
    // end of data also shows up as a failed hop, and result keeps the reason.
    if (!TapeSpaceFilemarks(entry->device, 1)) {
      LogSeekFailure(logger, kSeekFilemark, entry);
      result = TapeErrorToStatus(entry->device, logger);
      break;
    }
    uint32_t marker = 0;
    std::unique_ptr<PrimaryProtocol::Request_BackupInfo> record =
        ReadBackupRecord(entry, &marker, logger);
    // open is kept here, because a backup's own data lies between its begin and end records.
    if (!record) continue;
    if (marker != kMarkerEnd) {
      LOGGER_DEBUG(logger, LogSource::Tape, "%s->%s [%u %u]", record->backup_id().c_str(),
                   RecoveryPointId(*record).c_str(),
                   static_cast<unsigned>(record->recovery_point().state()), marker);
      // Dropped before the new record is looked at, so a begin followed by another begin with no
      // end between them is not listed.
      open.reset();
      if (marker == kMarkerBegin || marker == kMarkerBeginUnfinished) open = std::move(record);
      continue;
    }
    if (open && open->backup_id() == record->backup_id() &&
        RecoveryPointId(*open) == RecoveryPointId(*record)) {
      // The listed data comes from the begin record; the end record only confirms the ids.
      found.push_back(*open);
    }
    // An end with other ids clears open too, so a later end cannot pair with it.
    open.reset();
  }
  if (open) {
    open->mutable_recovery_point()->set_state(BackupProtocol::STATE_INCOMPLETE);
    found.push_back(*open);
  }
  PrimaryProtocol::Status_RepositoryContent* content = status->mutable_repository_content();
  // The states are settled by now, so no marker is passed.
  for (const auto& info : found) AddBackupSummary(info, content->add_backups(), -1);
  // After a device error the device is asked once more; 0 or kErrFilemark counts as a normal end,
  // and the listing succeeds.
  if (result == kTapeDeviceError) {
    if (!entry->device) return kTapeFilemarkWriteFailed;
    const int rc = TapeGetStatus(entry->device);
    result =
        rc == 0 || rc == tapeos::kErrFilemark ? kTapeOk : TapeErrorToStatus(entry->device, logger);
  }
  // Running out of data is how a full scan ends, not a failure.
  return result == kTapeNoData ? kTapeOk : result;
}

// Searches forward from the present position without a rewind, so a backup that begins earlier on
// the tape is missed unless the caller rewinds first. Only the first recovery point id is used.
uint16_t FindBackup(const RunningFn& running, TapeDeviceEntry* entry,
                    const PrimaryProtocol::Request_BackupInfo& wanted,
                    PrimaryProtocol::Status* status, Logger* logger) {
  if (!wanted.has_backup_id() || wanted.recovery_point_ids_size() == 0) return kTapeInvalidRequest;
  const std::string& wantedRp = wanted.recovery_point_ids(0);
  LOGGER_DEBUG(logger, LogSource::Tape, "Searching for backup %s->%s...",
               wanted.backup_id().c_str(), wantedRp.c_str());
  entry->lastMarker = kMarkerNone;
  while (running()) {
    if (!TapeSpaceFilemarks(entry->device, 1)) {
      LogSeekFailure(logger, kSeekFilemark, entry);
      // Any failed hop counts as not found, the end of data included; so does a stop through
      // running().
      return kTapeBackupNotFound;
    }
    uint32_t marker = 0;
    std::unique_ptr<PrimaryProtocol::Request_BackupInfo> record =
        ReadBackupRecord(entry, &marker, logger);
    // The null check must stay first, as the others read the record. End and corrupted records can
    // carry the same ids, so the marker test keeps the search from halting at one of them.
    if (!record || record->backup_id() != wanted.backup_id() ||
        RecoveryPointId(*record) != wantedRp ||
        (marker != kMarkerBegin && marker != kMarkerBeginUnfinished)) {
      continue;
    }
    LOGGER_DEBUG(logger, LogSource::Tape, "Recognize begin [0x%x] of backup %s->%s...",
                 static_cast<unsigned>(static_cast<int8_t>(marker)), record->backup_id().c_str(),
                 wantedRp.c_str());
    entry->lastMarker = marker;
    CopyRecoveryPointToVmState(*record, status->mutable_vm_state());
    PrimaryProtocol::Status_RepositoryContent_BackupSummary* summary =
        status->mutable_repository_content()->add_backups();
    summary->set_backup_id(record->backup_id());
    if (record->has_recovery_point()) {
      BackupProtocol::RecoveryPoint* rp = summary->add_recovery_points();
      rp->CopyFrom(record->recovery_point());
      // The marker overrides the stored state, so an unfinished backup shows as incomplete
      // whatever its record says.
      if (marker == kMarkerBeginUnfinished) rp->set_state(BackupProtocol::STATE_INCOMPLETE);
    }
    return kTapeOk;
  }
  return kTapeBackupNotFound;
}
