/*
 * Carries out file, clock, random and process operations on Linux, mostly by handing them to the
 * system call behind them and leaving errno for the caller. One process-wide pointer picks the
 * implementation in use; while it is null, a default built on first use answers. Starting a
 * program takes the most steps: argument vectors and pipes are made before the fork, the child
 * arranges its descriptors and identity and then execs, and the parent learns of a failed start
 * through a status pipe that a successful exec closes.
 */
#include "platform/env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/detach.h"

namespace {

// Has no data members: errors travel only through the calling thread's errno, which the caller has
// to read before another call replaces it.
class PosixEnv : public Env {
 public:
  int Open(const char* path, int flags, mode_t mode) override {
    return open(path, flags | O_CLOEXEC, mode);
  }
  // close() is never retried on Linux: the descriptor is gone even after EINTR.
  int Close(int fd) override { return close(fd); }
  ssize_t Read(int fd, void* buf, size_t n) override { return read(fd, buf, n); }
  ssize_t Write(int fd, const void* buf, size_t n) override { return write(fd, buf, n); }
  ssize_t PRead(int fd, void* buf, size_t n, int64_t off) override {
    return pread(fd, buf, n, static_cast<off_t>(off));
  }
  ssize_t PWrite(int fd, const void* buf, size_t n, int64_t off) override {
    return pwrite(fd, buf, n, static_cast<off_t>(off));
  }
  int64_t Seek(int fd, int64_t off, int whence) override {
    return lseek(fd, static_cast<off_t>(off), whence);
  }
  int Fsync(int fd) override { return fsync(fd); }
  int Ftruncate(int fd, int64_t size) override { return ftruncate(fd, static_cast<off_t>(size)); }
  int Fstat(int fd, struct stat* st) override { return fstat(fd, st); }
  int Fchmod(int fd, mode_t mode) override { return fchmod(fd, mode); }
  int Fchown(int fd, uid_t uid, gid_t gid) override { return fchown(fd, uid, gid); }
  int Stat(const char* path, struct stat* st, bool follow) override {
    return follow ? stat(path, st) : lstat(path, st);
  }
  int Rename(const char* from, const char* to) override { return rename(from, to); }
  int Unlink(const char* path) override { return unlink(path); }
  int Mkdir(const char* path, mode_t mode) override { return mkdir(path, mode); }
  int Rmdir(const char* path) override { return rmdir(path); }

  int ListDir(const char* path, std::vector<std::string>* names) override {
    names->clear();
    DIR* d = opendir(path);
    if (d == nullptr) return -1;
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno untouched at the
      // end. Clearing it before each call is what tells the two apart.
      errno = 0;
      struct dirent* e = readdir(d);
      if (e == nullptr) break;
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      names->emplace_back(e->d_name);
    }
    // Kept because closedir may change errno. After an error part way, `names` still holds the
    // entries read so far.
    int err = errno;
    closedir(d);
    if (err != 0) {
      errno = err;
      return -1;
    }
    return 0;
  }

  int SetFileTimes(const char* path, int64_t atime, int64_t mtime) override {
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[0].tv_nsec = 0;
    ts[1].tv_sec = static_cast<time_t>(mtime);
    ts[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path, ts, 0);
  }

  int GetCwd(std::string* out) override {
    std::vector<char> buf(4096);
    for (;;) {
      if (getcwd(buf.data(), buf.size()) != nullptr) {
        *out = buf.data();
        return 0;
      }
      // ERANGE means the buffer was too small. It doubles from 4096 bytes, and the last try is
      // made with 1 MiB; any other error ends the loop at once.
      if (errno != ERANGE || buf.size() >= (1u << 20)) return -1;
      buf.resize(buf.size() * 2);
    }
  }

  int Pipe(int fds[2]) override { return pipe2(fds, O_CLOEXEC); }
  int Poll(pollfd* fds, size_t n, int timeout_ms) override {
    return ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  }
  uint64_t DescriptorLimit() override {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return static_cast<uint64_t>(lim.rlim_cur);
  }

  int Symlink(const char* target, const char* link) override { return symlink(target, link); }

  int ReadLink(const char* path, std::string* out) override {
    std::vector<char> buf(4096);
    for (;;) {
      ssize_t n = readlink(path, buf.data(), buf.size());
      if (n < 0) return -1;
      // readlink cuts long text without an error, so a result that fills the buffer may be
      // incomplete. Only a shorter one proves the text whole: a target of exactly 4096 bytes takes
      // a second round with 8192.
      if (static_cast<size_t>(n) < buf.size()) {
        out->assign(buf.data(), static_cast<size_t>(n));
        return 0;
      }
      if (buf.size() >= (1u << 20)) {
        // The last readlink succeeded and set no error, so one is supplied here.
        errno = ENAMETOOLONG;
        return -1;
      }
      buf.resize(buf.size() * 2);
    }
  }

  int Flock(int fd, int operation) override {
    int r;
    // A signal during a blocking wait restarts the call. With LOCK_NB a held lock gives
    // EWOULDBLOCK, which ends the loop.
    do {
      r = flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
  }

  int StatFs(const char* path, uint64_t* available, uint64_t* total) override {
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) return -1;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Both factors are widened first so that the product is computed in
    // 64 bits.
    if (available != nullptr) *available = uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
    if (total != nullptr) *total = uint64_t(vfs.f_blocks) * uint64_t(vfs.f_frsize);
    return 0;
  }

  int64_t NowMicros() override {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }

  void UtcNow(WallTime* out) override { WallTimeFromMicros(NowMicros(), out); }

  uint64_t MonotonicNanos() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }

  void SleepMillis(uint32_t ms) override {
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // nanosleep stores the time left in `req`, so an interrupted sleep goes on with the remainder
    // and does not start over. 2500 ms begins as 2 s and 500000000 ns.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
  }

  int RandomBytes(void* buf, size_t n) override {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t done = 0;
    // A read may return fewer bytes than asked, so `done` marks where the next one continues.
    while (done < n) {
      ssize_t r = read(fd, static_cast<char*>(buf) + done, n - done);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        // End of file sets no errno, so EIO stands in for it. The value is saved because close may
        // overwrite errno.
        int err = r == 0 ? EIO : errno;
        close(fd);
        errno = err;
        return -1;
      }
      done += static_cast<size_t>(r);
    }
    close(fd);
    return 0;
  }

  pid_t Spawn(const SpawnOptions& opts, int* stdout_read, int* stdin_write) override;

  pid_t WaitPid(pid_t pid, int* status, int options) override {
    pid_t r;
    // Only a negative result is retried, so the 0 that WNOHANG gives for a child still running
    // reaches the caller.
    do {
      r = waitpid(pid, status, options);
    } while (r < 0 && errno == EINTR);
    return r;
  }
  int Kill(pid_t pid, int sig) override { return kill(pid, sig); }
  pid_t GetPid() override { return getpid(); }
  int LastErrno() override { return errno; }
  void SetErrno(int err) override { errno = err; }
};

// Marks the descriptor as gone, so a second call does nothing. Without that, a later cleanup could
// close a number that another thread has since been given.
void CloseIfOpen(int* fd) {
  if (*fd >= 0) {
    close(*fd);
    *fd = -1;
  }
}

// Reports errno through the status pipe (none when detached) and ends the child.
[[noreturn]] void ChildFailed(int status_fd) {
  // Read first, since the write may change it. _exit skips exit handlers and stdio buffers copied
  // from the parent, which would otherwise run or be flushed twice.
  int err = errno;
  if (status_fd >= 0) (void)!write(status_fd, &err, sizeof(err));
  _exit(kDetachFailureExit);
}

// Only async-signal-safe calls between fork and exec: everything the child
// needs is prepared before the fork.
[[noreturn]] void ChildAfterFork(const SpawnOptions& opts, const char* program, char* const* argv,
                                 char* const* envp, int in_fd, int out_fd, int status_fd) {
  // Everything but 0-2 and the status pipe goes (close-on-exec closes that one).
  if (SetStandardStreams(in_fd, out_fd, opts.merge_stderr ? out_fd : -1, &status_fd) != 0)
    ChildFailed(status_fd);
  // Ignored signals and the blocked mask survive exec, so the new program would inherit them from
  // the parent.
  ResetSignalState();
  // A detached child has its session already, and must not lead it.
  if (opts.new_session && !opts.detached) setsid();
  // The user id goes first: effective user 0 brings back the right to change the group id.
  if (opts.root_ids && (seteuid(0) != 0 || setegid(0) != 0)) ChildFailed(status_fd);
  // The order matters: once the user id is an ordinary one, the process may no longer set its
  // groups or group id. Setting real, effective and saved ids together leaves no old id to switch
  // back to.
  if (opts.switch_user && (setgroups(opts.groups.size(), opts.groups.data()) != 0 ||
                           setresgid(opts.gid, opts.gid, opts.gid) != 0 ||
                           setresuid(opts.uid, opts.uid, opts.uid) != 0))
    ChildFailed(status_fd);
  // Comes after the identity change, so the folder must be reachable by the new user. A relative
  // program path is then resolved from this folder.
  if (!opts.working_dir.empty() && chdir(opts.working_dir.c_str()) != 0) ChildFailed(status_fd);
  if (envp != nullptr)
    execve(program, argv, envp);
  else
    execv(program, argv);
  // exec returns only on failure, with errno telling why.
  ChildFailed(status_fd);
}

// Returns a pid only after the child's exec has succeeded or, when detached, after the first child
// has ended. On failure no pipe end stays open and the two output pointers are not written.
pid_t PosixEnv::Spawn(const SpawnOptions& opts, int* stdout_read, int* stdin_write) {
  if (opts.argv.empty() || opts.argv[0].empty() ||
      (opts.want_stdout_pipe && stdout_read == nullptr) ||
      (opts.want_stdin_pipe && stdin_write == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  // The pointers borrow the strings in `opts`, which must stay unchanged until the fork. Building
  // them here keeps allocation out of the child, where a heap lock held by another thread at the
  // fork would never be released.
  std::vector<char*> argv;
  for (const std::string& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.replace_env) {
    for (const std::string& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const char* program = opts.program.empty() ? argv[0] : opts.program.c_str();

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  auto close_all = [&]() {
    // The closes may change errno, and callers return right after this with the original error.
    int err = errno;
    for (int* fd :
         {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &status_pipe[0], &status_pipe[1]})
      CloseIfOpen(fd);
    errno = err;
  };
  // A detached child's failures are not waited for: no status pipe.
  if ((opts.want_stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (opts.want_stdout_pipe && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (!opts.detached && pipe2(status_pipe, O_CLOEXEC) != 0)) {
    close_all();
    return -1;
  }

  pid_t pid = opts.detached ? DetachFork() : fork();
  if (pid < 0) {
    close_all();
    return -1;
  }
  if (pid == 0) {
    ChildAfterFork(opts, program, argv.data(), opts.replace_env ? envp.data() : nullptr, in_pipe[0],
                   out_pipe[1], status_pipe[1]);
  }

  // The parent drops the child's ends. If it kept the status write end, the read below would never
  // see end of file; if it kept the stdout one, neither would whoever reads the output.
  CloseIfOpen(&in_pipe[0]);
  CloseIfOpen(&out_pipe[1]);
  CloseIfOpen(&status_pipe[1]);
  // The status pipe closes on a successful exec; otherwise it carries errno.
  int child_err = 0;
  // Stays 0 for a detached child, which has no status pipe and so counts as started.
  ssize_t got = 0;
  while (status_pipe[0] >= 0 && (got = read(status_pipe[0], &child_err, sizeof(child_err))) < 0 &&
         errno == EINTR) {
  }
  CloseIfOpen(&status_pipe[0]);
  // A whole int means the start failed: for a missing program the child sends ENOENT, is reaped
  // here so that no zombie remains, and the caller gets -1 with that errno. End of file gives 0
  // and means that exec went through.
  if (got == static_cast<ssize_t>(sizeof(child_err))) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_all();
    // Set last, since the wait and the closes may have changed it.
    errno = child_err;
    return -1;
  }
  if (opts.want_stdout_pipe) *stdout_read = out_pipe[0];
  if (opts.want_stdin_pipe) *stdin_write = in_pipe[1];
  return pid;
}

// Null stands for Default(). The pointer is not owned, so an installed Env must outlive its use by
// every thread.
std::atomic<Env*> g_current{nullptr};

}  // namespace

Env* Env::Default() {
  // Initialized once even when threads race here, and never destroyed, so it still works while
  // other static objects are torn down.
  static PosixEnv* env = new PosixEnv();
  return env;
}

Env* Env::Current() {
  // Pairs with the exchange in SetCurrent: a thread that sees a new pointer also sees the object
  // behind it fully built.
  Env* e = g_current.load(std::memory_order_acquire);
  return e != nullptr ? e : Default();
}

Env* Env::SetCurrent(Env* env) {
  Env* prev = g_current.exchange(env, std::memory_order_acq_rel);
  // Never null, so the result can be called directly or passed back later to undo the change.
  return prev != nullptr ? prev : Default();
}

const char* ErrnoName(int err) {
  const char* name = err > 0 ? strerrorname_np(err) : nullptr;
  return name != nullptr ? name : "E?";
}

int ErrnoFromName(const char* name) {
  if (name == nullptr) return 0;
  // 4095 is the highest error number a Linux system call can return. Numbers without a name are
  // skipped.
  for (int e = 1; e < 4096; ++e) {
    const char* n = strerrorname_np(e);
    if (n != nullptr && strcmp(n, name) == 0) return e;
  }
  return 0;
}

// For example, 1500000 gives second 1 and millisecond 1500 % 1000 = 500. gmtime_r counts years
// from 1900 and months from 0, hence the offsets.
void WallTimeFromMicros(int64_t micros, WallTime* out) {
  time_t secs = static_cast<time_t>(micros / 1000000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  out->year = static_cast<uint16_t>(tm.tm_year + 1900);
  out->month = static_cast<uint16_t>(tm.tm_mon + 1);
  out->day = static_cast<uint16_t>(tm.tm_mday);
  out->hour = static_cast<uint16_t>(tm.tm_hour);
  out->minute = static_cast<uint16_t>(tm.tm_min);
  out->second = static_cast<uint16_t>(tm.tm_sec);
  out->millisecond = static_cast<uint16_t>((micros / 1000) % 1000);
}

pid_t Env::DetachFork() { return ::DetachFork(); }
int Env::EnterDetachedState() { return ::EnterDetachedState(); }
int Env::MakeFifo(const char* path, mode_t mode) { return mkfifo(path, mode); }
// Only begins the writing; it gives no durability, so Fsync is still needed.
int Env::StartWriteBack(int fd, int64_t offset, int64_t length) {
  return sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                         SYNC_FILE_RANGE_WRITE);
}
int Env::PunchHole(int fd, int64_t offset, int64_t length) {
  // The kernel accepts PUNCH_HOLE only together with KEEP_SIZE.
  return fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                   static_cast<off_t>(length));
}
int Env::ZeroDeviceRange(int fd, uint64_t offset, uint64_t length) {
  uint64_t range[2] = {offset, length};
  return ioctl(fd, BLKZEROOUT, range);
}
int Env::SyncFs(int fd) { return syncfs(fd); }
int Env::SetFileTimesAt(int dir_fd, const char* name, int64_t atime, int64_t mtime) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(atime);
  ts[0].tv_nsec = 0;
  ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[1].tv_nsec = 0;
  return utimensat(dir_fd, name, ts, AT_SYMLINK_NOFOLLOW);
}
int Env::OpenAt(int dir_fd, const char* name, int flags, mode_t mode) {
  return openat(dir_fd, name, flags, mode);
}
int Env::MkdirAt(int dir_fd, const char* name, mode_t mode) { return mkdirat(dir_fd, name, mode); }
int Env::RenameAt(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat(from_dir, from, to_dir, to);
}
// Without AT_REMOVEDIR this removes files and links but not folders.
int Env::UnlinkAt(int dir_fd, const char* name) { return unlinkat(dir_fd, name, 0); }
int Env::SymlinkAt(const char* target, int dir_fd, const char* name) {
  return symlinkat(target, dir_fd, name);
}
int Env::Lchown(const char* path, uid_t uid, gid_t gid) { return lchown(path, uid, gid); }
int Env::LGetXattr(const char* path, const char* name, std::string* out) {
  for (;;) {
    // A size of 0 asks only for the length. The value may change before the second call, whose
    // result counts: one that shrank from 10 to 6 bytes is cut to 6.
    const ssize_t size = lgetxattr(path, name, nullptr, 0);
    if (size < 0) return -1;
    out->assign(static_cast<size_t>(size), '\0');
    const ssize_t got = lgetxattr(path, name, size > 0 ? &(*out)[0] : nullptr, out->size());
    if (got >= 0) {
      out->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return -1;  // grew in between: ask again
  }
}
// Flags of 0 create the attribute or replace an existing one.
int Env::FSetXattr(int fd, const char* name, const std::string& value) {
  return fsetxattr(fd, name, value.data(), value.size(), 0);
}
int Env::FRemoveXattr(int fd, const char* name) { return fremovexattr(fd, name); }
