// The tape drive and media changer side of the OS layer. Linux has no tape
// interface that the engine can use on every host, so the calls go through a
// TapeSystem: the virtual library (file-backed drives and changer named in the
// settings) or a test's own. Every call returns 0 or an error number: an errno
// value, or one of the tape conditions below that errno has no name for.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tapeos {

// Tape conditions without an errno name.
constexpr int kErrFilemark = 0x10001;        // a read met a filemark (and passed it)
constexpr int kErrMediaChanged = 0x10002;    // the cartridge changed since the last call
constexpr int kErrBadBlockLength = 0x10003;  // a block of another size than the drive's
constexpr int kErrNeedsCleaning = 0x10004;   // the drive asks for a cleaning cartridge
constexpr int kErrBadLogPage = 0x10005;      // a log page answer of another page
constexpr int kErrNoCompression = 0x10006;   // compression asked of a drive without it
constexpr int kErrNotTapeMedia = 0x10007;    // the medium query found no tape medium
constexpr int kErrNoAttributes = 0x10008;    // a medium without the asked attribute
constexpr int kErrNothingRead = 0x10009;     // a read returned no bytes at all
// errno values with a tape meaning: ENOMEDIUM no cartridge, ENOSPC end of
// medium, ENODATA end of recorded data, EROFS write protected, EBUSY / EAGAIN
// busy or not ready, EBADMSG data (CRC) error, EIO device error.

// Changer element types.
constexpr uint32_t kElementTransport = 1;
constexpr uint32_t kElementSlot = 2;
constexpr uint32_t kElementIePort = 3;
constexpr uint32_t kElementDrive = 4;

struct DriveParams {
  bool spaceFilemarks = true;
  bool writeFilemarks = true;
  bool compressionCapable = true;
  bool absoluteBlocks = true;
  bool shortErase = true;
  bool longErase = true;
  uint32_t minBlock = 1;
  uint32_t maxBlock = 0x100000;
  bool ecc = true;
  bool padding = false;
  bool setmarkReporting = false;
  uint32_t eotWarningZone = 0;
  bool compression = false;  // current setting
};

struct MediaParams {
  uint64_t capacity = 0;   // bytes
  uint64_t remaining = 0;  // bytes
  uint32_t blockSize = 0;  // current block size, 0 variable
  bool writeProtected = false;
};

struct ChangerParams {
  uint32_t transports = 0;
  uint32_t slots = 0;
  uint32_t ports = 0;
  uint32_t drives = 0;
  bool barcodeReader = false;
};

struct ElementStatus {
  uint32_t address = 0;  // 0-based element address of its type
  bool full = false;
  bool hasVolumeTag = false;
  std::string volumeTag;  // as the changer reports it, blanks included
  bool hasProductData = false;
  std::string serial;  // drives with product data
};

// What the storage stack tells of an open device: its descriptor's texts.
struct StorageIdentity {
  std::string vendor;
  std::string product;
  std::string serial;
};

// Where a device sits on its SCSI bus.
struct ScsiAddress {
  uint32_t port = 0;
  uint32_t pathId = 0;
  uint32_t targetId = 0;
  uint32_t lun = 0;
};

// Sense area length of a pass-through command.
constexpr size_t kSenseBytes = 64;

// One open drive or changer. Not shared between threads at once.
class TapeHandle {
 public:
  virtual ~TapeHandle() = default;

  virtual int GetDriveParams(DriveParams* out) = 0;
  virtual int GetMediaParams(MediaParams* out) = 0;
  virtual int SetCompression(bool on) = 0;
  virtual int SetBlockSize(uint32_t size) = 0;
  // Whole blocks only; *done counts what moved even on failure.
  virtual int Read(void* buffer, size_t length, size_t* done) = 0;
  virtual int Write(const void* buffer, size_t length, size_t* done) = 0;
  virtual int Rewind() = 0;
  virtual int SpaceFilemarks(int64_t count) = 0;
  virtual int SeekEndOfData() = 0;
  virtual int WriteFilemarks(uint32_t count) = 0;
  virtual int GetPosition(uint64_t* block) = 0;
  virtual int Erase(bool longErase) = 0;
  virtual int Unload() = 0;
  // Density code of the loaded medium.
  virtual int MediaDensity(uint8_t* density) = 0;
  // SCSI command with data coming in (or none). *dataLength is the buffer size
  // on entry and the bytes transferred on return; sense gets kSenseBytes.
  virtual int Scsi(const uint8_t* cdb, size_t cdbLength, uint8_t* data, size_t* dataLength,
                   uint8_t* scsiStatus, uint8_t* sense) = 0;

  // Changer calls (a drive answers ENOTSUP).
  virtual int GetChangerParams(ChangerParams* out) = 0;
  virtual int GetElementStatus(uint32_t type, uint32_t firstAddress, uint32_t count,
                               bool volumeTags, std::vector<ElementStatus>* out) = 0;
  virtual int MoveMedium(uint32_t sourceType, uint32_t sourceAddress, uint32_t destType,
                         uint32_t destAddress) = 0;

  // Storage queries of discovery: the descriptor's texts, the device number (N of
  // "TapeN" or "ChangerN") and the SCSI address.
  virtual int QueryIdentity(StorageIdentity* out) = 0;
  virtual int GetDeviceNumber(uint32_t* out) = 0;
  virtual int GetScsiAddress(ScsiAddress* out) = 0;
};

// A device the system knows, as discovery lists it.
struct DeviceInfo {
  std::string name;  // the registered name ("Tape0"); paths are "\\.\" + name
  bool changer = false;
  std::string interfacePath;  // the device interface path of its class ("\\?\..."); opens too
};

class TapeSystem {
 public:
  virtual ~TapeSystem() = default;
  // The system in use; one without devices until start-up or a test installs one.
  static TapeSystem* Current();
  // Installs `system` (not owned; nullptr restores the empty one); returns the previous.
  static TapeSystem* SetCurrent(TapeSystem* system);

  // Opens a registered device by its path ("\\.\Tape0" or "Tape0") or by its
  // interface path; ENOENT for any name that is not registered.
  virtual int Open(const std::string& path, bool readOnly, std::unique_ptr<TapeHandle>* out) = 0;
  // Every registered device; 0 or an error (EBUSY when a device was busy).
  virtual int ListDevices(std::vector<DeviceInfo>* out) = 0;
};

// "\\.\" stripped from a device path when present.
std::string DeviceNameOfPath(const std::string& path);

}  // namespace tapeos
