/*
 * Maps a byte range of a volume onto the chunks of its member disks and copies the bytes out.
 * AddMember collects the chunks in pieces_ and lets the first record fix size and id. Read cuts
 * the request at the volume's end and calls ReadRun until it is filled, one run within one chunk
 * at a time.
 */
#include "disk/volume_reader.h"

#include <algorithm>

int VolumeReader::AddMember(IVolumeMember* disk, IPartitionMetadata* record) {
  if (disk == nullptr || record == nullptr || sector_size_ == 0) return kVolumeBadLayout;
  const uint64_t sectors = record->SectorCount();
  // The upper bound keeps size_, which is sectors times sector_size_, from overflowing.
  if (sectors == 0 || sectors > UINT64_MAX / sector_size_) return kVolumeBadLayout;
  const uint8_t* id = nullptr;
  size_t id_length = 0;
  if (!record->UniqueId(&id, &id_length)) return kVolumeBadLayout;
  const std::string unique(reinterpret_cast<const char*>(id), id_length);
  if (sectors_ != 0 && (sectors != sectors_ || unique != id_)) return kVolumeBadLayout;
  // Chunks gather here first, so that a bad one midway leaves pieces_ untouched.
  std::vector<Piece> added;
  for (const PartitionChunk* c = record->FirstChunk(); c != nullptr; c = record->NextChunk()) {
    const VolumeChunk chunk = volume_chunk::FromPartitionChunk(*c, record);
    if (!volume_chunk::StripesValid(chunk)) return kVolumeBadLayout;
    added.push_back(Piece{disk, chunk});
  }
  pieces_.insert(pieces_.end(), added.begin(), added.end());
  sectors_ = sectors;
  id_ = unique;
  size_ = sectors * sector_size_;
  return 0;
}

// Copies are tried in the order their members were added; code keeps the first reason a copy
// failed and is returned only if none answers.
int VolumeReader::ReadRun(uint64_t sector, uint64_t in, uint64_t bytes, uint8_t* out,
                          uint64_t* read) {
  int code = kVolumeNotMapped;
  for (const Piece& p : pieces_) {
    uint64_t offset = 0, run = 0;
    if (!volume_chunk::ChunkOffsetOf(p.chunk, sector, &offset, &run)) continue;
    const VolumeChunk& c = p.chunk;
    // The chunk must lie on its disk before any of it is read; a copy that does not, or
    // whose read fails, gives way to the next copy.
    if (c.End() < c.first || c.End() > p.disk->Size() / sector_size_) {
      if (code == kVolumeNotMapped) code = kVolumeOutsideDisk;
      continue;
    }
    // run counts from the start of the sector, so the bytes skipped by in come off: 2 sectors of
    // 512 left in a stripe and in = 100 give at most 924.
    const uint64_t n = std::min(run * sector_size_ - in, bytes);
    if (p.disk->ReadAt((c.first + offset) * sector_size_ + in, out, n) != 0) {
      if (code == kVolumeNotMapped) code = kVolumeReadFailed;
      continue;
    }
    *read = n;
    return 0;
  }
  return code;
}

int VolumeReader::Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* got) {
  if (got == nullptr || sector_size_ == 0) return kVolumeBadArguments;
  *got = 0;
  if (offset >= size_ || length == 0) return 0;
  if (buffer == nullptr) return kVolumeBadArguments;
  length = std::min(length, size_ - offset);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  for (uint64_t done = 0; done < length;) {
    const uint64_t at = offset + done;
    uint64_t n = 0;
    const int rc = ReadRun(at / sector_size_, at % sector_size_, length - done, out + done, &n);
    if (rc != 0) return rc;
    done += n;
  }
  *got = length;
  return 0;
}
