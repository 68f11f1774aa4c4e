// The operating-system layer: every file, clock, random and process call of the
// runtime goes through one Env so that tests can swap in one that fails on cue.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Broken-down UTC time with milliseconds.
struct WallTime {
  uint16_t year = 0;
  uint16_t month = 0;        // 1-12
  uint16_t day = 0;          // 1-31
  uint16_t hour = 0;         // 0-23
  uint16_t minute = 0;       // 0-59
  uint16_t second = 0;       // 0-60
  uint16_t millisecond = 0;  // 0-999
};

// Breaks microseconds since 1970 down into UTC.
void WallTimeFromMicros(int64_t micros, WallTime* out);

// How to start a child program: argv vector, never a shell.
struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path; no PATH search
  std::string program;            // not empty: the file run instead of argv[0], argv unchanged
  std::string working_dir;        // empty: keep the caller's
  bool replace_env = false;       // true: the child gets exactly `env`
  std::vector<std::string> env;   // "NAME=value" entries
  bool want_stdout_pipe = false;  // child's stdout -> pipe read end handed back
  bool want_stdin_pipe = false;   // pipe write end handed back -> child's stdin
  bool new_session = false;       // setsid() in the child
  // The child runs as a grandchild in a new session, never its leader, that nobody waits
  // for (double fork). Spawn returns the first child's pid once that child has ended; a
  // failure after it only ends the grandchild with 255, unseen by the caller.
  bool detached = false;
  bool root_ids = false;      // child sets effective gid and uid back to 0
  bool merge_stderr = false;  // stderr joins stdout (its pipe) instead of /dev/null
  // Runs the child as another user: its groups, group id and user id (real,
  // effective and saved) are set before exec. Needs an effective user id of 0.
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Every call returns what its POSIX namesake returns; failures leave errno set.
// Descriptors are always opened close-on-exec.
class Env {
 public:
  virtual ~Env() = default;

  // The real Linux environment (never deleted).
  static Env* Default();
  // The environment in use by the runtime: Default() unless a test replaced it.
  static Env* Current();
  // Installs `env` (nullptr restores Default()); returns the previous one.
  static Env* SetCurrent(Env* env);

  // Files. Open adds O_CLOEXEC to `flags`.
  virtual int Open(const char* path, int flags, mode_t mode) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual ssize_t PRead(int fd, void* buf, size_t n, int64_t offset) = 0;
  virtual ssize_t PWrite(int fd, const void* buf, size_t n, int64_t offset) = 0;
  virtual int64_t Seek(int fd, int64_t offset, int whence) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Ftruncate(int fd, int64_t size) = 0;
  // Starts writing a written range back to the device without waiting for it, so that a
  // later Fsync finds little left to do. Advisory: 0 or -1 with errno.
  virtual int StartWriteBack(int fd, int64_t offset, int64_t length);
  // Makes a range of a regular file read as zeros by freeing its blocks (the file's size
  // stays). 0 or -1 with errno (EOPNOTSUPP where the file system cannot).
  virtual int PunchHole(int fd, int64_t offset, int64_t length);
  // Makes a range of a block device read as zeros (BLKZEROOUT). 0 or -1 with errno.
  virtual int ZeroDeviceRange(int fd, uint64_t offset, uint64_t length);
  // syncfs(2): everything written to the file system that holds `fd` reaches the device, and a
  // write-back error met there since `fd` was opened is reported. 0 or -1 with errno.
  virtual int SyncFs(int fd);
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fchown(int fd, uid_t uid, gid_t gid) = 0;
  // stat() when following links, else lstat().
  virtual int Stat(const char* path, struct stat* st, bool follow_links) = 0;
  virtual int Rename(const char* from, const char* to) = 0;
  virtual int Unlink(const char* path) = 0;
  virtual int Mkdir(const char* path, mode_t mode) = 0;
  virtual int Rmdir(const char* path) = 0;
  // Names in a folder without "." and ".."; 0 or -1.
  virtual int ListDir(const char* path, std::vector<std::string>* names) = 0;
  // Access and modification times, whole seconds since 1970.
  virtual int SetFileTimes(const char* path, int64_t atime, int64_t mtime) = 0;
  // The same for `name` in an open folder, never through a link (a link gets its own times).
  virtual int SetFileTimesAt(int dir_fd, const char* name, int64_t atime, int64_t mtime);
  // Current working folder; 0 or -1.
  virtual int GetCwd(std::string* out) = 0;
  // symlink(2): a link at `link` that points to `target`.
  virtual int Symlink(const char* target, const char* link) = 0;
  // mkfifo(2): a named pipe at `path` with the permission bits `mode`.
  virtual int MakeFifo(const char* path, mode_t mode);
  // openat(2), mkdirat(2) and renameat(2): names relative to open folders.
  virtual int OpenAt(int dir_fd, const char* name, int flags, mode_t mode);
  virtual int MkdirAt(int dir_fd, const char* name, mode_t mode);
  virtual int RenameAt(int from_dir, const char* from, int to_dir, const char* to);
  virtual int UnlinkAt(int dir_fd, const char* name);
  // symlinkat(2): a link `name` in an open folder that points to `target`.
  virtual int SymlinkAt(const char* target, int dir_fd, const char* name);
  // lchown(2): owner and group of an item itself, never of what a link points to.
  virtual int Lchown(const char* path, uid_t uid, gid_t gid);
  // Extended attributes: lgetxattr(2) into *out (ENODATA when absent), fsetxattr(2) and
  // fremovexattr(2) on an open item; 0 or -1.
  virtual int LGetXattr(const char* path, const char* name, std::string* out);
  virtual int FSetXattr(int fd, const char* name, const std::string& value);
  virtual int FRemoveXattr(int fd, const char* name);
  // readlink(2) into *out (no terminator added to the link text); 0 or -1.
  virtual int ReadLink(const char* path, std::string* out) = 0;
  // flock(2) on an open descriptor (LOCK_EX, LOCK_SH, LOCK_UN, with LOCK_NB).
  virtual int Flock(int fd, int operation) = 0;
  // Bytes available to this process and total bytes of the file system holding `path`.
  virtual int StatFs(const char* path, uint64_t* available, uint64_t* total) = 0;
  // A close-on-exec pipe: fds[0] read end, fds[1] write end.
  virtual int Pipe(int fds[2]) = 0;

  // Descriptors. poll(2) over n entries (EINTR is not retried).
  virtual int Poll(pollfd* fds, size_t n, int timeout_ms) = 0;
  // Soft limit of open descriptors (RLIMIT_NOFILE); UINT64_MAX when unlimited or unknown.
  virtual uint64_t DescriptorLimit() = 0;

  // Clocks.
  virtual int64_t NowMicros() = 0;         // wall clock, UTC, since 1970
  virtual void UtcNow(WallTime* out) = 0;  // wall clock broken down
  virtual uint64_t MonotonicNanos() = 0;   // CLOCK_MONOTONIC
  uint64_t MonotonicMillis() { return MonotonicNanos() / 1000000u; }
  virtual void SleepMillis(uint32_t ms) = 0;

  // Fills `buf` from /dev/urandom; 0, or -1 when fewer bytes could be read.
  virtual int RandomBytes(void* buf, size_t n) = 0;

  // Processes. Spawn returns the child's pid or -1; pipe ends that were asked
  // for are stored in *stdout_read / *stdin_write (close-on-exec). Descriptors
  // of the child other than 0-2 are closed; stdin/stdout without a pipe and
  // stderr go to /dev/null. The child starts with every signal at its default
  // and none blocked.
  virtual pid_t Spawn(const SpawnOptions& opts, int* stdout_read, int* stdin_write) = 0;
  // Detaching this process, as Spawn detaches a child (platform/detach.h holds the rules).
  // DetachFork returns 0 in the detached grandchild; in the caller the first child's pid
  // once it has ended, or -1. EnterDetachedState then drops every inherited descriptor,
  // puts /dev/null on 0-2 and resets the signal state: 0, or -1 when /dev/null could not
  // be put on 0-2 (the process must not go on).
  virtual pid_t DetachFork();
  virtual int EnterDetachedState();
  virtual pid_t WaitPid(pid_t pid, int* status, int options) = 0;
  virtual int Kill(pid_t pid, int sig) = 0;
  virtual pid_t GetPid() = 0;

  // The calling thread's error number.
  virtual int LastErrno() = 0;
  virtual void SetErrno(int err) = 0;
};

// Forwards every call to another Env; subclasses override what they change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  Env* target() const { return target_; }

  int Open(const char* p, int f, mode_t m) override { return target_->Open(p, f, m); }
  int Close(int fd) override { return target_->Close(fd); }
  ssize_t Read(int fd, void* b, size_t n) override { return target_->Read(fd, b, n); }
  ssize_t Write(int fd, const void* b, size_t n) override { return target_->Write(fd, b, n); }
  ssize_t PRead(int fd, void* b, size_t n, int64_t o) override {
    return target_->PRead(fd, b, n, o);
  }
  ssize_t PWrite(int fd, const void* b, size_t n, int64_t o) override {
    return target_->PWrite(fd, b, n, o);
  }
  int64_t Seek(int fd, int64_t o, int w) override { return target_->Seek(fd, o, w); }
  int Fsync(int fd) override { return target_->Fsync(fd); }
  int Ftruncate(int fd, int64_t s) override { return target_->Ftruncate(fd, s); }
  int StartWriteBack(int fd, int64_t o, int64_t n) override {
    return target_->StartWriteBack(fd, o, n);
  }
  int SyncFs(int fd) override { return target_->SyncFs(fd); }
  int PunchHole(int fd, int64_t o, int64_t n) override { return target_->PunchHole(fd, o, n); }
  int ZeroDeviceRange(int fd, uint64_t o, uint64_t n) override {
    return target_->ZeroDeviceRange(fd, o, n);
  }
  int Fstat(int fd, struct stat* st) override { return target_->Fstat(fd, st); }
  int Fchmod(int fd, mode_t m) override { return target_->Fchmod(fd, m); }
  int Fchown(int fd, uid_t u, gid_t g) override { return target_->Fchown(fd, u, g); }
  int Stat(const char* p, struct stat* st, bool f) override { return target_->Stat(p, st, f); }
  int Rename(const char* a, const char* b) override { return target_->Rename(a, b); }
  int Unlink(const char* p) override { return target_->Unlink(p); }
  int Mkdir(const char* p, mode_t m) override { return target_->Mkdir(p, m); }
  int Rmdir(const char* p) override { return target_->Rmdir(p); }
  int ListDir(const char* p, std::vector<std::string>* n) override {
    return target_->ListDir(p, n);
  }
  int SetFileTimes(const char* p, int64_t a, int64_t m) override {
    return target_->SetFileTimes(p, a, m);
  }
  int SetFileTimesAt(int d, const char* n, int64_t a, int64_t m) override {
    return target_->SetFileTimesAt(d, n, a, m);
  }
  int GetCwd(std::string* out) override { return target_->GetCwd(out); }
  int Symlink(const char* t, const char* l) override { return target_->Symlink(t, l); }
  int MakeFifo(const char* p, mode_t m) override { return target_->MakeFifo(p, m); }
  int OpenAt(int d, const char* n, int f, mode_t m) override { return target_->OpenAt(d, n, f, m); }
  int MkdirAt(int d, const char* n, mode_t m) override { return target_->MkdirAt(d, n, m); }
  int RenameAt(int fd, const char* f, int td, const char* t) override {
    return target_->RenameAt(fd, f, td, t);
  }
  int UnlinkAt(int d, const char* n) override { return target_->UnlinkAt(d, n); }
  int SymlinkAt(const char* t, int d, const char* n) override {
    return target_->SymlinkAt(t, d, n);
  }
  int Lchown(const char* p, uid_t u, gid_t g) override { return target_->Lchown(p, u, g); }
  int LGetXattr(const char* p, const char* n, std::string* o) override {
    return target_->LGetXattr(p, n, o);
  }
  int FSetXattr(int fd, const char* n, const std::string& v) override {
    return target_->FSetXattr(fd, n, v);
  }
  int FRemoveXattr(int fd, const char* n) override { return target_->FRemoveXattr(fd, n); }
  int ReadLink(const char* p, std::string* out) override { return target_->ReadLink(p, out); }
  int Flock(int fd, int op) override { return target_->Flock(fd, op); }
  int StatFs(const char* p, uint64_t* a, uint64_t* t) override { return target_->StatFs(p, a, t); }
  int Pipe(int fds[2]) override { return target_->Pipe(fds); }
  int Poll(pollfd* fds, size_t n, int t) override { return target_->Poll(fds, n, t); }
  uint64_t DescriptorLimit() override { return target_->DescriptorLimit(); }
  int64_t NowMicros() override { return target_->NowMicros(); }
  void UtcNow(WallTime* out) override { target_->UtcNow(out); }
  uint64_t MonotonicNanos() override { return target_->MonotonicNanos(); }
  void SleepMillis(uint32_t ms) override { target_->SleepMillis(ms); }
  int RandomBytes(void* b, size_t n) override { return target_->RandomBytes(b, n); }
  pid_t Spawn(const SpawnOptions& o, int* out, int* in) override {
    return target_->Spawn(o, out, in);
  }
  pid_t DetachFork() override { return target_->DetachFork(); }
  int EnterDetachedState() override { return target_->EnterDetachedState(); }
  pid_t WaitPid(pid_t p, int* s, int o) override { return target_->WaitPid(p, s, o); }
  int Kill(pid_t p, int s) override { return target_->Kill(p, s); }
  pid_t GetPid() override { return target_->GetPid(); }
  int LastErrno() override { return target_->LastErrno(); }
  void SetErrno(int e) override { target_->SetErrno(e); }

 private:
  Env* target_;
};

// Symbolic name of an error number ("EACCES"); "E?" when unknown.
const char* ErrnoName(int err);
// Error number of a symbolic name; 0 when unknown.
int ErrnoFromName(const char* name);
