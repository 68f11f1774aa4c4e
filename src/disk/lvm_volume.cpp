/*
 * Turns the logical volumes of an LVM2 group into partition records, one physical volume per call.
 * FilterOut matches the given UUID to a physical volume, finds or makes a record for each logical
 * volume, has FilterOutBy turn its segments into chunks measured in disk sectors, and stores new
 * records that got at least one chunk. A later call with the same storage finds the record again
 * by volume id and adds to it, so a volume spread over several disks gathers in one place. A
 * record keeps its chunks sorted by first sector and walks them with a single cursor, so
 * FirstChunk has to come before NextChunk.
 */
#include "disk/lvm_volume.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/logger.h"
#include "disk/lvm_format.h"
#include "disk/partition_parser.h"
#include "platform/coding.h"

// Members are built in declaration order, so chunks_ must stay declared before cursor_ for
// chunks_.end() to be valid here.
LVMPartitionMetadata::LVMPartitionMetadata(const std::string& name, const std::string& id,
                                           uint32_t extent_size)
    : name_(name), id_(id), extent_size_(extent_size), cursor_(chunks_.end()) {
  StoreLe32(type_, lvm_format::kVolumeType);
}

bool LVMPartitionMetadata::TypeId(const uint8_t** data, size_t* length) const {
  if (data == nullptr || length == nullptr) return false;
  *data = type_;
  *length = sizeof(type_);
  return true;
}

bool LVMPartitionMetadata::UniqueId(const uint8_t** data, size_t* length) const {
  if (data == nullptr || length == nullptr) return false;
  *data = reinterpret_cast<const uint8_t*>(id_.data());
  *length = id_.size();
  return true;
}

IPartitionMetadata* LVMPartitionMetadata::Clone() const {
  try {
    auto* copy = new LVMPartitionMetadata(name_, id_, extent_size_);
    copy->sectors_ = sectors_;
    copy->chunks_ = chunks_;
    copy->group_name_ = group_name_;
    copy->group_id_ = group_id_;
    copy->needed_pvs_ = needed_pvs_;
    copy->found_pvs_ = found_pvs_;
    // An iterator belongs to one map, so the copy needs its own end position; NextChunk on it
    // gives null until FirstChunk is called.
    copy->cursor_ = copy->chunks_.end();
    return copy;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const PartitionChunk* LVMPartitionMetadata::FirstChunk() {
  cursor_ = chunks_.begin();
  return cursor_ == chunks_.end() ? nullptr : &cursor_->second.chunk;
}

// The end test comes first because stepping an iterator past the end is undefined; after the last
// chunk, repeated calls keep giving null.
const PartitionChunk* LVMPartitionMetadata::NextChunk() {
  if (cursor_ == chunks_.end() || ++cursor_ == chunks_.end()) return nullptr;
  return &cursor_->second.chunk;
}

bool LVMPartitionMetadata::AddChunk(const Chunk& chunk) {
  try {
    // emplace leaves an existing chunk with the same first sector in place, so adding the same
    // extents twice changes nothing and still returns true.
    chunks_.emplace(chunk.chunk.first, chunk);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Adding a chunk ends a walk in progress; the caller must start over with FirstChunk.
  cursor_ = chunks_.end();
  return true;
}

namespace LVM {

bool FilterOutBy(Logger* logger, const LogicalVolume& volume, const PhysicalVolume& pv,
                 uint64_t first_sector, uint64_t pv_sectors, uint32_t extent_size,
                 LVMPartitionMetadata* record, uint64_t* size) {
  // Widened so that the products below, each of two 32-bit values, are computed in 64 bits and
  // cannot wrap.
  const uint64_t extent = extent_size;
  // The extents of this physical volume: its extent count, and no further than its sectors.
  const uint64_t room = std::min(uint64_t(pv.pe_count) * extent,
                                 pv_sectors - std::min<uint64_t>(pv.pe_start, pv_sectors));
  const uint64_t base = uint64_t(pv.pe_start) + first_sector;
  // Chunks wait here until all segments have passed, so a bad later segment leaves the record as
  // it was.
  std::vector<LVMPartitionMetadata::Chunk> chunks;
  uint64_t total = 0;
  for (const Segment& segment : volume.segments) {
    // Equal counts also protect the division below: with zero stripes the inner loop does not run,
    // so stripe_count is never zero there.
    if (segment.stripe_count != segment.stripes.size()) {
      LOGGER_ERROR(logger, LogSource::PartitionParser,
                   "LVM::FilterOutBy error (_stripes.size(): %llu, stripe_count: %u)...\n",
                   (unsigned long long)segment.stripes.size(), segment.stripe_count);
      return false;
    }
    const bool mirrored = segment.type == "raid1" || segment.type == "mirror";
    const uint64_t whole = uint64_t(segment.extent_count) * extent;
    const uint64_t offset = uint64_t(segment.start_extent) * extent;
    // Both tests subtract from the maximum instead of adding, so the checks themselves cannot
    // overflow.
    if (whole > ~0ull - offset || total > ~0ull - whole) {
      LOGGER_ERROR(logger, LogSource::PartitionParser,
                   "LVM volume %s: segment past 2^64 sectors, left out...\n", volume.name.c_str());
      return false;
    }
    for (size_t i = 0; i < segment.stripes.size(); ++i) {
      const Stripe& stripe = segment.stripes[i];
      // Stripes on other physical volumes are skipped here; a call for that volume adds them to
      // the same record.
      if (stripe.volume != pv.key) continue;
      LVMPartitionMetadata::Chunk c;
      const uint64_t at = uint64_t(stripe.start_extent) * extent;
      c.chunk.volume_offset = offset;
      // Each image of a mirror holds the whole segment, so it becomes a single column of full
      // length.
      if (mirrored) {
        c.chunk.count = whole;
        c.chunk.columns = 1;
      } else {
        // Stripes share the segment evenly: 100 extents of 8192 sectors are 819200 sectors, so
        // each of 2 stripes gets 409600, and column tells which share this one is.
        c.chunk.count = whole / segment.stripe_count;
        c.chunk.column = uint32_t(i);
        c.chunk.columns = uint32_t(segment.stripes.size());
        c.chunk.stripe_size = segment.stripe_size;
      }
      // Testing at first keeps room - at from going below zero. With 10 extents of 8192 sectors,
      // room is at most 81920; a chunk at extent 9 starts at 73728 and may be 8192 sectors long,
      // no more.
      if (at > room || c.chunk.count > room - at) {
        LOGGER_ERROR(
            logger, LogSource::PartitionParser,
            "LVM volume %s: extents %u+%llu sectors outside the physical volume (%u extents, %llu "
            "sectors), left out...\n",
            volume.name.c_str(), stripe.start_extent, (unsigned long long)c.chunk.count,
            pv.pe_count, (unsigned long long)pv_sectors);
        return false;
      }
      c.chunk.first = base + at;
      c.start_extent = segment.start_extent;
      c.extent_count = segment.extent_count;
      c.stripe_count = segment.stripe_count;
      chunks.push_back(c);
    }
    // Counts segments on other physical volumes too, so the size is that of the whole volume and
    // FilterOut can compare it between calls.
    total += whole;
  }
  for (const auto& c : chunks)
    if (!record->AddChunk(c)) return false;
  *size = total;
  return true;
}

bool FilterOut(Logger* logger, const uint8_t* uuid, uint64_t first_sector, uint64_t pv_sectors,
               const Metadata& metadata, IPartitionStorage* next) {
  const PhysicalVolume* pv = nullptr;
  for (const PhysicalVolume& candidate : metadata.physical_volumes) {
    std::string bare;
    // The metadata writes the id with dashes, while uuid is the bare 32 bytes. The length is
    // compared before memcmp so that a short id is not read past its end.
    for (char c : candidate.id)
      if (c != '-') bare.push_back(c);
    if (bare.size() == lvm_format::kUuidBytes &&
        std::memcmp(bare.data(), uuid, lvm_format::kUuidBytes) == 0) {
      pv = &candidate;
      break;
    }
  }
  if (pv == nullptr) {
    LOGGER_ERROR(logger, LogSource::PartitionParser, "LVM::FilterOut error (No data)...\n");
    return false;
  }
  for (const LogicalVolume& volume : metadata.logical_volumes) {
    // The cast also gives null for a record of another type, which is then treated like a missing
    // one.
    LVMPartitionMetadata* record = dynamic_cast<LVMPartitionMetadata*>(
        next->FindByUniqueId(reinterpret_cast<const uint8_t*>(volume.id.data()), volume.id.size()));
    const bool created = record == nullptr;
    if (created) {
      record = new (std::nothrow)
          LVMPartitionMetadata(volume.name, volume.id, metadata.group.extent_size);
      if (record == nullptr) {
        LOGGER_ERROR(logger, LogSource::PartitionParser, "LVM::FilterOut error (No memory)...\n");
        return false;
      }
    }
    uint64_t size = 0;
    if (!FilterOutBy(logger, volume, *pv, first_sector, pv_sectors, metadata.group.extent_size,
                     record, &size)) {
      // A new record is not in the storage yet, so dropping it loses just this volume and the loop
      // goes on with the next.
      if (created) {
        delete record;
        continue;
      }
      // Part of the volume was taken from another physical volume: nothing of it can be trusted.
      next->Clear();
      LOGGER_ERROR(logger, LogSource::PartitionParser, "LVM::FilterOut error (Bad volume %s)...\n",
                   volume.name.c_str());
      return false;
    }
    // A volume without extents has size 0 and skips the comparison. For the others, the first call
    // sets the size and later ones must agree with it, or the whole storage is emptied.
    if (size != 0) {
      if (created) {
        record->set_sector_count(size);
      } else if (record->SectorCount() != size) {
        next->Clear();
        LOGGER_ERROR(logger, LogSource::PartitionParser, "LVM::FilterOut error (No volume)...\n");
        return false;
      }
    }
    try {
      record->set_group(metadata.group.name, metadata.group.id);
      record->found_pvs().insert(pv->id);
      // Goes over all segments, not just those on this physical volume, so needed_pvs also names
      // the ones still to be found.
      for (const Segment& segment : volume.segments)
        for (const Stripe& stripe : segment.stripes) {
          std::string needed = stripe.volume;  // a name that is no physical volume is never found
          for (const PhysicalVolume& candidate : metadata.physical_volumes)
            if (candidate.key == stripe.volume) needed = candidate.id;
          record->needed_pvs().insert(needed);
        }
    } catch (const std::bad_alloc&) {
      if (created) delete record;
      LOGGER_ERROR(logger, LogSource::PartitionParser, "LVM::FilterOut error (No memory)...\n");
      return false;
    }
    if (created) {
      // A volume that lies wholly on other physical volumes got no chunks here and is not
      // reported. Until Add, the new record belongs to this function, which is why the earlier
      // exits delete it.
      if (record->ChunkCount() != 0)
        next->Add(record);
      else
        delete record;
    }
  }
  return true;
}

}  // namespace LVM
