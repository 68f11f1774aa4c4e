// An Env for tests: forwards to the real one, but can fail chosen calls of a
// named operation with a given errno, records sleeps instead of sleeping, and
// lets a test move the monotonic clock.
#pragma once

#include <errno.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/env.h"

class FaultEnv : public EnvWrapper {
 public:
  static constexpr int kForever = -1;

  FaultEnv() : EnvWrapper(Env::Default()) {}

  // Calls number `nth`.. (1-based, counted from now on) of `op` fail with `err`;
  // `count` calls in a row, or every call from there with kForever.
  // Operation names: open close read write pread pwrite seek fsync ftruncate
  // syncfs fstat fchmod fchown stat rename unlink mkdir rmdir listdir settimes getcwd
  // pipe random spawn punchhole zerorange.
  void FailNth(const std::string& op, int nth, int err, int count = 1) {
    std::lock_guard<std::mutex> lk(mu_);
    Rule r;
    r.first = calls_[op] + nth;
    r.count = count;
    r.err = err;
    rules_[op].push_back(r);
  }
  void FailAlways(const std::string& op, int err) { FailNth(op, 1, err, kForever); }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    rules_.clear();
  }
  // Number of calls of `op` so far (failed ones included).
  int Calls(const std::string& op) {
    std::lock_guard<std::mutex> lk(mu_);
    return calls_[op];
  }
  // Every Read/Write/PRead/PWrite moves at most this many bytes (0: no limit).
  void LimitTransfer(size_t max_bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    max_transfer_ = max_bytes;
  }
  // Sleeps are recorded; with real_sleep they also happen.
  void set_real_sleep(bool on) { real_sleep_ = on; }
  uint64_t slept_ms() {
    std::lock_guard<std::mutex> lk(mu_);
    return slept_ms_;
  }
  int sleeps() {
    std::lock_guard<std::mutex> lk(mu_);
    return sleeps_;
  }
  // Stops both clocks where they are; only AdvanceClockMillis moves them then.
  void FreezeClock() {
    uint64_t mono = EnvWrapper::MonotonicNanos();
    int64_t wall = EnvWrapper::NowMicros();
    std::lock_guard<std::mutex> lk(mu_);
    frozen_ = true;
    frozen_mono_ns_ = mono;
    frozen_wall_us_ = wall;
  }
  // Freezes the clocks with the wall clock at `us` microseconds since 1970 (UTC).
  void SetWallClockMicros(int64_t us) {
    FreezeClock();
    std::lock_guard<std::mutex> lk(mu_);
    frozen_wall_us_ = us;
    clock_offset_ns_ = 0;
  }
  // Moves the monotonic clock (and the wall clock) forward.
  void AdvanceClockMillis(uint64_t ms) {
    std::lock_guard<std::mutex> lk(mu_);
    clock_offset_ns_ += ms * 1000000u;
  }

  int Open(const char* p, int f, mode_t m) override {
    return Hit("open") ? -1 : EnvWrapper::Open(p, f, m);
  }
  int Close(int fd) override {
    // The descriptor is closed even when the call reports a failure, as on Linux.
    if (Hit("close")) {
      int err = errno;
      EnvWrapper::Close(fd);
      errno = err;
      return -1;
    }
    return EnvWrapper::Close(fd);
  }
  ssize_t Read(int fd, void* b, size_t n) override {
    return Hit("read") ? -1 : EnvWrapper::Read(fd, b, Clamp(n));
  }
  ssize_t Write(int fd, const void* b, size_t n) override {
    return Hit("write") ? -1 : EnvWrapper::Write(fd, b, Clamp(n));
  }
  ssize_t PRead(int fd, void* b, size_t n, int64_t o) override {
    return Hit("pread") ? -1 : EnvWrapper::PRead(fd, b, Clamp(n), o);
  }
  ssize_t PWrite(int fd, const void* b, size_t n, int64_t o) override {
    return Hit("pwrite") ? -1 : EnvWrapper::PWrite(fd, b, Clamp(n), o);
  }
  int64_t Seek(int fd, int64_t o, int w) override {
    return Hit("seek") ? -1 : EnvWrapper::Seek(fd, o, w);
  }
  int Fsync(int fd) override { return Hit("fsync") ? -1 : EnvWrapper::Fsync(fd); }
  int SyncFs(int fd) override { return Hit("syncfs") ? -1 : EnvWrapper::SyncFs(fd); }
  int PunchHole(int fd, int64_t o, int64_t n) override {
    return Hit("punchhole") ? -1 : EnvWrapper::PunchHole(fd, o, n);
  }
  int ZeroDeviceRange(int fd, uint64_t o, uint64_t n) override {
    return Hit("zerorange") ? -1 : EnvWrapper::ZeroDeviceRange(fd, o, n);
  }
  int Ftruncate(int fd, int64_t s) override {
    return Hit("ftruncate") ? -1 : EnvWrapper::Ftruncate(fd, s);
  }
  int Fstat(int fd, struct stat* st) override {
    return Hit("fstat") ? -1 : EnvWrapper::Fstat(fd, st);
  }
  int Fchmod(int fd, mode_t m) override { return Hit("fchmod") ? -1 : EnvWrapper::Fchmod(fd, m); }
  int Fchown(int fd, uid_t u, gid_t g) override {
    return Hit("fchown") ? -1 : EnvWrapper::Fchown(fd, u, g);
  }
  int Stat(const char* p, struct stat* st, bool f) override {
    return Hit("stat") ? -1 : EnvWrapper::Stat(p, st, f);
  }
  int Rename(const char* a, const char* b) override {
    return Hit("rename") ? -1 : EnvWrapper::Rename(a, b);
  }
  int Unlink(const char* p) override { return Hit("unlink") ? -1 : EnvWrapper::Unlink(p); }
  int Mkdir(const char* p, mode_t m) override {
    return Hit("mkdir") ? -1 : EnvWrapper::Mkdir(p, m);
  }
  int Rmdir(const char* p) override { return Hit("rmdir") ? -1 : EnvWrapper::Rmdir(p); }
  int ListDir(const char* p, std::vector<std::string>* n) override {
    return Hit("listdir") ? -1 : EnvWrapper::ListDir(p, n);
  }
  int SetFileTimes(const char* p, int64_t a, int64_t m) override {
    return Hit("settimes") ? -1 : EnvWrapper::SetFileTimes(p, a, m);
  }
  int SetFileTimesAt(int d, const char* n, int64_t a, int64_t m) override {
    return Hit("settimes") ? -1 : EnvWrapper::SetFileTimesAt(d, n, a, m);
  }
  int GetCwd(std::string* out) override { return Hit("getcwd") ? -1 : EnvWrapper::GetCwd(out); }
  int Pipe(int fds[2]) override { return Hit("pipe") ? -1 : EnvWrapper::Pipe(fds); }
  int RandomBytes(void* b, size_t n) override {
    return Hit("random") ? -1 : EnvWrapper::RandomBytes(b, n);
  }
  pid_t Spawn(const SpawnOptions& o, int* out, int* in) override {
    return Hit("spawn") ? -1 : EnvWrapper::Spawn(o, out, in);
  }

  int64_t NowMicros() override {
    int64_t real = EnvWrapper::NowMicros();
    std::lock_guard<std::mutex> lk(mu_);
    return (frozen_ ? frozen_wall_us_ : real) + static_cast<int64_t>(clock_offset_ns_ / 1000u);
  }
  void UtcNow(WallTime* out) override { WallTimeFromMicros(NowMicros(), out); }
  uint64_t MonotonicNanos() override {
    uint64_t real = EnvWrapper::MonotonicNanos();
    std::lock_guard<std::mutex> lk(mu_);
    return (frozen_ ? frozen_mono_ns_ : real) + clock_offset_ns_;
  }
  void SleepMillis(uint32_t ms) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      slept_ms_ += ms;
      ++sleeps_;
    }
    if (real_sleep_) EnvWrapper::SleepMillis(ms);
  }

 private:
  struct Rule {
    int first;
    int count;
    int err;
  };

  // Counts the call; true (errno set) when a rule makes it fail.
  bool Hit(const char* op) {
    std::lock_guard<std::mutex> lk(mu_);
    int n = ++calls_[op];
    auto it = rules_.find(op);
    if (it == rules_.end()) return false;
    for (const Rule& r : it->second) {
      if (n >= r.first && (r.count == kForever || n < r.first + r.count)) {
        errno = r.err;
        return true;
      }
    }
    return false;
  }
  size_t Clamp(size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    return max_transfer_ != 0 && n > max_transfer_ ? max_transfer_ : n;
  }

  std::mutex mu_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::vector<Rule>> rules_;
  size_t max_transfer_ = 0;
  bool real_sleep_ = false;
  uint64_t slept_ms_ = 0;
  int sleeps_ = 0;
  uint64_t clock_offset_ns_ = 0;
  bool frozen_ = false;
  uint64_t frozen_mono_ns_ = 0;
  int64_t frozen_wall_us_ = 0;
};

// Installs an Env as the runtime's current one for the scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env* env) : prev_(Env::SetCurrent(env)) {}
  ~ScopedEnv() { Env::SetCurrent(prev_ == Env::Default() ? nullptr : prev_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* prev_;
};
