// Real detached children: a stub worker and a stub Java runtime report the
// command line, folder, environment, session and descriptors they got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "linux/service_program.h"
#include "service/spawn.h"

namespace {

using qmsvc_test::ReadReport;
using qmsvc_test::Report;

// Starts real child processes through Spawner and compares what each stub writes down about itself
// with what the caller asked for. SetUp makes a fresh base folder and a fixed key, the tests plant
// stubs at the paths where the spawner looks, and ReadReport finds a report by the stub's path.
// The stubs have to be in place before the spawn. The last test turns this round: there a missing
// report shows that nothing ran.
class SpawnLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array;
    // base_ copies the name before the array goes.
    char tmpl[] = "/tmp/spawnlaunch.XXXXXX";
    base_ = mkdtemp(tmpl);
    uint8_t bytes[kKeyBindLength];
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(255 - i);
    key_.reset(new KeyBind(bytes, sizeof bytes));
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::string Stub(const std::string& rel) { return qmsvc_test::WriteStub(base_ + "/" + rel); }

  std::string base_;
  // The spawner settings borrow this key as a raw pointer, so the fixture owns it for longer than
  // a spawner local to a test.
  std::unique_ptr<KeyBind> key_;
};

TEST_F(SpawnLaunch, WorkerGetsExactlyItsCommandLineFolderAndEnvironment) {
  std::string program = Stub("qm");
  std::string sanProgram = Stub("vddk60/qm-san");
  // A descriptor without close-on-exec must not reach the child.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);

  Spawner spawner(nullptr, SpawnSettings{base_, "9446", key_.get()});
  HandlerToken token;
  ASSERT_TRUE(ComputeHandlerToken(*key_, "job-7", &token));

  struct Case {
    uint32_t kind;
    bool san, upper;
    std::string program, folder, option;
  } cases[] = {
      {kHandlerDirect, false, false, program, base_, "-r"},
      {kHandlerVddk60, true, true, sanProgram, base_ + "/vddk60", "-V"},
  };
  // The second row traces all switches: kind VDDK60 with san and upper runs qm-san from
  // base/vddk60 with -V, in that folder.
  for (const Case& c : cases) {
    pid_t pid = spawner.SpawnHandler("job-7", c.kind, c.san, c.upper);
    ASSERT_GT(pid, 0);
    Report r;
    ASSERT_TRUE(ReadReport(c.program, &r)) << c.program;
    EXPECT_EQ(r.argv,
              (std::vector<std::string>{c.program, c.option, "127.0.0.1", "9446", "job-7"}));
    EXPECT_EQ(r.cwd, c.folder);
    // The whole environment is compared, so a single variable inherited from the test process
    // fails the check.
    EXPECT_EQ(r.env, (std::vector<std::string>{"LD_LIBRARY_PATH=" + c.folder,
                                               "QM_HANDLER_TOKEN=" + token}));
    EXPECT_NE(r.sid, getsid(0));
    EXPECT_EQ(r.euid, 0);
    ASSERT_GE(r.fds.size(), 3u);
    // An entry is number, colon, target: from "0:/dev/null" stoi reads 0 and substr the path.
    // Above 2 only a target containing "/fd" passes, so the leaked descriptor, which points to
    // /dev/null, would fail here.
    for (const std::string& fd : r.fds) {
      int n = std::stoi(fd);
      if (n <= 2)
        EXPECT_EQ(fd.substr(fd.find(':') + 1), "/dev/null") << fd;
      else
        EXPECT_NE(fd.find("/fd"), std::string::npos) << "stray descriptor " << fd;
    }
  }
  close(leak);
}

TEST_F(SpawnLaunch, JavaProcessWithClassPathAndNoKey) {
  std::string java = Stub("java/jre/bin/java");
  // The libs folder is what puts -cp into the command line. Its star arrives unexpanded.
  std::filesystem::create_directories(base_ + "/java/libs");
  std::ofstream(base_ + "/java/app.jar") << "jar";
  Spawner spawner(nullptr, SpawnSettings{base_, "9000", nullptr});

  PrimaryProtocol::Request_JavaEndpoint endpoint;
  endpoint.set_jar("app.jar");
  endpoint.add_jvm_options("-Xmx1g");
  uint16_t code = 1;
  ASSERT_TRUE(spawner.CheckJvmOptions(endpoint, &code));
  ASSERT_GT(spawner.SpawnJvm("m365-2", "app.jar", {"-Xmx1g"}), 0);
  Report r;
  ASSERT_TRUE(ReadReport(java, &r));
  EXPECT_EQ(r.argv, (std::vector<std::string>{java, "-Xmx1g", "-cp", "libs/*", "-jar", "app.jar",
                                              "127.0.0.1", "9000", "m365-2"}));
  EXPECT_EQ(r.cwd, base_ + "/java");
  EXPECT_EQ(r.env, std::vector<std::string>{"LD_LIBRARY_PATH=" + base_ + "/java"});
}

TEST_F(SpawnLaunch, RefusedSpawnsStartNothing) {
  // Both stubs exist, so a spawn let through would leave a report.
  std::string program = Stub("qm");
  std::string java = Stub("java/jre/bin/java");
  Spawner spawner(nullptr, SpawnSettings{base_, "9446", key_.get()});
  // The Java kind is no worker, a bad id never becomes an argument, and a
  // prohibited option never reaches the runtime.
  EXPECT_EQ(spawner.SpawnHandler("job-1", kHandlerJava, false, false), -1);
  EXPECT_EQ(spawner.SpawnHandler("job-1", 40, false, false), -1);
  EXPECT_EQ(spawner.SpawnHandler("../job", kHandlerDirect, false, false), -1);
  EXPECT_EQ(spawner.SpawnJvm("m365-3", "app.jar", {"-javaagent:/tmp/x.jar"}), -1);
  // Gives a wrongly started child time to write its report; checked at once, its absence would
  // prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(access((program + ".report").c_str(), F_OK), 0);
  EXPECT_NE(access((java + ".report").c_str(), F_OK), 0);
}

}  // namespace
