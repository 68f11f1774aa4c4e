// Small helpers the test folders share: whole-file reads, polling waits, a free loopback port.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net.h"

namespace testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls done every 10 ms for at most ms milliseconds.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A loopback port nothing listens on right now. It is taken below the ephemeral range, so the
// outgoing connections of tests running beside this one cannot land on it before it is used.
inline uint16_t FreePort() {
  static std::atomic<uint32_t> next{0};
  for (int i = 0; i < 2000; ++i) {
    const uint32_t n = next.fetch_add(1);
    const uint16_t port =
        static_cast<uint16_t>(10000 + (uint32_t(getpid()) * 131u + n * 7u) % 10000u);
    int fd = -1;
    if (net::ListenTcp("127.0.0.1", port, 1, &fd) == 0 && fd >= 0) {
      net::CloseSocket(fd);
      return port;
    }
  }
  int fd = -1;
  net::ListenTcp("127.0.0.1", 0, 1, &fd);
  const uint16_t port = net::LocalPort(fd);
  net::CloseSocket(fd);
  return port;
}

// Accepts one connection on lfd within ms; -1 when none came (instead of blocking forever).
inline int AcceptWithin(int lfd, int ms) {
  short rev = 0;
  if (net::PollOne(lfd, POLLIN, ms, &rev) <= 0) return -1;
  return net::AcceptOne(lfd);
}

// What ReadWithin returns when nothing came in time (neither data nor an end).
constexpr ssize_t kReadTimedOut = -2;

// One read(2) of up to n bytes once fd is readable within ms; kReadTimedOut when it never was.
inline ssize_t ReadWithin(int fd, void* buf, size_t n, int ms) {
  short rev = 0;
  if (net::PollOne(fd, POLLIN, ms, &rev) <= 0) return kReadTimedOut;
  return read(fd, buf, n);
}

// Waits at most ms for child pid; a child still running then is killed and reaped, so a hung
// child fails the test instead of hanging it. True when it ended by itself within the time.
inline bool WaitChild(pid_t pid, int* status, int ms) {
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      if (status) *status = st;
      return false;
    }
    usleep(2000);
  }
  if (status) *status = st;
  return true;
}

// Kills and reaps a forked child when the scope ends before the test reaped it (a failed
// ASSERT returns early). Call Reaped() once the test has waited for it.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // WaitChild under the guard: the child is reaped (or killed) either way.
  bool Wait(int* status, int ms) {
    const bool ok = WaitChild(pid_, status, ms);
    pid_ = -1;
    return ok;
  }

 private:
  pid_t pid_;
};

// A thread joined when it goes out of scope, so a failed ASSERT cannot leave it joinable.
// OnUnwind sets what makes the thread return (a stop flag, a socket shutdown): it runs before
// the join only when the scope ends with the thread still joinable.
class JoiningThread {
 public:
  JoiningThread() = default;
  template <typename F>
  explicit JoiningThread(F&& f) : t_(std::forward<F>(f)) {}
  JoiningThread(JoiningThread&&) = default;
  JoiningThread& operator=(JoiningThread&& o) {
    join();
    t_ = std::move(o.t_);
    return *this;
  }
  ~JoiningThread() {
    if (t_.joinable() && unwind_) unwind_();
    join();
  }
  void OnUnwind(std::function<void()> f) { unwind_ = std::move(f); }
  void join() {
    if (t_.joinable()) t_.join();
  }
  bool joinable() const { return t_.joinable(); }

 private:
  std::thread t_;
  std::function<void()> unwind_;
};

// Writes every byte to a socket; false when the peer stops taking them.
inline bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    int64_t n = net::Send(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

// Writes the bytes to a file or pipe descriptor until done or a write fails; the bytes that
// went in.
inline size_t WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace testutil
