#pragma once
// Reads a volume that the LVM2 or dynamic-disk probes found, over the disks that hold it: the
// chunks of each disk's record say where the volume's sectors lie (spanned, striped, or in
// several copies for mirrors, read from the first copy that answers).
//
// Nothing here parses bytes from the disks: the geometry comes from the records that the
// probes already built and checked, and the member disks are only read to copy volume data
// into the caller's buffer. Every read is bounded by the volume's size, and every chunk is
// checked against its disk's size before the disk is read.
#include <cstdint>
#include <string>
#include <vector>

#include "disk/volume_chunk.h"
#include "disk/volume_member.h"

// Result codes.
constexpr int kVolumeBadArguments = 4;  // null buffer, or a sector size of 0
constexpr int kVolumeReadFailed = 5;    // the disk read failed on every copy
constexpr int kVolumeBadLayout = 22;  // records that disagree on the size, or a bad stripe geometry
constexpr int kVolumeOutsideDisk = 28;  // the chunk holding the bytes lies outside its disk
constexpr int kVolumeNotMapped = 29;  // no chunk holds the bytes (a disk of the volume is missing)

// Add every member before the first Read; Read keeps no state of its own between calls, so
// several threads may read at once when the members allow it (FileVolumeMember does).
class VolumeReader {
 public:
  explicit VolumeReader(uint32_t sector_size) : sector_size_(sector_size) {}

  // Adds one disk's record of the volume; `disk` must outlive the reader. Every record names the
  // same volume (unique id) and gives its whole size, the same for all. 0, or kVolumeBadLayout
  // with nothing added.
  int AddMember(IVolumeMember* disk, IPartitionMetadata* record);

  // Bytes of the volume.
  uint64_t Size() const { return size_; }
  size_t ChunkCount() const { return pieces_.size(); }

  // Reads up to `length` bytes at `offset`, ending at the volume's end (*got = 0 at or past
  // it). 0 when *got bytes were read, else a code; the buffer's content is then undefined.
  int Read(uint64_t offset, uint64_t length, void* buffer, uint64_t* got);

 private:
  struct Piece {
    IVolumeMember* disk;
    VolumeChunk chunk;
  };
  // Reads `bytes` of volume sector `sector` from byte `in` on from the first copy that
  // answers; *read gets how many bytes in a row one chunk could give (at most `bytes`).
  int ReadRun(uint64_t sector, uint64_t in, uint64_t bytes, uint8_t* out, uint64_t* read);

  uint32_t sector_size_;
  uint64_t sectors_ = 0;
  uint64_t size_ = 0;
  std::string id_;
  std::vector<Piece> pieces_;
};
