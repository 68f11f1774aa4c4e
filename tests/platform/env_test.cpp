/*
 * Exercises the real Env against the running system: child processes, files and folders, clocks
 * and random bytes. Spawn cases go through one helper that collects the child's output and exit
 * code under time limits, so a stuck child cannot block the run. The file tests work in a fresh
 * folder under /tmp and remove it at the end. The remaining tests cover a settable clock in
 * FaultEnv, swapping the current Env for a scope, and the mapping between error numbers and names.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "support/test_util.h"

namespace {

// Collects until the read returns 0 or less, so end of file, an error and the 30 second limit all
// end it alike and return what had arrived by then.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  // Bounded: a child that keeps its end open without writing fails the test instead of hanging it.
  while ((n = testutil::ReadWithin(fd, buf, sizeof buf, 30000)) > 0)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

// Runs opts with a stdout pipe; the output, and the exit code in *code.
std::string RunCaptured(SpawnOptions opts, int* code) {
  Env* env = Env::Default();
  // The options are taken by value, so setting this leaves the caller's case untouched.
  opts.want_stdout_pipe = true;
  int out = -1;
  pid_t pid = env->Spawn(opts, &out, nullptr);
  *code = -1;
  if (pid < 0) return "<spawn failed>";
  // The output is drained before waiting. A child that filled the pipe would otherwise block on
  // its write and never exit.
  std::string text = ReadAll(out);
  env->Close(out);
  int status = 0;
  // Through Env's own wait, polled so a hung child is killed instead of hanging the test.
  pid_t r = 0;
  // With WNOHANG a result of 0 means the child is still running. 6000 rounds of 5 ms give it about
  // 30 seconds.
  for (int i = 0; i < 6000 && (r = env->WaitPid(pid, &status, WNOHANG)) == 0; ++i) usleep(5000);
  if (r == 0) testutil::WaitChild(pid, nullptr, 0);
  // The code stays -1 when the child was ended by a signal or had to be given up on, so those
  // cases cannot pass for an exit with 0.
  if (r == pid && WIFEXITED(status)) *code = WEXITSTATUS(status);
  return text;
}

TEST(Env, SpawnWorkingFolderEnvironmentAndSession) {
  char tmpl[] = "/tmp/env.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  struct Case {
    const char* name;
    SpawnOptions opts;
    std::string want;
  };
  std::vector<Case> cases(4);
  cases[0].name = "working folder";
  cases[0].opts.argv = {"/bin/pwd"};
  cases[0].opts.working_dir = dir;
  cases[0].want = dir + "\n";
  cases[1].name = "replaced environment";
  cases[1].opts.argv = {"/usr/bin/env"};
  cases[1].opts.replace_env = true;
  cases[1].opts.env = {"A=1", "QM_HANDLER_TOKEN=t0k"};
  // Exactly these two lines: nothing from the test's own environment may leak through when it is
  // replaced.
  cases[1].want = "A=1\nQM_HANDLER_TOKEN=t0k\n";
  cases[2].name = "arguments pass unchanged, no shell";
  cases[2].opts.argv = {"/bin/echo", "$HOME", "a b", ";", "`id`"};
  // A shell would have expanded $HOME, split at the semicolon and run id. Here echo receives four
  // plain arguments and joins them with spaces.
  cases[2].want = "$HOME a b ; `id`\n";
  cases[3].name = "new session";
  // Field 6 of /proc/PID/stat is the session id, and $$ is the shell's own process id. They are
  // equal only if the shell leads its session.
  cases[3].opts.argv = {"/bin/sh", "-c", "[ $(cut -d' ' -f6 /proc/$$/stat) = $$ ] && echo leader"};
  cases[3].opts.new_session = true;
  cases[3].want = "leader\n";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int code;
    EXPECT_EQ(c.want, RunCaptured(c.opts, &code));
    EXPECT_EQ(0, code);
  }
  // A working folder that does not exist fails the start.
  SpawnOptions bad;
  bad.argv = {"/bin/pwd"};
  bad.working_dir = dir + "/missing";
  EXPECT_EQ(-1, Env::Default()->Spawn(bad, nullptr, nullptr));
  // The folder is entered on the child's side of the start, yet the reason must reach the caller
  // as errno.
  EXPECT_EQ(ENOENT, errno);
  rmdir(dir.c_str());
}

TEST(Env, FilesAreCloseOnExecAndListed) {
  Env* env = Env::Default();
  char tmpl[] = "/tmp/env.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  int fd = env->Open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(3, env->PWrite(fd, "abc", 3, 5));
  struct stat st;
  ASSERT_EQ(0, env->Fstat(fd, &st));
  // Three bytes written at offset 5 end at 8, and the skipped first five read as zeros.
  EXPECT_EQ(8, st.st_size);
  EXPECT_EQ(0, env->Close(fd));
  int fds[2];
  ASSERT_EQ(0, env->Pipe(fds));
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
  env->Close(fds[0]);
  env->Close(fds[1]);

  ASSERT_EQ(0, env->Mkdir((dir + "/sub").c_str(), 0700));
  std::vector<std::string> names;
  ASSERT_EQ(0, env->ListDir(dir.c_str(), &names));
  // Folder listings come in no fixed order, so they are sorted before comparing. The expected list
  // also shows that "." and ".." are left out.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"f", "sub"}), names);
  EXPECT_EQ(-1, env->ListDir((dir + "/none").c_str(), &names));
  EXPECT_EQ(ENOENT, env->LastErrno());

  EXPECT_EQ(0, env->Unlink((dir + "/f").c_str()));
  EXPECT_EQ(0, env->Rmdir((dir + "/sub").c_str()));
  EXPECT_EQ(0, env->Rmdir(dir.c_str()));
}

// Times set in an open folder land on the item itself, a link included, never on what a link
// points at; a sync of the file system reports a bad descriptor.
TEST(Env, TimesInAFolderAndFileSystemSync) {
  Env* env = Env::Default();
  char tmpl[] = "/tmp/env.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  const int made = env->Open((dir + "/f").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(made, 0);
  env->Close(made);
  // The target is relative, so it resolves to the f beside the link.
  ASSERT_EQ(0, env->Symlink("f", (dir + "/l").c_str()));
  const int at = env->Open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(at, 0);
  EXPECT_EQ(0, env->SetFileTimesAt(at, "f", 1000, 2000));
  // If the link were followed, f would end up with 4000 instead of the 2000 set just before.
  EXPECT_EQ(0, env->SetFileTimesAt(at, "l", 3000, 4000));
  struct stat f, l;
  ASSERT_EQ(0, lstat((dir + "/f").c_str(), &f));
  ASSERT_EQ(0, lstat((dir + "/l").c_str(), &l));
  EXPECT_EQ(2000, f.st_mtime);
  EXPECT_EQ(4000, l.st_mtime);
  EXPECT_EQ(-1, env->SetFileTimesAt(at, "none", 1, 1));
  EXPECT_EQ(ENOENT, env->LastErrno());
  EXPECT_EQ(0, env->SyncFs(at));
  env->Close(at);
  // The descriptor was closed one line earlier and nothing has been opened since, so its number is
  // still unused and gives EBADF.
  EXPECT_EQ(-1, env->SyncFs(at));
  EXPECT_EQ(EBADF, env->LastErrno());
  env->Unlink((dir + "/l").c_str());
  env->Unlink((dir + "/f").c_str());
  env->Rmdir(dir.c_str());
}

TEST(Env, ClocksAndRandomBytes) {
  Env* env = Env::Default();
  WallTime w;
  env->UtcNow(&w);
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  EXPECT_EQ(tm.tm_year + 1900, w.year);
  EXPECT_GE(w.month, 1);
  EXPECT_LE(w.month, 12);
  EXPECT_LT(w.millisecond, 1000);
  // Two seconds of slack, since the two clocks are read at different moments and one is cut to
  // whole seconds.
  EXPECT_LE(std::abs(env->NowMicros() / 1000000 - static_cast<int64_t>(now)), 2);

  uint64_t before = env->MonotonicMillis();
  env->SleepMillis(20);
  EXPECT_GE(env->MonotonicMillis() - before, 20u);

  unsigned char a[64] = {0}, b[64] = {0};
  ASSERT_EQ(0, env->RandomBytes(a, sizeof a));
  ASSERT_EQ(0, env->RandomBytes(b, sizeof b));
  // Two fills of 64 random bytes match with a chance of 1 in 2^512, so equal buffers mean that
  // nothing random was written.
  EXPECT_NE(0, memcmp(a, b, sizeof a));
}

TEST(Env, FaultEnvWallClockIsInjectable) {
  FaultEnv env;
  // The 7000 microseconds become the 7 milliseconds checked below. Setting the clock also freezes
  // it, which is why exact values can be compared.
  env.SetWallClockMicros(int64_t{1700000000} * 1000000 + 7000);  // 2023-11-14 22:13:20.007 UTC
  WallTime w;
  env.UtcNow(&w);
  EXPECT_EQ(2023, w.year);
  EXPECT_EQ(11, w.month);
  EXPECT_EQ(14, w.day);
  EXPECT_EQ(22, w.hour);
  EXPECT_EQ(13, w.minute);
  EXPECT_EQ(20, w.second);
  EXPECT_EQ(7, w.millisecond);
  // 20.007 seconds plus 1.5 gives 21.507, so the milliseconds carry into the seconds.
  env.AdvanceClockMillis(1500);
  env.UtcNow(&w);
  EXPECT_EQ(21, w.second);
  EXPECT_EQ(507, w.millisecond);
}

TEST(Env, CurrentCanBeSwappedAndRestored) {
  FaultEnv fault;
  EXPECT_EQ(Env::Default(), Env::Current());
  {
    // The fault Env is declared outside this block, so it outlives the time it is installed as
    // current.
    ScopedEnv scope(&fault);
    EXPECT_EQ(&fault, Env::Current());
  }
  EXPECT_EQ(Env::Default(), Env::Current());
}

TEST(ErrnoNames, BothWays) {
  // On Linux ENOTSUP and EOPNOTSUPP are the same number, and the name given back is EOPNOTSUPP.
  struct {
    int err;
    const char* name;
  } cases[] = {{EACCES, "EACCES"},       {ENOENT, "ENOENT"},      {EAGAIN, "EAGAIN"},
               {EOVERFLOW, "EOVERFLOW"}, {ENOTSUP, "EOPNOTSUPP"}, {ECONNREFUSED, "ECONNREFUSED"}};
  for (const auto& c : cases) {
    EXPECT_STREQ(c.name, ErrnoName(c.err));
    EXPECT_EQ(c.err, ErrnoFromName(c.name));
  }
  // Zero and unknown numbers share a placeholder name. In the other direction an unknown or null
  // name gives 0, which is no error number.
  EXPECT_STREQ("E?", ErrnoName(0));
  EXPECT_STREQ("E?", ErrnoName(99999));
  EXPECT_EQ(0, ErrnoFromName("ENOTANERROR"));
  EXPECT_EQ(0, ErrnoFromName(nullptr));
}

}  // namespace
