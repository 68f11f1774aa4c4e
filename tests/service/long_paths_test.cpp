// The long-paths switch over the file-backed registry: set where the key opens
// for writing, left alone otherwise, and turned on by the Windows flavour when
// its engine is set up and before jobs of types 17 and 19.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine_fixture.h"
#include "platform/registry.h"
#include "service/long_paths.h"
#include "support/test_util.h"

namespace {

using enginetest::RunningEngine;
using enginetest::TempFolder;
using enginetest::WaitFor;
using testutil::ReadFile;

// Checks the long-paths writer and the engine's use of it against a registry kept as a text file.
// The first test gives the writer one registry text after another and compares its return code,
// the whole file afterwards and the value read back. The second starts engines over a file that
// holds the value as 0, sends them jobs and reads the current registry after each answer.
constexpr char kFileSystem[] = "[SYSTEM\\CurrentControlSet\\Control\\FileSystem]\n";

// Can be called once per case, since create_directories accepts a folder that is already there.
void WriteRegistry(const std::string& text) {
  std::filesystem::create_directories("qm-cfg");
  enginetest::WriteFile(platform::kRegistryFilePath, text);
}

TEST(LongPaths, SetWhereTheKeyOpensForWriting) {
  TempFolder dir;
  const std::string others = "[SOFTWARE\\Other]\nLongPathsEnabled=dword:00000000\nName=text\n";
  struct Case {
    const char* name;
    std::string before;  // empty: no registry file
    int rc;
    std::string after;  // the file afterwards
  } cases[] = {
      {"value added to the key", others + kFileSystem + "Other=dword:00000007\n", 0,
       others + kFileSystem + "Other=dword:00000007\nLongPathsEnabled=dword:00000001\n"},
      {"value replaced in place",
       std::string(kFileSystem) + "longpathsenabled=dword:00000000\nX=dword:2\n" + others, 0,
       std::string(kFileSystem) + "LongPathsEnabled=dword:00000001\nX=dword:2\n" + others},
      {"key names ignore case", "[system\\currentcontrolset\\control\\filesystem]\n", 0,
       "[system\\currentcontrolset\\control\\filesystem]\nLongPathsEnabled=dword:00000001\n"},
      {"no such key", others, ENOENT, others},
      {"read-only key", "[SYSTEM\\CurrentControlSet\\Control\\FileSystem] read-only\n", EACCES,
       "[SYSTEM\\CurrentControlSet\\Control\\FileSystem] read-only\n"},
      {"no registry at all", "", ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the last case, which writes no file: without this it would find the read-only
    // text of the case before it. Removing a file that does not exist is no error, so the first
    // case passes here too.
    std::filesystem::remove(platform::kRegistryFilePath);
    if (!c.before.empty()) WriteRegistry(c.before);
    platform::FileRegistry registry;
    EXPECT_EQ(WriteLongPathsEnabled(&registry), c.rc);
    EXPECT_EQ(ReadFile(platform::kRegistryFilePath), c.after);
    uint32_t value = 9;
    // After a refused write the value must be missing, not 0. In the "no such key" case a value of
    // the same name stands under SOFTWARE\Other, and the lookup must not take that one.
    EXPECT_EQ(registry.GetMachineDword(kLongPathsKey, kLongPathsValue, &value),
              c.rc == 0 ? 0 : ENOENT);
    if (c.rc == 0) {
      EXPECT_EQ(value, 1u);
    }
  }
}

uint32_t LongPaths() {
  uint32_t value = 0;
  // 99 is neither off (0) nor on (1), so a failed read cannot pass for an expected value.
  if (platform::Registry::Current()->GetMachineDword(kLongPathsKey, kLongPathsValue, &value) != 0)
    return 99;
  return value;
}

TEST(LongPaths, WindowsFlavourSetsItAtStartAndBeforeJobsOf17And19) {
  TempFolder dir;
  const std::string off = std::string(kFileSystem) + "LongPathsEnabled=dword:00000000\n";
  WriteRegistry(off);
  {
    RunningEngine linuxEngine(enginetest::FixedKey(4));
    ASSERT_EQ(linuxEngine.InitResult(), 0u);
    PrimaryProtocol::Status st;
    mgmt::RoundTrip(linuxEngine.Plain(), mgmt::MakeRequest("j17", 17, linuxEngine.Key()), &st);
    EXPECT_EQ(LongPaths(), 0u) << "the Linux flavour has no such switch";
  }
  RunningEngine svc(enginetest::FixedKey(4), false,
                    [](ServiceEngine& e) { e.SetFlavour(BuildFlavour::Windows()); });
  ASSERT_EQ(svc.InitResult(), 0u);
  // The Linux engine left the file at 0, so this 1 can only come from the start of the Windows
  // one.
  EXPECT_EQ(LongPaths(), 1u);
  struct Case {
    uint32_t type;
    uint32_t want;
  } cases[] = {{16, 0}, {18, 0}, {17, 1}, {19, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Back to 0 before each job: the start has already set the value to 1, and types 16 and 18
    // would otherwise seem to set it.
    WriteRegistry(off);
    PrimaryProtocol::Status st;
    // Neither job can start here (no worker, no endpoint): each is answered as failed.
    mgmt::RoundTrip(svc.Plain(),
                    mgmt::MakeRequest("job-" + std::to_string(c.type), c.type, svc.Key()), &st);
    EXPECT_EQ(LongPaths(), c.want);
  }
}

}  // namespace
