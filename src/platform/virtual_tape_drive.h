// An open drive of the virtual library: block I/O on the loaded cartridge and
// the SCSI commands the tape layer sends (INQUIRY, TEST UNIT READY, REQUEST
// SENSE, LOG SENSE pages 0, 0x2E, 0x31, READ ATTRIBUTE).
#pragma once

#include <memory>
#include <string>

#include "platform/tape_system.h"
#include "platform/virtual_cartridge.h"

namespace tapeos {

class VirtualTapeLibrary;

class VirtualTapeDriveHandle : public TapeHandle {
 public:
  // Density code reported for the virtual medium.
  static constexpr uint8_t kDensityCode = 0x5A;

  VirtualTapeDriveHandle(VirtualTapeLibrary* library, const std::string& name, bool readOnly);

  int GetDriveParams(DriveParams* out) override;
  int GetMediaParams(MediaParams* out) override;
  int SetCompression(bool on) override;
  int SetBlockSize(uint32_t size) override;
  int Read(void* buffer, size_t length, size_t* done) override;
  int Write(const void* buffer, size_t length, size_t* done) override;
  int Rewind() override;
  int SpaceFilemarks(int64_t count) override;
  int SeekEndOfData() override;
  int WriteFilemarks(uint32_t count) override;
  int GetPosition(uint64_t* block) override;
  int Erase(bool longErase) override;
  int Unload() override;
  int MediaDensity(uint8_t* density) override;
  int Scsi(const uint8_t* cdb, size_t cdbLength, uint8_t* data, size_t* dataLength,
           uint8_t* scsiStatus, uint8_t* sense) override;
  int GetChangerParams(ChangerParams*) override { return ENOTSUP; }
  int GetElementStatus(uint32_t, uint32_t, uint32_t, bool, std::vector<ElementStatus>*) override {
    return ENOTSUP;
  }
  int MoveMedium(uint32_t, uint32_t, uint32_t, uint32_t) override { return ENOTSUP; }
  int QueryIdentity(StorageIdentity* out) override;
  int GetDeviceNumber(uint32_t* out) override;
  int GetScsiAddress(ScsiAddress* out) override;

 private:
  // With the library locked: reports a cartridge change once, takes a planned
  // media-changed fault when `faultable`, and opens the cartridge when `medium`.
  int Enter(bool medium, bool faultable);
  bool HasMedium();

  VirtualTapeLibrary* library_;
  std::string name_;
  bool read_only_;
  uint32_t block_size_ = 512;
  bool compression_ = false;
  uint64_t seen_generation_ = 0;
  std::unique_ptr<VirtualCartridge> cartridge_;
};

}  // namespace tapeos
