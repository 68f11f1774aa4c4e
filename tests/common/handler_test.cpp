#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/background_helper.h"
#include "common/logger.h"
#include "common/request_handler.h"
#include "support/test_util.h"

namespace {

constexpr uint64_t kLongWaitMs = 60000;  // only ever cut short by a wake-up

std::vector<std::string> Lines(const std::string& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 21 ? line.substr(21) : line);
  return out;
}

// The allocation failure cases need the allocator to answer a failed allocation with null,
// as the system allocator does, also under the sanitizers (whose default is to abort).
// Sanitizer builds add these to the options they build into every program.
extern "C" const char* ferro_sanitizer_extra_options() { return "allocator_may_return_null=1"; }

// Runs until stopped, or until released when waitForStop is clear. Its Run uses its own
// members, so it stops and joins its thread before they go away.
class TestHandler : public RequestHandler {
 public:
  TestHandler(Logger* logger, uint64_t bufferSize, bool waitForStop, std::atomic<int>* exits)
      : RequestHandler(logger, bufferSize), wait_for_stop_(waitForStop), exits_(exits) {}
  ~TestHandler() override { Join(true); }

  std::promise<void> release;
  std::atomic<bool> started{false};
  std::atomic<bool> finishedSeenInOnFinished{true};
  std::atomic<int> onFinishedCalls{0};
  bool Running() { return IsRunning(); }
  uint8_t* Buffer() { return buffer_; }

 protected:
  uint32_t Run() override {
    started = true;
    if (wait_for_stop_) {
      while (WaitWhileRunning(kLongWaitMs)) {
      }
    } else {
      release.get_future().wait();
    }
    if (exits_ != nullptr) ++*exits_;
    return 7;
  }
  void OnFinished() override {
    ++onFinishedCalls;
    finishedSeenInOnFinished = finished_;
  }

 private:
  bool wait_for_stop_;
  std::atomic<int>* exits_;
};

// Loops until stopped, counting wake-ups; or ends by itself after `rounds` waits.
class TestHelper : public BackgroundHelper {
 public:
  TestHelper(Logger* logger, int rounds, std::atomic<int>* exits)
      : BackgroundHelper(logger), rounds_(rounds), exits_(exits) {}
  ~TestHelper() override { Stop(true); }
  std::atomic<bool> started{false};
  bool Running() { return IsRunning(); }
  void RunFromHere() { BackgroundHelper::Stop(false); }

 protected:
  uint32_t Run() override {
    started = true;
    if (rounds_ < 0) {
      while (WaitWhileRunning(kLongWaitMs)) {
      }
    } else {
      for (int i = 0; i < rounds_ && WaitWhileRunning(1); ++i) {
      }
    }
    if (exits_ != nullptr) ++*exits_;
    return 3;
  }

 private:
  int rounds_;
  std::atomic<int>* exits_;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/handler_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_path_ = dir_ + "/handler.log";
    logger_ = new Logger(log_path_.c_str(), false, 5);
  }
  void TearDown() override {
    DestroyProcessLogger();
    delete logger_;
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  template <typename Pred>
  static bool Eventually(Pred pred) {
    for (int i = 0; i < 5000; ++i) {
      if (pred()) return true;
      usleep(1000);
    }
    return pred();
  }

  std::string dir_;
  std::string log_path_;
  Logger* logger_ = nullptr;
};

TEST_F(HandlerTest, JoinThreadReturnsTheExitCode) {
  EXPECT_EQ(JoinThread(nullptr), 0u);
  EXPECT_EQ(JoinThread(new ThreadHandle()), 0u);  // a cell without a thread
  ThreadHandle* h = CreateThread(
      [](void*) -> void* { return reinterpret_cast<void*>(uintptr_t(0xDEADBEEF)); }, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(JoinThread(h), 0xDEADBEEFu);
}

TEST_F(HandlerTest, LifecycleStopAndJoin) {
  TestHandler h(logger_, 4096, true, nullptr);
  EXPECT_TRUE(h.IsFinished());  // never started
  ASSERT_NE(h.Buffer(), nullptr);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(Eventually([&] { return h.started.load(); }));
  EXPECT_FALSE(h.IsFinished());
  EXPECT_TRUE(h.Running());
  h.Stop();
  // Finished only after the end-of-run step, which runs OnFinished once.
  ASSERT_TRUE(Eventually([&] { return h.IsFinished(); }));
  EXPECT_EQ(h.onFinishedCalls.load(), 1);
  EXPECT_FALSE(h.finishedSeenInOnFinished.load());
  EXPECT_FALSE(h.Running());
  h.Join(false);
  EXPECT_TRUE(h.IsFinished());
  h.Join(true);  // no thread: nothing happens
  EXPECT_TRUE(Lines(log_path_).empty());
}

TEST_F(HandlerTest, JoinWithoutStopWaitsForRunToEnd) {
  TestHandler h(logger_, 16, false, nullptr);
  ASSERT_TRUE(h.Start());
  auto joined = std::async(std::launch::async, [&] { h.Join(false); });
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(h.Running());  // Join(false) did not stop it
  h.release.set_value();
  joined.get();
  EXPECT_TRUE(h.IsFinished());
  EXPECT_EQ(h.onFinishedCalls.load(), 1);
}

TEST_F(HandlerTest, SecondStartAndUnusableHandlerAreRefused) {
  {
    TestHandler h(logger_, 16, true, nullptr);
    ASSERT_TRUE(h.Start());
    EXPECT_FALSE(h.Start());
    h.Join(true);
  }
  EXPECT_EQ(Lines(log_path_), std::vector<std::string>{"ERR: Invalid handler instance..."});

  // A buffer that cannot be allocated: noted in the process log, Start refused in the handler's.
  std::string processLog = dir_ + "/process.log";
  ASSERT_NE(CreateProcessLogger(processLog.c_str(), false, 5, true), nullptr);
  TestHandler big(logger_, uint64_t(1) << 62, true, nullptr);
  EXPECT_FALSE(big.Start());
  EXPECT_TRUE(big.IsFinished());
  EXPECT_EQ(Lines(processLog), std::vector<std::string>{"ERR: Memory allocation failure..."});
  EXPECT_EQ(Lines(log_path_), (std::vector<std::string>{"ERR: Invalid handler instance...",
                                                        "ERR: Invalid handler instance..."}));

  // Without a logger nothing is written and nothing breaks.
  TestHandler quiet(nullptr, 16, true, nullptr);
  ASSERT_TRUE(quiet.Start());
  EXPECT_FALSE(quiet.Start());
  quiet.Join(true);
}

TEST_F(HandlerTest, ThreadCreationFailureIsReported) {
  // A child without the right to make threads: drop to uid 65534 with no process quota.
  ASSERT_NE(logger_->Open(), nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit none = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    TestHandler h(logger_, 16, true, nullptr);
    if (h.Start()) _exit(11);
    if (!h.IsFinished()) _exit(12);
    TestHelper helper(logger_, -1, nullptr);
    if (helper.Start()) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(pid, &status, 30000)) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Lines(log_path_), (std::vector<std::string>{"ERR: Failed to run handler...",
                                                        "ERR: Failed to run handler..."}));
}

// Relies on the base destructor alone to stop and join its thread: once Run is under way it
// touches none of its own members.
template <class Base>
class Bare : public Base {
 public:
  template <class... BaseArgs>
  explicit Bare(std::atomic<int>* exits, BaseArgs... args) : Base(args...), exits_(exits) {}
  std::atomic<bool> started{false};

 protected:
  uint32_t Run() override {
    std::atomic<int>* exits = exits_;
    started = true;
    while (this->WaitWhileRunning(kLongWaitMs)) {
    }
    ++*exits;
    return 0;
  }

 private:
  std::atomic<int>* exits_;
};

class BareHandler : public Bare<RequestHandler> {
 public:
  BareHandler(Logger* logger, std::atomic<int>* exits) : Bare(exits, logger, uint64_t(16)) {}

 protected:
  void OnFinished() override {}
};

class BareHelper : public Bare<BackgroundHelper> {
 public:
  explicit BareHelper(std::atomic<int>* exits) : Bare(exits, nullptr) {}
};

TEST_F(HandlerTest, DestroyingLiveRequestHandlerStopsAndJoins) {
  std::atomic<int> exits{0};
  auto* h = new BareHandler(logger_, &exits);
  ASSERT_TRUE(h->Start());
  ASSERT_TRUE(Eventually([&] { return h->started.load(); }));
  auto destroyed = std::async(std::launch::async, [&] { delete h; });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(exits.load(), 1);  // the thread ended before the object went away
}

TEST_F(HandlerTest, BackgroundHelperStopsAndJoins) {
  std::atomic<int> exits{0};
  {
    TestHelper h(logger_, -1, &exits);
    ASSERT_TRUE(h.Start());
    EXPECT_FALSE(h.Start());
    ASSERT_TRUE(Eventually([&] { return h.started.load(); }));
    h.Stop(true);
    EXPECT_EQ(exits.load(), 1);
    EXPECT_FALSE(h.Running());
    h.Stop(true);  // no thread: nothing happens
  }
  EXPECT_EQ(Lines(log_path_), std::vector<std::string>{"ERR: Invalid handler instance..."});

  // Stop without wake waits for a loop that ends by itself; its end clears running.
  TestHelper self(logger_, 20, &exits);
  ASSERT_TRUE(self.Start());
  self.RunFromHere();
  EXPECT_EQ(exits.load(), 2);
  EXPECT_FALSE(self.Running());

  // Destroying a helper whose thread still runs stops and joins it first.
  auto* bare = new BareHelper(&exits);
  ASSERT_TRUE(bare->Start());
  ASSERT_TRUE(Eventually([&] { return bare->started.load(); }));
  auto destroyed = std::async(std::launch::async, [&] { delete bare; });
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(exits.load(), 3);
}

}  // namespace
