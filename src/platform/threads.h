// Small thread, lock and condition wrappers over the standard library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

class CondVar;

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for the lifetime of the scope.
class MutexLock {
 public:
  explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* mu_;
};

// Releases a held Mutex for the lifetime of the scope and takes it back after.
class Unlocked {
 public:
  explicit Unlocked(Mutex* mu) : mu_(mu) { mu_->Unlock(); }
  ~Unlocked() { mu_->Lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  Mutex* mu_;
};

// Condition variable bound to one Mutex, which the caller holds while waiting.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait() {
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // Longest single wait; longer requests (UINT64_MAX for "no limit") are cut to
  // this, since the clock arithmetic would overflow and end the wait at once.
  static constexpr uint64_t kMaxWaitMillis = 365ull * 24 * 3600 * 1000;

  // false when the time ran out before a signal.
  bool WaitForMillis(uint64_t ms) {
    if (ms > kMaxWaitMillis) ms = kMaxWaitMillis;
    std::unique_lock<std::mutex> lk(mu_->mu_, std::adopt_lock);
    bool signalled = cv_.wait_for(lk, std::chrono::milliseconds(static_cast<int64_t>(ms))) ==
                     std::cv_status::no_timeout;
    lk.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* mu_;
  std::condition_variable cv_;
};

// One joinable thread; the owner joins it, and the destructor joins a thread
// that is still running. A thread cannot wait for itself: when the object is
// joined or destroyed on its own thread, that thread is let go to end on its own.
class Thread {
 public:
  Thread() = default;
  ~Thread() { Join(); }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // false when a thread is already running or cannot be created.
  bool Start(std::function<void()> body) {
    if (th_.joinable()) return false;
    try {
      th_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  void Join() {
    if (!th_.joinable()) return;
    if (th_.get_id() == std::this_thread::get_id())
      th_.detach();
    else
      th_.join();
  }
  bool Joinable() const { return th_.joinable(); }

 private:
  std::thread th_;
};
