// The open media changer of the virtual library: element status of its slots,
// ports and drives, and cartridge moves between them (saved to the state file).
#pragma once

#include "platform/tape_system.h"

namespace tapeos {

class VirtualTapeLibrary;

class VirtualChangerHandle : public TapeHandle {
 public:
  explicit VirtualChangerHandle(VirtualTapeLibrary* library) : library_(library) {}

  int GetChangerParams(ChangerParams* out) override;
  int GetElementStatus(uint32_t type, uint32_t firstAddress, uint32_t count, bool volumeTags,
                       std::vector<ElementStatus>* out) override;
  int MoveMedium(uint32_t sourceType, uint32_t sourceAddress, uint32_t destType,
                 uint32_t destAddress) override;
  int QueryIdentity(StorageIdentity* out) override;
  int GetDeviceNumber(uint32_t* out) override;
  int GetScsiAddress(ScsiAddress* out) override;

  // A changer has no medium of its own.
  int GetDriveParams(DriveParams*) override { return ENOTSUP; }
  int GetMediaParams(MediaParams*) override { return ENOTSUP; }
  int SetCompression(bool) override { return ENOTSUP; }
  int SetBlockSize(uint32_t) override { return ENOTSUP; }
  int Read(void*, size_t, size_t* done) override {
    *done = 0;
    return ENOTSUP;
  }
  int Write(const void*, size_t, size_t* done) override {
    *done = 0;
    return ENOTSUP;
  }
  int Rewind() override { return ENOTSUP; }
  int SpaceFilemarks(int64_t) override { return ENOTSUP; }
  int SeekEndOfData() override { return ENOTSUP; }
  int WriteFilemarks(uint32_t) override { return ENOTSUP; }
  int GetPosition(uint64_t*) override { return ENOTSUP; }
  int Erase(bool) override { return ENOTSUP; }
  int Unload() override { return ENOTSUP; }
  int MediaDensity(uint8_t*) override { return kErrNotTapeMedia; }
  int Scsi(const uint8_t*, size_t, uint8_t*, size_t* dataLength, uint8_t*, uint8_t*) override {
    *dataLength = 0;
    return ENOTSUP;
  }

 private:
  // The barcode cell of an element; null for an address out of range.
  std::string* Cell(uint32_t type, uint32_t address);

  VirtualTapeLibrary* library_;
};

}  // namespace tapeos
