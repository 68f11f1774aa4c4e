/*
 * Runs the process, clock, UUID and configuration file helpers against real children, /proc and
 * temporary folders. Errors the system would not give on demand come from a FaultEnv, which a
 * ScopedEnv puts in force for the enclosing block. A child's output is read to its end before its
 * exit code is collected, and both waits are bounded. Some tests change the signal handling or the
 * working folder of the whole process and must put it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "linux/posix_layer.h"
#include "platform/fault_env.h"
#include "support/test_util.h"

namespace {

// Ends at end of file, on a read error or after 30 seconds without data, and returns what has come
// in so far in each case. Also works on regular files, which poll as readable at once.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n = 0;
  short rev = 0;
  // Bounded: a child that keeps its end open without writing fails the test instead of hanging it.
  while (net::PollOne(fd, POLLIN, 30000, &rev) > 0 && (n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (!testutil::WaitChild(pid, &status, 30000) || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Any failure to open gives "<missing>", while an empty file gives an empty string. Links are
// followed, so a link to nothing also counts as missing.
std::string FileText(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string s = ReadAll(fd);
  close(fd);
  return s;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the name into this array, so it cannot be a literal. On failure the path
    // stays empty, and the destructor then runs no command.
    char tmpl[] = "/tmp/posix.XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (!path_.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SpawnWithPipe, PipesStreamsAndDescriptors) {
  // A descriptor without close-on-exec that the child must not get.
  int leak[2];
  ASSERT_EQ(0, pipe(leak));
  int out = -1, in = -1;
  // The shell lists its own descriptors, so a leaked pipe end would show up after 0 1 2. The read
  // waits for the parent's line, and the last echo goes to a stderr that is /dev/null: "oops" must
  // not appear in the text.
  pid_t pid = SpawnWithPipe({"/bin/sh", "-c",
                             "echo out; read line; echo \"got $line\"; readlink /proc/$$/fd/2; ls "
                             "/proc/$$/fd | tr '\\n' ' '; "
                             "echo oops >&2"},
                            false, &out, &in);
  close(leak[0]);
  close(leak[1]);
  ASSERT_GT(pid, 0);
  ASSERT_GE(out, 0);
  ASSERT_GE(in, 0);
  EXPECT_EQ(FD_CLOEXEC, fcntl(out, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(6, write(in, "input\n", 6));
  close(in);
  std::string text = ReadAll(out);
  close(out);
  EXPECT_EQ(0, WaitExit(pid));
  EXPECT_EQ("out\ngot input\n/dev/null\n0 1 2 ", text);
}

TEST(SpawnWithPipe, StdinIsDevNullAndSignalsAreDefault) {
  // Ignored here; the child must get default handling back.
  struct sigaction old_term, old_pipe, ign;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, unlike a handled one, so the spawn has to reset
  // it explicitly.
  sigaction(SIGTERM, &ign, &old_term);
  sigaction(SIGPIPE, &ign, &old_pipe);
  int out = -1;
  pid_t pid =
      SpawnWithPipe({"/bin/sh", "-c", "readlink /proc/$$/fd/0; grep SigIgn /proc/$$/status"}, false,
                    &out, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_GT(pid, 0);
  std::string text = ReadAll(out);
  close(out);
  EXPECT_EQ(0, WaitExit(pid));
  EXPECT_EQ("/dev/null\nSigIgn:\t0000000000000000\n", text);
}

TEST(SpawnWithPipe, FailuresToStart) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int want_errno;
  } cases[] = {
      {"no PATH search", {"sh", "-c", "true"}, ENOENT},
      {"missing program", {"/nonexistent/prog"}, ENOENT},
      {"not executable", {"/proc/self/status"}, EACCES},
      {"empty argument list", {}, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out = -1;
    errno = 0;
    // A failed exec must come back from the call itself as -1 with its errno, not as a child that
    // exits; out stays -1, so there is nothing to close.
    EXPECT_EQ(-1, SpawnWithPipe(c.args, false, &out, nullptr));
    EXPECT_EQ(c.want_errno, errno);
    EXPECT_EQ(-1, out);
  }
  FaultEnv env;
  ScopedEnv scope(&env);
  env.FailAlways("spawn", EAGAIN);
  EXPECT_EQ(-1, SpawnWithPipe({"/bin/true"}, false, nullptr, nullptr));
  EXPECT_EQ(EAGAIN, errno);
}

// The service runs with real uid 0 and the service account as effective uid;
// children take effective root back only when asked.
TEST(SpawnWithPipe, RootFlagRestoresEffectiveIds) {
  if (getuid() != 0) GTEST_SKIP() << "needs real uid 0";
  // The ids change in a forked child, so the test program keeps its own. The child reports through
  // its exit code: 100 or 101 for a step that failed, otherwise 1 for wrong ids in the plain run,
  // 2 in the root run and 3 in both.
  pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    // The group goes first, since the process may no longer change it freely once its effective
    // uid is not 0.
    if (setegid(65534) != 0 || seteuid(65534) != 0) _exit(100);
    int code = 0;
    for (bool root : {false, true}) {
      int out = -1;
      // grep itself, not a shell: shells reset differing effective ids.
      pid_t pid = SpawnWithPipe({"/bin/grep", "-E", "^(Uid|Gid):", "/proc/self/status"}, root, &out,
                                nullptr);
      if (pid < 0) _exit(101);
      std::string text = ReadAll(out);
      close(out);
      int st;
      waitpid(pid, &st, 0);
      // The columns are the real, effective, saved and file system id. Exec copies the effective
      // id into the saved one, hence 65534 three times in the plain run.
      std::string want = root ? "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"
                              : "Uid:\t0\t65534\t65534\t65534\nGid:\t0\t65534\t65534\t65534\n";
      if (text != want) code |= root ? 2 : 1;
    }
    _exit(code);
  }
  EXPECT_EQ(0, WaitExit(tester));
}

TEST(Clock, TicksAreTenMicroseconds) {
  FaultEnv env;
  ScopedEnv scope(&env);
  env.FreezeClock();
  ClockStamp stamp;
  StartClock(&stamp);
  EXPECT_EQ(0u, ElapsedTicks(stamp));
  env.AdvanceClockMillis(1000);
  // One second is 1000000 microseconds, or 100000 ticks of 10; the extra millisecond below adds
  // 100.
  EXPECT_EQ(100000u, ElapsedTicks(stamp));
  EXPECT_EQ(500000u, 5000000u / TickMicroseconds());
  env.AdvanceClockMillis(1);
  EXPECT_EQ(100100u, ElapsedTicks(stamp));
  ReleaseClock(&stamp);
}

TEST(GenerateUuid, FormatsRandomBytes) {
  std::regex lower("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  std::regex upper("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
  std::string a, b, c;
  ASSERT_TRUE(GenerateUuid(&a, false));
  ASSERT_TRUE(GenerateUuid(&b, false));
  ASSERT_TRUE(GenerateUuid(&c, true));
  EXPECT_TRUE(std::regex_match(a, lower)) << a;
  EXPECT_TRUE(std::regex_match(c, upper)) << c;
  EXPECT_NE(a, b);
}

TEST(GenerateUuid, FailsWithoutSixteenBytes) {
  for (const char* op : {"open", "read"}) {
    SCOPED_TRACE(op);
    FaultEnv env;
    ScopedEnv scope(&env);
    env.FailAlways(op, EIO);
    std::string text = "unchanged";
    EXPECT_FALSE(GenerateUuid(&text, true));
    EXPECT_EQ("unchanged", text);
  }
}

TEST(VddkConfig, WritesTheExactText) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string real_dir;
  char buf[4096];
  std::string old_cwd = getcwd(buf, sizeof buf);
  ASSERT_EQ(0, chdir(dir.path().c_str()));
  // The expected text needs the working folder as getcwd reports it, with links resolved, which
  // can differ from dir.path() if /tmp is a link.
  ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
  real_dir = buf;
  const std::string common =
      "vixDiskLib.nfc.AcceptTimeoutMs=300000\n"
      "vixDiskLib.nfc.RequestTimeoutMs=300000\n"
      "vixDiskLib.nfc.ReadTimeoutMs=300000\n"
      "vixDiskLib.nfc.WriteTimeoutMs=300000\n"
      "vixDiskLib.nfcFssrvr.TimeoutMs=600000\n"
      "vixDiskLib.nfcFssrvrWrite.TimeoutMs=600000\n"
      "vixDiskLib.transport.hotadd.NoNfcSession=1\n";
  struct Case {
    const char* file;
    const char* folder;
    bool debug;
    std::string want;
  } cases[] = {
      {"vddk.cfg", "vddk60", false,
       "tmpDirectory=\"" + real_dir + "/vddk60/qm-vddk\"\n" + common +
           "vixDiskLib.transport.LogLevel=2\nvixDiskLib.nfc.LogLevel=2\n"},
      {"debug.cfg", "vddk", true,
       "tmpDirectory=\"" + real_dir + "/vddk/qm-vddk\"\n" + common +
           "vixDiskLib.transport.LogLevel=6\nvixDiskLib.nfc.LogLevel=4\n"},
      {"plain.cfg", nullptr, false,
       "tmpDirectory=\"" + real_dir + "/qm-vddk\"\n" + common +
           "vixDiskLib.transport.LogLevel=2\nvixDiskLib.nfc.LogLevel=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = dir.path() + "/" + c.file;
    ASSERT_TRUE(WriteVddkConfig(path.c_str(), c.folder, c.debug, 65534));
    EXPECT_EQ(c.want, FileText(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(kVddkConfigMode, st.st_mode & 07777);
    if (geteuid() == 0) {
      EXPECT_EQ(0u, st.st_uid);
      EXPECT_EQ(65534u, st.st_gid);
    }
  }
  // Without a readable working folder the work folder is the bare name.
  {
    FaultEnv env;
    ScopedEnv scope(&env);
    env.FailAlways("getcwd", ENOENT);
    std::string path = dir.path() + "/nocwd.cfg";
    ASSERT_TRUE(WriteVddkConfig(path.c_str(), "vddk", false, 0));
    EXPECT_EQ(0u, FileText(path).find("tmpDirectory=\"qm-vddk\"\n"));
  }
  // Leaves the folder before TempDir removes it, or later tests would run in a working folder that
  // no longer exists.
  ASSERT_EQ(0, chdir(old_cwd.c_str()));
}

TEST(VddkConfig, ExistingFileIsLeftAlone) {
  TempDir dir;
  std::string path = dir.path() + "/vddk.cfg";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, write(fd, "mine", 4));
  close(fd);
  // True here means that a file is in place, not that this call wrote it.
  EXPECT_TRUE(WriteVddkConfig(path.c_str(), "vddk", true, 0));
  EXPECT_EQ("mine", FileText(path));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// The work folder belongs to the service account, but the file is written as root:
// a link planted there never makes root create a file elsewhere.
TEST(VddkConfig, PlantedLinksAreNotFollowed) {
  TempDir dir;
  const std::string elsewhere = dir.path() + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir.path() + "/vddk").c_str(), 0755));
  const std::string work = dir.path() + "/vddk/qm-vddk";
  ASSERT_EQ(0, mkdir(work.c_str(), 0770));
  // A dangling link in place of the file names a file root would create.
  ASSERT_EQ(0, symlink((elsewhere + "/victim").c_str(), (work + "/vddk.cfg").c_str()));
  // A plain create would follow the dangling link and make victim. The result is not tested, only
  // what is on disk: no victim, and the link still a link.
  WriteVddkConfig((work + "/vddk.cfg").c_str(), "vddk", false, 65534);
  EXPECT_EQ("<missing>", FileText(elsewhere + "/victim"));
  struct stat st;
  ASSERT_EQ(0, lstat((work + "/vddk.cfg").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The work folder itself replaced by a link to another folder.
  const std::string linked = dir.path() + "/vddk/qm-linked";
  ASSERT_EQ(0, symlink(elsewhere.c_str(), linked.c_str()));
  // Here the link is the parent folder, so refusing links only at the last part of the path would
  // not be enough.
  EXPECT_FALSE(WriteVddkConfig((linked + "/debug.cfg").c_str(), "vddk", true, 65534));
  EXPECT_EQ("<missing>", FileText(elsewhere + "/debug.cfg"));
  // The real folder still gets its file.
  EXPECT_TRUE(WriteVddkConfig((work + "/debug.cfg").c_str(), "vddk", true, 65534));
  EXPECT_EQ(0u, FileText(work + "/debug.cfg").find("tmpDirectory="));
}

TEST(VddkConfig, FailuresLeaveNoFile) {
  TempDir dir;
  struct Case {
    const char* op;
    int err;
  } cases[] = {{"open", EROFS}, {"write", ENOSPC}};
  // When the write fails the file may already be there, so it has to be removed again: a partial
  // one left behind would count as existing at the next call and be accepted as it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FaultEnv env;
    ScopedEnv scope(&env);
    env.FailAlways(c.op, c.err);
    std::string path = dir.path() + "/vddk.cfg";
    EXPECT_FALSE(WriteVddkConfig(path.c_str(), "vddk", false, 0));
    EXPECT_EQ("<missing>", FileText(path));
  }
  // A folder that does not exist.
  std::string path = dir.path() + "/missing/vddk.cfg";
  EXPECT_FALSE(WriteVddkConfig(path.c_str(), "vddk", false, 0));
}

}  // namespace
