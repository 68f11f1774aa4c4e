// What each kind of child is started with, and which JVM options pass.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fault_env.h"
#include "primary_constants.h"
#include "service/spawn.h"

namespace {

// Checks how a child's start is planned, without starting one: kind and flags become an option,
// then a folder, program, argument list and environment, which are compared with the expected
// text. Plans depend on what is on disk, such as qm-san or java/libs, so tests that need files
// build them in a throwaway folder that goes with its object. The last test asks Spawner about a
// jar and its JVM options, where each verdict comes with a code.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/spawnplan.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::string& Path() const { return path_; }
  // With folder set, rel itself becomes a folder; otherwise only its parents do, and a one-byte
  // file is written at the end of the path. The unnamed stream closes within its statement, so the
  // file is complete on return.
  std::string Make(const std::string& rel, bool folder) const {
    std::string full = path_ + "/" + rel;
    std::filesystem::create_directories(folder ? std::filesystem::path(full)
                                               : std::filesystem::path(full).parent_path());
    if (!folder) std::ofstream(full) << "x";
    return full;
  }

 private:
  std::string path_;
};

KeyBind TestKey() {
  uint8_t bytes[kKeyBindLength];
  // Gives 1, 8, 15 and so on, the same on each run; the cast keeps the low eight bits of larger
  // values.
  for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return KeyBind(bytes, sizeof bytes);
}

// The upper flag turns -v into -V and -b0 into -B0, but leaves -FX as it is. A kind without a
// worker gives null whatever the flag.
TEST(SpawnPlan, OptionsByKind) {
  struct Case {
    uint32_t kind;
    bool upper;
    const char* want;  // null: no worker
  } cases[] = {
      {kHandlerVddk, false, "-v"},
      {kHandlerVddk67, true, "-V"},
      {kHandlerDirect, false, "-r"},
      {kHandlerDirect, true, "-R"},
      {kHandlerRepository0, false, "-b0"},
      {kHandlerRepository0, true, "-B0"},
      {kHandlerFlrReplay, false, "-FX"},
      {kHandlerFlrReplay, true, "-FX"},
      {kHandlerActive, true, "-D"},
      {kHandlerJava, false, nullptr},
      {13, false, nullptr},
      {0xFFFFFFFFu, true, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = HandlerOption(c.kind, c.upper);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr) << c.kind;
    else
      EXPECT_STREQ(got, c.want) << c.kind << " upper " << c.upper;
  }
}

// Only vddk60/qm-san is created. Plans that name a plain qm succeed although that file does not
// exist, so planning does not depend on it.
TEST(SpawnPlan, WorkerChildByKind) {
  TempFolder base;
  base.Make("vddk60/qm-san", false);
  KeyBind key = TestKey();
  HandlerToken token;
  ASSERT_TRUE(ComputeHandlerToken(key, "job-1", &token));
  const std::string b = base.Path();

  struct Case {
    uint32_t kind;
    bool san, upper;
    const KeyBind* key;
    std::string folder, program, option;
  } cases[] = {
      {kHandlerDirect, false, false, &key, b, b + "/qm", "-r"},
      {kHandlerDirect, false, true, nullptr, b, b + "/qm", "-R"},
      {kHandlerVddk60, true, false, &key, b + "/vddk60", b + "/vddk60/qm-san", "-v"},
      {kHandlerVddk60, false, false, &key, b + "/vddk60", b + "/vddk60/qm", "-v"},
      {kHandlerVddk, true, false, &key, b + "/vddk", b + "/vddk/qm", "-v"},  // no qm-san there
      {kHandlerFlrReplay, false, true, &key, b, b + "/qm", "-FX"},
      {kHandlerTape, true, false, &key, b, b + "/qm", "-t"},  // SAN counts only for VDDK kinds
  };
  // SAN needs three things at once: the flag, a VDDK kind and a qm-san file in that kind's folder.
  // Row three has them all and gets vddk60/qm-san; row five lacks the file and falls back to
  // vddk/qm.
  for (const Case& c : cases) {
    SpawnSettings settings{b, "9446", c.key};
    SpawnPlan plan;
    ASSERT_TRUE(
        PlanHandlerSpawn(BuildFlavour::Linux(), settings, "job-1", c.kind, c.san, c.upper, &plan))
        << c.kind;
    EXPECT_EQ(plan.folder, c.folder);
    EXPECT_EQ(plan.program, c.program);
    // The token never shows on the command line: it ends with the id.
    std::vector<std::string> argv = {c.program, c.option, "127.0.0.1", "9446", "job-1"};
    EXPECT_EQ(plan.argv, argv);
    // Vector equality also fixes the order: library path first, then the token, which is there
    // only when the settings carry a key.
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + c.folder};
    if (c.key != nullptr) env.push_back("QM_HANDLER_TOKEN=" + token);
    EXPECT_EQ(plan.env, env) << c.kind;
    EXPECT_FALSE(plan.inheritEnv);
  }
}

TEST(SpawnPlan, RefusesWhatCannotBeStarted) {
  SpawnSettings settings{"/opt/svc", "9446", nullptr};
  SpawnPlan plan;
  // Each row breaks one rule: the first two pair a good id with a kind that has no worker, the
  // others a usable kind with a bad id.
  struct Case {
    std::string id;
    uint32_t kind;
  } cases[] = {
      {"job-1", kHandlerJava}, {"job-1", 13},        {"../../bin/x", kHandlerDirect},
      {"a b", kHandlerDirect}, {"", kHandlerDirect}, {"..", kHandlerAction},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(
        PlanHandlerSpawn(BuildFlavour::Linux(), settings, c.id, c.kind, false, false, &plan))
        << c.id << " " << c.kind;
  // The Windows build has no second repository option.
  EXPECT_FALSE(PlanHandlerSpawn(BuildFlavour::Windows(), settings, "job-1", kHandlerRepository0,
                                false, false, &plan));
  ASSERT_TRUE(PlanHandlerSpawn(BuildFlavour::Windows(), settings, "job-1", kHandlerVddk67, false,
                               false, &plan));
  // The Windows flavour joins with a back slash and adds .exe, even when the test runs on Linux;
  // unlike the Linux plans above, it inherits the environment.
  EXPECT_EQ(plan.program, "/opt/svc\\qm.exe");
  EXPECT_TRUE(plan.inheritEnv);
}

TEST(SpawnPlan, JavaChild) {
  TempFolder base;
  const std::string java = base.Path() + "/java";
  SpawnSettings settings{base.Path(), "9000", nullptr};
  std::vector<std::string> options = {"-Xmx2g", "-Dfile.encoding=UTF-8"};

  SpawnPlan plan;
  ASSERT_TRUE(PlanJvmSpawn(BuildFlavour::Linux(), settings, "m365-1", "app.jar", options, &plan));
  // Order matters to the java launcher: its own options must come before -jar, as all that follows
  // the jar name goes to the program as arguments.
  std::vector<std::string> want = {java + "/jre/bin/java",
                                   "-Xmx2g",
                                   "-Dfile.encoding=UTF-8",
                                   "-jar",
                                   "app.jar",
                                   "127.0.0.1",
                                   "9000",
                                   "m365-1"};
  EXPECT_EQ(plan.argv, want);
  EXPECT_EQ(plan.folder, java);
  EXPECT_EQ(plan.env, std::vector<std::string>{"LD_LIBRARY_PATH=" + java});

  base.Make("java/libs", true);
  KeyBind key = TestKey();
  // Settings only point to the key, so it must live as long as they are used.
  settings.key = &key;
  ASSERT_TRUE(PlanJvmSpawn(BuildFlavour::Linux(), settings, "m365-1", "app.jar", {}, &plan));
  want = {
      java + "/jre/bin/java", "-cp", "libs/*", "-jar", "app.jar", "127.0.0.1", "9000", "m365-1"};
  EXPECT_EQ(plan.argv, want);
  ASSERT_EQ(plan.env.size(), 2u);
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(plan.env[1].rfind("QM_HANDLER_TOKEN=", 0), 0u);
  // The plan's text form must leave out the token variable, name included.
  EXPECT_EQ(DescribePlan(plan).find("QM_HANDLER_TOKEN"), std::string::npos);

  EXPECT_FALSE(PlanJvmSpawn(BuildFlavour::Linux(), settings, "m365-1", "../app.jar", {}, &plan));
  EXPECT_FALSE(PlanJvmSpawn(BuildFlavour::Linux(), settings, "m/1", "app.jar", {}, &plan));
}

TEST(SpawnPlan, CheckJvmOptionsCodes) {
  TempFolder base;
  base.Make("java/app.jar", false);
  base.Make("java/folder.jar", true);
  SpawnSettings settings{base.Path(), "9446", nullptr};
  Spawner spawner(nullptr, settings);

  std::vector<std::string> hundred(100, "-Xmx1g");
  // These entries are invalid as options too, so getting the too-many code shows that the count is
  // checked first; 100 still passes.
  std::vector<std::string> hundredOne(101, "not-even-an-option");
  struct Case {
    const char* name;
    std::string jar;
    std::vector<std::string> options;
    bool ok;
    uint16_t code;
  } cases[] = {
      {"good",
       "app.jar",
       {"-Xmx2g", "-XX:+HeapDumpOnOutOfMemoryError", "-Dfile.encoding=UTF-8"},
       true,
       0},
      {"exactly 100", "app.jar", hundred, true, 0},
      {"folder part", "sub/x.jar", {}, false, kCodeInvalidJar},
      {"back slash", "sub\\x.jar", {}, false, kCodeInvalidJar},
      {"dot dot", "..", {}, false, kCodeInvalidJar},
      {"missing", "none.jar", {}, false, kCodeMissingJar},
      {"a folder", "folder.jar", {}, false, kCodeMissingJar},
      {"101 before any option is looked at", "app.jar", hundredOne, false, kCodeTooManyJvmOptions},
      {"prohibited", "app.jar", {"-Xmx2g", "-Djava.io.tmpdir=x"}, false, kCodeProhibitedJvmOption},
      {"no dash", "app.jar", {"Xmx2g"}, false, kCodeProhibitedJvmOption},
      {"agent", "app.jar", {"-javaagent:/tmp/a.jar"}, false, kCodeProhibitedJvmOption},
      {"not on the allow-list",
       "app.jar",
       {"-XX:OnOutOfMemoryError=/bin/sh"},
       false,
       kCodeProhibitedJvmOption},
  };
  // One prohibited entry refuses the whole list, even after a good one such as -Xmx2g.
  for (const Case& c : cases) {
    PrimaryProtocol::Request_JavaEndpoint java;
    java.set_jar(c.jar);
    for (const std::string& o : c.options) java.add_jvm_options(o);
    // Starts at a value no row expects, so a passing check must itself set the code to 0.
    uint16_t code = 999;
    EXPECT_EQ(spawner.CheckJvmOptions(java, &code), c.ok) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }

  // A jar the service may not look at.
  FaultEnv fault;
  // The jar does exist in the folder, so the refusal can come only from the failing stat, and
  // EACCES must give a different code from a missing file.
  fault.FailAlways("stat", EACCES);
  Env* old = Env::SetCurrent(&fault);
  PrimaryProtocol::Request_JavaEndpoint java;
  java.set_jar("app.jar");
  uint16_t code = 0;
  // EXPECT rather than ASSERT: a failed check must not leave the test before the old Env is back,
  // as fault is a local object.
  EXPECT_FALSE(spawner.CheckJvmOptions(java, &code));
  Env::SetCurrent(old);
  EXPECT_EQ(code, kCodeJarNotAccessible);
}

}  // namespace
