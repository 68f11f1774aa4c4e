/*
 * Reads a whole physical disk as one stream of blocks, but takes the sectors of snapshotted
 * volumes from their snapshots so that they stay consistent. Run first calls Prepare on the stage
 * thread, which fills chunks_ (sorted disk areas with an owner), names_ (partition to volume GUID)
 * and snapshots_ (partition to open snapshot). After that ReadBlock and IsSkipped look up each
 * sector range in these tables and choose between disk, snapshot, zeros or leaving it out. The
 * tables must be complete before the first read. Disk positions and counts are in sectors, buffer
 * offsets in bytes.
 */
#include "pipeline/physical_disk_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/file_ops.h"
#include "common/logger.h"
#include "disk/block_skip_detector.h"
#include "disk/disk_probes.h"
#include "disk/disk_volume_enumerator.h"
#include "disk/ntfs_format.h"
#include "disk/partition_metadata.h"
#include "platform/coding.h"
#include "platform/env.h"
#include "platform/snapshot_service.h"

namespace {
// MBR partition type of Linux LVM. Prepare compares it with the first byte of a four-byte type id
// whose other bytes must be 0.
constexpr uint8_t kLvmType = 0x8E;

// Formats a GUID as stored on disk. Its first three fields are little-endian, so `order` reverses
// them while the last eight bytes keep their place. Bytes 00 01 02 ... 0f become
// "03020100-0504-0706-0809-0a0b0c0d0e0f". Building the string may throw bad_alloc, which Prepare
// catches.
std::string GuidText(const uint8_t* b) {
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02x", b[order[i]]);
    out += hex;
  }
  return out;
}
}  // namespace

// `volumes` maps a volume id to its snapshot path, and an empty path means the volume is left out
// of the backup. `single_disk` makes a snapshot that could not be set up on this disk an error,
// since no other disk of the job could own it.
PhysicalDiskReader::PhysicalDiskReader(std::shared_ptr<IOContext> context, const std::string& path,
                                       uint64_t start_sector,
                                       std::map<std::string, std::string> volumes, bool single_disk)
    : RawReader(std::move(context), path, "", start_sector),
      volume_fixture(platform::kSnapshotFixturePath),
      volumes_(std::move(volumes)),
      single_disk_(single_disk) {}

// The threads end before the descriptors are closed, because Run reads through them and would
// otherwise use a closed or reused descriptor. A negative fd marks a volume that is left out and
// has nothing to close.
PhysicalDiskReader::~PhysicalDiskReader() {
  StopSpaceWatchdog();
  StopThread();
  for (auto& entry : snapshots_)
    if (entry.second->fd >= 0) Env::Current()->Close(entry.second->fd);
}

void PhysicalDiskReader::RegisterProbes(std::vector<PartitionProbe>* probes) {
  AddPhysicalDiskProbes(probes);  // MBR, GPT, LVM2, dynamic disks
}

// Turns a ReadBlock error into a chain status. One invalidated snapshot is enough to report a
// failed read as a lost snapshot, whichever source the failing read used, because the loss is the
// more useful cause to show.
uint16_t PhysicalDiskReader::MapError(int error) {
  if (error == kPhysicalReadFailed) {
    for (const auto& entry : snapshots_)
      if (entry.second->invalidated) return kPhysicalSnapshotGone;
    return 10;
  }
  if (error == 19) return kPhysicalSnapshotGone;
  return RawReader::MapError(error);
}

// Index of the first chunk that ends after `sector`: either the one holding it or the next one
// behind it; chunks_.size() when there is none. With chunks 100-199 and 300-399, sector 150 gives
// 0, sector 200 gives 1 and sector 400 gives 2. The binary search needs chunks_ sorted and without
// overlaps.
size_t PhysicalDiskReader::FirstChunkAfter(uint64_t sector) const {
  return size_t(std::upper_bound(chunks_.begin(), chunks_.end(), sector,
                                 [](uint64_t s, const VolumeChunk& c) { return s < c.End(); }) -
                chunks_.begin());
}

void PhysicalDiskReader::AddExtent(IPartitionMetadata* owner, const PartitionChunk& extent) {
  const size_t at = FirstChunkAfter(extent.first);
  if (at < chunks_.size() && chunks_[at].first < extent.first + extent.count) {
    chunks_[at].owner = owner;  // a volume inside a partition takes over its area
    return;
  }
  // Here the chunk before `at` ends at or before the extent and the one at `at` starts at or after
  // its end. Inserting in between therefore keeps the order and the absence of overlaps that
  // FirstChunkAfter relies on.
  chunks_.insert(chunks_.begin() + long(at), volume_chunk::FromPartitionChunk(extent, owner));
}

// Builds the tables in dependent steps: partitions, the host's volume extents, names by matching
// the two, then snapshots by name. Failures record the first error and clear the running flag
// here, so Run has only to finish the stage. A non-zero result means that no block may be read.
int PhysicalDiskReader::Prepare() {
  Logger* logger = context_->logger;
  const char* dev = path_.c_str();
  LOGGER_DEBUG(logger, LogSource::Volume,
               "Preparing block device \"%s\" with capacity: %llu sectors, from sector 0x%08llx...",
               dev, (unsigned long long)capacity_, (unsigned long long)start_sector_);
  // The window is borrowed from the free pool, not popped: the block stays at the front of queue_,
  // and returning blocks are appended behind it. Reading has not begun yet, so its contents may be
  // overwritten. An empty pool counts as a failed enumeration.
  IOBlock* window = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!queue_.empty()) window = queue_.front();
  }
  int rc = window ? EnumerateVolumes(window) : kEnumFailed;
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Volume,
                 "Parsing volumes failure (%d) on the block device: \"%s\"...", rc, dev);
    // The error is recorded before the flag is cleared, so a stage that ends because of the flag
    // finds the cause already in place.
    context_->RecordFirstError(kPhysicalParseFailed);
    context_->StopRunning();
    return rc;
  }
  // The host's volumes on this disk, by their byte extents.
  std::vector<platform::VolumeExtent> extents;
  LOGGER_DEBUG(logger, LogSource::Volume, "Start of enumerating volumes from the system...");
  rc = platform::ListVolumeExtents(volume_fixture, &extents);
  // ENOENT does not end the chain. A partition without a matching extent simply gets no name, and
  // then no entry of volumes_ can match it.
  if (rc != 0 && rc != ENOENT) {
    LOGGER_DEBUG(logger, LogSource::Volume,
                 "Enumerating volumes from the system has failed (%u)...", unsigned(rc));
    LOGGER_ERROR(
        logger, LogSource::Volume,
        "Failed to gathering volume GUIDs (%d) while processing the block device: \"%s\"...", rc,
        dev);
    context_->RecordFirstError(kPhysicalParseFailed);
    context_->StopRunning();
    return rc;
  }
  // Extents of other disks are dropped, as an equal start and length there would give a partition
  // here the wrong GUID. The comparison is textual, so path_ must be spelled as the listing spells
  // its disks.
  extents.erase(std::remove_if(extents.begin(), extents.end(),
                               [&](const platform::VolumeExtent& e) { return e.disk != path_; }),
                extents.end());
  for (const auto& e : extents)
    LOGGER_DEBUG(
        logger, LogSource::Volume,
        "\tExtent (start lba: %llu (bytes: %llu), size lba: %llu (bytes: %llu), disk: %s)...",
        (unsigned long long)(e.start / 512), (unsigned long long)e.start,
        (unsigned long long)(e.length / 512), (unsigned long long)e.length, e.disk.c_str());
  LOGGER_DEBUG(logger, LogSource::Volume, "Finishing of enumerating volumes from the system...");

  const uint64_t ss = context_->sector_size;
  // The partitions are gathered once because three loops below walk them. The same pointers serve
  // as keys of names_ and snapshots_ and as chunk owners, so they must stay valid for as long as
  // blocks are read.
  std::vector<IPartitionMetadata*> partitions;
  DiskVolumeEnumerator* volumes = Volumes();
  if (volumes != nullptr) {
    PartitionPosition it, end;
    volumes->Begin(it);
    volumes->End(end);
    for (; it != end; ++it) partitions.push_back(*it);
  }
  for (IPartitionMetadata* p : partitions) {
    const uint8_t* id = nullptr;
    size_t id_length = 0;
    if (!p->UniqueId(&id, &id_length)) {
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Failed to get volume information on the block device: \"%s\"...", dev);
      break;
    }
    // NextChunk takes no position, so the partition keeps the cursor itself. Walks over the same
    // partition must therefore run one after the other, not nested.
    for (const PartitionChunk* c = p->FirstChunk(); c != nullptr; c = p->NextChunk()) {
      // A partition gets its GUID from the first chunk whose byte range equals an extent exactly.
      // A chunk at sector 2048 with 204800 sectors of 512 bytes needs an extent with start 1048576
      // and length 104857600. Once a name is found, further chunks are not compared.
      if (!names_.count(p)) {
        for (const auto& e : extents)
          if (uint64_t(e.start) == c->first * ss && uint64_t(e.length) == c->count * ss) {
            names_[p] = e.guid;
            break;
          }
      }
      AddExtent(p, *c);
    }
  }
  // Set when a requested snapshot cannot be used, but acted on only after the loops below, so that
  // the log still lists the other requests and the whole partition layout.
  bool failed = false;
  for (const auto& entry : volumes_) {
    IPartitionMetadata* match = nullptr;
    for (IPartitionMetadata* p : partitions) {
      auto name = names_.find(p);
      if (name != names_.end() && name->second == entry.first) {
        match = p;
        break;
      }
    }
    // An entry is done only when its partition was found and its snapshot set up. A failed setup
    // falls through to the same messages as an unknown volume.
    if (match != nullptr && SetUpSnapshotVolume(match, entry.first, entry.second) == 0) continue;
    if (entry.second.empty())
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Skipping volume skip mark for volume id: \"%s\" or volume skip mark for volume "
                   "from other block "
                   "device (now is: \"%s\") in the request...",
                   entry.first.c_str(), dev);
    else
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Skipping snapshot with path: \"%s\" for volume id: \"%s\" or volume from other "
                   "block device (now "
                   "is: \"%s\") in the request...",
                   entry.second.c_str(), entry.first.c_str(), dev);
    // With several disks in a job the entry may belong to another one, so it is only logged. A
    // volume merely marked as left out does not fail the job either, since no data is lost when it
    // is not found.
    if (single_disk_ && !entry.second.empty()) {
      LOGGER_ERROR(logger, LogSource::Volume,
                   "Unknown volume for snapshot with path: \"%s\" and volume id: \"%s\" (now is: "
                   "\"%s\") in the "
                   "request...",
                   entry.second.c_str(), entry.first.c_str(), dev);
      failed = true;
    }
  }
  bool lvm_warned = false;
  for (IPartitionMetadata* p : partitions) {
    const uint8_t* type = nullptr;
    size_t type_length = 0;
    // The warning is given once per disk, however many LVM partitions it has, and changes nothing
    // in how they are read.
    if (!lvm_warned && p->TypeId(&type, &type_length) && type_length == 4 && type[0] == kLvmType &&
        type[1] == 0 && type[2] == 0 && type[3] == 0) {
      LOGGER_WARN(
          logger, LogSource::Volume,
          "LVM volume(s) detected on block device \"%s\": this endpoint serves volumes without "
          "Volume Group "
          "identifier remapping. Recovery to a host that already has these Volume Groups (e.g. "
          "recover-to-source) may fail to activate them due to duplicate VG name/UUID.",
          dev);
      lvm_warned = true;
    }
    const uint8_t* id = nullptr;
    size_t id_length = 0;
    if (!p->UniqueId(&id, &id_length)) {
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Failed (D) to get volume information on the block device: \"%s\"...", dev);
      break;
    }
    // The id by its form: a GUID, a partition index, or any other id as text.
    const bool guid = id_length == 16, index = id_length == 4;
    const uint32_t number = index ? LoadLe32(id) : 0;
    std::string text;
    bool no_memory = false;
    // The text is needed for the log alone, so running out of memory here must not end the chain:
    // the messages show NO_MEM instead.
    try {
      if (guid) text = GuidText(id);
      if (!guid && !index) text.assign(reinterpret_cast<const char*>(id), id_length);
    } catch (const std::bad_alloc&) {
      no_memory = true;
    }
    const char* shown = no_memory ? "NO_MEM" : text.c_str();
    const unsigned long long sectors = p->SectorCount();
    if (guid)
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Partition with UUID: \"%s\" and lenght: %llu sectors on the block device "
                   "\"%s\" has chunks:",
                   shown, sectors, dev);
    else if (index)
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Partition with index (%u) and lenght: %llu sectors on the block device \"%s\" "
                   "has chunks:",
                   number, sectors, dev);
    else
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Partition with ID \"%s\" and length: %llu sectors on the block device \"%s\" "
                   "has chunks:",
                   shown, sectors, dev);
    unsigned n = 0;
    for (const PartitionChunk* c = p->FirstChunk(); c != nullptr; c = p->NextChunk(), ++n)
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "\t%u: start pos: 0x%08llx, lenght: %llu, volume start pos: 0x%08llx, stripe "
                   "index: %u, stripes "
                   "count: %u, stripe size: %llu sectors (\"%s\");",
                   n, (unsigned long long)c->first, (unsigned long long)c->count,
                   (unsigned long long)c->volume_offset, c->column, c->columns,
                   (unsigned long long)c->stripe_size, names_.count(p) ? names_[p].c_str() : "");
    // A volume marked as left out also has an entry in snapshots_. What remains here are the
    // partitions that ReadBlock reads straight from the disk.
    if (snapshots_.count(p)) continue;
    if (guid)
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Partition with UUID: \"%s\" on the block device \"%s\" has no snapshot...",
                   shown, dev);
    else if (index)
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Partition with index (%u) on the block device \"%s\" has no snapshot...",
                   number, dev);
    else
      LOGGER_DEBUG(logger, LogSource::Volume,
                   "Partition with ID \"%s\" on the block device \"%s\" has no snapshot...", shown,
                   dev);
  }
  if (failed) {
    LOGGER_ERROR(logger, LogSource::Volume,
                 "Error while processing snapshots for the block device: \"%s\"...", dev);
    context_->RecordFirstError(kPhysicalSnapshotsFailed);
    context_->StopRunning();
    return kEnumFailed;
  }
  // This reader's own IsSkipped decides what is left out.
  detect_swap = 0;
  detect_free_space = 0;
  return 0;
}

// Fills the volume's geometry and its map of free clusters. False is no failure of the snapshot:
// it is then read without a map. Fields set before a false return stay set, and
// SetUpSnapshotVolume fills in only those that are still 0.
bool PhysicalDiskReader::ReadVolumeLayout(SnapshotVolume* v, const std::string& id) {
  // The file system's geometry and allocation bitmap, read from the snapshot itself (NTFS).
  using namespace ntfs_format;
  Logger* logger = context_->logger;
  const char* dev = path_.c_str();
  uint8_t boot[kBootSize];
  const ssize_t got = Env::Current()->PRead(v->fd, boot, sizeof boot, 0);
  // After a short or failed read the three fields become 0, so bytes that were not read are not
  // used. In the check below, bps == 0 is tested before the division by bps, and the limit on
  // `total` keeps the byte size from overflowing.
  const uint32_t bps = got == ssize_t(sizeof boot) ? LoadLe16(boot + kBootBytesPerSector) : 0;
  const uint32_t spc = got == ssize_t(sizeof boot) ? boot[kBootSectorsPerCluster] : 0;
  const uint64_t total = got == ssize_t(sizeof boot) ? LoadLe64(boot + kBootTotalSectors) : 0;
  // The geometry comes from the file system's own boot sector, which only NTFS gives here.
  if (got != ssize_t(sizeof boot) || std::memcmp(boot + kBootOem, "NTFS", 4) != 0 || bps == 0 ||
      spc == 0 || total == 0 || total > kMaxVolumeBytes / bps) {
    LOGGER_WARN(logger, LogSource::Volume,
                "Failed to get sectors/clusters information of \"%s\" from system (%u) on the "
                "block device \"%s\"...",
                v->path.c_str(), unsigned(got < 0 ? errno : EINVAL), dev);
    return false;
  }
  v->bytes_per_sector = bps;
  v->sectors_per_cluster = spc;
  // Divides before multiplying to cut the size down to whole clusters. With 1003 sectors, 8 per
  // cluster and 512 bytes each, 125 clusters remain, which is 1000 sectors or 512000 bytes.
  // ReadBlock takes the sectors behind that from the disk.
  v->fs_size = total / spc * spc * bps;
  // Cluster 0 of an NTFS volume starts at its first sector, so cluster numbers need no shift.
  v->file_area_start = 0;
  const uint64_t device_sectors = v->device_length / bps;
  if (bps != context_->sector_size) {
    LOGGER_WARN(logger, LogSource::Volume,
                "Sector size of volume area is not compatible %u vs. %u on the block device "
                "\"%s\"...",
                bps, unsigned(context_->sector_size), dev);
    return false;
  }
  if (device_sectors == 0) return false;
  BlockSkipDetector map(context_->logger, bps, uint64_t(context_->sectors_per_block) * bps,
                        device_sectors);
  if (!map.AddJob(kSkipJobNtfs, 0, 1, 0, 0, device_sectors)) return false;
  // A block of its own without an owner, so the scan does not take one from the pool. It must be
  // freed with Destroy, because Release leaves a block without owner alone.
  IOBlock* window = IOBlock::Create(context_->sectors_per_block, bps, nullptr);
  if (window == nullptr) return false;
  const int fd = v->fd;
  // The scan reads the snapshot, not the live disk, so that the map fits the data read later. A
  // short read counts as an error, since a partly filled window could make used clusters look
  // free. The last callback lets it notice a cleared running flag.
  const int rc = map.Scan(
      window,
      [fd](DiskChunk* w) {
        ssize_t n = Env::Current()->PRead(fd, w->data, size_t(w->length),
                                          int64_t(w->index * w->sector_size));
        return n == ssize_t(w->length) ? 0 : EIO;
      },
      [this] { return context_->IsRunning(); });
  IOBlock::Destroy(window);
  if (rc != 0) {
    LOGGER_WARN(logger, LogSource::Volume,
                "Failed to retrieve allocation bitmap of volume shadow copy \"%s\" (%u) on the "
                "block device \"%s\"...",
                v->path.c_str(), unsigned(rc), dev);
    return false;
  }
  // Without free areas a map would save nothing, so the volume is treated like one that has none.
  if (map.FreeAreas().empty()) return false;
  v->bitmap_clusters = total / spc;
  LOGGER_DEBUG(logger, LogSource::Volume,
               "Attempt to allocate %llu bytes for free space map on the \"%s\" snapshot on the "
               "block device \"%s\"...",
               (unsigned long long)(v->bitmap_clusters / 8 + 1), v->path.c_str(), dev);
  // All bits start as 1, meaning used, and only clusters known to be free are cleared. Anything
  // the scan did not report is thus read rather than replaced by zeros. The extra byte covers a
  // remainder: 1000 clusters take 126 bytes, and the unused bits stay 1.
  v->bitmap.assign(size_t(v->bitmap_clusters / 8 + 1), 0xFF);
  uint64_t free_clusters = 0;
  // The start is rounded up and the end down, because a cluster that is only partly inside an area
  // may hold data. With 8 sectors per cluster, an area of 20 sectors from sector 10 gives first 2
  // and end 3, so only cluster 2 (sectors 16-23) is cleared.
  for (const SkipArea& a : map.FreeAreas()) {
    // Whole clusters only.
    const uint64_t first = (a.first + spc - 1) / spc, end = (a.first + a.count) / spc;
    // The scan covers the whole device, which may be longer than the file system, so the second
    // condition keeps the writes inside the bitmap.
    for (uint64_t c = first; c < end && c < v->bitmap_clusters; ++c, ++free_clusters)
      v->bitmap[c / 8] = uint8_t(v->bitmap[c / 8] & ~(1u << (c % 8)));
  }
  // Set last, when the map is complete, as the readers trust the bitmap as soon as this is true.
  v->has_bitmap = true;
  LOGGER_LOG(
      logger, LogSource::Volume,
      "Summary of VSS snapshot \"%s\" for volume \"%s\" on the block device \"%s\":\n\tVolume "
      "size: %llu bytes, sector size: %u bytes, cluster size: %u sectors, free space %u "
      "clusters (max).",
      v->path.c_str(), id.c_str(), path_.c_str(), (unsigned long long)v->fs_size, bps, spc,
      unsigned(free_clusters > 0xFFFFFFFFull ? 0xFFFFFFFFull : free_clusters));
  return true;
}

// Opens one snapshot and files it under its partition; 0 on success. The destructor closes just
// the descriptors found in snapshots_, so a failure after Open has to close the descriptor here.
int PhysicalDiskReader::SetUpSnapshotVolume(IPartitionMetadata* partition, const std::string& id,
                                            const std::string& snapshot) {
  Logger* logger = context_->logger;
  const char* dev = path_.c_str();
  std::unique_ptr<SnapshotVolume> v(new (std::nothrow) SnapshotVolume);
  if (!v) return 12;
  // The entry is stored without opening anything, and its negative fd is the mark:
  // ReadFromSnapshot delivers zeros for it and ChunkPartSkippable lets its sectors be left out.
  if (snapshot.empty()) {
    LOGGER_DEBUG(
        logger, LogSource::Volume,
        "Volume with id: \"%s\" has marked skipping from backup for block device \"%s\"...",
        id.c_str(), dev);
    snapshots_[partition] = std::move(v);
    return 0;
  }
  v->path = snapshot;
  v->fd = Env::Current()->Open(snapshot.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (v->fd < 0) {
    LOGGER_ERROR(logger, LogSource::Volume,
                 "Failed to open snapshot \"%s\" (%u) on the block device \"%s\"...",
                 snapshot.c_str(), unsigned(errno), dev);
    return 9;
  }
  struct stat st;
  if (Env::Current()->Fstat(v->fd, &st) != 0) {
    LOGGER_ERROR(
        logger, LogSource::Volume,
        "Failed to retrieve volume shadow copy \"%s\" length (%u) on the block device \"%s\"...",
        snapshot.c_str(), unsigned(errno), dev);
    Env::Current()->Close(v->fd);
    return 9;
  }
  v->device_length = uint64_t(st.st_size);
  // A missing map costs only speed: the snapshot is then read in full, free clusters included.
  if (!ReadVolumeLayout(v.get(), id)) {
    LOGGER_WARN(
        logger, LogSource::Volume,
        "Processing of volume shadow copy \"%s\" on the block device \"%s\" will be sub-optimal...",
        snapshot.c_str(), dev);
    v->has_bitmap = false;
    v->bitmap.clear();
    // ReadFromSnapshot divides by bytes_per_sector, so it must not stay 0. With fs_size set to the
    // device length, the whole snapshot counts as file system.
    if (v->bytes_per_sector == 0) v->bytes_per_sector = context_->sector_size;
    if (v->fs_size == 0) v->fs_size = v->device_length;
  }
  if (snapshots_.count(partition)) {
    LOGGER_ERROR(logger, LogSource::Volume,
                 "Duplicate volume descriptor for snapshot \"%s\" on the block device \"%s\"...",
                 snapshot.c_str(), dev);
    Env::Current()->Close(v->fd);
    return 17;
  }
  snapshots_[partition] = std::move(v);
  return 0;
}

// When Prepare fails, RawReader::Run is not reached, so its closing duties fall to this method:
// FinishRun ends the successor's input, and the device is closed.
int PhysicalDiskReader::Run() {
  if (Prepare() != 0) {
    FinishRun(false);
    CloseDevice();
    return kEnumFailed;
  }
  return RawReader::Run();
}

// Reads `count` sectors from disk sector `position` to byte `offset` of the block; 0 or -1. A
// short read is a failure, so the caller can rely on the full range. Seek and read share the
// descriptor's file position, so two threads must not call this at once.
int PhysicalDiskReader::ReadFromDisk(uint64_t position, IOBlock* block, uint64_t offset,
                                     uint64_t count) {
  const uint64_t ss = block->sector_size;
  // Checked against the block's current length, not its capacity, so that ReadBlock has to set a
  // shortened length before it reads.
  if (offset + count * ss > block->length) {
    LOGGER_ERROR(context_->logger, LogSource::Volume,
                 "Buffer overflow while reading block device \"%s\" at position: 0x%08llx %llu "
                 "sectors (%d)...",
                 path_.c_str(), (unsigned long long)position, (unsigned long long)count, 7);
    return -1;
  }
  if (SeekRetry(fd_, int64_t(position * ss), SEEK_SET) < 0) {
    LOGGER_ERROR(context_->logger, LogSource::Volume,
                 "Failed to seek block device \"%s\" at position: 0x%08llx (%d)...", path_.c_str(),
                 (unsigned long long)position, errno);
    return -1;
  }
  const int64_t got = ReadRetry(fd_, block->data + offset, size_t(count * ss));
  if (got != int64_t(count * ss)) {
    LOGGER_ERROR(context_->logger, LogSource::Volume,
                 "Failed to read block device \"%s\" at position: 0x%08llx %llu sectors, into "
                 "buffer offset: 0x%08llx, "
                 "to read: %llu bytes (%d)...",
                 path_.c_str(), (unsigned long long)position, (unsigned long long)count,
                 (unsigned long long)offset, (unsigned long long)(count * ss), errno);
    return -1;
  }
  return 0;
}

// Reads exactly `bytes` bytes or returns a non-zero error number. The path is checked before each
// read because an open descriptor alone does not show that the snapshot was removed. The
// invalidated mark is what MapError later looks for.
int PhysicalDiskReader::ReadSnapshotAt(SnapshotVolume* v, uint64_t byte_offset, uint8_t* buffer,
                                       uint64_t bytes) {
  // A snapshot that went away (its device removed) is invalidated, not read.
  struct stat st;
  if (Env::Current()->Stat(v->path.c_str(), &st, true) != 0) {
    LOGGER_ERROR(context_->logger, LogSource::Volume,
                 "Error (%u) source snapshot is invalidated...", unsigned(errno));
    v->invalidated = true;
    return 21;
  }
  uint64_t done = 0;
  // PRead may deliver less than asked, so the loop goes on from where it stopped and repeats an
  // interrupted call. End of file or another error ends it early, and the incomplete count then
  // becomes the error.
  while (done < bytes) {
    ssize_t n = Env::Current()->PRead(v->fd, buffer + done, size_t(bytes - done),
                                      int64_t(byte_offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += uint64_t(n);
  }
  return done == bytes ? 0 : 24;
}

// Returns how many sectors it delivered, or -1 on failure. Fewer than `count`, even 0, is normal
// where the file system ends, and the caller must read the rest from the disk. With a file system
// of 1000 sectors, a request for 8 sectors at 996 returns 4.
int64_t PhysicalDiskReader::ReadFromSnapshot(SnapshotVolume* v, uint64_t sector, IOBlock* block,
                                             uint64_t offset, uint64_t count) {
  Logger* logger = context_->logger;
  const uint64_t ss = block->sector_size;
  // The full count is returned for a volume that is left out, so the caller does not fetch its
  // real contents from the disk.
  if (v->fd < 0) {
    std::memset(block->data + offset, 0, size_t(count * ss));
    return int64_t(count);
  }
  const uint64_t device_sectors = v->device_length / v->bytes_per_sector;
  // A position past the snapshot device is an error, whereas one behind the file system but still
  // on the device is an ordinary case answered with 0 below. This test has to come first to tell
  // them apart.
  if (sector >= device_sectors) {
    LOGGER_ERROR(
        logger, LogSource::Volume,
        "Attempt to read outside of volume \"%s\" offset: 0x%08llx size %llu sectors (%d)...",
        v->path.c_str(), (unsigned long long)sector, (unsigned long long)device_sectors, 22);
    return -1;
  }
  const uint64_t fs_sectors = v->fs_size / v->bytes_per_sector;
  if (sector >= fs_sectors) {
    LOGGER_DEBUG(logger, LogSource::Volume,
                 "Request to read outside of snapshot \"%s\" offset: 0x%08llx size %llu sectors...",
                 v->path.c_str(), (unsigned long long)sector, (unsigned long long)count);
    return 0;
  }
  if (sector + count > fs_sectors) {
    LOGGER_LOG(logger, LogSource::Volume,
               "Block read size correction at offset: 0x%08llx, request to read %llu sectors, will "
               "actual read %llu "
               "sectors from snapshot \"%s\"...",
               (unsigned long long)sector, (unsigned long long)count,
               (unsigned long long)(fs_sectors - sector), v->path.c_str());
    count = fs_sectors - sector;
  }
  uint8_t* out = block->data + offset;
  if (!v->has_bitmap) {
    // Clears what an earlier use of the block left behind, so bytes that an incomplete read does
    // not reach are zeros.
    std::memset(out, 0, size_t(count * ss));
    const int rc = ReadSnapshotAt(v, sector * ss, out, count * ss);
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::Volume,
                   "Failed to read from the volume snapshot \"%s\" (NULL) buffer offset 0x%08llx, "
                   "offset: 0x%08llx, to "
                   "read: %u (%d)...",
                   v->path.c_str(), (unsigned long long)offset, (unsigned long long)(sector * ss),
                   unsigned(count * ss), rc);
      return -1;
    }
    return int64_t(count);
  }
  // Used clusters are read in runs; free ones become zeros.
  const uint64_t a = v->file_area_start, c = v->sectors_per_cluster;
  // Adjoining used clusters are gathered into one run to save reads; `at` counts the sectors
  // already handled. With 8 sectors per cluster and a request for sectors 16-47, where only
  // cluster 4 is free, sectors 16-31 are read at once, 32-39 become zeros and 40-47 are read by
  // the last flush.
  uint64_t run_first = sector, run_length = 0, at = 0;
  // Reads the gathered run to its place in the buffer and empties it; an empty run succeeds
  // without a read. run_first keeps its old value, so the loop must set it whenever it starts a
  // new run.
  auto flush = [&](const char* where) {
    if (run_length == 0) return true;
    const int rc =
        ReadSnapshotAt(v, run_first * ss, out + (run_first - sector) * ss, run_length * ss);
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::Volume,
                   "Failed to read from the volume snapshot \"%s\" (%s) buffer offset 0x%08llx, "
                   "offset: 0x%08llx, to "
                   "read: %u (%d)...",
                   v->path.c_str(), where, (unsigned long long)offset,
                   (unsigned long long)(run_first * ss), unsigned(run_length * ss), rc);
      return false;
    }
    run_length = 0;
    return true;
  };
  // Sectors before the first cluster have no bit in the bitmap, so they are read in any case. With
  // file_area_start 0, as ReadVolumeLayout sets it, this branch is not taken.
  if (sector < a) {
    run_length = std::min(count, a - sector);
    at = run_length;
    if (!flush("BFA")) return -1;
  }
  while (at < count) {
    const uint64_t v_sector = sector + at;
    const uint64_t rel = v_sector - a;
    // Ends the piece at the next cluster boundary, so that a single bit decides about it. With 8
    // sectors per cluster and rel 13, the piece is 3 sectors long.
    const uint64_t piece = std::min(c - rel % c, count - at);
    if (v->ClusterFree(rel / c)) {
      // The run must be read before the gap, because it describes one unbroken range and cannot
      // continue behind a free cluster.
      if (!flush("FA")) return -1;
      std::memset(out + at * ss, 0, size_t(piece * ss));
    } else {
      if (run_length == 0) run_first = v_sector;
      run_length += piece;
    }
    at += piece;
  }
  // A run that reaches the end of the request has no free cluster behind it to trigger its read.
  if (!flush("FAR")) return -1;
  return int64_t(count);
}

// Walks the chunks from the block's first sector on and fills it piece by piece. Gaps and areas
// without snapshot come from the disk, the others from their snapshot, with the disk supplying
// what lies behind the file system. `position`, `buffer` and `remaining` must advance together, or
// data lands at the wrong place.
int PhysicalDiskReader::ReadBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  const uint64_t ss = block->sector_size;
  if (block->index >= capacity_) {
    LOGGER_ERROR(logger, LogSource::Volume,
                 "Index overflow: 0x%08llx via capacity: 0x%08llx on the block device \"%s\"...",
                 (unsigned long long)block->index, (unsigned long long)capacity_, path_.c_str());
    return kPhysicalIndexOverflow;
  }
  // index is below capacity_ here, so the subtraction cannot wrap, while adding index and length
  // might. With a capacity of 1000 sectors, a block of 8 sectors at 996 is cut to 4 sectors, or
  // 2048 bytes of 512-byte sectors.
  if (block->length / ss > capacity_ - block->index) {
    block->length = std::min((capacity_ - block->index) * ss, block->capacity);
    LOGGER_WARN(logger, LogSource::Volume,
                "Block size overflow at: 0x%08llx size: %llu sectors, via capacity: 0x%08llx on "
                "the block device \"%s\"...",
                (unsigned long long)block->index, (unsigned long long)(block->length / ss),
                (unsigned long long)capacity_, path_.c_str());
  }
  uint64_t position = block->index, buffer = 0, remaining = block->length / ss;
  // Moving to the next chunk each round is right because a round ends either with the request
  // filled or with the current chunk used up.
  for (size_t i = FirstChunkAfter(position); remaining != 0; ++i) {
    // Behind the last chunk there is no volume left, so the rest comes from the disk in one read.
    if (i >= chunks_.size())
      return ReadFromDisk(position, block, buffer, remaining) == 0 ? 0 : kPhysicalReadFailed;
    const VolumeChunk& chunk = chunks_[i];
    // The second comparison catches an end that wrapped around and would otherwise look small
    // enough to pass.
    if (chunk.End() > capacity_ || chunk.End() < chunk.first) {
      LOGGER_ERROR(logger, LogSource::Volume,
                   "Current volume position at: 0x%08llx size: %llu sectors is outside of device "
                   "capacity: %llu on the "
                   "block device \"%s\"...",
                   (unsigned long long)chunk.first, (unsigned long long)chunk.count,
                   (unsigned long long)capacity_, path_.c_str());
      return kPhysicalOutsideDevice;
    }
    // Sectors between chunks, such as partition tables, belong to no volume and are read from the
    // disk. The request may end inside the gap.
    if (position < chunk.first) {
      const uint64_t n = std::min(chunk.first - position, remaining);
      if (ReadFromDisk(position, block, buffer, n) != 0) return kPhysicalReadFailed;
      position += n;
      buffer += n * ss;
      remaining -= n;
      if (remaining == 0) return 0;
    }
    const uint64_t offset = position - chunk.first;
    if (offset >= chunk.count) {
      LOGGER_WARN(logger, LogSource::Volume,
                  "Partition bound overflow: attempting read partition at offset: %llu, partition "
                  "size: %llu sectors on "
                  "the block device \"%s\"...",
                  (unsigned long long)offset, (unsigned long long)chunk.count, path_.c_str());
      return kPhysicalReadFailed;
    }
    uint64_t n = std::min(chunk.count - offset, remaining);
    // The owner pointer is the key. A partition without an entry was given no snapshot and is read
    // live.
    auto snap = snapshots_.find(chunk.owner);
    if (snap == snapshots_.end()) {
      if (ReadFromDisk(position, block, buffer, n) != 0) return kPhysicalReadFailed;
      position += n;
      buffer += n * ss;
      remaining -= n;
      continue;
    }
    SnapshotVolume* v = snap->second.get();
    // Without stripes the chunk is contiguous in its volume as well, so one call covers the piece.
    if (chunk.stripe_size == 0) {
      const int64_t got =
          ReadFromSnapshot(v, volume_chunk::VolumeSectorOf(chunk, offset), block, buffer, n);
      if (got < 0) return kPhysicalReadFailed;
      // What the snapshot did not deliver lies behind the file system but still inside the
      // partition, so it is read from the matching place on the disk.
      const uint64_t rest = n - uint64_t(got);
      if (rest != 0 &&
          ReadFromDisk(position + uint64_t(got), block, buffer + uint64_t(got) * ss, rest) != 0)
        return kPhysicalReadFailed;
    } else {
      const uint64_t s = chunk.stripe_size;
      // Stripes that follow each other on this disk can lie apart in the volume, so each one is
      // mapped and read separately, which takes whole stripes. With stripes of 128 sectors, offset
      // 256 and 384 sectors make three reads, while offset 100 is refused.
      if (offset % s != 0 || n % s != 0) {
        LOGGER_ERROR(logger, LogSource::Volume,
                     "Bad block alignment: invalid partition configuration or internal error at: "
                     "0x%08llx, stripe size: "
                     "0x%08llx sectors on the block device \"%s\"...",
                     (unsigned long long)offset, (unsigned long long)s, path_.c_str());
        return kPhysicalReadFailed;
      }
      for (uint64_t done = 0; done < n; done += s) {
        const uint64_t o = offset + done;
        const uint64_t vs = volume_chunk::VolumeSectorOf(chunk, o);
        const int64_t got = ReadFromSnapshot(v, vs, block, buffer + done * ss, s);
        if (got < 0) return kPhysicalReadFailed;
        const uint64_t rest = s - uint64_t(got);
        if (rest != 0 && ReadFromDisk(position + done + uint64_t(got), block,
                                      buffer + (done + uint64_t(got)) * ss, rest) != 0)
          return kPhysicalReadFailed;
      }
    }
    position += n;
    buffer += n * ss;
    remaining -= n;
  }
  return 0;
}

// Tells whether a part of one chunk needs no reading: its volume is left out, or all clusters it
// touches are free. Whatever cannot be decided, such as a missing map or a start inside a cluster,
// gives false, so the data is read.
bool PhysicalDiskReader::ChunkPartSkippable(const VolumeChunk& chunk, uint64_t offset,
                                            uint64_t count) const {
  auto snap = snapshots_.find(chunk.owner);
  if (snap == snapshots_.end()) return false;
  const SnapshotVolume& v = *snap->second;
  if (v.fd < 0) return true;  // left out of the backup
  if (!v.has_bitmap) return false;
  const uint64_t a = v.file_area_start, c = v.sectors_per_cluster;
  if (c == 0) return false;
  if (chunk.stripe_size == 0) {
    const uint64_t vs = volume_chunk::VolumeSectorOf(chunk, offset);
    // The start must lie on a cluster boundary, as the loop checks one cluster per step. The last
    // cluster is checked even when the part covers only some of it: 20 sectors from volume sector
    // 16, with 8 per cluster, check clusters 2, 3 and 4.
    if (vs < a || (vs - a) % c != 0) return false;
    for (uint64_t done = 0; done < count; done += c)
      if (!v.ClusterFree((vs - a + done) / c)) return false;
    return true;
  }
  const uint64_t s = chunk.stripe_size;
  if ((chunk.first + offset) % s != 0 || s % c != 0) return false;
  // The volume sector is worked out anew for each cluster because it can jump at a stripe's edge.
  // A stripe holds a whole number of clusters, such as 16 for 128 and 8 sectors, so no cluster is
  // split between two stripes.
  for (uint64_t done = 0; done < count; done += c) {
    const uint64_t o = offset + done;
    if ((o % s) % c != 0) return false;
    const uint64_t vs = volume_chunk::VolumeSectorOf(chunk, o);
    if (vs < a || (vs - a) % c != 0 || !v.ClusterFree((vs - a) / c)) return false;
  }
  return true;
}

// True only when the whole range lies in chunks whose parts can all be skipped. One sector in a
// gap or behind the last chunk makes it false, so partition tables are still read. With chunk
// 100-199 left out and 200-299 without snapshot, 40 sectors from 150 are skipped but 100 sectors
// from 150 are not.
bool PhysicalDiskReader::IsSkipped(uint64_t first_sector, uint64_t sectors) {
  uint64_t position = first_sector, left = sectors;
  if (left == 0) return false;
  for (size_t i = FirstChunkAfter(position); left != 0; ++i) {
    if (i >= chunks_.size()) return false;
    const VolumeChunk& chunk = chunks_[i];
    if (position < chunk.first) return false;
    const uint64_t offset = position - chunk.first;
    // The gap test above and FirstChunkAfter place `position` inside this chunk, so the offset is
    // below its count and the piece holds at least one sector, which lets the loop end.
    const uint64_t n = std::min(chunk.count - offset, left);
    if (!ChunkPartSkippable(chunk, offset, n)) return false;
    position += n;
    left -= n;
  }
  return true;
}
