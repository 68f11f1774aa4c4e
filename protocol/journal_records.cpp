/*
 * Builds journal entries holding either a target or a volume record, and tells on reading which
 * kind an entry is. The builders write into an entry the caller owns and may reuse.
 */
#include "journal_records.h"

JournalRecordKind ClassifyJournalEntry(const JournalProtocol::JournalEntry& entry) {
  if (entry.has_target_record()) return JournalRecordKind::kTarget;
  if (entry.has_partition()) return JournalRecordKind::kPartition;
  return JournalRecordKind::kNone;
}

void MakeTargetJournalEntry(const std::string& iqn, const std::string& device,
                            JournalProtocol::JournalEntry* entry) {
  entry->Clear();
  JournalProtocol::TargetRecord* record = entry->mutable_target_record();
  record->set_iqn(iqn);
  if (!device.empty()) record->set_device(device);
}

void MakePartitionJournalEntry(const std::string& target, const std::string& device,
                               const std::string& file_system, uint64_t size,
                               const std::string& mount, JournalProtocol::JournalEntry* entry) {
  // Clearing matters for a reused entry: a target record left in it would make
  // ClassifyJournalEntry report kTarget, since that is tested first.
  entry->Clear();
  JournalProtocol::Partition* volume = entry->mutable_partition();
  volume->set_target(target);
  volume->set_device(device);
  if (!file_system.empty()) volume->set_file_system(file_system);
  volume->set_size(size);
  if (!mount.empty()) volume->set_mount(mount);
}
