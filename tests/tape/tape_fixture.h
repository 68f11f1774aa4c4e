// A virtual tape library in a temporary folder, installed as the tape system
// for the test's lifetime, with sleeps recorded instead of slept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "platform/virtual_tape_format.h"
#include "platform/virtual_tape_library.h"
#include "tape/tape_device_entry.h"

namespace tapetest {

inline std::string TempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
  char* dir = mkdtemp(&tmpl[0]);
  return dir ? dir : "";
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LibraryFixture {
 public:
  // `state` is the library.state text; drives Tape0 and Tape1, changer Changer0.
  explicit LibraryFixture(const std::string& state, uint32_t slots = 4, uint32_t ports = 1) {
    dir = TempDir("vtape");
    loadResult = Reload(state, false, slots, ports);
    previousEnv = Env::SetCurrent(&env);
  }

  // Loads the library again from a new `state`; `driveOnly`: drive Tape0 alone, no changer.
  int Reload(const std::string& state, bool driveOnly, uint32_t slots = 4, uint32_t ports = 1) {
    library.reset();
    WriteText(dir + "/library.state", state);
    tapeos::VirtualLibraryConfig config;
    config.folder = dir;
    if (driveOnly) {
      config.drives = {"Tape0"};
    } else {
      config.changer = "Changer0";
      config.drives = {"Tape0", "Tape1"};
      config.slots = slots;
      config.ports = ports;
    }
    library.reset(new tapeos::VirtualTapeLibrary(config));
    const int rc = library->Load();
    tapeos::TapeSystem::SetCurrent(library.get());
    return rc;
  }
  ~LibraryFixture() {
    tapeos::TapeSystem::SetCurrent(nullptr);
    Env::SetCurrent(previousEnv);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  std::string dir;
  std::unique_ptr<tapeos::VirtualTapeLibrary> library;
  int loadResult = -1;
  FaultEnv env;
  Env* previousEnv = nullptr;
};

// An entry with an open, initialised drive.
inline std::unique_ptr<TapeDeviceEntry> OpenDrive(const char* path, uint32_t blockSize) {
  std::unique_ptr<TapeDeviceEntry> e(new TapeDeviceEntry());
  e->devicePath = path;
  e->device = TapeOpen(path, false);
  if (e->device && InitDrive(e->device, blockSize, false) == 0) {
    e->initialized = 1;
    e->blockSize = blockSize;
  }
  return e;
}

// One record of a cartridge file: a filemark, or a tape block's bytes.
struct CartridgeRecord {
  bool filemark = false;
  std::string data;
};

// The records of a cartridge file in tape order; false when the file does not
// end on a record boundary.
inline bool CartridgeRecords(const std::string& path, std::vector<CartridgeRecord>* out) {
  const std::string file = ReadText(path);
  out->clear();
  size_t at = tapeos::kVtapeHeadSize;
  while (at + 4 <= file.size()) {
    uint32_t word = 0;
    for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<uint8_t>(file[at + i]);
    at += 4;
    CartridgeRecord record;
    record.filemark = word == tapeos::kVtapeFilemark;
    if (!record.filemark) {
      if (word > file.size() - at) return false;
      record.data = file.substr(at, word);
      at += word;
    }
    out->push_back(record);
  }
  return at == file.size();
}

// The tape's last image is closed: the cartridge ends with a filemark, and the
// blocks behind the filemark before it hold the 32-bit `marker` (little-endian),
// the image's end record.
inline ::testing::AssertionResult EndsWithRecordAndFilemark(const std::string& path,
                                                            uint32_t marker) {
  std::vector<CartridgeRecord> records;
  if (!CartridgeRecords(path, &records)) return ::testing::AssertionFailure() << "torn cartridge";
  if (records.empty() || !records.back().filemark)
    return ::testing::AssertionFailure() << "no filemark at the end of the tape";
  std::string image;
  for (size_t i = records.size() - 1; i-- > 0 && !records[i].filemark;)
    image = records[i].data + image;
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(marker >> (8 * i));
  if (image.find(bytes) == std::string::npos)
    return ::testing::AssertionFailure() << "the last image holds no end record";
  return ::testing::AssertionSuccess();
}

constexpr char kOneCartridge[] =
    "cartridge TAPE01 8388608 0\n"
    "drive Tape0 TAPE01\n";

}  // namespace tapetest
