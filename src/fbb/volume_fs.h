#pragma once
// A storage rooted at a device path (a snapshot of a volume) that is made
// reachable as a folder: a link "qm-mount/<name>" in the current folder
// points to the device while the storage is mounted.

#include <string>

#include "fbb/storage_fs.h"

namespace fbb {

constexpr char kMountFolder[] = "qm-mount";

class VolumeFS : public StorageFS {
 public:
  // `name` must be one plain file name.
  VolumeFS(std::string name, std::string device);
  ~VolumeFS() override;

  // Creates the link; 0 or an error number (1 without a root).
  int Mount();
  // Removes the link once; the flag is not used.
  void Detach(bool remove_root) override;
  // Forgets the device without touching the link (it is not ours).
  void Forget() { root_.clear(); }

  // The link as seen from the current folder.
  std::string LinkPath() const { return "./" + mount_link_; }
  const std::string& MountLink() const { return mount_link_; }

  // The link target that Mount writes for `device`: absolute, ending in "/". 0 or an error number.
  static int LinkTarget(const std::string& device, std::string* target);
  // True when `link` is a link (never followed to decide) whose text is exactly `target`,
  // and that target can be opened.
  static bool CheckMount(const std::string& link, const std::string& target);
  // Whether the link is there already and leads to this storage's device.
  bool LinkReachesDevice() const;

 private:
  std::string mount_link_;
};

}  // namespace fbb
