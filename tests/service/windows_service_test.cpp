// The Windows build's entry over the service control stand-in: options, install,
// update and uninstall, the service's status reports, hooks, and its log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "engine_fixture.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/service_control.h"
#include "service/file_engine.h"
#include "service/ping_reply.h"
#include "service/windows_service.h"

namespace {

using enginetest::TempFolder;

// Captures what the entry prints.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  ~Captured() { std::fclose(file_); }
  FILE* File() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  FILE* file_;
};

class WindowsEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enginetest::WriteFile("certificate.pem", enginetest::SharedCertificatePem());
    std::string uuid;
    ASSERT_TRUE(CreateIdsFile(&uuid));
    opts_.out = out_.File();
    opts_.err = err_.File();
    opts_.uninstallPollMs = 20;
    opts_.uninstallWaitMs = 10000;
  }
  int Run(std::vector<std::string> args) {
    std::vector<const char*> argv = {program_.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    WindowsService entry(&scm_, opts_);
    return entry.Main(static_cast<int>(argv.size()), argv.data());
  }
  void Script(const std::string& line) {
    enginetest::WriteFile("fixture.txt", line);
    ASSERT_TRUE(scm_.LoadFixture("fixture.txt"));
  }

  TempFolder dir_;
  std::string program_ = dir_.Path() + "/qmsvc.exe";
  ScriptedServiceControl scm_{dir_.Path() + "/qmsvc.exe"};
  Captured out_, err_;
  WindowsEntryOptions opts_;
};

TEST_F(WindowsEntryTest, OptionsInstallUpdateUninstall) {
  EXPECT_EQ(Run({"-V"}), 0);
  EXPECT_EQ(out_.Text(), "Ostrel Backup & Replication Ferrovan (version " +
                             std::string(kBuildVersionText) + ")\n");

  // Ports longer than five digits, with letters, or beyond 65535 install nothing.
  for (const char* bad : {"123456", "12a", "70000"}) {
    EXPECT_EQ(Run({"install", bad}), 255) << bad;
    EXPECT_FALSE(scm_.Installed("qmsvc")) << bad;
  }
  ASSERT_EQ(Run({"INSTALL", "9500"}), 0);
  ServiceConfig config;
  ASSERT_TRUE(scm_.Installed("qmsvc", &config));
  EXPECT_EQ(config.command, "\"" + program_ + "\" 9500");
  EXPECT_EQ(config.displayName, "Ostrel Backup & Replication Ferrovan");
  EXPECT_EQ(config.description, kWindowsServiceDescription);
  EXPECT_EQ(config.start, kServiceAutoStart);
  EXPECT_EQ(config.type, kServiceOwnProcess);
  EXPECT_EQ(config.dependencies, "lanmanworkstation");
  EXPECT_EQ(config.account, "LocalSystem");
  EXPECT_EQ(config.failureResetSeconds, 60u);
  EXPECT_EQ(config.restartDelayMs, 60000u);
  // Installing twice fails; an update rewrites the command.
  EXPECT_EQ(Run({"install"}), 255);
  ASSERT_EQ(Run({"update"}), 0);
  ASSERT_TRUE(scm_.Installed("qmsvc", &config));
  EXPECT_EQ(config.command, "\"" + program_ + "\"");
  // The folders are made before any of it.
  struct stat st;
  for (const char* f : {"qm-base", "qm-logs", "qm-mount", "qm-meta"})
    EXPECT_EQ(stat(f, &st), 0) << f;

  // A stopped service is deleted at once; a manager that cannot be opened changes nothing.
  Script("OpenManager EACCES");
  EXPECT_EQ(Run({"uninstall"}), 255);
  EXPECT_TRUE(scm_.Installed("qmsvc"));
  EXPECT_EQ(Run({"uninstall"}), 0);
  EXPECT_FALSE(scm_.Installed("qmsvc"));
  EXPECT_NE(err_.Text().find("Failed to open SCM database (13)"), std::string::npos);
}

TEST_F(WindowsEntryTest, KeyFromArgumentOrStandardInput) {
  // "-b -" takes the password from standard input; the key is the one that password gives.
  FILE* in = std::tmpfile();
  std::fputs("s3cret pass\n", in);
  std::rewind(in);
  opts_.in = in;
  ASSERT_EQ(Run({"-b", "-"}), 0);
  std::fclose(in);
  std::string printed = out_.Text();
  ASSERT_EQ(printed.size(), 36u + 1 + 128 + 1);
  const std::string uuid = printed.substr(0, 36);
  KeyBind want;
  const std::string password = "s3cret pass";
  ASSERT_TRUE(DeriveKeyBind(reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                            uuid, &want));
  std::unique_ptr<KeyBind> stored = mgmt::KeyFromIdsFile("qmsvc.id");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::memcmp(stored->Data(), want.Data(), KeyBind::Length()), 0);

  // Nothing on standard input: no key.
  FILE* empty = std::tmpfile();
  opts_.in = empty;
  EXPECT_EQ(Run({"-b", "-"}), 1);
  std::fclose(empty);
}

TEST_F(WindowsEntryTest, ServiceStartsServesAndStops) {
  enginetest::WriteFile("pre.sh", "#!/bin/sh\necho started > pre-ran\n", 0755);
  enginetest::WriteFile("post.sh", "#!/bin/sh\necho stopped > post-ran\n", 0755);
  ASSERT_EQ(Run({"install"}), 0);
  ASSERT_EQ(Run({"-b", "pass"}), 0);
  std::atomic<ServiceEngine*> engine{nullptr};
  opts_.tuneEngine = [&](ServiceEngine& e) {
    ServiceLimits limits;
    limits.pollTimeoutMs = 200;
    limits.closeDrainSeconds = 0;
    e.SetLimits(limits);
    engine.store(&e);
  };
  int exitCode = -1;
  testutil::JoiningThread service([&] {
    exitCode = Run({"0", dir_.Path() + "/pre.sh", dir_.Path() + "/post.sh"});
  });
  service.OnUnwind([&] {
    scm_.WaitForState(kServiceRunning, 20000);
    scm_.Control("qmsvc", kControlStop);
  });
  ASSERT_TRUE(scm_.WaitForState(kServiceRunning, 20000));
  EXPECT_EQ(testutil::ReadFile("pre-ran"), "started\n");
  ASSERT_NE(engine.load(), nullptr);

  // It serves: a ping, and an upload left hanging that the stop must end.
  mgmt::ClientOptions o;
  o.port = engine.load()->Port();
  std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile("qmsvc.id");
  PrimaryProtocol::Status st;
  ASSERT_EQ(mgmt::RoundTrip(o, mgmt::MakeRequest("p", 0, key.get()), &st), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  // File-level recovery asks this manager for the iSCSI initiator service, not installed here.
  PrimaryProtocol::Request flr = mgmt::MakeRequest("f", 89);
  flr.mutable_flr_request()->mutable_list()->set_iqn("iqn.x");
  mgmt::SignRequest(*key, &flr);
  ASSERT_EQ(mgmt::RoundTrip(o, flr, &st), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(st.code(), 1u);
  mgmt::Client upload;
  ASSERT_EQ(upload.Connect(o), 0u);
  PrimaryProtocol::Request first = mgmt::MakeRequest("u", kFileWriteBase, key.get());
  first.add_files()->set_path("hanging");
  first.mutable_files(0)->set_size(10);
  ASSERT_EQ(upload.Send(first), 0u);
  // The upload has begun once its temporary file exists.
  ASSERT_TRUE(enginetest::WaitFor([] {
    std::vector<std::string> names;
    Env::Default()->ListDir("qm-base", &names);
    return !names.empty();
  }));

  // Uninstall stops the running service first.
  WindowsEntryOptions tool = opts_;
  tool.tuneEngine = nullptr;
  WindowsService manager(&scm_, tool);
  const char* argv[] = {program_.c_str(), "uninstall"};
  EXPECT_EQ(manager.Main(2, argv), 0);
  service.join();
  EXPECT_EQ(exitCode, 0);
  EXPECT_FALSE(scm_.Installed("qmsvc"));
  EXPECT_EQ(testutil::ReadFile("post-ran"), "stopped\n");

  std::vector<ServiceStatusRecord> h = scm_.History();
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[0].state, kServiceStartPending);
  EXPECT_EQ(h[0].waitHint, 300000u);
  EXPECT_EQ(h[0].checkPoint, 0u);
  EXPECT_EQ(h[1].state, kServiceRunning);
  EXPECT_EQ(h[1].controlsAccepted, kAcceptStop | kAcceptShutdown);
  EXPECT_EQ(h[2].state, kServiceStopPending);  // the control handler's answer
  EXPECT_EQ(h[3].state, kServiceStopPending);  // after the post-stop command
  EXPECT_EQ(h[3].checkPoint, 1u);
  EXPECT_EQ(h[4].state, kServiceStopped);
  EXPECT_EQ(h[4].controlsAccepted, 0u);
  for (const ServiceStatusRecord& r : h) EXPECT_EQ(r.serviceType, kServiceTypeReported);

  // The log was open until every engine thread had ended: the file engine's last line is in it.
  const std::string log = testutil::ReadFile("qm-logs/qmsvc.log");
  EXPECT_NE(log.find("Version " + std::string(kBuildVersionText)), std::string::npos);
  EXPECT_NE(log.find("Windows Server 2016/2019"), std::string::npos);
  EXPECT_NE(log.find("Failed to receive chunk of differential base file"), std::string::npos);
  EXPECT_NE(log.find("Failed to open MS iSCSI service (2)..."), std::string::npos);
  EXPECT_NE(log.find("Flr support check failed (f)..."), std::string::npos);
  EXPECT_TRUE(scm_.Events().empty());
}

TEST_F(WindowsEntryTest, FailedStartsAreReportedAsEvents) {
  // The port is taken: the engine does not start, the service reports stopped.
  int busy = -1;
  ASSERT_EQ(net::ListenTcp(std::string(), 0, 1, &busy), 0);
  const std::string port = std::to_string(net::LocalPort(busy));
  EXPECT_EQ(Run({port}), 0);
  net::CloseSocket(busy);
  std::vector<ServiceStatusRecord> h = scm_.History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].state, kServiceStartPending);
  EXPECT_EQ(h[1].state, kServiceStopped);
  std::vector<ServiceEvent> events = scm_.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, kServiceEventId);
  EXPECT_EQ(events[0].strings,
            (std::vector<std::string>{"qmsvc", "InitializeEngine failed with 1"}));

  // No dispatcher: an event and 255.
  Script("StartDispatcher EACCES");
  EXPECT_EQ(Run({}), 255);
  events = scm_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].strings[1], "StartServiceCtrlDispatcher failed with 13");
  // Nor can the event be written: the error stream says so.
  Script("StartDispatcher EACCES\nReportEvent EIO");
  EXPECT_EQ(Run({}), 255);
  EXPECT_NE(err_.Text().find("Failed to send service event (5)"), std::string::npos);
}

TEST_F(WindowsEntryTest, AnyEntryServesAsADataFolderAndOnlyAFailedCreationStopsTheStart) {
  // A file of a data folder's name is taken as it is.
  enginetest::WriteFile("qm-meta", "x");
  EXPECT_EQ(Run({"install"}), 0) << err_.Text();
  EXPECT_TRUE(scm_.Installed("qmsvc"));
  struct stat st;
  ASSERT_EQ(stat("qm-meta", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A folder that cannot be made stops the start with its code.
  ASSERT_EQ(system("rm -rf qm-base"), 0);
  ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = setuid(65534) == 0 ? Run({"update"}) : 100;
    std::fflush(err_.File());
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_NE(
      err_.Text().find("Failed to create directory \"qm-base\" (" + std::to_string(EACCES) + ")"),
      std::string::npos)
      << err_.Text();
}

TEST(WindowsEdition, ByVersionAndProductType) {
  struct Case {
    OsVersion v;
    const char* want;
  } cases[] = {
      {{10, 0, 1, true}, "10 SP1+"},
      {{10, 0, 0, false}, "Server 2016/2019"},
      {{6, 3, 0, true}, "8.1"},
      {{6, 2, 2, false}, "Server 2012"},
      {{6, 1, 0, false}, "Server 2008 R2"},
      {{6, 0, 0, true}, "Vista"},
      {{5, 2, 0, true}, "XP or older"},
      {{5, 2, 0, false}, "Server 2003 R2"},
      {{5, 1, 0, false}, "Server 2003 or older"},
      {{11, 0, 0, true}, "10 SP1+"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(WindowsService::Edition(c.v), c.want) << c.v.major << "." << c.v.minor;
}

}  // namespace
