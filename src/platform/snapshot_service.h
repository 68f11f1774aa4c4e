// Volume snapshots. Linux has no shadow-copy service, so this stand-in keeps
// snapshot sets as files: a fixture names the volumes it can snapshot (each
// backed by an image file) and the faults to play, and every snapshot is a
// point-in-time copy of its volume's image with a record beside it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

using SnapshotId = std::array<uint8_t, 16>;

// Fixture, one entry a line: "volume PATH IMAGE" | "fail init" | "fail create" |
// "fail identify PATH" | "fail delete ID32HEX" | "fail delete *" |
// "extent GUID DISK START-BYTES LENGTH-BYTES" (a host volume's place on a disk).
constexpr char kSnapshotFixturePath[] = "qm-cfg/snapshots.cfg";
// Snapshot folder; per snapshot "<32 hex id>.img" (the copy) and
// "<32 hex id>.snap" (lines "volume=PATH", "device=PATH", "writers=0|1").
constexpr char kSnapshotFolder[] = "qm-snapshots";
constexpr char kSnapshotImageSuffix[] = ".img";
constexpr char kSnapshotRecordSuffix[] = ".snap";

class SnapshotService {
 public:
  virtual ~SnapshotService() = default;

  // The file-backed stand-in over the fixture and folder above.
  static std::unique_ptr<SnapshotService> OpenDefault();

  // 0 or an errno-style code.
  virtual int Init(bool with_writers) = 0;
  // One snapshot per volume, all or none; ids by volume path.
  virtual int CreateSet(const std::vector<std::string>& volumes,
                        std::map<std::string, SnapshotId>* ids) = 0;
  // The device a snapshot is read from.
  virtual int DeviceName(const SnapshotId& id, std::string* device) = 0;
  virtual int Delete(const SnapshotId& id) = 0;
};

// One extent of a host volume: the disk it lies on (its device path) and its byte range.
struct VolumeExtent {
  std::string guid;  // volume GUID text without braces
  std::string disk;
  int64_t start = 0;
  int64_t length = 0;
};

// The host volumes' extents listed by the fixture at `fixture` (the "extent" lines); 0, or
// ENOENT when there is no fixture.
int ListVolumeExtents(const std::string& fixture, std::vector<VolumeExtent>* extents);

// 32 lower-case hex digits of an id (its file name stem).
std::string SnapshotIdHex(const SnapshotId& id);

}  // namespace platform
