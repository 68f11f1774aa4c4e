/*
 * Runs the retrying file operations and the file copy against real files in a temporary folder
 * while a replaceable environment injects errors. A test prepares its files with plain system
 * calls, installs a FaultEnv through ScopedEnv, sets the call that is to fail, and then checks the
 * result, errno, and the calls and pauses that were counted. Pauses are counted by that
 * environment, which is how the long retry runs are measured. The copy tests also check that a
 * failed copy leaves the old destination and no stray file. The last test maps errno values to
 * status numbers.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/file_ops.h"
#include "platform/fault_env.h"
#include "support/test_util.h"

namespace {

class FileOpsTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fileops.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Put(const std::string& name, const std::string& data) {
    // Calls the system directly, not through the current Env, so preparing a file neither trips an
    // injected error nor adds to the call counts.
    int fd = open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    close(fd);
  }
  std::string Get(const std::string& name) {
    std::string out;
    int fd = open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    // A marker that tells a missing file from an empty one, which gives an empty string.
    if (fd < 0) return "<missing>";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }
  // Names in the test folder, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    // Lists through the default environment, so faults set for the code under test do not disturb
    // the check.
    Env::Default()->ListDir(dir_.c_str(), &names);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  // Has no effect until a test installs it with ScopedEnv.
  FaultEnv env_;
};

// One retried path operation, run against files the fixture prepared.
struct PathOp {
  const char* name;
  // The name under which FaultEnv counts and fails this operation.
  const char* env_op;
  // Results are widened to one type so that the loops can treat them alike: -1 is failure, 0 or
  // more is success.
  std::function<int64_t(FileOpsTest*)> run;
};

std::vector<PathOp> PathOps() {
  return {
      {"rename", "rename",
       [](FileOpsTest* t) {
         return int64_t{RenameRetry(t->Path("a").c_str(), t->Path("b").c_str())};
       }},
      {"unlink", "unlink",
       [](FileOpsTest* t) { return int64_t{UnlinkRetry(t->Path("a").c_str())}; }},
      {"stat", "stat",
       [](FileOpsTest* t) {
         struct stat st;
         return int64_t{StatRetry(t->Path("a").c_str(), &st)};
       }},
      {"open", "open",
       [](FileOpsTest* t) {
         // The last argument limits attempts on access denied. Passing the general maximum makes
         // EACCES behave like EBUSY here, as the shared loops expect.
         int fd = OpenRetry(t->Path("a").c_str(), kOpenRead, false, kFileRetryAttempts);
         if (fd >= 0) close(fd);
         return int64_t{fd};
       }},
      {"seek", "seek",
       [](FileOpsTest* t) {
         // Opened with the plain call so that the seek is the operation under test. Offset 3 lies
         // inside "hello" and is also the expected result.
         int fd = open(t->Path("a").c_str(), O_RDONLY | O_CLOEXEC);
         int64_t r = SeekRetry(fd, 3, SEEK_SET);
         close(fd);
         return r;
       }},
  };
}

TEST_F(FileOpsTest, PathOperationsRideOutTransientErrors) {
  ScopedEnv scope(&env_);
  for (const PathOp& op : PathOps()) {
    for (int err : {EINTR, EACCES, EBUSY}) {
      SCOPED_TRACE(std::string(op.name) + " " + ErrnoName(err));
      Put("a", "hello");
      unlink(Path("b").c_str());
      // A new environment for each case starts its counters at zero; the inner scope puts it in
      // place of the outer one.
      FaultEnv fresh;
      ScopedEnv inner(&fresh);
      // Calls 1 to 3 fail and the fourth succeeds, hence 4 calls and 3 pauses. EINTR pauses here
      // as well, unlike in ReadRetry and WriteRetry, which repeat an interrupted call at once.
      fresh.FailNth(op.env_op, 1, err, 3);
      EXPECT_GE(op.run(this), 0);
      EXPECT_EQ(4, fresh.Calls(op.env_op));
      EXPECT_EQ(3, fresh.sleeps());
      EXPECT_EQ(3u * kFileRetryPauseMs, fresh.slept_ms());
    }
  }
}

TEST_F(FileOpsTest, PathOperationsFailAtOnceOnPermanentErrors) {
  for (const PathOp& op : PathOps()) {
    for (int err : {ENOENT, EIO, EROFS}) {
      SCOPED_TRACE(std::string(op.name) + " " + ErrnoName(err));
      Put("a", "hello");
      FaultEnv fresh;
      ScopedEnv inner(&fresh);
      fresh.FailAlways(op.env_op, err);
      EXPECT_EQ(-1, op.run(this));
      // The caller sees the original error, so nothing between the failed call and the return may
      // overwrite errno.
      EXPECT_EQ(err, errno);
      EXPECT_EQ(1, fresh.Calls(op.env_op));
      EXPECT_EQ(0, fresh.sleeps());
    }
  }
}

TEST_F(FileOpsTest, PathOperationsGiveUpAfterSixtyAttempts) {
  for (const PathOp& op : PathOps()) {
    SCOPED_TRACE(op.name);
    Put("a", "hello");
    FaultEnv fresh;
    ScopedEnv inner(&fresh);
    fresh.FailAlways(op.env_op, EBUSY);
    EXPECT_EQ(-1, op.run(this));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(kFileRetryAttempts, fresh.Calls(op.env_op));
    // No pause follows the last attempt, so 60 attempts make 59 pauses.
    EXPECT_EQ(kFileRetryAttempts - 1, fresh.sleeps());
  }
}

TEST_F(FileOpsTest, UnlinkOfMissingFileFailsAtOnce) {
  ScopedEnv scope(&env_);
  EXPECT_EQ(-1, UnlinkRetry(Path("nothing").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(1, env_.Calls("unlink"));
  EXPECT_EQ(0, env_.sleeps());
}

TEST_F(FileOpsTest, OpenRetryLimits) {
  ScopedEnv scope(&env_);
  Put("a", "x");
  struct Case {
    const char* name;
    int err;
    bool no_retry;
    // Counts attempts, not repeats: 3 gives three calls, and 0 still gives the first one. It
    // applies to EACCES alone; EBUSY and EINTR run to the general maximum even when it is 1.
    int max_denied;
    int want_calls;
  } cases[] = {
      {"noRetry makes one attempt", EBUSY, true, 60, 1},
      {"access denied stops at the caller's maximum", EACCES, false, 3, 3},
      {"a maximum of 0 makes access denied final", EACCES, false, 0, 1},
      {"busy ignores the access-denied maximum", EBUSY, false, 1, kFileRetryAttempts},
      {"interrupted ignores the access-denied maximum", EINTR, false, 1, kFileRetryAttempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv fresh;
    ScopedEnv inner(&fresh);
    fresh.FailAlways("open", c.err);
    EXPECT_EQ(-1, OpenRetry(Path("a").c_str(), kOpenRead, c.no_retry, c.max_denied));
    EXPECT_EQ(c.err, errno);
    EXPECT_EQ(c.want_calls, fresh.Calls("open"));
  }
}

TEST_F(FileOpsTest, OpenModes) {
  ScopedEnv scope(&env_);
  // With the mask cleared, a new file gets exactly the permission bits that were asked for, so
  // they can be compared below. The mask belongs to the whole process and is put back at the end.
  mode_t old_mask = umask(0);
  Put("a", "abcdef");

  // Mode 0 refuses an existing file without opening it.
  EXPECT_EQ(-1, OpenRetry(Path("a").c_str(), kOpenCreateNew, false, 60));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ(0, env_.Calls("open"));
  // Unknown modes are refused, and so is mode 5 unless this process opens it synchronously
  // (the Linux service's rule).
  ASSERT_FALSE(SyncOpenMode());
  for (int mode : {7, -1, 99, 5}) {
    EXPECT_EQ(-1, OpenRetry(Path("a").c_str(), mode, false, 60));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(0, env_.Calls("open"));
  SetSyncOpenMode(true);
  // The synchronous mode is a setting of the whole process. The destructor resets it even when an
  // assertion leaves the test early, so later tests see the default.
  struct Restore {
    ~Restore() { SetSyncOpenMode(false); }
  } restore;

  struct Case {
    int mode;
    const char* name;
    // The write starts at offset 0 without truncation in the read-write modes, so "abcdef" becomes
    // "XYcdef"; append gives "abcdefXY", and truncation leaves "XY".
    const char* want;  // content after writing "XY"
    mode_t perms;
  } cases[] = {
      {kOpenCreateNew, "new", "XY", kFileModeDefault},
      {kOpenWriteTruncate, "a", "XY", kFileModeDefault},
      {kOpenAppend, "a", "abcdefXY", kFileModeDefault},
      {kOpenReadWrite, "a", "XYcdef", kFileModeDefault},
      {kOpenReadWriteSync, "a", "XYcdef", kFileModeDefault},
      {kOpenReadWriteSync, "new", "XY", kFileModeDefault},
      {kOpenWriteTruncate, "secret", "XY", kFileModeSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.name);
    // Each case starts from the same content and without "new", so no case depends on the one
    // before it.
    Put("a", "abcdef");
    unlink(Path("new").c_str());
    int fd = OpenRetry(Path(c.name).c_str(), c.mode, false, 60, c.perms);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // Only the synchronous mode makes every write reach the device before it returns.
    EXPECT_EQ(c.mode == kOpenReadWriteSync, (fcntl(fd, F_GETFL) & O_SYNC) == O_SYNC);
    EXPECT_EQ(2, WriteRetry(fd, "XY", 2));
    EXPECT_EQ(0, CloseFile(fd));
    EXPECT_EQ(c.want, Get(c.name));
    // Permissions are compared for files that OpenRetry itself created. The file "a" already
    // exists and keeps the bits Put gave it.
    if (c.mode == kOpenCreateNew || c.perms == kFileModeSecret) {
      struct stat st;
      ASSERT_EQ(0, stat(Path(c.name).c_str(), &st));
      EXPECT_EQ(c.perms, st.st_mode & 0777);
    }
  }
  // Read mode never creates and cannot write.
  EXPECT_EQ(-1, OpenRetry(Path("absent").c_str(), kOpenRead, false, 60));
  EXPECT_EQ(ENOENT, errno);
  int fd = OpenRetry(Path("a").c_str(), kOpenRead, false, 60);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(-1, WriteRetry(fd, "z", 1));
  EXPECT_EQ(EBADF, errno);
  close(fd);
  // The no-follow read mode opens a file, never a link to one, and never waits on a pipe.
  ASSERT_EQ(0, symlink(Path("a").c_str(), Path("to-a").c_str()));
  ASSERT_EQ(0, mkfifo(Path("pipe").c_str(), 0600));
  EXPECT_EQ(-1, OpenRetry(Path("to-a").c_str(), kOpenReadNoFollow, false, 60));
  // ELOOP is what the system reports when a no-follow open meets a symbolic link.
  EXPECT_EQ(ELOOP, errno);
  fd = OpenRetry(Path("pipe").c_str(), kOpenReadNoFollow, false, 60);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  fd = OpenRetry(Path("a").c_str(), kOpenReadNoFollow, false, 60);
  ASSERT_GE(fd, 0);
  char two[2];
  EXPECT_EQ(2, ReadRetry(fd, two, 2));
  close(fd);
  umask(old_mask);
}

TEST_F(FileOpsTest, AccessDeniedFromARealPermissionCheck) {
  // Root passes ordinary permission checks, so the denial has to be provoked in a child that gives
  // up root. Only root can switch to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another uid";
  Put("secret", "s");
  ASSERT_EQ(0, chmod(Path("secret").c_str(), 0600));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit code 100 sets a failed switch apart from a failed check.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    FaultEnv counting;
    Env::SetCurrent(&counting);
    int fd = OpenRetry(Path("secret").c_str(), kOpenRead, false, 2);
    // A maximum of 2 gives two opens with one pause between them. _exit skips the fixture's
    // TearDown, so the child does not try to delete the folder the parent still uses.
    _exit(fd == -1 && errno == EACCES && counting.Calls("open") == 2 && counting.sleeps() == 1 ? 0
                                                                                               : 1);
  }
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(pid, &status, 30000)) << "the child hung";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST_F(FileOpsTest, ReadAndWriteRetries) {
  ScopedEnv scope(&env_);
  std::string data(1000, '\0');
  // The pattern repeats every 256 bytes, so a 100-byte piece that is lost, doubled or misplaced
  // changes the content.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  struct Case {
    const char* name;
    const char* op;
    int err;
    int first, count;  // injected failures
    int second_count;  // a second run of failures after some progress
    bool want_ok;
    // Interrupted calls neither pause nor count towards the limit: 200 in a row still succeed with
    // no pause. For the other retried errors, 59 failures succeed after 59 pauses, and the 60th
    // ends the operation without one more.
    int want_sleeps;
  } cases[] = {
      {"interrupted calls retry at once", "write", EINTR, 1, 200, 0, true, 0},
      {"59 busy in a row are ridden out", "write", EBUSY, 1, 59, 0, true, 59},
      {"60 in a row fail", "write", EAGAIN, 1, 60, 0, false, 59},
      {"progress resets the count", "write", EACCES, 2, 59, 59, true, 118},
      {"permanent error fails at once", "write", ENOSPC, 2, 1, 0, false, 0},
      {"reads ride out busy", "read", EAGAIN, 2, 59, 0, true, 59},
      {"reads fail on a permanent error", "read", EIO, 3, 1, 0, false, 0},
      {"reads give up after 60", "read", EBUSY, 1, 60, 0, false, 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv fresh;
    ScopedEnv inner(&fresh);
    // At most 100 bytes move per call, so 1000 bytes need ten successful calls and a failure can
    // be placed after some progress.
    fresh.LimitTransfer(100);
    fresh.FailNth(c.op, c.first, c.err, c.count);
    // Leaves one good call between the two runs. With first 2 and count 59, calls 2 to 60 fail, 61
    // moves data, and 62 to 120 fail: 118 pauses in all, and success only if progress restarts the
    // count.
    if (c.second_count) fresh.FailNth(c.op, c.first + c.count + 1, c.err, c.second_count);
    bool is_write = strcmp(c.op, "write") == 0;
    if (is_write) {
      unlink(Path("w").c_str());
      int fd = OpenRetry(Path("w").c_str(), kOpenWriteTruncate, false, 60);
      ASSERT_GE(fd, 0);
      int64_t r = WriteRetry(fd, data.data(), data.size());
      // Saved before close, which may change errno.
      int err = errno;
      close(fd);
      if (c.want_ok) {
        EXPECT_EQ(static_cast<int64_t>(data.size()), r);
        EXPECT_EQ(data, Get("w"));
      } else {
        EXPECT_EQ(-1, r);
        EXPECT_EQ(c.err, err);
      }
    } else {
      Put("r", data);
      int fd = OpenRetry(Path("r").c_str(), kOpenRead, false, 60);
      ASSERT_GE(fd, 0);
      std::string buf(data.size(), '\0');
      int64_t r = ReadRetry(fd, &buf[0], buf.size());
      int err = errno;
      close(fd);
      if (c.want_ok) {
        EXPECT_EQ(static_cast<int64_t>(data.size()), r);
        EXPECT_EQ(data, buf);
      } else {
        EXPECT_EQ(-1, r);
        EXPECT_EQ(c.err, err);
      }
    }
    EXPECT_EQ(c.want_sleeps, fresh.sleeps());
  }
}

TEST_F(FileOpsTest, ShortAndEmptyTransfers) {
  ScopedEnv scope(&env_);
  Put("short", "12345");
  int fd = OpenRetry(Path("short").c_str(), kOpenRead, false, 60);
  ASSERT_GE(fd, 0);
  char buf[64];
  EXPECT_EQ(0, ReadRetry(fd, buf, 0));
  // End of file ends the read early and returns the five bytes found. The next call starts at the
  // end and returns 0, which is not an error.
  EXPECT_EQ(5, ReadRetry(fd, buf, sizeof buf));
  EXPECT_EQ(0, memcmp(buf, "12345", 5));
  EXPECT_EQ(0, ReadRetry(fd, buf, sizeof buf));
  EXPECT_EQ(0, WriteRetry(fd, buf, 0));
  close(fd);
}

TEST_F(FileOpsTest, CopyFileWithTimesCopiesBytesAndTimes) {
  ScopedEnv scope(&env_);
  // 3 MiB takes the copy more than one write. The odd bytes in the middle and at the very end
  // reveal a shifted or cut-off copy.
  std::string big(3 << 20, 'q');
  big[12345] = 'z';
  big.back() = 'e';
  Put("src", big);
  // The first entry is the access time, the second the modification time. They differ so that
  // swapping them would show.
  struct timespec times[2] = {{1000000000, 0}, {1234567890, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, Path("src").c_str(), times, 0));
  Put("dst", std::string(5 << 20, 'x'));  // longer: must be truncated

  ASSERT_EQ(0, CopyFileWithTimes(Path("src").c_str(), Path("dst").c_str()));
  struct stat st;  // before reading the copy, which moves its access time
  ASSERT_EQ(0, stat(Path("dst").c_str(), &st));
  EXPECT_EQ(1234567890, st.st_mtime);
  EXPECT_EQ(1000000000, st.st_atime);
  EXPECT_EQ(big, Get("dst"));
}

TEST_F(FileOpsTest, CopyFileOntoItselfIsRefused) {
  ScopedEnv scope(&env_);
  ASSERT_EQ(0, mkdir(Path("d").c_str(), 0755));
  Put("d/f", "precious");
  ASSERT_EQ(0, symlink(Path("d/f").c_str(), Path("link").c_str()));
  ASSERT_EQ(0, link(Path("d/f").c_str(), Path("hard").c_str()));
  std::string same = Path("d/f");
  EXPECT_EQ(-1, CopyFileWithTimes(same.c_str(), same.c_str()));
  // Each path reaches the same file by another spelling, a symbolic link or a hard link. Comparing
  // path strings would miss them; the hard link in particular shares nothing with the source but
  // the file itself.
  for (const std::string& other : {Path("d/f"), Path("d/./f"), dir_ + "//d//f", Path("d/../d/f"),
                                   Path("link"), Path("hard")}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(-1, CopyFileWithTimes(same.c_str(), other.c_str()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("precious", Get("d/f"));
  }
}

TEST_F(FileOpsTest, CopyFileFailures) {
  ScopedEnv scope(&env_);
  // Missing source.
  EXPECT_EQ(-1, CopyFileWithTimes(Path("missing").c_str(), Path("dst").c_str()));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("<missing>", Get("dst"));
  // Destination folder missing.
  Put("src", std::string(100, 's'));
  EXPECT_EQ(-1, CopyFileWithTimes(Path("src").c_str(), Path("no/dst").c_str()));
  // A write that fails halfway leaves no partial copy behind.
  Put("src", std::string(3 << 20, 's'));
  // The second write fails, after part of the data has already been copied.
  env_.FailNth("write", 2, EIO);
  EXPECT_EQ(-1, CopyFileWithTimes(Path("src").c_str(), Path("dst").c_str()));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ("<missing>", Get("dst"));
  // An existing destination stays whole whatever step of the copy fails, and no
  // temporary file is left beside it.
  struct Fault {
    const char* op;
    // Which call fails. Read and write fail on their second call, with data already moved; the
    // other steps fail on their first.
    int nth;
  } faults[] = {{"write", 2}, {"read", 2}, {"fsync", 1}, {"settimes", 1}, {"rename", 1}};
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.op);
    // Drops the previous fault, so that each round fails in one step alone.
    env_.Clear();
    Put("dst", "the old copy");
    env_.FailNth(f.op, f.nth, EIO);
    EXPECT_EQ(-1, CopyFileWithTimes(Path("src").c_str(), Path("dst").c_str()));
    EXPECT_EQ("the old copy", Get("dst"));
    // The exact listing proves that the temporary file is gone, even when the final rename is what
    // failed.
    EXPECT_EQ(Names(), (std::vector<std::string>{"dst", "src"}));
  }
  // Times that cannot be set fail the copy.
  env_.Clear();
  env_.FailAlways("settimes", EPERM);
  EXPECT_EQ(-1, CopyFileWithTimes(Path("src").c_str(), Path("dst").c_str()));
}

// The temporary file has a short name of its own beside the destination: a destination name
// near the length limit copies, and a file that happens to carry the destination's name with a
// suffix (another copy's, or a user's) is never touched.
TEST_F(FileOpsTest, CopyTemporaryFileHasAShortNameOfItsOwn) {
  ScopedEnv scope(&env_);
  Put("src", "new bytes");
  struct Case {
    // The 250-character name is close to the usual limit of 255 bytes, so a temporary name formed
    // by adding ".copy-tmp" would reach 259 and could not be created.
    std::string dst;
    std::string neighbour;  // a file beside it that must stay as it is
  } cases[] = {
      {std::string(250, 'L'), ""},
      {"dst", "dst.copy-tmp"},
      {"dst", "dst.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst + " / " + c.neighbour);
    if (!c.neighbour.empty()) Put(c.neighbour, "someone else's");
    ASSERT_EQ(0, CopyFileWithTimes(Path("src").c_str(), Path(c.dst).c_str())) << strerror(errno);
    EXPECT_EQ("new bytes", Get(c.dst));
    // The folder must hold these names and nothing else, so a leftover temporary file under any
    // name fails the comparison.
    std::vector<std::string> want = {"src", c.dst};
    if (!c.neighbour.empty()) {
      EXPECT_EQ("someone else's", Get(c.neighbour));
      want.push_back(c.neighbour);
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Names(), want);
    // Removes everything but the source, since the next case compares the whole folder again.
    for (const std::string& n : want)
      if (n != "src") unlink(Path(n).c_str());
  }
}

TEST(ErrnoToStatus, Table) {
  // Many errors share one status, for example EPERM and EACCES with 62. Values without an entry of
  // their own give 1, including 0, negative numbers and numbers beyond the errno range.
  struct {
    int err;
    int status;
  } cases[] = {
      {EPERM, 62},        {EACCES, 62}, {ENOENT, 65},       {ENXIO, 65},  {ENODEV, 65},
      {ENOTDIR, 65},      {EIO, 68},    {EBADF, 68},        {EAGAIN, 68}, {EBUSY, 68},
      {EPIPE, 68},        {E2BIG, 67},  {ENAMETOOLONG, 67}, {ENOMEM, 2},  {ENFILE, 2},
      {EMFILE, 2},        {EMLINK, 2},  {ENOLCK, 2},        {EEXIST, 66}, {EISDIR, 63},
      {ESPIPE, 63},       {EINVAL, 73}, {EFBIG, 69},        {ENOSPC, 69}, {EROFS, 70},
      {ECONNREFUSED, 71}, {ENOTSUP, 5}, {EOVERFLOW, 79},    {0, 1},       {ETIMEDOUT, 1},
      {EINTR, 1},         {-5, 1},      {100000, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, ErrnoToStatus(c.err)) << ErrnoName(c.err);
}

}  // namespace
