/*
 * Keeps the virtual library's state in memory and carries it to and from a line-based text file.
 * The constructor sets up the configured devices, then Load feeds each line to ParseLine and
 * creates the cartridges named there. Open turns a path into a registered device name and returns
 * a handle that works on this same object. Load, Open, ListDevices and the three storage queries
 * take mu_ themselves, while the lookups, TakeFault and SaveLocked rely on the caller holding it.
 * Faults are counted entries used up one at a time by the calls they affect.
 */
#include "platform/virtual_tape_library.h"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/env.h"
#include "platform/virtual_cartridge.h"
#include "platform/virtual_changer.h"
#include "platform/virtual_tape_drive.h"
#include "platform/virtual_tape_format.h"

namespace tapeos {

namespace {

constexpr size_t kMaxBarcode = 36;
constexpr size_t kMaxStateBytes = 1 << 20;

// Appends the file to out and returns 0 or an errno. On a failure out may already hold part of the
// text, so callers must look at the result first.
int ReadWholeFile(const std::string& path, std::string* out) {
  Env* env = Env::Current();
  int fd = env->Open(path.c_str(), O_RDONLY, 0);
  if (fd < 0) return env->LastErrno();
  char buf[4096];
  int rc = 0;
  for (;;) {
    ssize_t n = env->Read(fd, buf, sizeof buf);
    if (n < 0) {
      // Taken before Close, which could overwrite the last error.
      rc = env->LastErrno();
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // Checked after the append, so a file of exactly 1048576 bytes passes and a larger one stops
    // the loop within one 4096-byte buffer of the limit.
    if (out->size() > kMaxStateBytes) {
      rc = EFBIG;
      break;
    }
  }
  env->Close(fd);
  return rc;
}

bool ParseCount(const std::string& text, uint64_t* out) {
  // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so strtoull cannot
  // overflow. Signs, blanks and hex prefixes fail the digit check below.
  if (text.empty() || text.size() > 19) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *out = strtoull(text.c_str(), nullptr, 10);
  return true;
}

// Turns the 1-based number of a state line into a vector index. With size 4, "4" gives 3, while
// "0" and "5" are refused; with size 0 every number is refused.
bool ParseElementIndex(const std::string& text, size_t size, size_t* index) {
  uint64_t n = 0;
  if (!ParseCount(text, &n) || n == 0 || n > size) return false;
  *index = static_cast<size_t>(n - 1);
  return true;
}

}  // namespace

// The barcode becomes part of a file name in CartridgePath. Without a slash in the allowed set, it
// cannot lead out of the library folder.
bool IsPlainBarcode(const std::string& barcode) {
  if (barcode.empty() || barcode.size() > kMaxBarcode || barcode == "." || barcode == "..")
    return false;
  for (char c : barcode) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Drives keep the order of the configuration, which PlaceOf later turns into target ids. Slots and
// ports start as empty strings, meaning free.
VirtualTapeLibrary::VirtualTapeLibrary(const VirtualLibraryConfig& config) : config_(config) {
  for (const std::string& name : config_.drives) {
    Drive d;
    d.name = name;
    drives_.push_back(d);
  }
  slots_.resize(config_.slots);
  ports_.resize(config_.ports);
}

// Ignores case, so a state file may spell a drive name differently. The pointer goes into drives_
// and holds only while that vector is not resized.
VirtualTapeLibrary::Drive* VirtualTapeLibrary::FindDrive(const std::string& name) {
  for (Drive& d : drives_) {
    if (strcasecmp(d.name.c_str(), name.c_str()) == 0) return &d;
  }
  return nullptr;
}

std::string VirtualTapeLibrary::CartridgePath(const std::string& barcode) const {
  return config_.folder + "/" + barcode + kVtapeSuffix;
}

const VirtualTapeLibrary::CartridgeSpec* VirtualTapeLibrary::FindCartridge(
    const std::string& barcode) const {
  auto it = cartridges_.find(barcode);
  return it == cartridges_.end() ? nullptr : &it->second;
}

std::string VirtualTapeLibrary::SerialOf(const std::string& name) const { return "VT" + name; }

std::string VirtualTapeLibrary::InterfacePathOf(const std::string& name, bool changer) const {
  return std::string(changer ? kChangerInterfacePrefix : kDriveInterfacePrefix) + name +
         (changer ? kChangerInterfaceClass : kDriveInterfaceClass);
}

// Tries full interface paths before plain device names, and the changer before the drives. It
// returns the configured spelling, not the caller's, because PlaceOf and the changer tests compare
// names exactly.
std::string VirtualTapeLibrary::NameOfPath(const std::string& path) const {
  const bool hasChanger = !config_.changer.empty();
  if (hasChanger && strcasecmp(path.c_str(), InterfacePathOf(config_.changer, true).c_str()) == 0)
    return config_.changer;
  for (const Drive& d : drives_) {
    if (strcasecmp(path.c_str(), InterfacePathOf(d.name, false).c_str()) == 0) return d.name;
  }
  const std::string name = DeviceNameOfPath(path);
  if (hasChanger && strcasecmp(name.c_str(), config_.changer.c_str()) == 0) return config_.changer;
  for (const Drive& d : drives_) {
    if (strcasecmp(name.c_str(), d.name.c_str()) == 0) return d.name;
  }
  return std::string();
}

// Expects the registered spelling. With two drives they get 0 and 1, and any other name falls
// through to 2, the changer's place.
uint32_t VirtualTapeLibrary::PlaceOf(const std::string& device) const {
  uint32_t place = 0;
  for (const Drive& d : drives_) {
    if (d.name == device) return place;
    ++place;
  }
  return place;  // the changer
}

int VirtualTapeLibrary::QueryIdentity(const std::string& device, StorageIdentity* out) {
  MutexLock l(&mu_);
  // The fault is taken before anything is filled in, so a failed query leaves out untouched.
  if (TakeFault(device, kFaultNoIdentity, nullptr)) return EIO;
  const bool changer = device == config_.changer;
  out->vendor = "FERROVAN";
  out->product = changer ? "VIRTUAL LIBRARY" : config_.product;
  out->serial = SerialOf(device);
  return 0;
}

int VirtualTapeLibrary::GetDeviceNumber(const std::string& device, uint32_t* out) {
  MutexLock l(&mu_);
  if (TakeFault(device, kFaultNoNumber, nullptr)) return EIO;
  // The number a name ends with ("Tape1", "Changer0"), else the device's place.
  size_t digits = device.size();
  // Walks back over at most nine trailing digits, so the value stays at or below 999999999 and
  // fits in 32 bits. "Tape12" gives 12; a name without a final digit uses its place.
  while (digits > 0 && device.size() - digits < 9 && device[digits - 1] >= '0' &&
         device[digits - 1] <= '9')
    --digits;
  *out = digits < device.size()
             ? static_cast<uint32_t>(strtoul(device.c_str() + digits, nullptr, 10))
             : PlaceOf(device);
  return 0;
}

int VirtualTapeLibrary::GetScsiAddress(const std::string& device, ScsiAddress* out) {
  MutexLock l(&mu_);
  if (TakeFault(device, kFaultNoAddress, nullptr)) return ENOTSUP;
  out->port = kVirtualScsiPort;
  out->pathId = 0;
  out->targetId = PlaceOf(device);
  out->lun = 0;
  return 0;
}

// The first matching entry with uses left wins, in the order the entries were added. Spent entries
// stay in faults_ with count 0 and are skipped here and in SaveLocked.
bool VirtualTapeLibrary::TakeFault(const std::string& device, const char* kind, Fault* out) {
  for (Fault& f : faults_) {
    if (f.count == 0 || f.kind != kind || strcasecmp(f.device.c_str(), device.c_str()) != 0)
      continue;
    // Lowered before the copy, so out->count tells the uses that remain. The change reaches the
    // state file only at the next SaveLocked.
    --f.count;
    if (out) *out = f;
    return true;
  }
  return false;
}

// Applies one state line to the model, returning 0 for blank lines and comments. A known word with
// a wrong number of fields or a bad index matches no branch and ends at the final EINVAL.
int VirtualTapeLibrary::ParseLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty() || w[0][0] == '#') return 0;
  // Reads "-" as an empty element and checks any other word as a barcode. The target is assigned
  // before the check, so it is changed even when the line is refused.
  auto barcodeOf = [](const std::string& t, std::string* out) {
    if (t == kEmptyElement) {
      out->clear();
      return true;
    }
    *out = t;
    return IsPlainBarcode(t);
  };
  size_t index = 0;
  if (w[0] == "drive" && (w.size() == 3 || w.size() == 4)) {
    Drive* d = FindDrive(w[1]);
    if (!d || !barcodeOf(w[2], &d->barcode)) return EINVAL;
    // "drive Tape0 A1" means loaded, "drive Tape0 A1 unloaded" means present but not loaded, and
    // "drive Tape0 -" is never loaded.
    d->loaded = !d->barcode.empty() && !(w.size() == 4 && w[3] == kUnloadedWord);
    return 0;
  }
  if (w[0] == "slot" && w.size() == 3 && ParseElementIndex(w[1], slots_.size(), &index)) {
    return barcodeOf(w[2], &slots_[index]) ? 0 : EINVAL;
  }
  if (w[0] == "port" && w.size() == 3 && ParseElementIndex(w[1], ports_.size(), &index)) {
    return barcodeOf(w[2], &ports_[index]) ? 0 : EINVAL;
  }
  uint64_t a = 0, b = 0;
  if (w[0] == "cartridge" && w.size() == 4 && IsPlainBarcode(w[1]) && ParseCount(w[2], &a) &&
      ParseCount(w[3], &b)) {
    // A later line for the same barcode replaces the earlier one. Any nonzero last field means
    // write-protected.
    cartridges_[w[1]] = CartridgeSpec{a, b != 0};
    return 0;
  }
  if (w[0] == "fault" && w.size() >= 4 && ParseCount(w[3], &a)) {
    Fault f;
    f.device = w[1];
    f.kind = w[2];
    f.count = static_cast<uint32_t>(a);
    uint64_t v[4] = {};
    // The sense fields and the alert are optional and stay 0 when absent. They are decimal, so an
    // ASC of 0x0C is written as 12.
    for (size_t i = 4; i < w.size() && i < 8; ++i) {
      if (!ParseCount(w[i], &v[i - 4])) return EINVAL;
    }
    f.key = static_cast<uint8_t>(v[0]);
    f.asc = static_cast<uint8_t>(v[1]);
    f.ascq = static_cast<uint8_t>(v[2]);
    f.alert = static_cast<uint32_t>(v[3]);
    faults_.push_back(f);
    return 0;
  }
  return EINVAL;
}

// Meant for a freshly built object, since fault lines are added to faults_ rather than replacing
// it. A bad line stops the load, with the lines before it already applied.
int VirtualTapeLibrary::Load() {
  MutexLock l(&mu_);
  std::string text;
  int rc = ReadWholeFile(config_.folder + "/" + kLibraryStateFile, &text);
  if (rc == ENOENT) return 0;
  if (rc != 0) return rc;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    rc = ParseLine(line);
    if (rc != 0) return rc;
  }
  // Runs after the whole file has parsed, so a bad line anywhere means no cartridge file is
  // created.
  for (const auto& c : cartridges_) {
    rc = VirtualCartridge::CreateBlank(CartridgePath(c.first), c.second.capacity,
                                       c.second.writeProtected);
    if (rc != 0) return rc;
  }
  return 0;
}

// Writes lines that ParseLine can read back; the caller holds mu_. The constructor must have
// registered the same drives and enough slots and ports for a later Load to accept them.
int VirtualTapeLibrary::SaveLocked() {
  std::ostringstream out;
  out << "# virtual tape library state\n";
  for (const auto& c : cartridges_) {
    out << "cartridge " << c.first << ' ' << c.second.capacity << ' '
        << (c.second.writeProtected ? 1 : 0) << '\n';
  }
  auto name = [](const std::string& b) { return b.empty() ? std::string(kEmptyElement) : b; };
  for (const Drive& d : drives_) {
    out << "drive " << d.name << ' ' << name(d.barcode);
    if (!d.barcode.empty() && !d.loaded) out << ' ' << kUnloadedWord;
    out << '\n';
  }
  for (size_t i = 0; i < slots_.size(); ++i)
    out << "slot " << i + 1 << ' ' << name(slots_[i]) << '\n';
  for (size_t i = 0; i < ports_.size(); ++i)
    out << "port " << i + 1 << ' ' << name(ports_[i]) << '\n';
  for (const Fault& f : faults_) {
    if (f.count == 0) continue;
    // The casts matter: a uint8_t would be streamed as a character, not as a number. All seven
    // values are written so that each keeps its position for ParseLine.
    out << "fault " << f.device << ' ' << f.kind << ' ' << f.count << ' ' << unsigned(f.key) << ' '
        << unsigned(f.asc) << ' ' << unsigned(f.ascq) << ' ' << f.alert << '\n';
  }
  const std::string text = out.str();
  const std::string path = config_.folder + "/" + kLibraryStateFile;
  const std::string tmp = path + ".tmp";
  Env* env = Env::Current();
  int fd = env->Open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return env->LastErrno();
  // The data is synced before the rename, so the state file's name does not come to point at text
  // that is not yet on disk.
  bool ok = env->Write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            env->Fsync(fd) == 0;
  int err = ok ? 0 : env->LastErrno();
  env->Close(fd);
  if (ok && env->Rename(tmp.c_str(), path.c_str()) != 0) err = env->LastErrno();
  if (err != 0) env->Unlink(tmp.c_str());
  return err;
}

int VirtualTapeLibrary::Open(const std::string& path, bool readOnly,
                             std::unique_ptr<TapeHandle>* out) {
  MutexLock l(&mu_);
  const std::string name = NameOfPath(path);
  if (name.empty()) return ENOENT;
  const bool isChanger = name == config_.changer;
  Drive* drive = isChanger ? nullptr : FindDrive(name);
  if (!isChanger && !drive) return ENOENT;
  const std::string& device = isChanger ? config_.changer : drive->name;
  // A busy fault is used up by the attempt itself, before the write-protect check and for
  // read-only opens too.
  if (TakeFault(device, kFaultBusy, nullptr)) return EBUSY;
  if (isChanger) {
    out->reset(new VirtualChangerHandle(this));
    return 0;
  }
  // Only a loaded cartridge counts: a write open of an empty or unloaded drive succeeds here, even
  // if the cartridge in it is protected.
  if (!readOnly && drive->loaded) {
    const CartridgeSpec* spec = FindCartridge(drive->barcode);
    if (spec && spec->writeProtected) return EROFS;
  }
  // The handle keeps a plain pointer to this library, so the library must outlive it.
  out->reset(new VirtualTapeDriveHandle(this, drive->name, readOnly));
  return 0;
}

int VirtualTapeLibrary::ListDevices(std::vector<DeviceInfo>* out) {
  MutexLock l(&mu_);
  // A slow library makes its listing wait too (discovery of a busy robot).
  uint32_t delay = 0;
  // Uses up all remaining slow faults of the changer in one listing: a count of 5 adds 500 ms now
  // and nothing next time.
  if (!config_.changer.empty()) {
    while (TakeFault(config_.changer, kFaultSlow, nullptr)) delay += kSlowStepMs;
  }
  // Sleeps with mu_ held, so other calls that need the lock wait as well.
  if (delay) Env::Current()->SleepMillis(delay);
  // Names only: a busy device shows when it is opened.
  for (const Drive& d : drives_)
    out->push_back(DeviceInfo{d.name, false, InterfacePathOf(d.name, false)});
  if (!config_.changer.empty())
    out->push_back(DeviceInfo{config_.changer, true, InterfacePathOf(config_.changer, true)});
  return 0;
}

}  // namespace tapeos
