// Log bundles through the real service, checked with unzip and zipinfo; folder trimming.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/spawned_tool.h"
#include "engine_fixture.h"
#include "platform/env.h"
#include "service/log_engine.h"

namespace {

using enginetest::RunningEngine;
using enginetest::TempFolder;

constexpr int64_t kOld = 1577880000;  // 2020-01-01 12:00 UTC

void MakeLog(const std::string& name, const std::string& text, int64_t mtime = 0) {
  enginetest::WriteFile("qm-logs/" + name, text, 0644);
  if (mtime != 0) {
    struct utimbuf t = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    utime(("qm-logs/" + name).c_str(), &t);
  }
}

std::vector<std::string> Logs() {
  std::vector<std::string> names;
  Env::Default()->ListDir("qm-logs", &names);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Tool(const std::vector<std::string>& argv, int* exitCode) {
  SpawnedTool tool(argv, true);
  *exitCode = tool.Finish(20000);
  return tool.Output();
}

class LogBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir("qm-logs", 0770);
    svc_.reset(new RunningEngine(enginetest::FixedKey(5)));
    ASSERT_EQ(svc_->InitResult(), 0u);
  }
  // Sends a bundle request; the zip bytes go to "bundle.zip". The final status.
  PrimaryProtocol::Status Bundle(int64_t from, int64_t to, bool window) {
    PrimaryProtocol::Request r = mgmt::MakeRequest("logs-1", kLogBundleCommand, svc_->Key());
    if (window) {
      r.add_files()->set_mtime(static_cast<uint64_t>(from));
      r.add_files()->set_mtime(static_cast<uint64_t>(to));
    }
    mgmt::Client client;
    EXPECT_EQ(client.Connect(svc_->Plain(20000)), 0u);
    EXPECT_EQ(client.Send(r), 0u);
    std::string zip;
    PrimaryProtocol::Status st;
    for (;;) {
      st.Clear();
      if (client.ReadStatus(&st) != 0 || st.state() != PrimaryProtocol::STATE_IN_PROGRESS) break;
      EXPECT_LE(st.payload().size(), 15872u + 64u);
      zip += st.payload();
    }
    enginetest::WriteFile("bundle.zip", zip, 0644);
    return st;
  }
  // unzip -t ends with 1 (a warning) for an archive without entries.
  std::vector<std::string> Entries(int wantTestExit = 0) {
    int rc = -1;
    std::string test = Tool({"/usr/bin/unzip", "-t", "bundle.zip"}, &rc);
    EXPECT_EQ(rc, wantTestExit) << test;
    std::string list = Tool({"/usr/bin/zipinfo", "-1", "bundle.zip"}, &rc);
    std::vector<std::string> names;
    size_t at = 0;
    while (at < list.size()) {
      size_t end = list.find('\n', at);
      if (end == std::string::npos) end = list.size();
      if (end > at && list.compare(at, 7, "qm-logs") == 0)
        names.push_back(list.substr(at, end - at));
      at = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempFolder dir_;
  std::unique_ptr<RunningEngine> svc_;
};

TEST_F(LogBundleTest, BundlesTheFilesOfTheWindow) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of the service log\n";
  MakeLog("qmsvc.log", big);
  MakeLog("old.log", "from 2020\n", kOld);
  MakeLog("job-1.log", "");
  mkdir("qm-logs/sub", 0770);

  // No window: every file, folders left out.
  PrimaryProtocol::Status st = Bundle(0, 0, false);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"qm-logs/job-1.log", "qm-logs/old.log",
                                                 "qm-logs/qmsvc.log"}));
  int rc = -1;
  EXPECT_EQ(Tool({"/usr/bin/unzip", "-p", "bundle.zip", "qm-logs/qmsvc.log"}, &rc), big);
  EXPECT_NE(Tool({"/usr/bin/unzip", "-z", "bundle.zip"}, &rc).find(kLogBundleComment),
            std::string::npos);

  // A window in 2020 holds only the file written then.
  st = Bundle(kOld - 60, kOld + 60, true);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Entries(), std::vector<std::string>{"qm-logs/old.log"});

  // A window around now holds the 2020 file too: it changed (was made) just now.
  const int64_t now = time(nullptr);
  st = Bundle(now - 600, now + 600, true);
  EXPECT_EQ(Entries().size(), 3u);
}

TEST_F(LogBundleTest, EmptyFolderGivesAnEmptyArchive) {
  PrimaryProtocol::Status st = Bundle(0, 0, false);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_TRUE(Entries(1).empty());
  int rc = -1;
  EXPECT_NE(Tool({"/usr/bin/unzip", "-t", "bundle.zip"}, &rc).find("zipfile is empty"),
            std::string::npos);
}

// Only regular files whose names an archive may carry are bundled: a link planted in the log
// folder (to the install key, or anywhere) is never followed.
TEST_F(LogBundleTest, LinksAndUnarchivableNamesAreLeftOut) {
  enginetest::WriteFile("qmsvc.id", "SECRET-INSTALL-KEY", 0600);
  MakeLog("good.log", "kept\n");
  MakeLog("back\\slash.log", "odd name\n");
  ASSERT_EQ(symlink("../qmsvc.id", "qm-logs/key.log"), 0);
  const std::string absolute = dir_.Path() + "/qmsvc.id";
  ASSERT_EQ(symlink(absolute.c_str(), "qm-logs/abs.log"), 0);
  ASSERT_EQ(symlink("../qm-logs", "qm-logs/loop.log"), 0);
  PrimaryProtocol::Status st = Bundle(0, 0, false);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE) << st.code();
  EXPECT_EQ(Entries(), std::vector<std::string>{"qm-logs/good.log"});
  int rc = -1;
  EXPECT_EQ(Tool({"/usr/bin/unzip", "-p", "bundle.zip"}, &rc).find("SECRET"), std::string::npos);
}

// Reads of this one file fail with EIO after its first piece.
class FailingLogReads : public EnvWrapper {
 public:
  explicit FailingLogReads(const std::string& name) : EnvWrapper(Env::Default()), name_(name) {}
  int Open(const char* p, int f, mode_t m) override {
    int fd = EnvWrapper::Open(p, f, m);
    const std::string path(p);
    std::lock_guard<std::mutex> hold(lock_);
    if (fd >= 0 && path.size() >= name_.size() &&
        path.compare(path.size() - name_.size(), name_.size(), name_) == 0)
      reads_[fd] = 0;
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      reads_.erase(fd);
    }
    return EnvWrapper::Close(fd);
  }
  ssize_t Read(int fd, void* b, size_t n) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      auto it = reads_.find(fd);
      if (it != reads_.end() && ++it->second > 1) {
        errno = EIO;
        return -1;
      }
    }
    return EnvWrapper::Read(fd, b, n);
  }

 private:
  std::string name_;
  std::mutex lock_;
  std::map<int, int> reads_;
};

// A log that cannot be read fails the bundle with the read's code; a cut entry never passes
// for the whole log.
TEST_F(LogBundleTest, ReadFailureFailsTheBundleWithItsCode) {
  MakeLog("a.log", "first\n");
  MakeLog("bad.log", std::string(100000, 'b'));
  MakeLog("z.log", "last\n");
  FailingLogReads env("qm-logs/bad.log");
  Env* previous = Env::SetCurrent(&env);
  PrimaryProtocol::Status st = Bundle(0, 0, false);
  svc_.reset();  // its threads use the environment until they end
  Env::SetCurrent(previous == Env::Default() ? nullptr : previous);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(st.code(), 68u);  // EIO
}

TEST(LogEngineTrim, CountAndSizeLimits) {
  TempFolder dir;
  mkdir("qm-logs", 0770);
  for (int i = 0; i < 20; ++i)
    MakeLog("w" + std::to_string(100 + i) + ".log", std::string(1000, 'x'), kOld + i);
  MakeLog("qmsvc.log", std::string(1000, 'p'), kOld - 100);
  SettingsSection logging = {{kLogCountLimitKey, "8"}};
  {
    LogEngine engine(nullptr, logging, 0);
    EXPECT_EQ(engine.CountLimit(), 8u);
    engine.TrimLogFolder();
  }
  // 20 - 0.75 * 8 = 14 oldest go; the protected log stays, older as it is.
  std::vector<std::string> left = Logs();
  EXPECT_EQ(left, (std::vector<std::string>{"qmsvc.log", "w114.log", "w115.log", "w116.log",
                                            "w117.log", "w118.log", "w119.log"}));

  // Size: above the limit, the oldest go until at most half of it is left.
  MakeLog("qmsvc.log", std::string(600 * 1024, 'p'), kOld - 100);
  MakeLog("w114.log", std::string(500 * 1024, 'x'), kOld + 14);
  SettingsSection small = {{kLogSizeLimitKey, "1"}};
  {
    LogEngine engine(nullptr, small, 0);
    EXPECT_EQ(engine.SizeLimit(), 1u << 20);
    engine.TrimLogFolder();
  }
  // The protected log alone is above half the limit: every candidate goes, it stays.
  EXPECT_EQ(Logs(), std::vector<std::string>{"qmsvc.log"});
}

TEST(LogEngineTrim, AnIdleEngineTrimsOnItsFirstWakeUp) {
  TempFolder dir;
  mkdir("qm-logs", 0770);
  for (int i = 0; i < 6; ++i) MakeLog("t" + std::to_string(i) + ".log", "x", kOld + i);
  SettingsSection logging = {{kLogCountLimitKey, "4"}};
  LogEngine engine(nullptr, logging, 0);
  engine.SetIdleWait(20);
  ASSERT_TRUE(engine.Start());
  // 6 - 0.75 * 4 = 3 oldest go.
  EXPECT_TRUE(enginetest::WaitFor([] { return Logs().size() == 3; }));
  engine.Join(true);
  EXPECT_EQ(Logs(), (std::vector<std::string>{"t3.log", "t4.log", "t5.log"}));
}

TEST(LogEngineTrim, BadSettingsKeepTheDefaults) {
  SettingsSection logging = {{kLogCountLimitKey, "12abc"}, {kLogSizeLimitKey, "x"}};
  LogEngine engine(nullptr, logging, 0);
  EXPECT_EQ(engine.CountLimit(), kDefaultLogCountLimit);
  EXPECT_EQ(engine.SizeLimit(), kDefaultLogSizeLimit);
}

}  // namespace
