// Source stage over a whole host disk whose volumes are in use: every sector of a volume with a
// snapshot is read from that snapshot (its free clusters as zeros, whole blocks of them not at
// all), left-out volumes are skipped, and all other sectors come from the disk itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/volume_chunk.h"
#include "pipeline/raw_reader.h"

class IPartitionMetadata;

// Snapshot statuses.
constexpr uint16_t kPhysicalParseFailed = 10;
constexpr uint16_t kPhysicalSnapshotsFailed = 11;
constexpr uint16_t kPhysicalSnapshotGone = 21;
constexpr int kPhysicalIndexOverflow = 132;
constexpr int kPhysicalOutsideDevice = 28;
constexpr int kPhysicalReadFailed = 5;

// The snapshot a volume is read from.
struct SnapshotVolume {
  std::string path;
  uint64_t device_length = 0;  // bytes
  bool invalidated = false;
  int fd = -1;  // -1: left out of the backup
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint64_t fs_size = 0;          // bytes
  uint64_t file_area_start = 0;  // sectors
  bool has_bitmap = false;
  uint64_t bitmap_clusters = 0;
  std::vector<uint8_t> bitmap;  // one bit per cluster, set when in use
  bool ClusterFree(uint64_t cluster) const {
    return has_bitmap && cluster < bitmap_clusters && !((bitmap[cluster / 8] >> (cluster % 8)) & 1);
  }
};

class PhysicalDiskReader : public RawReader {
 public:
  // volumes: volume id -> snapshot path (empty: left out of the backup).
  PhysicalDiskReader(std::shared_ptr<IOContext> context, const std::string& path,
                     uint64_t start_sector, std::map<std::string, std::string> volumes,
                     bool single_disk);
  ~PhysicalDiskReader() override;

  int Run() override;
  int ReadBlock(IOBlock* block) override;
  void RegisterProbes(std::vector<PartitionProbe>* probes) override;
  bool IsSkipped(uint64_t first_sector, uint64_t sectors) override;
  uint16_t MapError(int error) override;

  // Where the host volume list is kept (the snapshot stand-in's fixture).
  std::string volume_fixture;

  const std::vector<VolumeChunk>& Chunks() const { return chunks_; }

 private:
  int Prepare();
  void AddExtent(IPartitionMetadata* owner, const struct PartitionChunk& extent);
  int SetUpSnapshotVolume(IPartitionMetadata* partition, const std::string& id,
                          const std::string& snapshot);
  bool ReadVolumeLayout(SnapshotVolume* volume, const std::string& id);
  int ReadFromDisk(uint64_t position, IOBlock* block, uint64_t offset, uint64_t count);
  // Sectors delivered (fewer when the snapshot's file system ends sooner), or -1.
  int64_t ReadFromSnapshot(SnapshotVolume* volume, uint64_t sector, IOBlock* block, uint64_t offset,
                           uint64_t count);
  int ReadSnapshotAt(SnapshotVolume* volume, uint64_t byte_offset, uint8_t* buffer, uint64_t bytes);
  bool ChunkPartSkippable(const VolumeChunk& chunk, uint64_t offset, uint64_t count) const;
  size_t FirstChunkAfter(uint64_t sector) const;

  std::map<std::string, std::string> volumes_;
  bool single_disk_;
  std::vector<VolumeChunk> chunks_;  // by end sector, never overlapping
  std::map<IPartitionMetadata*, std::string> names_;
  std::map<IPartitionMetadata*, std::unique_ptr<SnapshotVolume>> snapshots_;
};
