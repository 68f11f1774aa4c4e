#include "flr/flr_replay.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <new>
#include <vector>

#include "common/logger.h"
#include "fbb/storage_fs.h"
#include "flr/flr_journal.h"
#include "flr/flr_journal_format.h"
#include "platform/env.h"
#include "platform/iscsi_host.h"

namespace {
constexpr uint32_t kSrc = LogSource::Flr;

// "c:" to "z:", the ids the mounter gives.
bool IsPartitionId(const std::string& id) {
  return id.size() == 2 && id[0] >= 'c' && id[0] <= 'z' && id[1] == ':';
}

// The volume of `id` takes the record's place when the target has one already: a volume is
// journalled before its mount and again once mounted.
void PutPartition(FlrTargetEntry* entry, const FlrPartitionRecord& part) {
  if (!part.id.empty()) {
    for (FlrPartitionRecord& p : entry->partitions) {
      if (p.id != part.id) continue;
      p = part;
      return;
    }
  }
  entry->partitions.push_back(part);
}

// What a target record implies without the records of its volumes: every mount point the
// mounter makes for that target ("c" to "z" in its own folder, never reached through a link)
// is a volume to release.
void AddMountPointsOf(const FlrIscsiMounter& mounter, const std::string& target,
                      FlrTargetEntry* entry) {
  Env* env = Env::Current();
  const std::string folder = mounter.MountPathFor(target, "c:");
  const std::string parent =
      folder.substr(0, folder.size() - 2);  // no trailing "/": a link stays a link
  struct stat st;
  if (env->Stat(parent.c_str(), &st, false) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::string> names;
  if (env->ListDir(parent.c_str(), &names) != 0) return;
  for (const std::string& name : names) {
    const std::string id = name + ":";
    if (!IsPartitionId(id)) continue;
    bool known = false;
    for (const FlrPartitionRecord& p : entry->partitions) known |= p.id == id;
    if (known) continue;
    FlrPartitionRecord part;
    part.id = id;
    part.volumePath = mounter.MountPathFor(target, id);
    entry->partitions.push_back(part);
  }
}
}  // namespace

int ReplayJournalFile(Logger* logger, IscsiHost* host, const std::string& file_name,
                      const FlrMounterConfig& config) {
  if (!IsJournalName(file_name)) return FlrCode::kInvalid;
  std::unique_ptr<StorageFS> helper(new (std::nothrow)
                                        StorageFS(flr_journal::kStorageName, config.journalRoot));
  if (!helper) {
    LOGGER_WARN(logger, kSrc, "ReplayJournalFile: JournalHelper alloc failed for \"%s\".",
                file_name.c_str());
    return FlrCode::kNoMemory;
  }
  std::vector<JournalProtocol::JournalEntry> records;
  bool whole = true;
  uint64_t taken = 0;
  ReadJournalRecords(helper.get(), file_name, &records, &whole, &taken);
  if (records.empty()) {
    LOGGER_WARN(logger, kSrc,
                "ReplayJournalFile: \"%s\" has no readable entries - reporting failure.",
                file_name.c_str());
    return static_cast<int>(FlrCode::kSessionsUnknown);
  }
  const std::string journal = StripJournalSuffix(file_name);
  std::map<std::string, uint64_t> sessions;
  const bool known = host->ListSessions(&sessions);

  // What the records read name is still torn down, but a journal not read whole may name
  // more than that: the replay cannot report everything as released.
  int result = whole ? 0 : static_cast<int>(FlrCode::kInvalid);
  if (!whole)
    LOGGER_WARN(logger, kSrc,
                "ReplayJournalFile: \"%s\" is damaged after %zu readable entries (%llu bytes) - "
                "replaying those "
                "and reporting failure.",
                file_name.c_str(), records.size(), static_cast<unsigned long long>(taken));
  {
    FlrIscsiMounter mounter(logger, host, config);
    auto& targets = mounter.Targets();
    std::string last;
    for (const JournalProtocol::JournalEntry& record : records) {
      if (record.has_target_record()) {
        const std::string& name = record.target_record().iqn();
        // Only names of this system's targets: their mount points lie under its own root.
        if (!IsMountableTargetName(name)) {
          result |= static_cast<int>(FlrCode::kInvalid);
          last.clear();
          continue;
        }
        FlrTargetEntry& entry = targets[name];
        entry.useCount = 1;
        entry.device = record.target_record().device();
        entry.partitions.clear();
        auto s = sessions.find(name);
        entry.hasSession = s != sessions.end();
        entry.session = entry.hasSession ? s->second : 0;
        entry.journalName = journal;
        last = name;
      } else if (record.has_partition()) {
        const JournalProtocol::Partition& p = record.partition();
        const std::string target = p.has_target() ? p.target() : last;
        auto it = targets.find(target);
        if (it == targets.end()) {
          // The mounter journals a target before its volumes: a volume without its target
          // is a damaged or reordered journal, and the replay cannot say it is released.
          LOGGER_WARN(logger, kSrc,
                      "ReplayJournalFile: volume \"%s\" of \"%s\" has no target record before it.",
                      p.device().c_str(), target.c_str());
          result |= static_cast<int>(FlrCode::kInvalid);
          continue;
        }
        FlrPartitionRecord part;
        part.id = p.device();
        part.fileSystem = p.file_system();
        part.size = p.size();
        if (p.has_mount()) {
          // A mount point is taken only where this system puts them for that target and id.
          if (!IsPartitionId(part.id) || p.mount() != mounter.MountPathFor(target, part.id)) {
            result |= static_cast<int>(FlrCode::kInvalid);
            continue;
          }
          part.volumePath = p.mount();
        }
        PutPartition(&it->second, part);
      }
    }
    for (auto& t : targets) AddMountPointsOf(mounter, t.first, &t.second);
    result |= mounter.Cleanup(!known, false);
  }
  if (result == 0) {
    LOGGER_LOG(logger, kSrc,
               "ReplayJournalFile: \"%s\" replayed; the supervisor will delete it on the COMPLETED "
               "status.",
               file_name.c_str());
    return 0;
  }
  LOGGER_WARN(logger, kSrc,
              "ReplayJournalFile: Cleanup() returned %d for \"%s\" - some leaves were not torn "
              "down. Orphan "
              "worklist for manual remediation follows:",
              result, file_name.c_str());
  for (const JournalProtocol::JournalEntry& record : records) {
    if (record.has_target_record()) {
      const auto& t = record.target_record();
      LOGGER_WARN(logger, kSrc, "  orphan target: iqn=\"%s\" portal=\"%s\" device=\"%s\"",
                  t.iqn().c_str(), t.portal().c_str(), t.device().c_str());
    } else if (record.has_partition()) {
      const auto& p = record.partition();
      LOGGER_WARN(logger, kSrc, "  orphan partition: device=\"%s\" mount=\"%s\" target=\"%s\"",
                  p.device().c_str(), p.mount().c_str(), p.target().c_str());
    }
  }
  if (!whole)
    LOGGER_WARN(logger, kSrc, "  orphan records: unreadable from offset %llu of \"%s\"",
                static_cast<unsigned long long>(taken), file_name.c_str());
  return result;
}
