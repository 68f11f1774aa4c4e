// The media changer wrapper over the virtual changer: element addressing,
// inventory with barcodes, moves that persist, and busy changers.
#include <gtest/gtest.h>

#include "platform/virtual_tape_library.h"
#include "tape/changer_wrapper.h"
#include "tape/tape_status.h"
#include "tape_fixture.h"

using namespace tapetest;
using MediaChanger::ChangerElement;

namespace {

constexpr char kLibrary[] =
    "cartridge A1 65536 0\ncartridge B2 65536 0\ncartridge C3 65536 0\n"
    "slot 1 A1\nslot 3 B2\nport 1 C3\ndrive Tape1 -\n";

}  // namespace

TEST(ChangerWrapper, AddressesInventoryAndMoves) {
  EXPECT_EQ(MediaChanger::ElementAddress(tapeos::kElementSlot, 5), 4u);
  EXPECT_EQ(MediaChanger::ElementAddress(tapeos::kElementDrive, 0), 0u);
  EXPECT_EQ(MediaChanger::ElementAddress(tapeos::kElementTransport, 1), 0xFFFFFFFFu);
  EXPECT_EQ(MediaChanger::StripBarcode(" A B\tC  "), "ABC");

  LibraryFixture lib(kLibrary);
  ASSERT_EQ(lib.loadResult, 0);
  TapeDevice* changer = TapeOpen("\\\\.\\Changer0", false);
  ASSERT_NE(changer, nullptr);
  MediaChanger::WinChangerWrapper wrapper(nullptr);
  ASSERT_TRUE(wrapper.Open(changer, "\\\\.\\Changer0"));
  std::vector<ChangerElement> drives, slots, ports;
  ASSERT_EQ(wrapper.GetInventory(&drives, &slots, &ports), kTapeOk);
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_EQ(slots[0].index, 1u);
  EXPECT_EQ(slots[0].barcode, "A1");
  EXPECT_EQ(slots[1].full, 0u);
  EXPECT_EQ(slots[1].barcode, "");
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].index, 0u);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].barcode, "C3");

  ASSERT_EQ(wrapper.MoveSlotToDrive(3, 1), kTapeOk);
  uint8_t full = 0;
  ASSERT_EQ(wrapper.IsDriveFull(1, &full), kTapeOk);
  EXPECT_EQ(full, 1);
  ASSERT_EQ(wrapper.IsSlotFull(3, &full), kTapeOk);
  EXPECT_EQ(full, 0);
  std::string barcode;
  ASSERT_EQ(wrapper.GetBarcode(1, &barcode, true), kTapeOk);
  EXPECT_EQ(barcode, "B2");
  ASSERT_EQ(wrapper.EjectToIEPort(1, true), kTapeDeviceError);  // port 1 is full
  ASSERT_EQ(wrapper.MoveIEPortToSlot(1, 2), kTapeOk);
  ASSERT_EQ(wrapper.EjectToIEPort(1, true), kTapeOk);
  std::string state = ReadText(lib.dir + "/library.state");
  EXPECT_NE(state.find("drive Tape1 B2\n"), std::string::npos) << state;
  EXPECT_NE(state.find("port 1 A1\n"), std::string::npos) << state;

  // The moved cartridge is what the drive now reads, and its earlier handle hears of the change.
  TapeDevice* drive = TapeOpen("\\\\.\\Tape1", false);
  ASSERT_NE(drive, nullptr);
  EXPECT_EQ(InitDrive(drive, 512, false), 0);
  ASSERT_EQ(wrapper.MoveDriveToSlot(1, 3), kTapeOk);
  EXPECT_FALSE(TapeRewind(drive));
  EXPECT_EQ(TapeErrorToStatus(drive), kTapeNoMedia);
  TapeClose(&drive);
  TapeClose(&changer);
}

TEST(ChangerWrapper, BusyChangersAndChangersWithoutDrives) {
  {
    LibraryFixture lib(std::string(kLibrary) + "fault Changer0 not_ready 5\n");
    TapeDevice* changer = TapeOpen("\\\\.\\Changer0", false);
    ASSERT_NE(changer, nullptr);
    MediaChanger::WinChangerWrapper wrapper(nullptr);
    EXPECT_FALSE(wrapper.Open(changer, "c"));  // takes the first
    uint8_t full = 0;
    EXPECT_EQ(wrapper.IsSlotFull(1, &full), kTapeBusy);
    EXPECT_EQ(wrapper.MoveSlotToDrive(1, 0), kTapeBusy);
    std::vector<ChangerElement> slots;
    EXPECT_EQ(wrapper.GetInventory(nullptr, &slots, nullptr), kTapeBusy);
    std::string barcode;
    EXPECT_EQ(wrapper.GetBarcode(1, &barcode, false), kTapeDeviceError);
    TapeClose(&changer);
  }
  LibraryFixture lib("", 0, 0);
  ASSERT_EQ(lib.loadResult, 0);
  TapeDevice* changer = TapeOpen("\\\\.\\Changer0", false);
  ASSERT_NE(changer, nullptr);
  MediaChanger::WinChangerWrapper wrapper(nullptr);
  EXPECT_FALSE(wrapper.Open(changer, "c"));  // no slots
  TapeClose(&changer);
}

// A move whose state file cannot be written fails and leaves the library as
// it was: in memory as on disk, and the next move starts from there.
TEST(ChangerWrapper, AMoveThatCannotBeSavedIsNotMade) {
  const struct Case {
    const char* name;
    const char* op;  // the file call that fails
    bool toDrive;    // slot 1 -> drive 1, else slot 1 -> slot 2
  } cases[] = {
      {"state file not created", "open", true},
      {"state file not renamed", "rename", true},
      {"slot to slot, not renamed", "rename", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFixture lib(kLibrary);
    ASSERT_EQ(lib.loadResult, 0);
    const std::string before = ReadText(lib.dir + "/library.state");
    TapeDevice* changer = TapeOpen("\\\\.\\Changer0", false);
    ASSERT_NE(changer, nullptr);
    MediaChanger::WinChangerWrapper wrapper(nullptr);
    ASSERT_TRUE(wrapper.Open(changer, "\\\\.\\Changer0"));
    lib.env.FailNth(c.op, 1, EIO);
    EXPECT_EQ(c.toDrive ? wrapper.MoveSlotToDrive(1, 1) : wrapper.MoveSlotToSlot(1, 2),
              kTapeDeviceError);
    uint8_t full = 0;
    ASSERT_EQ(wrapper.IsSlotFull(1, &full), kTapeOk);
    EXPECT_EQ(full, 1);
    ASSERT_EQ(c.toDrive ? wrapper.IsDriveFull(1, &full) : wrapper.IsSlotFull(2, &full), kTapeOk);
    EXPECT_EQ(full, 0);
    EXPECT_EQ(ReadText(lib.dir + "/library.state"), before);
    // The drive still has no cartridge to read.
    TapeDevice* drive = TapeOpen("\\\\.\\Tape1", false);
    ASSERT_NE(drive, nullptr);
    EXPECT_FALSE(TapeRewind(drive));
    TapeClose(&drive);
    // Once the file can be written, the same move succeeds.
    EXPECT_EQ(c.toDrive ? wrapper.MoveSlotToDrive(1, 1) : wrapper.MoveSlotToSlot(1, 2), kTapeOk);
    EXPECT_NE(ReadText(lib.dir + "/library.state"), before);
    TapeClose(&changer);
  }
}
