/*
 * Turns a list of disk files into readable LVM2 and dynamic-disk volumes. FindGroups opens each
 * disk and has ProbeDisk run the partition probes over it; Collect then files the records found
 * under their group and volume, merging what several disks say about the same one. Once all disks
 * are seen, groups with the needed members present get one VolumeReader per volume, built from the
 * records and their disks. The resulting FlrGroupVolume shares ownership of that data, so it can
 * be read after FindGroups has returned.
 */
#include "flr/flr_group_assembly.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <set>

#include "common/logger.h"
#include "disk/disk_probes.h"
#include "disk/disk_volume_enumerator.h"
#include "disk/ldm_volume.h"
#include "disk/lvm_volume.h"
#include "disk/volume_member.h"
#include "disk/volume_reader.h"
#include "flr_rules.h"
#include "pipeline/io_block.h"
#include "platform/guid.h"

// What keeps one assembled volume readable: its disks, the records that place it on them,
// and the reader over both.
class FlrGroupVolumeData {
 public:
  // The reader is given raw pointers to the members and records. It is declared last so that it is
  // destroyed first, while both still exist.
  std::vector<std::shared_ptr<IVolumeMember>> members;
  std::vector<std::unique_ptr<IPartitionMetadata>> records;
  VolumeReader reader{FlrGroupAssembly::kSectorBytes};
};

// A default-made volume has no data and gives EINVAL. A read that comes back short counts as EIO,
// so a caller never takes a partly filled buffer for a full one.
int FlrGroupVolume::Read(uint64_t offset, void* buffer, uint64_t length) const {
  if (!data) return EINVAL;
  uint64_t got = 0;
  const int rc = data->reader.Read(offset, length, buffer, &got);
  return rc == 0 && got == length ? 0 : EIO;
}

namespace {

constexpr uint32_t kSrc = LogSource::Flr;
constexpr uint64_t kWindowSectors = 128;
// Reads one disk's probing may take; probes that keep asking end there.
constexpr int kMaxReads = 65536;

using Record = std::unique_ptr<IPartitionMetadata>;

// The LVM2 and dynamic-disk volume records the probes find on one disk. False when the disk
// cannot be read or probed to its end.
bool ProbeDisk(Logger* logger, IVolumeMember* disk, std::vector<Record>* out) {
  // Counted in whole sectors: a partial sector at the end of the file is ignored, and a file
  // shorter than 512 bytes fails.
  const uint64_t capacity = disk->Size() / FlrGroupAssembly::kSectorBytes;
  if (capacity == 0) return false;
  std::vector<PartitionProbe> probes;
  AddPhysicalDiskProbes(&probes);
  DiskVolumeEnumerator enumerator(logger, capacity);
  for (PartitionProbe probe : probes) enumerator.RegisterProbe(probe);
  IOBlock* window = IOBlock::Create(kWindowSectors, FlrGroupAssembly::kSectorBytes, nullptr);
  if (window == nullptr) return false;
  window->index = 0;
  window->length = window->capacity;
  window->uncompressed_length = window->length;
  uint32_t state = kPartNeedData;
  bool haveRead = false;
  uint64_t lastRead = 0;
  int reads = 0;
  for (;;) {
    if (state == kPartNeedData) {
      // A probe that asks again for the window it was just given would never end.
      if ((haveRead && window->index == lastRead) || window->index >= capacity ||
          ++reads > kMaxReads)
        break;
      // The last window is cut at the end of the disk: with 1000 sectors and the window at sector
      // 960, 40 sectors or 20480 bytes are read.
      const uint64_t left = capacity - window->index;
      if (window->length / FlrGroupAssembly::kSectorBytes > left) {
        window->length = static_cast<uint32_t>(left * FlrGroupAssembly::kSectorBytes);
        window->uncompressed_length = window->length;
      }
      if (disk->ReadAt(window->index * FlrGroupAssembly::kSectorBytes, window->data,
                       window->length) != 0)
        break;
      haveRead = true;
      lastRead = window->index;
    }
    // The enumerator steers the loop through the window and the state it returns. After
    // kPartCreated it is called again without a new read; after kPartNeedData the sectors at
    // window->index are read first.
    state = enumerator.Enumerate(window);
    if (state != kPartNeedData && state != kPartCreated) break;
  }
  IOBlock::Destroy(window);
  // The breaks in the read step leave the state at kPartNeedData, so a failed read, a repeated
  // request or too many reads all end here as failure.
  if (state != kPartFinished) return false;
  PartitionPosition it, end;
  enumerator.Begin(it);
  enumerator.End(end);
  for (; it != end; ++it) {
    if (dynamic_cast<LVMPartitionMetadata*>(*it) == nullptr &&
        dynamic_cast<LDMPartitionMetadata*>(*it) == nullptr)
      continue;
    // The enumerator lives only as long as this call, so the caller gets clones of its records.
    Record copy((*it)->Clone());
    if (!copy) return false;
    out->push_back(std::move(copy));
  }
  return true;
}

// A record together with the index, in the list of disk files, of the disk it was found on.
struct Part {
  size_t disk;
  Record record;
};

struct PendingVolume {
  std::string id;
  std::string name;
  std::vector<Part> parts;
};

// A group while its records are still being gathered. Whether it is complete can be judged only
// after the last disk, by comparing needed with found.
struct PendingGroup {
  bool dynamic = false;
  std::string name;
  std::set<std::string> needed;  // member ids that some volume lies on
  std::set<std::string> found;   // member ids seen on the disks
  std::vector<PendingVolume> volumes;
};

std::string Bytes(const uint8_t* data, size_t length) {
  return std::string(reinterpret_cast<const char*>(data), length);
}

// Files a record under its group and volume.
void Collect(size_t disk, Record record, std::map<std::string, size_t>* index,
             std::vector<PendingGroup>* groups) {
  // The key's prefix keeps the two kinds of group apart even if their ids had the same bytes. An
  // LVM2 record without a unique id is dropped, since its volume could not be matched across
  // disks.
  std::string key, name, volumeId, volumeName;
  bool dynamic = false;
  std::set<std::string> needed, found;
  if (auto* lvm = dynamic_cast<LVMPartitionMetadata*>(record.get())) {
    key = "lvm " + lvm->group_id();
    name = lvm->group_name();
    const uint8_t* id = nullptr;
    size_t length = 0;
    if (!lvm->UniqueId(&id, &length)) return;
    volumeId = Bytes(id, length);
    volumeName = lvm->name();
    needed = lvm->needed_pvs();
    found = lvm->found_pvs();
  } else if (auto* ldm = dynamic_cast<LDMPartitionMetadata*>(record.get())) {
    dynamic = true;
    key = "ldm " + Bytes(ldm->group().guid, sizeof ldm->group().guid);
    name = FormatGuidText(ldm->group().guid, false);
    volumeId = Bytes(ldm->volume().guid, sizeof ldm->volume().guid);
    volumeName = FormatGuidText(ldm->volume().guid, false);
    needed = ldm->needed_disks();
    // A dynamic-disk record adds just the disk it names, so this set grows as further disks are
    // probed; an LVM2 record brings a set of found members with it.
    found.insert(Bytes(ldm->disk().guid, sizeof ldm->disk().guid));
  } else {
    return;
  }
  auto at = index->find(key);
  if (at == index->end()) {
    // The map keeps a position, not a pointer: groups->size() before the append is the new group's
    // index, and it stays valid when the vector grows and moves its elements.
    at = index->emplace(key, groups->size()).first;
    groups->emplace_back();
    groups->back().dynamic = dynamic;
    groups->back().name = name;
  }
  PendingGroup& group = (*groups)[at->second];
  group.needed.insert(needed.begin(), needed.end());
  group.found.insert(found.begin(), found.end());
  auto volume = std::find_if(group.volumes.begin(), group.volumes.end(),
                             [&volumeId](const PendingVolume& v) { return v.id == volumeId; });
  if (volume == group.volumes.end()) {
    group.volumes.push_back(PendingVolume{volumeId, volumeName, {}});
    // push_back may move the elements, so the iterator is taken anew.
    volume = group.volumes.end() - 1;
  }
  volume->parts.push_back(Part{disk, std::move(record)});
}

}  // namespace

void FlrGroupAssembly::FindGroups(const std::vector<std::string>& disks,
                                  std::vector<FlrGroup>* groups) {
  // A disk that fails keeps an empty slot here. No record refers to it, because Collect runs only
  // for disks that were probed to the end.
  std::vector<std::shared_ptr<FileVolumeMember>> members(disks.size());
  std::map<std::string, size_t> index;
  std::vector<PendingGroup> pending;
  for (size_t d = 0; d < disks.size(); ++d) {
    auto member = std::make_shared<FileVolumeMember>();
    int rc = member->Open(disks[d]);
    std::vector<Record> records;
    if (rc != 0 || !ProbeDisk(logger_, member.get(), &records)) {
      LOGGER_ERROR(logger_, kSrc, "Failed to look for volume groups on disk \"%s\" (%d)...",
                   disks[d].c_str(), rc);
      continue;
    }
    members[d] = member;
    for (Record& r : records) Collect(d, std::move(r), &index, &pending);
  }
  for (PendingGroup& p : pending) {
    const char* kind = p.dynamic ? "Dynamic disk group" : "Volume group";
    // std::includes needs sorted ranges, which std::set provides. Needed {a, b} passes with found
    // {a, b, c} but not with {a}; extra members do no harm.
    if (!std::includes(p.found.begin(), p.found.end(), p.needed.begin(), p.needed.end())) {
      LOGGER_LOG(logger_, kSrc, "%s \"%s\": %zu of %zu member disks present, left out...", kind,
                 p.name.c_str(), p.found.size(), p.needed.size());
      continue;
    }
    FlrGroup group;
    group.dynamic = p.dynamic;
    group.name = p.name;
    group.targetName = p.dynamic ? DynamicGroupTargetName(p.name)
                                 : std::string(kTargetNamePrefix) + kLvmGroupMarker + p.name;
    // Disk indexes in a set: a disk that carries several parts is listed once, and the order is
    // that of the input.
    std::set<size_t> used;
    for (PendingVolume& v : p.volumes) {
      auto data = std::make_shared<FlrGroupVolumeData>();
      int rc = 0;
      // Becomes true once some part maps at least one chunk; a volume without any has nothing to
      // read and is left out.
      bool chunks = false;
      for (Part& part : v.parts) {
        const std::shared_ptr<FileVolumeMember>& member = members[part.disk];
        rc = data->reader.AddMember(member.get(), part.record.get());
        if (rc != 0) break;
        chunks |= part.record->FirstChunk() != nullptr;
        used.insert(part.disk);
        data->members.push_back(member);
        // Moving the unique_ptr does not move the record itself, so the pointer handed to the
        // reader above stays valid.
        data->records.push_back(std::move(part.record));
      }
      if (rc != 0 || !chunks || data->reader.Size() == 0) {
        LOGGER_LOG(logger_, kSrc, "%s \"%s\": volume \"%s\" does not assemble (%d), left out...",
                   kind, p.name.c_str(), v.name.c_str(), rc);
        continue;
      }
      FlrGroupVolume volume;
      volume.name = v.name;
      volume.size = data->reader.Size();
      volume.data = std::move(data);
      group.volumes.push_back(std::move(volume));
    }
    for (size_t d : used) group.disks.push_back(disks[d]);
    if (group.volumes.empty()) {
      LOGGER_LOG(logger_, kSrc, "%s \"%s\": no volume to mount...", kind, p.name.c_str());
      continue;
    }
    groups->push_back(std::move(group));
  }
}
