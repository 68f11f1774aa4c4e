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

constexpr char kState[] =
    "cartridge TAPE01 1048576 0\n"
    "cartridge TAPE02 1048576 0\n"
    "slot 1 TAPE01\n"
    "drive Tape1 TAPE02\n";

// The settings' "tape" section for the test's lifetime.
class TapeSettings {
 public:
  TapeSettings(bool changer, const std::string& state) {
    mkdir("qm-tape", 0755);
    mkdir("qm-tape/lib", 0755);
    WriteFile("qm-tape/lib/library.state", state);
    SettingsSection s{{"library", "lib"}, {"drive0", "Tape0"}, {"drive1", "Tape1"}, {"slots", "3"}, {"ports", "1"}};
    if (changer) s["changer"] = "Changer0";
    ProcessSettings()["tape"] = s;
  }
  ~TapeSettings() { ProcessSettings().erase("tape"); }
};

void WindowsRouting(ServiceEngine& e) { e.SetFlavour(BuildFlavour::Windows()); }

}  // namespace

TEST(TapeDiscovery, FullScanListsTheLibraryWithItsSlotsPortsAndDrives) {
  TempFolder folder;
  TapeSettings settings(true, kState);
  RunningEngine engine(FixedKey(3), false, WindowsRouting);
  ASSERT_EQ(engine.InitResult(), 0u);
  PrimaryProtocol::Status status;
  ASSERT_EQ(mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("scan-1", 42, engine.Key()), &status), 0u);
  ASSERT_EQ(status.state(), PrimaryProtocol::STATE_DONE) << status.code();
  EXPECT_EQ(status.id(), "scan-1");
  const auto& results = status.tape_results();
  ASSERT_EQ(results.changers_size(), 1);
  EXPECT_EQ(results.drives_size(), 0);  // both drives belong to the library
  const auto& changer = results.changers(0);
  EXPECT_EQ(changer.device().path(), "\\\\.\\Changer0");
  ASSERT_EQ(changer.slots_size(), 3);
  EXPECT_EQ(changer.slots(0).element(), 1u);
  EXPECT_TRUE(changer.slots(0).full());
  EXPECT_EQ(changer.slots(0).barcode(), "TAPE01");  // blanks of the volume tag removed
  EXPECT_FALSE(changer.slots(1).full());
  EXPECT_FALSE(changer.slots(1).has_barcode());
  ASSERT_EQ(changer.ie_ports_size(), 1);
  ASSERT_EQ(changer.drives_size(), 2);
  EXPECT_EQ(changer.drives(1).device().path(), "\\\\.\\Tape1");
  EXPECT_EQ(changer.drives(1).element(), 1u);
  EXPECT_EQ(changer.drives(1).min_block_size(), 512u);
  EXPECT_EQ(changer.drives(1).max_block_size(), 1048576u);

  // An update names the devices only.
  PrimaryProtocol::Request update = mgmt::MakeRequest("scan-2", 42, nullptr);
  update.set_flags(kFlagSingleOption);
  mgmt::SignRequest(*engine.Key(), &update);
  ASSERT_EQ(mgmt::RoundTrip(engine.Plain(10000), update, &status), 0u);
  ASSERT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(status.tape_results().changers_size(), 1);
  EXPECT_EQ(status.tape_results().changers(0).slots_size(), 0);
  ASSERT_EQ(status.tape_results().drives_size(), 2);
  EXPECT_FALSE(status.tape_results().drives(0).has_max_block_size());
}

TEST(TapeDiscovery, StandaloneDrivesAndNoDevices) {
  TempFolder folder;
  RunningEngine engine(FixedKey(4), false, WindowsRouting);
  PrimaryProtocol::Status status;
  {
    TapeSettings settings(false, kState);
    ASSERT_EQ(mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("scan-1", 42, engine.Key()), &status), 0u);
    ASSERT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(status.tape_results().changers_size(), 0);
    EXPECT_EQ(status.tape_results().drives_size(), 2);
  }
  ASSERT_EQ(mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("scan-2", 42, engine.Key()), &status), 0u);
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_FALSE(status.has_tape_results());
}

TEST(TapeDiscovery, APingIsAnsweredWhileALibraryIsScanned) {
  TempFolder folder;
  TapeSettings settings(true, std::string(kState) + "fault Changer0 slow 30\n");
  RunningEngine engine(FixedKey(5), false, WindowsRouting);
  mgmt::ClientOptions shortWait = engine.Plain(300);
  mgmt::Client scan;
  ASSERT_EQ(scan.Connect(shortWait), 0u);
  ASSERT_EQ(scan.Send(mgmt::MakeRequest("scan-slow", 42, engine.Key())), 0u);
  PrimaryProtocol::Status status;
  ASSERT_EQ(mgmt::RoundTrip(engine.Plain(5000), mgmt::MakeRequest("ping-1", 0, engine.Key()), &status), 0u);
  EXPECT_EQ(status.id(), "ping-1");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  // The scan was still going when the ping was answered.
  EXPECT_EQ(scan.ReadStatus(&status), mgmt::kNoAnswerYet);
  uint32_t rc = mgmt::kNoAnswerYet;
  for (int i = 0; i < 60 && rc == mgmt::kNoAnswerYet; ++i) rc = scan.ReadStatus(&status);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(status.id(), "scan-slow");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
}

TEST(TapeDiscovery, ASecondScanIsQueuedWithoutHoldingUpTheListener) {
  TempFolder folder;
  TapeSettings settings(true, std::string(kState) + "fault Changer0 slow 40\n");
  RunningEngine engine(FixedKey(6), false, WindowsRouting);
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
  ASSERT_EQ(mgmt::RoundTrip(engine.Plain(10000), mgmt::MakeRequest("ping-2", 0, engine.Key()), &status), 0u);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(status.id(), "ping-2");
  EXPECT_LT(waited, 2000) << "the ping waited for the scan";
  // Both scans are answered, in order.
  ASSERT_EQ(first.ReadStatus(&status), 0u);
  EXPECT_EQ(status.id(), "scan-first");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(second.ReadStatus(&status), 0u);
  EXPECT_EQ(status.id(), "scan-second");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
}
