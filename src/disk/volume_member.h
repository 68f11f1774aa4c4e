#pragma once
// One disk that holds part of a volume, read at byte offsets. The volume reader reads its
// members only through this, so a member may be an image file, a block device or a disk
// served over the network.
#include <cstdint>
#include <string>

class IVolumeMember {
 public:
  virtual ~IVolumeMember() = default;
  // Bytes of the disk.
  virtual uint64_t Size() const = 0;
  // Reads exactly `length` bytes at `offset`; 0, or an errno when fewer came.
  virtual int ReadAt(uint64_t offset, void* buffer, uint64_t length) = 0;
};

// A member over a file or block device, read through the platform's file calls.
class FileVolumeMember : public IVolumeMember {
 public:
  FileVolumeMember() = default;
  ~FileVolumeMember() override;
  FileVolumeMember(const FileVolumeMember&) = delete;
  FileVolumeMember& operator=(const FileVolumeMember&) = delete;

  // Opens read-only and learns the size; 0 or an errno.
  int Open(const std::string& path);
  uint64_t Size() const override { return size_; }
  int ReadAt(uint64_t offset, void* buffer, uint64_t length) override;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};
