// Every way the system starts a child, and the daemon's own detach, follow one set of rules:
// only 0-2 (on /dev/null) reach the child, every signal starts at its default and none is
// blocked, and a detached child sits in a session of its own that it does not lead.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process_launcher.h"
#include "support/test_util.h"

namespace {

const std::string kDetacher = std::string(FERRO_BINARY_DIR) + "/tools/detacher/detacher";

// What a starter leaves behind that no child may inherit: an ignored and a blocked signal, and
// a descriptor without close-on-exec. Undone at the end of the scope.
class StarterLeftovers {
 public:
  StarterLeftovers() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR1, &ignore, &old_usr1_);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask_);
    leak_ = open("/dev/zero", O_RDONLY);
  }
  ~StarterLeftovers() {
    close(leak_);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGUSR1, &old_usr1_, nullptr);
  }
  int Leak() const { return leak_; }

 private:
  struct sigaction old_usr1_ = {};
  sigset_t old_mask_;
  int leak_ = -1;
};

// One field of /proc/PID/status ("SigIgn", "SigBlk"); empty when the process is gone.
std::string StatusField(pid_t pid, const std::string& name) {
  std::istringstream in(testutil::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "";
}

// "N:target" for every open descriptor of pid.
std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> fds;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.push_back(e.path().filename().string() + ":" +
                  std::filesystem::read_symlink(e.path(), ec).string());
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The pid of the live process whose command line is exactly `argv`; 0 when there is none.
pid_t FindProcess(const std::vector<std::string>& argv) {
  std::string cmdline;
  for (const std::string& a : argv) cmdline += a + '\0';
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid > 0 && testutil::ReadFile(e.path().string() + "/cmdline") == cmdline) return pid;
  }
  return 0;
}

TEST(Detach, EveryStartFollowsTheSameRules) {
  Env* env = Env::Default();
  // No shell in between: a shell clears the signal mask it inherited.
  std::vector<std::string> child = {"/bin/sleep", ""};
  struct Case {
    const char* name;
    bool detached;
    std::function<pid_t()> start;
  } cases[] = {
      {"spawn", false,
       [&] {
         SpawnOptions opts;
         opts.argv = child;
         return env->Spawn(opts, nullptr, nullptr);
       }},
      {"detached spawn", true,
       [&] {
         SpawnOptions opts;
         opts.argv = child;
         opts.detached = true;
         return env->Spawn(opts, nullptr, nullptr);
       }},
      {"launcher", true,
       [&] {
         platform::DetachedChild detached;
         detached.program = child[0];
         detached.argv = child;
         return platform::LaunchDetached(detached);
       }},
      {"detacher program", true,
       [&] {
         std::vector<std::string> args = {kDetacher};
         args.insert(args.end(), child.begin(), child.end());
         std::vector<char*> argv;
         for (std::string& a : args) argv.push_back(&a[0]);
         argv.push_back(nullptr);
         pid_t pid = fork();
         if (pid == 0) {
           execv(argv[0], argv.data());
           _exit(127);
         }
         int status = 0;
         return testutil::WaitChild(pid, &status, 30000) && WIFEXITED(status) &&
                        WEXITSTATUS(status) == 0
                    ? pid
                    : -1;
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A sleep of 30 s whose command line names this test and round.
    child[1] = "30.0" + std::to_string(getpid()) + std::to_string(++round);
    pid_t started;
    std::string leak;
    {
      StarterLeftovers leftovers;
      leak = std::to_string(leftovers.Leak());
      started = c.start();
    }
    ASSERT_GT(started, 0);
    // Stopped by its pid when the scope ends (and reaped when it is ours).
    std::unique_ptr<testutil::ChildGuard> stopper;
    if (!c.detached) stopper.reset(new testutil::ChildGuard(started));
    pid_t pid = 0;
    ASSERT_TRUE(testutil::WaitFor([&] { return (pid = FindProcess(child)) > 0; }, 15000));
    if (c.detached) stopper.reset(new testutil::ChildGuard(pid));

    EXPECT_EQ(StatusField(pid, "SigIgn"), "0000000000000000") << "an ignored signal was inherited";
    EXPECT_EQ(StatusField(pid, "SigBlk"), "0000000000000000") << "a blocked signal was inherited";
    EXPECT_EQ(Descriptors(pid),
              (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}))
        << "descriptor " << leak << " of the starter must not reach the child";
    if (c.detached) {
      EXPECT_NE(getsid(pid), getsid(0)) << "a new session";
      EXPECT_NE(getsid(pid), pid) << "not its leader";
      EXPECT_NE(started, pid) << "the started pid is the ended middle process";
    } else {
      EXPECT_EQ(started, pid);
      EXPECT_EQ(getsid(pid), getsid(0));
    }
  }
}

// Without /dev/null a detached process cannot fill 0-2: it must stop rather than go on with
// them closed, where the next file it opens would become its standard input or output.
TEST(Detach, RefusedWithoutANullDevice) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A mount namespace of the child's own, whose /dev is empty.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
      _exit(3);
    const int rc = Env::Default()->EnterDetachedState();
    _exit(rc == -1 && errno == ENOENT ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(pid, &status, 30000));
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
