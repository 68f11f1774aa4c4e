// The virtual tape library: the drives and the media changer that the settings
// register, over one folder that holds the cartridges and the library's state
// (which cartridge sits in which slot, port or drive) and a fault plan.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/tape_system.h"
#include "platform/threads.h"

namespace tapeos {

// The library's one SCSI bus: every device on port kVirtualScsiPort, path 0, lun 0,
// its target id its place in the listing (drives in element order, then the changer).
constexpr uint32_t kVirtualScsiPort = 4;

// Device interface paths, as the system lists them per class.
constexpr char kDriveInterfacePrefix[] = "\\\\?\\ferrovan#tape#";
constexpr char kChangerInterfacePrefix[] = "\\\\?\\ferrovan#changer#";
constexpr char kDriveInterfaceClass[] = "#{53f5630b-b6bf-11d0-94f2-00a0c91efb8b}";
constexpr char kChangerInterfaceClass[] = "#{53f56310-b6bf-11d0-94f2-00a0c91efb8b}";

struct VirtualLibraryConfig {
  std::string folder;               // holds library.state and the cartridges
  std::string changer;              // changer name; empty: standalone drives only
  std::vector<std::string> drives;  // drive names, in element order
  uint32_t slots = 0;
  uint32_t ports = 0;
  std::string product = "VIRTUAL LTO-6";  // INQUIRY product identification
};

class VirtualTapeLibrary : public TapeSystem {
 public:
  struct Drive {
    std::string name;
    std::string barcode;      // empty: no cartridge
    bool loaded = false;      // false after an unload until the changer moves it again
    uint64_t generation = 0;  // grows whenever the cartridge changes
    uint8_t sense[3] = {};    // key, ASC, ASCQ of the last failure
    uint64_t alerts = 0;      // TapeAlert flags (bit n-1 = flag n)
  };
  struct Fault {
    std::string device;
    std::string kind;
    uint32_t count = 0;
    uint8_t key = 0, asc = 0, ascq = 0;
    uint32_t alert = 0;  // TapeAlert flag number raised with it, 0 none
  };
  struct CartridgeSpec {
    uint64_t capacity = 0;
    bool writeProtected = false;
  };

  explicit VirtualTapeLibrary(const VirtualLibraryConfig& config);
  // Reads the state file (a missing one is an empty library) and creates the
  // blank cartridges it names. 0, an errno, or EINVAL for a bad line.
  int Load();

  int Open(const std::string& path, bool readOnly, std::unique_ptr<TapeHandle>* out) override;
  int ListDevices(std::vector<DeviceInfo>* out) override;

  // What the handles use; the caller holds Lock().
  Mutex* Lock() { return &mu_; }
  const VirtualLibraryConfig& Config() const { return config_; }
  Drive* FindDrive(const std::string& name);
  // Takes one use of a fault of that kind for the device; true when one applied.
  bool TakeFault(const std::string& device, const char* kind, Fault* out);
  std::string CartridgePath(const std::string& barcode) const;
  const CartridgeSpec* FindCartridge(const std::string& barcode) const;
  std::vector<std::string>& Slots() { return slots_; }
  std::vector<std::string>& Ports() { return ports_; }
  std::vector<Drive>& Drives() { return drives_; }
  // Writes the state file (temporary file, then rename); 0 or an errno.
  int SaveLocked();
  std::string SerialOf(const std::string& name) const;
  std::string InterfacePathOf(const std::string& name, bool changer) const;

  // The storage queries of a device's handles, each of which a fault can make fail.
  int QueryIdentity(const std::string& device, StorageIdentity* out);
  int GetDeviceNumber(const std::string& device, uint32_t* out);
  int GetScsiAddress(const std::string& device, ScsiAddress* out);

 private:
  int ParseLine(const std::string& line);
  // The registered name of a device path or interface path; empty when none.
  std::string NameOfPath(const std::string& path) const;
  // The device's place in the listing: drives in element order, then the changer.
  uint32_t PlaceOf(const std::string& device) const;

  VirtualLibraryConfig config_;
  Mutex mu_;
  std::vector<Drive> drives_;
  std::vector<std::string> slots_;  // barcode per slot, empty when free
  std::vector<std::string> ports_;
  std::map<std::string, CartridgeSpec> cartridges_;
  std::vector<Fault> faults_;
};

// A barcode usable as a file name: [A-Za-z0-9._-], 1-36 bytes, not "." or "..".
bool IsPlainBarcode(const std::string& barcode);

}  // namespace tapeos
