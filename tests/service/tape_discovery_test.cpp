// Tape discovery (type 42) of the service over the virtual library of its
// settings: the full scan, the device-list update, and a ping served while a
// slow library is being scanned, and a second scan queued meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "primary_constants.h"

using namespace enginetest;

namespace {

// The tests run an engine with Windows routing, send it requests of type 42 over its plain
// connection and check the status that comes back. The devices come from a state text in the
// working folder and from the process-wide "tape" settings, so a temporary folder must exist
// before the settings are made. The settings are looked up at each scan, not once at the start:
// one engine sees different libraries as the settings object comes and goes. The first tests check
// what a scan reports, the next two that pings pass while scans run or queue, and the last how
// devices are named and what faults do to the result.
constexpr char kState[] =
    "cartridge TAPE01 1048576 0\n"
    "cartridge TAPE02 1048576 0\n"
    "slot 1 TAPE01\n"
    "drive Tape1 TAPE02\n";

// The settings' "tape" section for the test's lifetime.
class TapeSettings {
 public:
  // A string literal passed as the first argument would choose this constructor, because a pointer
  // converts to bool before it converts to std::string. Callers with a changer name must therefore
  // wrap it in std::string, as the case loop below does. The std::string built here likewise makes
  // the call go on to the other constructor and not back to this one.
  TapeSettings(bool changer, const std::string& state)
      : TapeSettings(std::string(changer ? "Changer0" : ""), state) {}
  // `changer`: the name the library registers its changer under; empty: none.
  TapeSettings(const std::string& changer, const std::string& state) {
    // The results are not checked: the folders already exist when a test makes several of these
    // objects in one folder, one after the other.
    mkdir("qm-tape", 0755);
    mkdir("qm-tape/lib", 0755);
    WriteFile("qm-tape/lib/library.state", state);
    // The library is named relative to qm-tape, where the state was just written. Three slots are
    // declared though the state fills only slot 1, so a scan also has empty slots to report.
    SettingsSection s{{"library", "lib"},
                      {"drive0", "Tape0"},
                      {"drive1", "Tape1"},
                      {"slots", "3"},
                      {"ports", "1"}};
    // Without this key no changer is registered, and the same two drives show up as standalone
    // ones.
    if (!changer.empty()) s["changer"] = changer;
    ProcessSettings()["tape"] = s;
  }
  // The settings belong to the process, so a section left behind would give the next scan, or the
  // next test, a library it does not expect.
  ~TapeSettings() { ProcessSettings().erase("tape"); }
};

void WindowsRouting(ServiceEngine& e) { e.SetFlavour(BuildFlavour::Windows()); }

}  // namespace

TEST(TapeDiscovery, FullScanListsTheLibraryWithItsSlotsPortsAndDrives) {
  TempFolder folder;
  TapeSettings settings(true, kState);
  // Declared after the folder and the settings, the engine is destroyed first, while both still
  // exist.
  RunningEngine engine(FixedKey(3), false, WindowsRouting);
  ASSERT_EQ(engine.InitResult(), 0u);
  PrimaryProtocol::Status status;
  ASSERT_EQ(
      mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("scan-1", 42, engine.Key()), &status),
      0u);
  ASSERT_EQ(status.state(), PrimaryProtocol::STATE_DONE) << status.code();
  EXPECT_EQ(status.id(), "scan-1");
  const auto& results = status.tape_results();
  ASSERT_EQ(results.changers_size(), 1);
  EXPECT_EQ(results.drives_size(), 0);  // both drives belong to the library
  const auto& changer = results.changers(0);
  EXPECT_EQ(changer.device().path(), "\\\\.\\Changer0");
  ASSERT_EQ(changer.slots_size(), 3);
  // Slots are numbered from 1 and drives from 0: slots(0) is element 1, while drives(1), checked
  // below, is also element 1.
  EXPECT_EQ(changer.slots(0).element(), 1u);
  EXPECT_TRUE(changer.slots(0).full());
  EXPECT_EQ(changer.slots(0).barcode(), "TAPE01");  // blanks of the volume tag removed
  EXPECT_FALSE(changer.slots(1).full());
  // An empty slot leaves the barcode field unset; it does not carry an empty string.
  EXPECT_FALSE(changer.slots(1).has_barcode());
  ASSERT_EQ(changer.ie_ports_size(), 1);
  ASSERT_EQ(changer.drives_size(), 2);
  EXPECT_EQ(changer.drives(1).device().path(), "\\\\.\\Tape1");
  EXPECT_EQ(changer.drives(1).element(), 1u);
  EXPECT_EQ(changer.drives(1).min_block_size(), 512u);
  EXPECT_EQ(changer.drives(1).max_block_size(), 1048576u);

  // An update names the devices only.
  PrimaryProtocol::Request update = mgmt::MakeRequest("scan-2", 42, nullptr);
  // The flag is set before signing, so that the signature is made over the request as it is sent.
  // That is why the request is created without a key and signed as a separate step.
  update.set_flags(kFlagSingleOption);
  mgmt::SignRequest(*engine.Key(), &update);
  ASSERT_EQ(mgmt::RoundTrip(engine.Plain(10000), update, &status), 0u);
  ASSERT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(status.tape_results().changers_size(), 1);
  EXPECT_EQ(status.tape_results().changers(0).slots_size(), 0);
  // The full scan put both drives inside the changer and none at the top level. The update does
  // the reverse: it lists them at the top level and leaves out inventory and block sizes.
  ASSERT_EQ(status.tape_results().drives_size(), 2);
  EXPECT_FALSE(status.tape_results().drives(0).has_max_block_size());
}

TEST(TapeDiscovery, StandaloneDrivesAndNoDevices) {
  TempFolder folder;
  RunningEngine engine(FixedKey(4), false, WindowsRouting);
  PrimaryProtocol::Status status;
  {
    // The inner scope ends the settings while the engine keeps running, so the second scan finds
    // no devices at all.
    TapeSettings settings(false, kState);
    ASSERT_EQ(mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("scan-1", 42, engine.Key()),
                              &status),
              0u);
    ASSERT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(status.tape_results().changers_size(), 0);
    EXPECT_EQ(status.tape_results().drives_size(), 2);
  }
  ASSERT_EQ(
      mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("scan-2", 42, engine.Key()), &status),
      0u);
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  // Finding nothing is a success, and the result message is then absent, not present with empty
  // lists.
  EXPECT_FALSE(status.has_tape_results());
}

TEST(TapeDiscovery, APingIsAnsweredWhileALibraryIsScanned) {
  TempFolder folder;
  TapeSettings settings(true, std::string(kState) + "fault Changer0 slow 30\n");
  RunningEngine engine(FixedKey(5), false, WindowsRouting);
  // The short wait lets a read on the scan's connection give up quickly with kNoAnswerYet. The
  // connection stays usable after that, and the same client reads again later.
  mgmt::ClientOptions shortWait = engine.Plain(300);
  mgmt::Client scan;
  ASSERT_EQ(scan.Connect(shortWait), 0u);
  ASSERT_EQ(scan.Send(mgmt::MakeRequest("scan-slow", 42, engine.Key())), 0u);
  PrimaryProtocol::Status status;
  // The ping travels on a connection of its own, since the scan's connection is still waiting for
  // its answer.
  ASSERT_EQ(
      mgmt::RoundTrip(engine.Plain(5000), mgmt::MakeRequest("ping-1", 0, engine.Key()), &status),
      0u);
  EXPECT_EQ(status.id(), "ping-1");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  // The scan was still going when the ping was answered.
  EXPECT_EQ(scan.ReadStatus(&status), mgmt::kNoAnswerYet);
  uint32_t rc = mgmt::kNoAnswerYet;
  // Each try waits up to 300 ms, so 60 tries give the scan about 18 seconds. An error other than
  // kNoAnswerYet ends the loop at once and fails the check below.
  for (int i = 0; i < 60 && rc == mgmt::kNoAnswerYet; ++i) rc = scan.ReadStatus(&status);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(status.id(), "scan-slow");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
}

TEST(TapeDiscovery, ASecondScanIsQueuedWithoutHoldingUpTheListener) {
  TempFolder folder;
  TapeSettings settings(true, std::string(kState) + "fault Changer0 slow 40\n");
  RunningEngine engine(FixedKey(6), false, WindowsRouting);
  // Here each read should block until its scan is finished, so the wait is long and no retry loop
  // is needed.
  mgmt::ClientOptions longWait = engine.Plain(15000);
  mgmt::Client first, second;
  ASSERT_EQ(first.Connect(longWait), 0u);
  ASSERT_EQ(first.Send(mgmt::MakeRequest("scan-first", 42, engine.Key())), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the engine is scanning now
  ASSERT_EQ(second.Connect(longWait), 0u);
  ASSERT_EQ(second.Send(mgmt::MakeRequest("scan-second", 42, engine.Key())), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the listener has it
  // The listener queues the second scan and goes on at once: the ping is not held for the scan.
  const auto began = std::chrono::steady_clock::now();
  PrimaryProtocol::Status status;
  ASSERT_EQ(
      mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("ping-2", 0, engine.Key()), &status),
      0u);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
  EXPECT_EQ(status.id(), "ping-2");
  // The round trip alone would accept an answer after as much as 10 seconds, so a ping held up by
  // the scan could still succeed. Only this bound tells the two apart.
  EXPECT_LT(waited, 2000) << "the ping waited for the scan";
  // Both scans are answered, in order.
  ASSERT_EQ(first.ReadStatus(&status), 0u);
  EXPECT_EQ(status.id(), "scan-first");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(second.ReadStatus(&status), 0u);
  EXPECT_EQ(status.id(), "scan-second");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
}

// Each device is opened by its interface path and named from its device number:
// a changer by the first of "\\.\ChangerN" and "\\.\MediaChangerN" that opens, else
// its interface path; its SCSI address when the bus tells it. A device that stays
// busy fails the scan with 201; one whose identity cannot be read is left out.
TEST(TapeDiscovery, DevicesAreOpenedOneByOneAndNamedAsTheSystemKnowsThem) {
  TempFolder folder;
  // One engine serves all the cases; only the settings change between them, so a fault in one case
  // must not carry over into the next.
  RunningEngine engine(FixedKey(7), false, WindowsRouting);
  ASSERT_EQ(engine.InitResult(), 0u);
  const std::string robotPath =
      "\\\\?\\ferrovan#changer#Robot#{53f56310-b6bf-11d0-94f2-00a0c91efb8b}";
  struct Drive {
    const char* path;
    const char* address;  // "" none
    uint32_t element;
  };
  // With a nonzero code the loop checks the failure and goes on to the next case, so the fields
  // after the code are left empty in those rows.
  struct Case {
    const char* changer;
    const char* faults;
    uint16_t code;  // 0: done
    std::string changerPath;
    const char* changerAddress;
    std::vector<Drive> drives;
  };
  const std::vector<Drive> both = {{"\\\\.\\Tape0", "[4:0:0:0]", 0},
                                   {"\\\\.\\Tape1", "[4:0:1:0]", 1}};
  // The rows fix the retry limit from both sides: a device busy three times opens at the fourth
  // try, and one busy four times fails the scan, whether it is a drive or the changer. When Tape0
  // is left out, Tape1 keeps element 1 and is not renumbered to 0.
  const Case cases[] = {
      {"Changer0", "", 0, "\\\\.\\Changer0", "[4:0:2:0]", both},
      {"MediaChanger3", "", 0, "\\\\.\\MediaChanger3", "[4:0:2:0]", both},
      {"Robot", "", 0, robotPath, "[4:0:2:0]", both},
      {"Changer0",
       "fault Tape1 no_scsi_address 1\n",
       0,
       "\\\\.\\Changer0",
       "[4:0:2:0]",
       {both[0], {"\\\\.\\Tape1", "", 1}}},
      {"Changer0", "fault Changer0 no_scsi_address 1\n", 0, "\\\\.\\Changer0", "", both},
      {"Changer0", "fault Tape0 no_identity 1\n", 0, "\\\\.\\Changer0", "[4:0:2:0]", {both[1]}},
      {"Changer0",
       "fault Tape0 no_device_number 1\n",
       0,
       "\\\\.\\Changer0",
       "[4:0:2:0]",
       {both[1]}},
      {"Changer0", "fault Tape1 busy 3\n", 0, "\\\\.\\Changer0", "[4:0:2:0]",
       both},  // opens at the fourth try
      {"Changer0", "fault Tape1 busy 4\n", 201, "", "", {}},
      {"Changer0", "fault Changer0 busy 4\n", 201, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.changer) + " " + c.faults);
    TapeSettings settings(std::string(c.changer), std::string(kState) + c.faults);
    PrimaryProtocol::Status status;
    ASSERT_EQ(mgmt::RoundTrip(engine.Plain(20000), mgmt::MakeRequest("scan-7", 42, engine.Key()),
                              &status),
              0u);
    if (c.code != 0) {
      EXPECT_EQ(status.state(), PrimaryProtocol::STATE_FAILED);
      EXPECT_EQ(status.code(), c.code);
      // One busy device costs the whole result: the devices that did open are not reported either.
      EXPECT_FALSE(status.has_tape_results());
      continue;
    }
    ASSERT_EQ(status.state(), PrimaryProtocol::STATE_DONE) << status.code();
    ASSERT_EQ(status.tape_results().changers_size(), 1);
    EXPECT_EQ(status.tape_results().drives_size(), 0);
    const auto& changer = status.tape_results().changers(0);
    EXPECT_EQ(changer.device().path(), c.changerPath);
    EXPECT_EQ(changer.device().scsi_address(), c.changerAddress);
    // The getter returns an empty string for an unset field too, so the presence check is what
    // proves that an unknown address is left out.
    EXPECT_EQ(changer.device().has_scsi_address(), *c.changerAddress != 0);
    EXPECT_EQ(changer.device().product(), "VIRTUAL LIBRARY");
    EXPECT_EQ(changer.slots_size(), 3);  // its inventory read under that name
    // This must be an assertion that stops the test, because the loop below indexes the drives by
    // the expected count.
    ASSERT_EQ(changer.drives_size(), static_cast<int>(c.drives.size()));
    for (size_t i = 0; i < c.drives.size(); ++i) {
      const auto& drive = changer.drives(static_cast<int>(i));
      EXPECT_EQ(drive.device().path(), c.drives[i].path) << i;
      EXPECT_EQ(drive.device().scsi_address(), c.drives[i].address) << i;
      EXPECT_EQ(drive.device().has_scsi_address(), *c.drives[i].address != 0) << i;
      EXPECT_EQ(drive.element(), c.drives[i].element) << i;
      // The serial holds the drive's own name, so it shows that path, address and element belong
      // to the same device even when another drive was left out.
      EXPECT_EQ(drive.device().serial(),
                std::string("VT") + (c.drives[i].element ? "Tape1" : "Tape0"))
          << i;
    }
  }
}
