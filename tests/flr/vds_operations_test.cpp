// Disk and volume work through the disk service, played by the scripted service from the
// fixtures in fixtures/vds: what each operation asks of the service, what it logs when a
// call fails at each level of the walk, and the cases the mounter relies on.
#include "flr/vds_operations.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "flr_rules.h"
#include "platform/disk_service_scripted.h"
#include "support/test_util.h"

namespace {

using platform::DiskServiceId;
using platform::DiskServiceIdText;
using platform::ScriptedDiskService;

const std::string kFixtures = std::string(FERRO_SOURCE_DIR) + "/tests/flr/fixtures/vds/";

// Text that does not parse fails the test through EXPECT, because gtest's ASSERT macros return
// without a value and cannot stand in a function that returns one. The caller still gets an id and
// goes on.
DiskServiceId Id(const std::string& text) {
  DiskServiceId id{};
  EXPECT_TRUE(platform::ParseDiskServiceId(text, &id)) << text;
  return id;
}

// These must match the ids written in the fixtures. The first digit tells the kind: 1 for packs, 2
// for disks, 3 for volumes. The last digit of a disk follows its device name, so kDisk3 is the
// disk that "PhysicalDrive3" finds.
const std::string kBasicPack = "10000000-0000-0000-0000-000000000001";
const std::string kHostPack = "10000000-0000-0000-0000-000000000002";
const std::string kForeignPack = "10000000-0000-0000-0000-000000000005";
// The id expected on the pack that CreatePack makes when the host has no online pack to import
// into.
const std::string kNewPack = "10000000-0000-0000-0000-00000000000a";
const std::string kDisk0 = "20000000-0000-0000-0000-000000000000";
const std::string kDisk1 = "20000000-0000-0000-0000-000000000001";
const std::string kDisk3 = "20000000-0000-0000-0000-000000000003";
const std::string kDisk5 = "20000000-0000-0000-0000-000000000005";
const std::string kDisk6 = "20000000-0000-0000-0000-000000000006";
const std::string kDisk7 = "20000000-0000-0000-0000-000000000007";
const std::string kDisk9 = "20000000-0000-0000-0000-000000000009";
const std::string kVolume1 = "30000000-0000-0000-0000-000000000001";
const std::string kVolume3 = "30000000-0000-0000-0000-000000000003";
const std::string kVolume5 = "30000000-0000-0000-0000-000000000005";
const std::string kVolume7 = "30000000-0000-0000-0000-000000000007";

// A test loads a fixture into the scripted service, gets a DiskService from Service(), runs one
// operation on it and then compares three results: the recorded calls, the service's model and the
// log file. Load comes first, since the fixture also says which calls are to fail. Calls and log
// text pile up until the test ends, even over a second Load.
class VdsOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vds_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logger_.reset(new Logger((dir_ + "/qm.log").c_str(), true, 0));
    // Several tests look for lines that begin with "DBG:", so debug output is turned on.
    logger_->SetDebug(true);
  }
  // The order matters: the logger goes before its file, and the file before the directory, because
  // rmdir removes only an empty one.
  void TearDown() override {
    logger_.reset();
    unlink((dir_ + "/qm.log").c_str());
    rmdir(dir_.c_str());
  }

  // Loads a fixture file with extra lines after it.
  void Load(const std::string& file, const std::string& extra = std::string()) {
    size_t bad = 0;
    // ASSERT_TRUE leaves only Load when the text is refused; the test that called it runs on. The
    // newline between the two texts keeps the first extra line from joining the last line of the
    // fixture.
    ASSERT_TRUE(scripted_.LoadText(testutil::ReadFile(kFixtures + file) + "\n" + extra, &bad))
        << "line " << bad;
  }
  std::unique_ptr<platform::DiskService> Service() {
    // A service that cannot be loaded is reported here, but the null pointer still goes to the
    // caller. Tests that expect the load to fail call LoadVdsService themselves.
    std::unique_ptr<platform::DiskService> service = LoadVdsService(&scripted_, logger_.get());
    EXPECT_TRUE(service);
    return service;
  }
  // Returns all that was written since SetUp, not just the last operation's lines. A test that
  // runs several cases therefore needs a different text for each of them.
  std::string Log() { return testutil::ReadFile(dir_ + "/qm.log"); }
  // Calls like `call` ("CALL" or "CALL KEY ...") since the mark.
  size_t CountSince(size_t mark, const std::string& call) const {
    size_t n = 0;
    const std::vector<std::string>& calls = scripted_.Calls();
    // The space added after `call` makes it match whole words: "Mount" counts "Mount 3000..." but
    // not "MountFolders 3000...".
    for (size_t i = mark; i < calls.size(); ++i)
      if (calls[i] == call || calls[i].compare(0, call.size() + 1, call + " ") == 0) ++n;
    return n;
  }
  // Compares the whole entry, with its key and arguments, and looks at every call since the test
  // began. Use CountSince when an earlier step may have made the same call.
  bool Called(const std::string& call) const {
    for (const std::string& c : scripted_.Calls())
      if (c == call) return true;
    return false;
  }
  // Looks at the disks of no pack first, then through each provider's packs. The result points
  // into the service's model, so look the disk up again after a Load or an operation that moves
  // disks.
  const platform::ScriptedDisk* ModelDisk(const std::string& id) const {
    const platform::DiskServiceModel& m = scripted_.Model();
    for (const auto& d : m.unallocated)
      if (DiskServiceIdText(d.id) == id) return &d;
    for (const auto& p : m.providers)
      for (const auto& k : p.packs)
        for (const auto& d : k.disks)
          if (DiskServiceIdText(d.id) == id) return &d;
    return nullptr;
  }
  // Null means that the model no longer holds the pack, which is how the import test sees that the
  // foreign pack is gone.
  const platform::ScriptedPack* ModelPack(const std::string& id) const {
    for (const auto& p : scripted_.Model().providers)
      for (const auto& k : p.packs)
        if (DiskServiceIdText(k.id) == id) return &k;
    return nullptr;
  }

  std::string dir_;
  std::unique_ptr<Logger> logger_;
  ScriptedDiskService scripted_;
  std::atomic<bool> running_{true};
  // The first number is the limit in milliseconds, as with the 60000 used below for a minute. At
  // 200, a search for a disk that never turns up ends in a fraction of a second.
  VdsWaits short_waits_{200, 10};
};

TEST_F(VdsOperationsTest, LoadServiceWaitsUntilReadyAndFailsWithErrorLines) {
  Load("host.cfg");
  ASSERT_TRUE(Service());
  // The full list can be compared because nothing has used the scripted service before this point
  // in the test.
  EXPECT_EQ(scripted_.Calls(),
            (std::vector<std::string>{"CreateLoader", "LoadService", "WaitForReady"}));

  struct Case {
    const char* fail;
    const char* line;
  } cases[] = {
      {"fail CreateLoader 0x80040154", "ERR: Failed to get VDS service loader (0x80040154)..."},
      {"fail LoadService 0x80070005", "ERR: Failed to load VDS service (0x80070005)..."},
  };
  for (const Case& c : cases) {
    // Each Load also replaces the failures set by the one before. The LoadService failure of the
    // last case is gone by the time the readiness case expects a service.
    Load("host.cfg", c.fail);
    EXPECT_FALSE(LoadVdsService(&scripted_, logger_.get())) << c.fail;
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
  }
  // A failed readiness wait does not keep the service from being used.
  Load("host.cfg", "fail WaitForReady 0x80004005");
  EXPECT_TRUE(LoadVdsService(&scripted_, logger_.get()));
}

TEST_F(VdsOperationsTest, SetDiskOnlineClearsReadOnlyAndBringsAnOfflineDiskOnline) {
  Load("host.cfg");
  auto service = Service();
  SetDiskOnline(service.get(), "PhysicalDrive3", true, logger_.get(), &running_, short_waits_);
  EXPECT_TRUE(Called("ClearFlags " + kDisk3));
  EXPECT_TRUE(Called("Online " + kDisk3));
  // The scripted service applies calls to its model, so the test checks the resulting state as
  // well as the request.
  EXPECT_EQ(ModelDisk(kDisk3)->status, platform::DiskStatus::kOnline);
  EXPECT_EQ(ModelDisk(kDisk3)->flags & platform::DiskFlag::kReadOnly, 0u);
  // One query means one walk: a disk found in a pack ends the search without a second look.
  EXPECT_EQ(scripted_.CountCalls("QuerySoftwareProviders"), 1u);

  SetDiskOnline(service.get(), "PhysicalDrive3", false, logger_.get(), &running_, short_waits_);
  EXPECT_TRUE(Called("Offline " + kDisk3));
  EXPECT_EQ(ModelDisk(kDisk3)->status, platform::DiskStatus::kOffline);
}

TEST_F(VdsOperationsTest, SetDiskOnlineOnAnOnlineDiskChangesNothingAndReturnsAtOnce) {
  Load("host.cfg");
  auto service = Service();
  // The name must match from the device name's fifth character on, whole.
  for (const char* name : {"PhysicalDrive0", "PhysicalDrive1"}) {
    // Disk names are reported with four leading characters, as in \\?\PhysicalDrive5, and the name
    // passed here is compared with what follows them.
    SetDiskOnline(service.get(), name, true, logger_.get(), &running_, short_waits_);
  }
  // Two names and two queries, so each search ended after its first walk.
  EXPECT_EQ(scripted_.CountCalls("QuerySoftwareProviders"), 2u);
  EXPECT_EQ(scripted_.CountCalls("Online"), 0u);
  EXPECT_EQ(scripted_.CountCalls("ClearFlags"), 0u);
  EXPECT_EQ(scripted_.CountCalls("Offline"), 0u);
  EXPECT_EQ(Log().find("Kick missed disk"), std::string::npos);
}

TEST_F(VdsOperationsTest, SetDiskOnlineForAnUnreportedDiskEndsAtTheLimitOrWhenRunningClears) {
  Load("host.cfg");
  auto service = Service();
  // "PhysicalDrive" alone is a prefix of every name and matches none.
  SetDiskOnline(service.get(), "PhysicalDrive", true, logger_.get(), &running_, short_waits_);
  // Only a lower bound is checked, as the number of walks that fit into 200 ms depends on the
  // machine.
  EXPECT_GE(scripted_.CountCalls("QuerySoftwareProviders"), 2u);
  EXPECT_NE(Log().find("DBG: Kick missed disk..."), std::string::npos);
  EXPECT_EQ(scripted_.CountCalls("Online"), 0u);

  // With a limit of a minute, clearing running during the second look ends it.
  const size_t before = scripted_.CountCalls("QuerySoftwareProviders");
  // The call is already counted when the hook runs, so before + 2 is the second query of the
  // search below. Clearing the flag there must prevent a third one; otherwise the search would go
  // on for up to a minute.
  scripted_.SetCallHook([&](const std::string& call) {
    if (call == "QuerySoftwareProviders" && scripted_.CountCalls(call) == before + 2)
      running_ = false;
  });
  SetDiskOnline(service.get(), "PhysicalDrive42", true, logger_.get(), &running_,
                VdsWaits{60000, 10});
  EXPECT_EQ(scripted_.CountCalls("QuerySoftwareProviders"), before + 2);

  // Cleared before the call: nothing is asked at all.
  const size_t calls = scripted_.Calls().size();
  // running_ is still false from the hook above. The default waits can be left in place because
  // the search never starts.
  SetDiskOnline(service.get(), "PhysicalDrive3", true, logger_.get(), &running_);
  EXPECT_EQ(scripted_.Calls().size(), calls);
}

TEST_F(VdsOperationsTest, SetDiskOnlineBringsAnUnallocatedDiskOnlineButWaitsForItInAPack) {
  Load("host.cfg");
  auto service = Service();
  SetDiskOnline(service.get(), "PhysicalDrive9", true, logger_.get(), &running_, short_waits_);
  // Exactly one Online although the walk is repeated: later looks find the disk again but must not
  // bring it online a second time.
  EXPECT_EQ(scripted_.CountCalls("Online " + kDisk9), 1u);
  EXPECT_TRUE(Called("ClearFlags " + kDisk9));
  // Bringing the disk online does not end the search, since it is still in no pack. The call looks
  // again until its limit and then logs the same line as for a disk that was never reported.
  EXPECT_GE(scripted_.CountCalls("QuerySoftwareProviders"), 2u);
  EXPECT_NE(Log().find("Kick missed disk..."), std::string::npos);
  // Taking a disk offline never looks at the disks of no pack.
  SetDiskOnline(service.get(), "PhysicalDrive0", false, logger_.get(), &running_, short_waits_);
  EXPECT_EQ(scripted_.CountCalls("Offline " + kDisk0), 1u);
}

TEST_F(VdsOperationsTest, SetVolumeOnlineMountsAnOfflineVolumeAndDismountsByAnyOfItsNames) {
  Load("host.cfg");
  auto service = Service();
  SetVolumeOnline(service.get(), "\\\\?\\Volume{0001}\\", true, logger_.get());
  EXPECT_EQ(scripted_.CountCalls("Mount"), 0u);  // already online
  SetVolumeOnline(service.get(), "\\\\?\\Volume{0003}", true, logger_.get());
  EXPECT_EQ(scripted_.CountCalls("Mount"), 0u);  // no trailing separator: no match
  SetVolumeOnline(service.get(), "\\\\?\\Volume{0003}\\", true, logger_.get());
  EXPECT_TRUE(Called("Mount " + kVolume3));
  // The mount calls above walked the volumes too, so the check for the skipped volume counts only
  // from here.
  const size_t mark = scripted_.Calls().size();
  // {0033} is a second name of the volume mounted above as {0003}; the Dismount expected below
  // carries the id of that same volume.
  SetVolumeOnline(service.get(), "\\\\?\\Volume{0033}\\", false, logger_.get());
  EXPECT_TRUE(Called("Dismount " + kVolume3 + " force permanent"));
  // The walk stops at the first volume with the name: the others are never asked.
  EXPECT_EQ(CountSince(mark, "MountFolders 30000000-0000-0000-0000-000000000002"), 0u);
}

TEST_F(VdsOperationsTest, CollectForeignPacksAppendsTheirIdsAndTracesOnlyWhenAsked) {
  Load("host.cfg");
  auto service = Service();
  // Starts with an unrelated id to show that the call adds to the list and does not clear it.
  std::vector<DiskServiceId> ids{Id(kDisk0)};
  CollectForeignPacks(service.get(), &ids, logger_.get());
  EXPECT_EQ(ids, (std::vector<DiskServiceId>{Id(kDisk0), Id(kForeignPack)}));
  std::string log = Log();
  EXPECT_EQ(log.find("Pack "), std::string::npos);

  logger_->SetSources(LogSource::Default | LogSource::VdsTrace);
  CollectForeignPacks(service.get(), &ids, logger_.get());
  log = Log();
  // MISSING is what the log shows for a pack without a name.
  EXPECT_NE(log.find("LOG: Pack " + kBasicPack + " [MISSING]: 1 0\n"), std::string::npos);
  EXPECT_NE(log.find("LOG: Pack " + kForeignPack + " [BackupDg0]: 4 1\n"), std::string::npos);
  // Flags are traced in decimal: 8192 is 0x2000, the form in which fixture lines write them.
  EXPECT_NE(log.find("LOG: Disk " + kDisk5 + " [\\\\?\\PhysicalDrive5]: 1 8192\n"),
            std::string::npos);
  // The total covers both runs, 2 x 2 = 4, so the provider line is also written in the first run,
  // when the trace source was off. The pack lines were not.
  size_t providers = 0;
  for (size_t at = 0; (at = log.find("LOG: Provider\n", at)) != std::string::npos; ++at)
    ++providers;
  EXPECT_EQ(providers, 4u);  // two providers, two runs

  // Disk-level failures are traces too.
  Load("host.cfg", "fail DiskProperties 0x80070015 " + kDisk5);
  logger_->SetSources(LogSource::Default);
  CollectForeignPacks(service.get(), &ids, logger_.get());
  // SetDiskOnline logs this same failure without the trace source, as the table of failures below
  // shows. When collecting packs it stays silent unless traces are on.
  EXPECT_EQ(Log().find("Failed to get VDS disk properties"), std::string::npos);
}

TEST_F(VdsOperationsTest, ImportForeignPackMigratesItsDynamicDisksIntoTheOnlinePack) {
  Load("host.cfg");
  auto service = Service();
  std::string name;
  // The empty list says that no foreign pack was there before the mount, so any of them may be
  // imported.
  ASSERT_TRUE(ImportForeignPack(service.get(), {}, &name, logger_.get()));
  EXPECT_EQ(name, std::string(kTargetNamePrefix) + "ldm:BackupDg0");
  EXPECT_TRUE(Called("MigrateDisks " + kForeignPack + " to " + kHostPack + " " + kDisk5 + " " +
                     kDisk6 + " force"));
  // The host's devices are enumerated again only once the migration has succeeded; the failing
  // imports below must not get this far.
  EXPECT_EQ(scripted_.Calls().back(), "Reenumerate");
  EXPECT_NE(Log().find("DBG: Found foreign pack: BackupDg0..."), std::string::npos);
  // The group's disks and volume are the host's now.
  EXPECT_EQ(ModelPack(kForeignPack), nullptr);
  // Three disks: the one the host pack already had and the two that were migrated.
  EXPECT_EQ(ModelPack(kHostPack)->disks.size(), 3u);
  EXPECT_EQ(ModelPack(kHostPack)->volumes.size(), 2u);
  // Nothing foreign is left.
  EXPECT_FALSE(ImportForeignPack(service.get(), {}, &name, logger_.get()));
}

TEST_F(VdsOperationsTest, ImportForeignPackSkipsPacksThatExistedBeforeOrHaveNoDynamicDisk) {
  // A second foreign pack, added behind the fixture's own. The "-" stands for no name, and "4 1"
  // are the numbers that the trace test shows for the foreign pack BackupDg0.
  const std::string second =
      "pack 10000000-0000-0000-0000-000000000008 - 4 1\n"
      "disk 20000000-0000-0000-0000-000000000008 \\\\?\\PhysicalDrive8 1 0x2000\n";
  Load("host.cfg", second);
  auto service = Service();
  std::string name;
  ASSERT_TRUE(ImportForeignPack(service.get(), {Id(kForeignPack)}, &name, logger_.get()));
  // Named after its id when it has no name.
  EXPECT_EQ(name, std::string(kTargetNamePrefix) + "ldm:10000000-0000-0000-0000-000000000008");
  EXPECT_NE(Log().find("Found foreign pack: MISSING..."), std::string::npos);
  // The pack listed as present before the mount is passed over and stays in the model.
  EXPECT_NE(ModelPack(kForeignPack), nullptr);

  Load("host.cfg");
  name = "unchanged";
  EXPECT_FALSE(ImportForeignPack(service.get(), {Id(kForeignPack)}, &name, logger_.get()));
  // Recorded calls outlive a Load, so this 1 is the migration from the first half of the test; the
  // second import added none.
  EXPECT_EQ(scripted_.CountCalls("MigrateDisks"), 1u);
}

TEST_F(VdsOperationsTest, ImportForeignPackMakesAnOnlinePackThroughTheForeignPacksProvider) {
  Load("foreign_only.cfg");
  auto service = Service();
  std::string name;
  ASSERT_TRUE(ImportForeignPack(service.get(), {}, &name, logger_.get()));
  // The foreign pack of basic disks ("Plain") was passed over.
  EXPECT_EQ(name, std::string(kTargetNamePrefix) + "ldm:" + kForeignPack);
  // This fixture has no online dynamic pack to take the disks, so one is created first and then
  // used as the target of the migration.
  EXPECT_TRUE(Called("CreatePack dynamic"));
  EXPECT_TRUE(Called("MigrateDisks " + kForeignPack + " to " + kNewPack + " " + kDisk5 + " force"));
  // ASSERT, because the next line reads through the pointer.
  ASSERT_NE(ModelPack(kNewPack), nullptr);
  EXPECT_EQ(ModelPack(kNewPack)->disks.size(), 1u);
  EXPECT_NE(ModelPack("10000000-0000-0000-0000-000000000004"), nullptr);
}

TEST_F(VdsOperationsTest, CleanDynamicPackRemovesOnlyWhatWentMissingThroughTheDetach) {
  Load("dynamic_before_detach.cfg");
  auto service = Service();
  std::vector<DiskServiceId> missing, failed;
  // Passing true only takes stock: what is missing or failed already goes into the two lists, and
  // nothing is removed. The call with false after the detach gets the same lists and spares what
  // they hold.
  ASSERT_TRUE(CleanDynamicPack(service.get(), &missing, &failed, true, logger_.get()));
  EXPECT_EQ(missing, std::vector<DiskServiceId>{Id(kDisk7)});
  EXPECT_EQ(failed, std::vector<DiskServiceId>{Id(kVolume7)});
  EXPECT_EQ(scripted_.CountCalls("RemoveMissingDisk") + scripted_.CountCalls("Delete"), 0u);
  EXPECT_NE(Log().find("DBG: Found dynamic pack: HostDg0..."), std::string::npos);

  Load("dynamic_after_detach.cfg");
  // Disk 5 and volume 5 are in neither list, so they went bad through the detach and are removed.
  // Disk 7 and volume 7 were recorded above and stay.
  ASSERT_TRUE(CleanDynamicPack(service.get(), &missing, &failed, false, logger_.get()));
  EXPECT_TRUE(Called("RemoveMissingDisk " + kDisk5 + " from " + kHostPack));
  EXPECT_TRUE(Called("Delete " + kVolume5 + " force"));
  EXPECT_EQ(scripted_.CountCalls("RemoveMissingDisk"), 1u);
  EXPECT_EQ(scripted_.CountCalls("Delete"), 1u);
  const platform::ScriptedPack* pack = ModelPack(kHostPack);
  EXPECT_EQ(pack->disks.size(), 2u);  // disk 7, missing before, stays
  EXPECT_EQ(pack->volumes.size(), 2u);
  const std::string log = Log();
  EXPECT_NE(log.find("LOG: Missing disk " + kDisk5 + "..."), std::string::npos);
  // Volume 7 is logged as failed although it is left in place.
  EXPECT_NE(log.find("LOG: Failed volume " + kVolume7 + "..."), std::string::npos);

  // Without a dynamic pack there is nothing to do; without providers it fails.
  Load("foreign_only.cfg");
  // Having no dynamic pack counts as success, so a host without dynamic disks does not look like a
  // failed clean-up.
  EXPECT_TRUE(CleanDynamicPack(service.get(), &missing, &failed, false, logger_.get()));
  Load("foreign_only.cfg", "fail QuerySoftwareProviders 0x80004005");
  EXPECT_FALSE(CleanDynamicPack(service.get(), &missing, &failed, false, logger_.get()));
}

// Every failure the walk can meet: its line, and that the operation goes on past it (or
// ends where it must).
enum class Op { kDiskOffline1, kDiskOnline9, kVolumeOnline3, kImport, kImportFresh, kClean };

// Each case adds one failure to a fixture, runs one operation, then checks the log line and
// whether a later call was made. Where the walk must go on, the failure sits on something met
// before the target: with disk 0 failing, disk 1 must still be taken offline. Where the failure
// hits the target itself, the "!" form shows that it was left alone.
TEST_F(VdsOperationsTest, EachFailingCallWritesItsLineAndTheWalkGoesOn) {
  // The leading space lets the code be joined straight onto the name of the call; a key, where
  // there is one, follows after another space.
  const std::string e = " 0x80070015";
  struct Case {
    Op op;
    std::string fail;  // fixture line
    std::string line;  // expected log text
    std::string
        nextCall;  // a call that shows the operation went on ("" none); "!" prefix: must not happen
    // Null leaves the name unchecked. "unchanged" means that the import gave up before it chose a
    // pack, and "" that it failed after choosing one and cleared the name.
    const char* name = nullptr;  // the group name an import leaves, when checked
  } cases[] = {
      {Op::kDiskOffline1, "fail QuerySoftwareProviders" + e,
       "LOG: Failed to query software VDS providers (0x80070015)...", "!Offline " + kDisk1},
      {Op::kDiskOffline1, "fail Provider" + e + " basic",
       "LOG: Failed to get VDS provider (0x80070015)...", "Offline " + kDisk1},
      {Op::kDiskOffline1, "fail QueryPacks" + e + " basic",
       "LOG: Failed to get VDS packs (0x80070015)...", "Offline " + kDisk1},
      {Op::kDiskOffline1, "fail Pack" + e + " " + kBasicPack,
       "LOG: Failed to get VDS pack (0x80070015)...", "Offline " + kDisk1},
      {Op::kDiskOffline1, "fail QueryDisks" + e + " " + kBasicPack,
       "LOG: Failed to get VDS disks (0x80070015)...", "Offline " + kDisk1},
      {Op::kDiskOffline1, "fail Disk" + e + " " + kDisk0,
       "LOG: Failed to get VDS disk (0x80070015)...", "Offline " + kDisk1},
      {Op::kDiskOffline1, "fail DiskProperties" + e + " " + kDisk0,
       "LOG: Failed to get VDS disk properties (0x80070015)...", "Offline " + kDisk1},
      {Op::kDiskOnline9, "fail QueryUnallocatedDisks" + e,
       "LOG: Failed to get list of unallocated disk (0x80070015)...", "!Online " + kDisk9},
      {Op::kDiskOnline9, "fail Disk" + e + " " + kDisk9,
       "LOG: Fail to get disk interface (0x80070015)...", "!Online " + kDisk9},
      {Op::kDiskOnline9, "fail DiskProperties" + e + " " + kDisk9,
       "LOG: Failed to get disk properties (0x80070015)...", "!Online " + kDisk9},
      {Op::kVolumeOnline3, "fail QueryVolumes" + e + " " + kBasicPack,
       "LOG: Failed to get VDS volumes (0x80070015)...", "!Mount " + kVolume3},
      {Op::kVolumeOnline3, "fail Volume" + e + " " + kVolume1,
       "LOG: Failed to get VDS volume (0x80070015)...", "Mount " + kVolume3},
      {Op::kVolumeOnline3, "fail MountFolders" + e + " " + kVolume1,
       "LOG: Failed to get VDS mf3 (0x80070015)...", "Mount " + kVolume3},
      {Op::kVolumeOnline3, "fail GuidPathNames" + e + " " + kVolume1,
       "LOG: Failed to get VDS volume names (0x80070015)...", "Mount " + kVolume3},
      {Op::kVolumeOnline3, "fail VolumeProperties" + e + " " + kVolume3,
       "LOG: Failed to get VDS volume properties (0x80070015)...", "!Mount " + kVolume3},
      {Op::kImport, "fail PackProperties" + e + " " + kForeignPack,
       "LOG: Failed to get VDS pack properties (0x80070015)...", "!MigrateDisks", "unchanged"},
      {Op::kImport, "fail MigrateDisks" + e,
       "LOG: Failed to import foreign group (0x80070015, no reboot)...", "!Reenumerate", ""},
      {Op::kImport, "reboot", "LOG: Failed to import foreign group (0x00000000, reboot)...",
       "!Reenumerate", ""},
      {Op::kImportFresh, "fail CreatePack" + e,
       "ERR: Failed to get to allocate empty online VDS pack (0x80070015)...", "!MigrateDisks", ""},
      {Op::kImportFresh, "fail PackProperties" + e + " " + kNewPack,
       "ERR: Failed to get online VDS pack properties (0x80070015)...", "!MigrateDisks", ""},
      {Op::kClean, "fail RemoveMissingDisk" + e,
       "WRN: Failed to remove missing disk (0x80070015)...", "Delete " + kVolume5 + " force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    Load(c.op == Op::kImportFresh ? "foreign_only.cfg"
                                  : (c.op == Op::kClean ? "dynamic_after_detach.cfg" : "host.cfg"),
         c.fail);
    auto service = Service();
    // Taken after Service(), so neither the loading calls nor those of earlier cases count.
    // Without it, the Offline from one case would satisfy the next.
    const size_t mark = scripted_.Calls().size();
    std::string name = "unchanged";
    // Stand for the lists collected before the detach, so the clean-up has only disk 5 and volume
    // 5 to remove.
    std::vector<DiskServiceId> missing{Id(kDisk7)}, failed{Id(kVolume7)};
    bool imported = false;
    switch (c.op) {
      case Op::kDiskOffline1:
        SetDiskOnline(service.get(), "PhysicalDrive1", false, logger_.get(), &running_,
                      short_waits_);
        break;
      case Op::kDiskOnline9:
        // With a limit of 0 the search still makes one walk, enough to meet the failure, and does
        // not wait for the disk to join a pack.
        SetDiskOnline(service.get(), "PhysicalDrive9", true, logger_.get(), &running_,
                      VdsWaits{0, 0});
        break;
      case Op::kVolumeOnline3:
        SetVolumeOnline(service.get(), "\\\\?\\Volume{0003}\\", true, logger_.get());
        break;
      case Op::kImport:
      case Op::kImportFresh:
        // A migration that asks for a reboot counts as failed even when its code is 0: the name is
        // cleared and nothing is enumerated again.
        imported = ImportForeignPack(service.get(), {}, &name, logger_.get());
        break;
      case Op::kClean:
        // A disk that cannot be removed does not fail the clean-up: it returns true and still
        // deletes the failed volume.
        EXPECT_TRUE(CleanDynamicPack(service.get(), &missing, &failed, false, logger_.get()));
        break;
    }
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.line;
    if (!c.nextCall.empty()) {
      const bool must = c.nextCall[0] != '!';
      const std::string call = must ? c.nextCall : c.nextCall.substr(1);
      // Compares "was called" with "must be called", so one check serves both forms of nextCall.
      EXPECT_EQ(CountSince(mark, call) > 0, must) << call;
    }
    if (c.name != nullptr) {
      EXPECT_FALSE(imported);
      EXPECT_EQ(name, c.name);
    }
  }
}

}  // namespace
