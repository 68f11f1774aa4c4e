// A virtual tape library in a temporary folder, installed as the tape system
// for the test's lifetime, with sleeps recorded instead of slept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/fault_env.h"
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
    WriteText(dir + "/library.state", state);
    tapeos::VirtualLibraryConfig config;
    config.folder = dir;
    config.changer = "Changer0";
    config.drives = {"Tape0", "Tape1"};
    config.slots = slots;
    config.ports = ports;
    library.reset(new tapeos::VirtualTapeLibrary(config));
    loadResult = library->Load();
    previousEnv = Env::SetCurrent(&env);
    tapeos::TapeSystem::SetCurrent(library.get());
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

constexpr char kOneCartridge[] =
    "cartridge TAPE01 8388608 0\n"
    "drive Tape0 TAPE01\n";

}  // namespace tapetest
