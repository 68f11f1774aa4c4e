// The snapshot stand-in's files: the fixture ("qm-cfg/snapshots.cfg", the input before the
// mark) and a snapshot's record (the rest), read as the service and the workers read them.
#include <unistd.h>

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/snapshot_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stand-in works relative to the current folder, as in a worker's folder.
  static const bool ready = [] {
    const std::string& dir = fuzz::ScratchFolder();
    mkdir((dir + "/qm-cfg").c_str(), 0700);
    mkdir((dir + "/" + platform::kSnapshotFolder).c_str(), 0700);
    return chdir(dir.c_str()) == 0;
  }();
  if (!ready) return 0;
  std::string fixture, record;
  fuzz::SplitAtMark(data, size, &fixture, &record);
  fuzz::WriteFile(platform::kSnapshotFixturePath, fixture);
  platform::SnapshotId id{};
  id[0] = 0xAB;
  fuzz::WriteFile(std::string(platform::kSnapshotFolder) + "/" + platform::SnapshotIdHex(id) +
                      platform::kSnapshotRecordSuffix,
                  record);

  std::vector<platform::VolumeExtent> extents;
  platform::ListVolumeExtents(platform::kSnapshotFixturePath, &extents);
  auto service = platform::SnapshotService::OpenDefault();
  if (service->Init(false) == 0) {
    std::string device;
    service->DeviceName(id, &device);
  }
  return 0;
}
