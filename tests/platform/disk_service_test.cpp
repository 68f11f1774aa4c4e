// The scripted disk service: its fixture, the id text, and what its calls do to the model.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_service_scripted.h"

namespace {

using namespace platform;

// Lines are read in order: a pack joins the provider named last, and a disk or volume joins the
// pack named last. A "-" gives an empty name, and text after "#" is dropped. The unallocated,
// newpack and fail lines stand outside any pack. The tests below depend on these ids, counts and
// status numbers, so a change here must be carried through to them.
const char kFixture[] =
    "# two providers\n"
    "provider basic\n"
    "pack 10000000-0000-0000-0000-000000000001 - 1 0\n"
    "disk 20000000-0000-0000-0000-000000000001 \\\\?\\PhysicalDrive1 4 0x40   # read-only\n"
    "volume 30000000-0000-0000-0000-000000000001 4 \\\\?\\Volume{1}\\ \\\\?\\Volume{11}\\\n"
    "provider dynamic\n"
    "pack 10000000-0000-0000-0000-000000000002 HostDg0 1 0\n"
    "disk 20000000-0000-0000-0000-000000000002 - 6 0x2000\n"
    "pack 10000000-0000-0000-0000-000000000003 Foreign 4 1\n"
    "disk 20000000-0000-0000-0000-000000000003 \\\\?\\PhysicalDrive3 1 0x2000\n"
    "disk 20000000-0000-0000-0000-000000000004 \\\\?\\PhysicalDrive4 1 0x2000\n"
    "volume 30000000-0000-0000-0000-000000000003 4\n"
    "\n"
    "unallocated 20000000-0000-0000-0000-000000000009 \\\\?\\PhysicalDrive9 4 0\n"
    "newpack 10000000-0000-0000-0000-00000000000a Made\n"
    "fail Online 0x80070013 20000000-0000-0000-0000-000000000009\n";

// Uses EXPECT rather than ASSERT because gtest's fatal checks need a function that returns void. A
// bad text is reported as a failure, and the test carries on with whatever is in the id, which
// starts as zeros.
DiskServiceId Id(const std::string& text) {
  DiskServiceId id{};
  EXPECT_TRUE(ParseDiskServiceId(text, &id)) << text;
  return id;
}

TEST(DiskServiceIdTest, TextIsLowerCaseWithTheFirstThreeGroupsLittleEndian) {
  DiskServiceId id{};
  ASSERT_TRUE(ParseDiskServiceId("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", &id));
  // The first group, 0F1E2D3C, is stored as 3c 2d 1e 0f, and 4B5A and 6978 are swapped in the same
  // way. The last two groups keep the order in which they are written.
  const DiskServiceId bytes = {0x3c, 0x2d, 0x1e, 0x0f, 0x5a, 0x4b, 0x78, 0x69,
                               0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  EXPECT_EQ(id, bytes);
  EXPECT_EQ(DiskServiceIdText(id), "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  // In turn: empty, one digit short, a wrong separator, a letter that is not hexadecimal, and a
  // brace where the first digit belongs.
  for (const char* bad :
       {"", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c+4b5a-6978-8796-a5b4c3d2e1f0",
        "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1fg", "{f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"})
    EXPECT_FALSE(ParseDiskServiceId(bad, &id)) << bad;
  // EACCES is 13 on Linux, so it lands as 0x0D in the low bits under 0x8007. ENOMEM has a code of
  // its own instead of following that pattern, and 0 stays success.
  EXPECT_EQ(DiskServiceResultFromErrno(EACCES), 0x8007000Du);
  EXPECT_EQ(DiskServiceResultFromErrno(ENOMEM), DiskServiceResult::kOutOfMemory);
  EXPECT_EQ(DiskServiceResultFromErrno(0), DiskServiceResult::kOk);
}

TEST(DiskServiceFixtureTest, ParsesEveryKindOfLine) {
  DiskServiceModel m;
  size_t bad = 0;
  // The line number in bad is printed on failure, which points straight at the fixture line that
  // was refused.
  ASSERT_TRUE(ParseDiskServiceFixture(kFixture, &m, &bad)) << bad;
  ASSERT_EQ(m.providers.size(), 2u);
  EXPECT_EQ(m.providers[1].name, "dynamic");
  const ScriptedPack& basic = m.providers[0].packs.at(0);
  EXPECT_EQ(basic.name, "");
  EXPECT_EQ(basic.disks.at(0).name, "\\\\?\\PhysicalDrive1");
  // The fixture writes the flags as 0x40, so this checks both the hexadecimal reading and the
  // value of kReadOnly.
  EXPECT_EQ(basic.disks.at(0).flags, DiskFlag::kReadOnly);
  EXPECT_EQ(basic.volumes.at(0).paths,
            (std::vector<std::string>{"\\\\?\\Volume{1}\\", "\\\\?\\Volume{11}\\"}));
  EXPECT_EQ(m.providers[1].packs.at(1).disks.size(), 2u);
  // Paths are optional on a volume line: the one under Foreign ends after its status and gets an
  // empty list.
  EXPECT_TRUE(m.providers[1].packs.at(1).volumes.at(0).paths.empty());
  EXPECT_EQ(m.unallocated.size(), 1u);
  ASSERT_EQ(m.newPacks.size(), 1u);
  // A newpack line carries only an id and a name, so the online status comes from the parser.
  EXPECT_EQ(m.newPacks[0].status, PackStatus::kOnline);
  ASSERT_EQ(m.failures.size(), 1u);
  EXPECT_EQ(m.failures[0].result, 0x80070013u);
  EXPECT_EQ(m.failures[0].key, "20000000-0000-0000-0000-000000000009");
  EXPECT_FALSE(m.rebootNeeded);
}

TEST(DiskServiceFixtureTest, RefusesABadLineAndNamesIt) {
  // The leading space lets each case append the id directly to its keyword.
  const std::string id = " 10000000-0000-0000-0000-000000000001";
  struct Case {
    std::string line;
  } cases[] = {
      {"pack" + id + " - 1 0"},                   // no provider yet
      {"disk" + id + " - 1 0"},                   // no pack yet
      {"volume" + id + " 1"},                     // no pack yet
      {"provider"},                               // no name
      {"provider a b"},                           // two names
      {"unallocated" + id + " - 1"},              // no flags
      {"unallocated" + id + " - 1 0x1FFFFFFFF"},  // more than 32 bits
      {"unallocated" + id + " - -1 0"},           // not a number
      {"unallocated 10000000-0000-0000-0000-00000000001 - 1 0"},
      {"newpack" + id},
      {"fail Unknown 1"},  // not a call of the service
      {"fail Online"},
      {"fail Online 1 key extra"},
      {"reboot now"},
      {"volumes" + id + " 1"},
      {std::string(5000, 'x')},
  };
  // The bad line sits second, between a comment and a valid line. A result of 2 therefore shows
  // that lines count from 1, that comment lines are counted, and that the valid line after it does
  // not alter the report.
  for (const Case& c : cases) {
    DiskServiceModel m;
    // Set to the opposite of the default, so a parser that cleared or replaced the model before
    // failing would be noticed.
    m.rebootNeeded = true;
    size_t bad = 0;
    EXPECT_FALSE(ParseDiskServiceFixture("# comment\n" + c.line + "\nprovider basic\n", &m, &bad))
        << c.line;
    EXPECT_EQ(bad, 2u) << c.line;
    EXPECT_TRUE(m.rebootNeeded) << "the model is left alone";
  }
  ScriptedDiskService service;
  EXPECT_FALSE(service.LoadFixture("/nonexistent/disk_service.cfg"));
}

class ScriptedDiskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use service_
    // without checking it for null.
    ASSERT_TRUE(scripted_.LoadText(kFixture));
    std::unique_ptr<DiskServiceLoader> loader;
    // The loader is gone when SetUp returns, while service_ is used for the whole test, so a
    // service must not depend on its loader staying alive. These two steps are also the first two
    // entries in the call record checked further down.
    ASSERT_EQ(scripted_.CreateLoader(&loader), 0u);
    ASSERT_EQ(loader->LoadService("", &service_), 0u);
  }
  // The pack of `provider` with the given id, through the service's own enumerators.
  std::unique_ptr<DiskServicePack> FindPack(const std::string& id,
                                            std::unique_ptr<DiskServiceProvider>* owner = nullptr) {
    std::unique_ptr<DiskServiceEnum<DiskServiceProvider>> providers;
    EXPECT_EQ(service_->QuerySoftwareProviders(&providers), 0u);
    std::unique_ptr<DiskServiceProvider> provider;
    // Any nonzero result ends the walk, the ordinary kNoMore as well as an error.
    while (providers->Next(&provider) == 0) {
      std::unique_ptr<DiskServiceEnum<DiskServicePack>> packs;
      EXPECT_EQ(provider->QueryPacks(&packs), 0u);
      std::unique_ptr<DiskServicePack> pack;
      while (packs->Next(&pack) == 0) {
        PackProperties props;
        if (pack->Properties(&props) == 0 && DiskServiceIdText(props.id) == id) {
          // The provider is moved out only right before returning, as the loop could not go on
          // with an emptied pointer. Without an owner the provider is destroyed here, and the
          // returned pack has to work without it.
          if (owner) *owner = std::move(provider);
          return pack;
        }
      }
    }
    return nullptr;
  }
  // Looks at the model directly, so a test can compare what the service's calls report with what
  // they really changed. The pointer leads into the model, and a pack may be removed by a call, so
  // look it up again after each change.
  const ScriptedPack* ModelPack(const std::string& id) {
    for (const auto& p : scripted_.Model().providers)
      for (const auto& k : p.packs)
        if (DiskServiceIdText(k.id) == id) return &k;
    return nullptr;
  }

  // Declared before service_ and therefore destroyed after it, which keeps the scripted model
  // alive for as long as the service object exists.
  ScriptedDiskService scripted_;
  std::unique_ptr<DiskService> service_;
};

TEST_F(ScriptedDiskServiceTest, MigrationMovesDisksAndAnEmptiedPacksVolumes) {
  auto foreign = FindPack("10000000-0000-0000-0000-000000000003");
  ASSERT_TRUE(foreign);
  const DiskServiceId host = Id("10000000-0000-0000-0000-000000000002");
  // The fixture has no disk ending in 77, so the second entry tests how an unknown disk is
  // reported.
  DiskServiceId disks[2] = {Id("20000000-0000-0000-0000-000000000003"),
                            Id("20000000-0000-0000-0000-000000000077")};
  // Neither 9 nor a true reboot is an expected outcome, so the checks below prove that the call
  // wrote both.
  uint32_t results[2] = {9, 9};
  bool reboot = true;
  // A query moves nothing.
  ASSERT_EQ(foreign->MigrateDisks(disks, 2, host, true, true, results, &reboot), 0u);
  EXPECT_EQ(results[0], 0u);
  // An unknown disk fails only in its own result slot, while the call as a whole still returns 0.
  EXPECT_EQ(results[1], DiskServiceResult::kNotFound);
  EXPECT_FALSE(reboot);
  EXPECT_EQ(ModelPack("10000000-0000-0000-0000-000000000003")->disks.size(), 2u);
  // One of two disks: the pack stays with the other and its volume.
  ASSERT_EQ(foreign->MigrateDisks(disks, 1, host, true, false, results, &reboot), 0u);
  EXPECT_EQ(ModelPack("10000000-0000-0000-0000-000000000003")->disks.size(), 1u);
  EXPECT_EQ(ModelPack("10000000-0000-0000-0000-000000000002")->disks.size(), 2u);
  // The last one: the volume follows and the pack is gone.
  disks[0] = Id("20000000-0000-0000-0000-000000000004");
  ASSERT_EQ(foreign->MigrateDisks(disks, 1, host, true, false, results, &reboot), 0u);
  EXPECT_EQ(ModelPack("10000000-0000-0000-0000-000000000003"), nullptr);
  // The host pack has no volume in the fixture, so the one counted here must have come from the
  // emptied pack.
  EXPECT_EQ(ModelPack("10000000-0000-0000-0000-000000000002")->volumes.size(), 1u);
  PackProperties props;
  // The handle outlives the pack it was opened for, and using it then gives kNotFound.
  EXPECT_EQ(foreign->Properties(&props), DiskServiceResult::kNotFound);
  // Into a pack that does not exist.
  auto basic = FindPack("10000000-0000-0000-0000-000000000001");
  disks[0] = Id("20000000-0000-0000-0000-000000000001");
  // A missing target fails the whole call, unlike a missing disk, which shows only in the results.
  EXPECT_EQ(basic->MigrateDisks(disks, 1, Id("10000000-0000-0000-0000-0000000000ff"), true, false,
                                results, &reboot),
            DiskServiceResult::kNotFound);
}

TEST_F(ScriptedDiskServiceTest, CallsChangeTheModelFailOnCueAndAreRecorded) {
  auto basic = FindPack("10000000-0000-0000-0000-000000000001");
  std::unique_ptr<DiskServiceEnum<DiskServiceDisk>> disks;
  ASSERT_EQ(basic->QueryDisks(&disks), 0u);
  std::unique_ptr<DiskServiceDisk> disk;
  ASSERT_EQ(disks->Next(&disk), 0u);
  // The pack has one disk, so the second call is already past the end. Asking once more must give
  // the same answer.
  EXPECT_EQ(disks->Next(&disk), DiskServiceResult::kNoMore);
  ASSERT_EQ(disks->Next(&disk), DiskServiceResult::kNoMore);
  // The first enumerator is used up, so a new one is needed to get the disk again.
  ASSERT_EQ(basic->QueryDisks(&disks), 0u);
  ASSERT_EQ(disks->Next(&disk), 0u);
  ASSERT_EQ(disk->ClearFlags(DiskFlag::kReadOnly), 0u);
  ASSERT_EQ(disk->Online(), 0u);
  DiskProperties props;
  ASSERT_EQ(disk->Properties(&props), 0u);
  EXPECT_EQ(props.status, DiskStatus::kOnline);
  EXPECT_EQ(props.flags, 0u);

  // The planned failure hits its disk only.
  std::unique_ptr<DiskServiceEnum<DiskServiceDisk>> unallocated;
  ASSERT_EQ(service_->QueryUnallocatedDisks(&unallocated), 0u);
  std::unique_ptr<DiskServiceDisk> spare;
  ASSERT_EQ(unallocated->Next(&spare), 0u);
  EXPECT_EQ(spare->Online(), 0x80070013u);
  // The failed call changed nothing: the disk still has the fixture's status 4, which is kOffline.
  ASSERT_EQ(spare->Properties(&props), 0u);
  EXPECT_EQ(props.status, DiskStatus::kOffline);

  // Volumes: names, mount, dismount, delete.
  std::unique_ptr<DiskServiceEnum<DiskServiceVolume>> volumes;
  ASSERT_EQ(basic->QueryVolumes(&volumes), 0u);
  std::unique_ptr<DiskServiceVolume> volume;
  ASSERT_EQ(volumes->Next(&volume), 0u);
  std::unique_ptr<DiskServiceVolumeNames> folders;
  ASSERT_EQ(volume->MountFolders(&folders), 0u);
  std::vector<std::string> names;
  ASSERT_EQ(folders->GuidPathNames(&names), 0u);
  EXPECT_EQ(names.size(), 2u);
  VolumeProperties vprops;
  ASSERT_EQ(volume->Mount(), 0u);
  ASSERT_EQ(volume->Properties(&vprops), 0u);
  EXPECT_EQ(vprops.status, VolumeStatus::kOnline);
  ASSERT_EQ(volume->Dismount(true, true), 0u);
  ASSERT_EQ(volume->Properties(&vprops), 0u);
  EXPECT_EQ(vprops.status, VolumeStatus::kOffline);
  ASSERT_EQ(volume->Delete(true), 0u);
  EXPECT_TRUE(ModelPack("10000000-0000-0000-0000-000000000001")->volumes.empty());
  // Deleting removes the volume from the model but not this handle, whose calls now report
  // kNotFound.
  EXPECT_EQ(volume->Mount(), DiskServiceResult::kNotFound);

  // Only a missing disk can be removed.
  auto host = FindPack("10000000-0000-0000-0000-000000000002");
  // This disk exists but is not missing, and the refusal is also reported as kNotFound. The host's
  // disk, with status 6 and no name in the fixture, is one that can be removed.
  EXPECT_EQ(basic->RemoveMissingDisk(Id("20000000-0000-0000-0000-000000000001")),
            DiskServiceResult::kNotFound);
  EXPECT_EQ(host->RemoveMissingDisk(Id("20000000-0000-0000-0000-000000000002")), 0u);
  EXPECT_TRUE(ModelPack("10000000-0000-0000-0000-000000000002")->disks.empty());

  const std::vector<std::string>& calls = scripted_.Calls();
  // Guards the indexing below, which would be undefined on a shorter record.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "CreateLoader");
  EXPECT_EQ(calls[1], "LoadService");
  EXPECT_EQ(calls.back(),
            "RemoveMissingDisk 20000000-0000-0000-0000-000000000002 from "
            "10000000-0000-0000-0000-000000000002");
  // A bare call name matches a record that goes on with an id and options, so both counts find the
  // same single Dismount. Its two true arguments are recorded as "force permanent".
  EXPECT_EQ(scripted_.CountCalls("Dismount"), 1u);
  EXPECT_EQ(scripted_.CountCalls("Dismount 30000000-0000-0000-0000-000000000001 force permanent"),
            1u);
}

TEST_F(ScriptedDiskServiceTest, PackCreationTakesTheNextPlannedPack) {
  std::unique_ptr<DiskServiceProvider> dynamic;
  ASSERT_TRUE(FindPack("10000000-0000-0000-0000-000000000002", &dynamic));
  std::unique_ptr<DiskServicePack> made;
  ASSERT_EQ(dynamic->CreatePack(&made), 0u);
  PackProperties props;
  ASSERT_EQ(made->Properties(&props), 0u);
  EXPECT_EQ(props.name, "Made");
  EXPECT_EQ(props.status, PackStatus::kOnline);
  // The dynamic provider starts with two packs, and the created one makes three.
  EXPECT_EQ(scripted_.Model().providers[1].packs.size(), 3u);
  // The fixture plans a single new pack, so a second request fails. It must also clear the
  // pointer, which still held the first pack.
  EXPECT_EQ(dynamic->CreatePack(&made), DiskServiceResult::kFailed);
  EXPECT_FALSE(made);
}

}  // namespace
