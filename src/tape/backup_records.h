// Backup records on tape: the boxes that open (marker 0 or 1) and close
// (marker 2) a backup, the corrupted mark (254), and the listing and search
// that rebuild the catalogue from them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "PrimaryProtocol.pb.h"

class Logger;
struct TapeDeviceEntry;

using RunningFn = std::function<bool()>;

// What "Tape seek %u failure" lines name: the positioning that failed.
constexpr uint32_t kSeekRewind = 0;
constexpr uint32_t kSeekFilemark = 2;
constexpr uint32_t kSeekEndOfData = 4;

// One record at the tape's position; null when none could be read. Sets the
// entry's positionState from the first word found.
std::unique_ptr<PrimaryProtocol::Request_BackupInfo> ReadBackupRecord(TapeDeviceEntry* entry,
                                                                      uint32_t* marker,
                                                                      Logger* logger);
// Writes a record and its filemark at the tape's position: 0 or a status.
uint16_t WriteBackupRecord(TapeDeviceEntry* entry, const PrimaryProtocol::Request_BackupInfo& info,
                           uint32_t marker, Logger* logger);
// Appends a corrupted mark at the end of data; -1 when the end was not reached.
int MarkBackupCorrupted(TapeDeviceEntry* entry, const std::string& backupId,
                        const std::string& recoveryPointId, Logger* logger);
// Fills the repository content's backup list from the whole tape.
uint16_t ListBackups(TapeDeviceEntry* entry, const RunningFn& running,
                     PrimaryProtocol::Status* status, Logger* logger);
// Positions the tape right after the begin record of the wanted backup.
uint16_t FindBackup(const RunningFn& running, TapeDeviceEntry* entry,
                    const PrimaryProtocol::Request_BackupInfo& wanted,
                    PrimaryProtocol::Status* status, Logger* logger);
// marker < 0: none given.
void AddBackupSummary(const PrimaryProtocol::Request_BackupInfo& info,
                      PrimaryProtocol::Status_RepositoryContent_BackupSummary* summary, int marker);
void CopyRecoveryPointToVmState(const PrimaryProtocol::Request_BackupInfo& info,
                                PrimaryProtocol::Status_VmState* vm);
