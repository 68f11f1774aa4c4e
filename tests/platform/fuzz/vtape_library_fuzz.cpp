// The virtual tape library's files as they are found on disk: "library.state" (the input
// before the mark) and a cartridge "FUZZ01.vtape" (the rest), read through the library and
// the cartridge as the tape engines read them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/tape_system.h"
#include "platform/virtual_cartridge.h"
#include "platform/virtual_tape_format.h"
#include "platform/virtual_tape_library.h"

namespace {

// The first input byte picks an entry modulo 5, so a byte of 7 selects 16. The 0 entry needs its
// own branch in ReadAll, where blockSize * 4 would otherwise give an empty buffer.
const uint32_t kBlockSizes[] = {0, 1, 16, 512, 4096};

// The buffer is four blocks long to match the 4 handed to Read. The spacing and seeking calls run
// from wherever the reads stopped, and their results are ignored because the test looks for
// crashes, not values.
void ReadAll(tapeos::VirtualCartridge* c, uint32_t blockSize) {
  std::vector<uint8_t> buffer(blockSize ? blockSize * 4 : 65536);
  for (int i = 0; i < 64; ++i) {
    size_t done = 0;
    const int rc = c->Read(blockSize, buffer.data(), 4, &done);
    // A filemark or a wrong block length lets the loop read on; another error ends it. The cap of
    // 64 passes bounds the work when no error comes.
    if (rc != 0 && rc != tapeos::kErrFilemark && rc != tapeos::kErrBadBlockLength) break;
  }
  c->SpaceFilemarks(-2);
  c->SpaceFilemarks(3);
  c->SeekEndOfData();
  c->Rewind();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t blockSize = kBlockSizes[data[0] % 5];
  std::string state, cartridge;
  // The selector byte is already used up, so the split starts at data + 1.
  fuzz::SplitAtMark(data + 1, size - 1, &state, &cartridge);
  // A "slow" fault plan waits as long as it is told to, by design: such lines are left out.
  for (size_t at; (at = state.find("slow")) != std::string::npos;) state.replace(at, 4, "s_ow");
  const std::string folder = fuzz::ScratchFolder() + "/library";
  std::error_code ignored;
  // Removing the folder first keeps files of an earlier input from changing what this one does.
  std::filesystem::remove_all(folder, ignored);
  std::filesystem::create_directory(folder, ignored);
  fuzz::WriteFile(folder + "/" + tapeos::kLibraryStateFile, state);
  const std::string cartridgePath = folder + "/FUZZ01" + tapeos::kVtapeSuffix;
  fuzz::WriteFile(cartridgePath, cartridge);

  {
    // The inner scope destroys this cartridge object before the library loads the same folder.
    tapeos::VirtualCartridge c;
    if (c.Open(cartridgePath) == 0) ReadAll(&c, blockSize);
  }

  tapeos::VirtualLibraryConfig config;
  config.folder = folder;
  config.changer = "Changer0";
  config.drives = {"Tape0", "Tape1"};
  config.slots = 4;
  config.ports = 1;
  tapeos::VirtualTapeLibrary library(config);
  if (library.Load() != 0) return 0;
  std::vector<tapeos::DeviceInfo> devices;
  library.ListDevices(&devices);
  std::unique_ptr<tapeos::TapeHandle> changer;
  if (library.Open("\\\\.\\Changer0", true, &changer) == 0) {
    std::vector<tapeos::ElementStatus> elements;
    for (uint32_t type : {tapeos::kElementSlot, tapeos::kElementDrive, tapeos::kElementIePort})
      changer->GetElementStatus(type, 0, 8, true, &elements);
  }
  std::unique_ptr<tapeos::TapeHandle> drive;
  if (library.Open("\\\\.\\Tape0", true, &drive) == 0) {
    tapeos::MediaParams media;
    if (drive->GetMediaParams(&media) == 0) {
      drive->SetBlockSize(blockSize);
      std::vector<uint8_t> buffer(65536);
      for (int i = 0; i < 64; ++i) {
        size_t done = 0;
        // A failed read that delivered nothing is tolerated for i from 0 to 8 and ends the loop
        // from i = 9 on.
        if (drive->Read(buffer.data(), buffer.size(), &done) != 0 && done == 0 && i > 8) break;
      }
      drive->SpaceFilemarks(-1);
      uint64_t position = 0;
      drive->GetPosition(&position);
      drive->SeekEndOfData();
    }
  }
  return 0;
}
