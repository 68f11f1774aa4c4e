#pragma once
// Building and classifying the records of the file-level recovery journal.
#include <cstdint>
#include <string>

#include "JournalProtocol.pb.h"

enum class JournalRecordKind { kNone, kTarget, kPartition };

// A record with a target is a target (even when it also holds a volume); else a volume;
// else nothing to replay.
JournalRecordKind ClassifyJournalEntry(const JournalProtocol::JournalEntry& entry);

// Target record: iqn always, device only when not empty.
void MakeTargetJournalEntry(const std::string& iqn, const std::string& device,
                            JournalProtocol::JournalEntry* entry);

// Volume record: target and device always, size always (also 0), file system and mount
// only when not empty.
void MakePartitionJournalEntry(const std::string& target, const std::string& device,
                               const std::string& file_system, uint64_t size,
                               const std::string& mount, JournalProtocol::JournalEntry* entry);
