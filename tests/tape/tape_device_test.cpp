// The tape device layer over the virtual library: error mapping, sense and
// TapeAlert decoding, drive initialisation retries and write diagnostics.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/logger.h"
#include "tape/tape_buffer.h"
#include "tape/tape_device.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"
#include "tape_fixture.h"

using namespace tapetest;

// Several errors may share one status: busy, again and in-progress all give 201. A filemark is no
// failure and maps to 0 like success, while EDOM, which is no tape error, ends at the general 207.
TEST(TapeDevice, ErrorTable) {
  const struct {
    int error;
    uint16_t status;
  } cases[] = {
      {0, 0},
      {tapeos::kErrFilemark, 0},
      {ENOENT, 208},
      {EACCES, 222},
      {EROFS, 219},
      {EBUSY, 201},
      {EAGAIN, 201},
      {EINPROGRESS, 201},
      {tapeos::kErrNothingRead, 201},
      {EBADMSG, 217},
      {tapeos::kErrNeedsCleaning, 217},
      {ENOTSUP, 5},
      {EINVAL, 1},
      {ENOSPC, 214},
      {ENODATA, 218},
      {tapeos::kErrBadBlockLength, 224},
      {ENOMEDIUM, 211},
      {tapeos::kErrMediaChanged, 211},
      {EIO, 207},
      {tapeos::kErrBadLogPage, 207},
      {EDOM, 207},
  };
  for (const auto& c : cases) EXPECT_EQ(TapeOsErrorToStatus(c.error), c.status) << c.error;

  // Unmapped errors warn once per mapping, and only with a logger.
  std::string dir = TempDir("tapelog");
  std::string path = dir + "/t.log";
  {
    // The logger lives in its own block so that it is gone before the file is read. Both errors
    // map to 207 and must leave one warning between them. The table loop above already mapped the
    // same two without a logger, which must not use that warning up.
    Logger logger(path.c_str(), true, 0);
    EXPECT_EQ(TapeOsErrorToStatus(tapeos::kErrBadLogPage, &logger), 207);
    EXPECT_EQ(TapeOsErrorToStatus(EIO, &logger), 207);
  }
  std::string log = ReadText(path);
  size_t first = log.find("Unmapped tape device error");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Unmapped tape device error", first + 1), std::string::npos);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST(TapeDevice, SenseDecodingAndFaultDomains) {
  struct Case {
    std::vector<uint8_t> sense;
    int readiness;
    uint32_t domain;
  };
  // Builds fixed-format sense data, response code 0x70: the key is in byte 2, the additional codes
  // in bytes 12 and 13, and byte 7 gives the length that follows, 10, which reaches just past
  // them.
  auto fixed = [](uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(64, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
  };
  // Descriptor format, response code 0x72, puts the same three values in bytes 1 to 3. The decoder
  // must therefore look at the response code before it picks offsets.
  auto descriptor = [](uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(64, 0);
    s[0] = 0x72;
    s[1] = key;
    s[2] = asc;
    s[3] = ascq;
    return s;
  };
  // Readiness and fault domain are judged separately from the same sense. Key 2 with 0x3A means no
  // medium, and 0x04 with 0x01 or 0x07 becoming ready, but 0x04 with 0x02 still counts as ready.
  // An aborted command, key 0x0B, points to the interface with 0x47 but stays unclassified with
  // 0x00, so the key alone does not decide.
  const Case cases[] = {
      {fixed(2, 0x3A, 0), kUnitNoMedium, kFaultUnclassified},
      {descriptor(2, 0x04, 0x01), kUnitBecomingReady, kFaultUnclassified},
      {fixed(2, 0x04, 0x07), kUnitBecomingReady, kFaultUnclassified},
      {fixed(2, 0x04, 0x02), kUnitReady, kFaultUnclassified},
      {fixed(0xF4, 0x44, 0), kUnitReady, kFaultDrive},  // only the low nibble is the key
      {descriptor(3, 0x0C, 0), kUnitReady, kFaultMedia},
      {fixed(0x0B, 0x47, 0), kUnitReady, kFaultInterface},
      {fixed(0x0B, 0x00, 0), kUnitReady, kFaultUnclassified},
  };
  for (const Case& c : cases) {
    // DecodeSense gets a pointer without a length, so the buffers are a full 64 bytes even though
    // few of them are set.
    SenseFields f = DecodeSense(c.sense.data());
    EXPECT_EQ(ReadinessOfSense(f), c.readiness);
    EXPECT_EQ(FaultDomainOfSense(f), c.domain);
  }
  uint32_t weight = 0;
  // TapeAlert flags count from 1, so flag n is bit n - 1. The weight that comes back is on the
  // same scale as FaultDomainWeight, which lets alerts and sense be compared when a write fails.
  EXPECT_EQ(FaultDomainOfAlerts(1ull << 30, &weight), kFaultDrive);  // flag 31
  EXPECT_GT(weight, FaultDomainWeight(kFaultMedia));
  EXPECT_EQ(FaultDomainOfAlerts(1ull << 19, &weight), kFaultCleaning);  // flag 20
  EXPECT_LT(weight, FaultDomainWeight(kFaultInterface));
  EXPECT_STREQ(TapeAlertFlagName(39), "Diagnostics required");
  EXPECT_STREQ(TapeAlertFlagName(40), "unnamed");
}

TEST(TapeDevice, LtoGenerationOfProductText) {
  // An "LTO-" that no digit follows gives 0, even when "ULTRIUM-TD5" comes later in the text, and
  // a "TD" without a digit gives 0 too. Trailing blanks, as in a padded product field, do not
  // matter.
  const std::pair<const char*, uint32_t> cases[] = {
      {"ULTRIUM-TD5     ", 5},
      {"LTO-X ULTRIUM-TD5", 0},
      {"VIRTUAL LTO-8", 8},
      {"LTO-", 0},
      {"DRIVE LTO-ULTRIUM-TD3", 0},
      {"XLTO-ULTRIUM-TD4", 0},
      {"UNKNOWN", 0},
      {"ULTRIUM-TD", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(LtoGenerationOfProduct(c.first), c.second) << c.first;
}

// A drive may report a changed medium several times before it settles. Four reports are ridden
// out; six exceed the retries, and the failure then counts as missing media.
TEST(TapeDevice, InitDriveRetriesMediaChangedAndMapsBlockSizeFailures) {
  for (uint32_t changes : {4u, 6u}) {
    SCOPED_TRACE(changes);
    LibraryFixture lib(std::string(kOneCartridge) + "fault Tape0 media_changed " +
                       std::to_string(changes) + "\n");
    ASSERT_EQ(lib.loadResult, 0);
    TapeDevice* d = TapeOpen("\\\\.\\Tape0", false);
    ASSERT_NE(d, nullptr);
    int rc = InitDrive(d, 512, false);
    if (changes == 4) {
      EXPECT_EQ(rc, 0);
      // One pause for each media-changed report, counted by the fixture's environment.
      EXPECT_EQ(lib.env.sleeps(), 4);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(TapeErrorToStatus(d), kTapeNoMedia);
    }
    // Whatever the drive says about a block size it refuses, it is a block size fault.
    if (changes == 4) {
      // 0x200000 is a 2 MiB block. This runs just on the drive that was initialised, because the
      // other one would still carry its media fault.
      EXPECT_EQ(InitDrive(d, 0x200000, false), -1);
      EXPECT_EQ(TapeErrorToStatus(d), kTapeBadBlockSize);
    }
    // TapeClose takes the address of the pointer and clears it, so a second close finds null and
    // returns -1 instead of releasing the device twice.
    TapeClose(&d);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(TapeClose(&d), -1);
  }
}

TEST(TapeDevice, OnlyRegisteredNamesOpen) {
  LibraryFixture lib(kOneCartridge);
  // The cartridge's backing file, listed first among the names below, shows that a device name is
  // looked up among the registered drives and not opened as a path.
  const std::string cartridge = lib.dir + "/TAPE01.vtape";
  for (const std::string& path : {cartridge, std::string("/dev/null"), std::string("\\\\.\\Tape9"),
                                  std::string("\\\\.\\..\\Tape0"), std::string("")}) {
    EXPECT_EQ(TapeOpen(path, false), nullptr) << path;
    // A failed open leaves no device to ask, so a null device yields the error of the last open.
    EXPECT_EQ(TapeErrorToStatus(nullptr), kTapeNotFound);
  }
  TapeDevice* d = TapeOpen("\\\\.\\tape0", true);  // names compare without case
  EXPECT_NE(d, nullptr);
  TapeClose(&d);
}

TEST(TapeDevice, BlocksFilemarksCapacityAndProtection) {
  // The cartridges hold 4096 bytes, 8 blocks of 512. The last field marks RO01 as write protected.
  LibraryFixture lib(
      "cartridge TAPE01 4096 0\ncartridge RO01 4096 1\ndrive Tape0 TAPE01\ndrive Tape1 RO01\n");
  std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 512);
  ASSERT_EQ(e->initialized, 1);
  std::vector<uint8_t> block(512, 0xAB);
  ASSERT_EQ(TapeWrite(e->device, block.data(), 512), 512);
  ASSERT_TRUE(TapeWriteFilemarks(e->device, 1));
  ASSERT_EQ(TapeWrite(e->device, block.data(), 512), 512);
  // Writing after a rewind cuts off what followed.
  ASSERT_TRUE(TapeRewind(e->device));
  // A new fill byte tells the rewritten block from the two old ones.
  block.assign(512, 0xCD);
  ASSERT_EQ(TapeWrite(e->device, block.data(), 512), 512);
  ASSERT_TRUE(TapeRewind(e->device));
  std::vector<uint8_t> got(512);
  EXPECT_EQ(TapeRead(e->device, got.data(), 512), 512);
  EXPECT_EQ(got[0], 0xCD);
  // The second read reports no data, neither the old filemark nor the old 0xAB block: a write
  // makes the end of data follow it directly. Spacing to a filemark fails for the same reason.
  EXPECT_EQ(TapeRead(e->device, got.data(), 512), -1);
  EXPECT_EQ(TapeErrorToStatus(e->device), kTapeNoData);
  EXPECT_FALSE(TapeSpaceFilemarks(e->device, 1));
  EXPECT_EQ(TapeErrorToStatus(e->device), kTapeNoData);
  // The capacity (8 blocks) ends a longer write with end of medium.
  std::vector<uint8_t> big(512 * 10, 1);
  // Ten blocks are 5120 bytes, more than the whole cartridge. The result is -1, not a count of the
  // part that fitted.
  EXPECT_EQ(TapeWrite(e->device, big.data(), big.size()), -1);
  EXPECT_EQ(TapeErrorToStatus(e->device), kTapeEndOfMedia);
  // A protected cartridge opens only read-only and refuses writes.
  EXPECT_EQ(TapeOpen("\\\\.\\Tape1", false), nullptr);
  EXPECT_EQ(TapeErrorToStatus(nullptr), kTapeWriteProtected);
  TapeDevice* ro = TapeOpen("\\\\.\\Tape1", true);
  ASSERT_NE(ro, nullptr);
  ASSERT_EQ(InitDrive(ro, 512, false), 0);
  // The same cartridge gives two different errors: opening it for writing reports write
  // protection, while writing through a read-only handle reports denied access.
  EXPECT_EQ(TapeWrite(ro, block.data(), 512), -1);
  EXPECT_EQ(TapeErrorToStatus(ro), kTapeAccessDenied);
  TapeClose(&ro);
}

TEST(TapeDevice, CapacityAttributesAndIdentity) {
  LibraryFixture lib("cartridge TAPE01 67108864 0\ndrive Tape0 TAPE01\n");
  std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 1024);
  std::vector<uint8_t> data(4096, 7);
  // 4096 bytes in blocks of 1024 make four blocks, which is why the position at the end of the
  // test is 4.
  ASSERT_EQ(TapeWrite(e->device, data.data(), data.size()), 4096);
  uint32_t remaining = 0, maximum = 0;
  ASSERT_TRUE(IsLogPageSupported(e->device, 0x31));
  ASSERT_EQ(ReadCapacityLogPage(e->device, &remaining, &maximum), 0);
  EXPECT_EQ(maximum, 64u);
  // Capacities are in whole MiB, rounded down: 67108864 bytes are 64, and with 4096 bytes used a
  // little under 64 remain, reported as 63.
  EXPECT_EQ(remaining, 63u);
  ASSERT_TRUE(IsAttributeSupported(e->device, 1));
  EXPECT_FALSE(IsAttributeSupported(e->device, 7));
  ASSERT_EQ(ReadMediumAttribute(e->device, 1, &maximum), 0);
  EXPECT_EQ(maximum, 64u);
  uint32_t generation = 0;
  std::string product;
  EXPECT_EQ(GetLtoGeneration(e->device, &generation, &product), 0);
  EXPECT_EQ(generation, 6u);
  EXPECT_EQ(product.size(), 16u);
  EXPECT_EQ(TestUnitReady(e->device), kUnitReady);
  EXPECT_EQ(GetMediaDensity(e->device), 0x5A);
  EXPECT_EQ(GetTapeBlockPosition(e->device), 4);
}

TEST(TapeDevice, ShortWritesAreDiagnosedByFaultDomain) {
  struct Case {
    // The numbers are decimal: 12 is 0x0C, 11 is 0x0B and 71 is 0x47, the codes the sense test
    // above assigns to media and interface faults. An alert of 0 sets no flag.
    const char* fault;  // key asc ascq alert
    uint16_t status;
  };
  const Case cases[] = {
      {"3 12 0 31", kTapeDriveFault},  // medium error, but TapeAlert flag 31 weighs more
      {"3 12 0 0", kTapeMediaFault},
      {"11 71 0 20", kTapeInterfaceFault},  // aborted command, cleaning flag weighs less
      {"6 0 0 20", kTapeDataError},         // cleaning only
      {"0 0 0 0", kTapeDeviceError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LibraryFixture lib(std::string(kOneCartridge) + "fault Tape0 short_write 1 " + c.fault + "\n");
    std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 512);
    TapeBuffer buffer(e.get(), nullptr);
    std::vector<uint8_t> data(1024, 3);
    EXPECT_FALSE(buffer.FlushTapeBuffer(data.data(), data.size()));
    // The buffer holds the diagnosed status, chosen from the heavier of sense and alerts.
    EXPECT_EQ(buffer.Status(), c.status);
    // The write's own error is kept for the caller.
    EXPECT_EQ(e->device->lastError, EIO);
  }
}

// Covers two kinds of waiting: a busy open is repeated within TapeOpen, one pause for each of the
// three busy answers, whereas a drive that is not ready still opens and explains itself when
// asked.
TEST(TapeDevice, BusyOpensAreRetriedAndNotReadyDrivesSayWhy) {
  LibraryFixture lib(
      "cartridge TAPE01 65536 0\ndrive Tape0 TAPE01\nfault Tape0 busy 3\nfault Tape1 "
      "becoming_ready 1\n");
  TapeDevice* d = TapeOpen("\\\\.\\Tape0", false);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(lib.env.sleeps(), 3);
  TapeClose(&d);
  TapeDevice* empty = TapeOpen("\\\\.\\Tape1", false);
  ASSERT_NE(empty, nullptr);
  // The injected state lasts for one query. After it the drive shows its real condition, no
  // cartridge, so these two calls must stay in this order.
  EXPECT_EQ(TestUnitReady(empty), kUnitBecomingReady);
  EXPECT_EQ(TestUnitReady(empty), kUnitNoMedium);
  EXPECT_EQ(InitDrive(empty, 512, false), -1);
  EXPECT_EQ(TapeErrorToStatus(empty), kTapeNoMedia);
  TapeClose(&empty);
}
