// The Windows flavour starts its children from one command line through the
// process creator: what a real child gets (arguments, folder, environment), the
// kinds it maps, and the creations that fail before any process exists.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "engine_fixture.h"
#include "linux/service_program.h"
#include "platform/process_launcher.h"
#include "service/spawn.h"
#include "service/windows_command_line.h"
#include "support/test_util.h"

namespace {

using enginetest::TempFolder;
using enginetest::WaitFor;

using qmsvc_test::Report;
using qmsvc_test::WriteStub;

// What the stub at `program` was started with; its report is removed for the next start.
bool TakeReport(const std::string& program, Report* r) {
  *r = Report();
  if (!qmsvc_test::ReadReport(program, r)) return false;
  unlink((program + ".report").c_str());
  return true;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class WindowsSpawn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    uint8_t bytes[kKeyBindLength];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 3 + 1);
    key_.reset(new KeyBind(bytes, sizeof bytes));
    settings_ = SpawnSettings{dir_.Path(), "9446", key_.get()};
    // The service's own environment reaches the child.
    setenv("FERRO_SERVICE_MARK", "kept", 1);
  }
  void TearDown() override { unsetenv("FERRO_SERVICE_MARK"); }
  std::string Token(const std::string& id) {
    HandlerToken t;
    EXPECT_TRUE(ComputeHandlerToken(*key_, id, &t));
    return "QM_HANDLER_TOKEN=" + t;
  }

  TempFolder dir_;
  std::unique_ptr<KeyBind> key_;
  SpawnSettings settings_;
};

TEST_F(WindowsSpawn, WorkersStartFromTheirCommandLine) {
  const std::string worker = WriteStub(dir_.Path() + "/qm.exe");
  Spawner spawner(nullptr, settings_, BuildFlavour::Windows());
  struct Case {
    uint32_t kind;  // the service's numbering
    bool upper;
    const char* option;
  } cases[] = {
      {kHandlerDirect, false, "-r"},     {kHandlerVddk60, true, "-V"},
      {kHandlerRepository, false, "-b"}, {kHandlerTape, true, "-T"},
      {kHandlerFlrReplay, false, "-FX"}, {kHandlerProxy, false, "-p"},
      {kHandlerAction, true, "-A"},      {kHandlerActive, false, "-d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::string id = std::string("job") + c.option;
    ASSERT_GT(spawner.SpawnHandler(id, c.kind, true, c.upper), 0);
    Report r;
    ASSERT_TRUE(TakeReport(worker, &r));
    EXPECT_EQ(r.argv, (std::vector<std::string>{worker, c.option, "127.0.0.1", "9446", id}));
    EXPECT_EQ(r.cwd, dir_.Path());
    EXPECT_TRUE(Has(r.env, Token(id)));
    EXPECT_TRUE(Has(r.env, "FERRO_SERVICE_MARK=kept"));
  }
  // Kinds the Windows build does not have start nothing.
  for (uint32_t kind : {uint32_t{kHandlerRepository0}, uint32_t{kHandlerJava}, 13u}) {
    EXPECT_EQ(spawner.SpawnHandler("job-x", kind, false, false), -1) << kind;
  }
  EXPECT_FALSE(
      testutil::WaitFor([&] { return access((worker + ".report").c_str(), F_OK) == 0; }, 500));
}

TEST_F(WindowsSpawn, ProgramIsFoundAsTheSystemFindsIt) {
  Spawner spawner(nullptr, settings_, BuildFlavour::Windows());
  // Nothing to start: the creation fails at once, no process exists.
  errno = 0;
  EXPECT_EQ(spawner.SpawnHandler("job-1", kHandlerDirect, false, false), -1);
  EXPECT_EQ(errno, ENOENT);
  // A file that cannot be executed.
  enginetest::WriteFile("qm.exe", "data", 0600);
  errno = 0;
  EXPECT_EQ(spawner.SpawnHandler("job-1", kHandlerDirect, false, false), -1);
  EXPECT_EQ(errno, EACCES);
  unlink("qm.exe");
  // A Linux program has no ".exe": the worker "qm" beside the service serves.
  const std::string bare = WriteStub(dir_.Path() + "/qm");
  ASSERT_GT(spawner.SpawnHandler("job-2", kHandlerDirect, false, false), 0);
  Report r;
  ASSERT_TRUE(TakeReport(bare, &r));
  EXPECT_EQ(r.argv.at(0), bare);
  EXPECT_EQ(r.argv.at(4), "job-2");
}

TEST_F(WindowsSpawn, JavaStartsInItsFolderWithTheClassPathWhenLibsExist) {
  const std::string java = WriteStub(dir_.Path() + "/java/jre/bin/java.exe");
  Spawner spawner(nullptr, settings_, BuildFlavour::Windows());
  for (bool libs : {false, true}) {
    SCOPED_TRACE(libs);
    if (libs) std::filesystem::create_directories(dir_.Path() + "/java/libs");
    ASSERT_GT(spawner.SpawnJvm("m365-1", "app.jar", {"-Xmx2g", "-Dfile.encoding=UTF-8"}), 0);
    Report r;
    ASSERT_TRUE(TakeReport(java, &r));
    std::vector<std::string> want = {java, "-Xmx2g", "-Dfile.encoding=UTF-8"};
    if (libs) want.insert(want.end(), {"-cp", "libs/*"});
    want.insert(want.end(), {"-jar", "app.jar", "127.0.0.1", "9446", "m365-1"});
    EXPECT_EQ(r.argv, want);
    EXPECT_EQ(r.cwd, dir_.Path() + "/java");
    EXPECT_TRUE(Has(r.env, Token("m365-1")));
  }
  // An option of the deny list starts nothing.
  EXPECT_EQ(spawner.SpawnJvm("m365-2", "app.jar", {"-javaagent:x"}), -1);
}

TEST(WindowsCommandLineSplit, QuotedArgumentsComeBackUnchanged) {
  const std::vector<std::string> args = {"plain",    "two words", "quote\"inside", "trailing\\",
                                         "a\\\\\"b", "",          "x\\y"};
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + QuoteWindowsArgument(a);
  EXPECT_EQ(platform::SplitWindowsCommandLine(line), args);
  EXPECT_EQ(platform::SplitWindowsCommandLine("  \".\\qm.exe\"\t-r  127.0.0.1 "),
            (std::vector<std::string>{".\\qm.exe", "-r", "127.0.0.1"}));
  EXPECT_TRUE(platform::SplitWindowsCommandLine("   ").empty());
}

}  // namespace
