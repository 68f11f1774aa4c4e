#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "platform/threads.h"

namespace {

TEST(Threads, CondVarHandsOverUnderTheLock) {
  Mutex mu;
  CondVar cv(&mu);
  int stage = 0;
  std::vector<int> seen;
  Thread worker;
  ASSERT_TRUE(worker.Start([&] {
    MutexLock lock(&mu);
    while (stage != 1) cv.Wait();
    seen.push_back(1);
    stage = 2;
    cv.SignalAll();
  }));
  EXPECT_FALSE(worker.Start([] {})) << "one thread per object";
  {
    MutexLock lock(&mu);
    stage = 1;
    cv.Signal();
    while (stage != 2) cv.Wait();
  }
  worker.Join();
  EXPECT_FALSE(worker.Joinable());
  EXPECT_EQ(std::vector<int>{1}, seen);
}

// Unlocked lets the held lock go for its scope only: another thread can take
// it inside the scope and not after.
TEST(Threads, UnlockedReleasesTheLockForItsScope) {
  Mutex mu;
  auto takenElsewhere = [&mu] {
    std::atomic<bool> got{false};
    Thread probe;
    EXPECT_TRUE(probe.Start([&] {
      got = mu.TryLock();
      if (got) mu.Unlock();
    }));
    probe.Join();
    return got.load();
  };
  MutexLock lock(&mu);
  EXPECT_FALSE(takenElsewhere());
  {
    Unlocked open(&mu);
    EXPECT_TRUE(takenElsewhere());
  }
  EXPECT_FALSE(takenElsewhere());
}

TEST(Threads, TimedWaitReportsTimeout) {
  Mutex mu;
  CondVar cv(&mu);
  MutexLock lock(&mu);
  EXPECT_FALSE(cv.WaitForMillis(10));
  // The lock is held again after the wait: another thread cannot take it.
  std::atomic<bool> got{true};
  Thread probe;
  ASSERT_TRUE(probe.Start([&] {
    got = mu.TryLock();
    if (got) mu.Unlock();
  }));
  probe.Join();
  EXPECT_FALSE(got.load());
}

// A wait "without limit" must wait for the signal, not time out at once.
TEST(Threads, HugeTimedWaitsWaitForTheSignal) {
  for (uint64_t ms : {UINT64_MAX, uint64_t(INT64_MAX), uint64_t(1) << 50}) {
    SCOPED_TRACE(ms);
    Mutex mu;
    CondVar cv(&mu);
    bool signalled = false;
    bool woke = false;
    MutexLock lock(&mu);
    Thread signaller;
    ASSERT_TRUE(signaller.Start([&] {
      MutexLock hold(&mu);
      signalled = true;
      cv.Signal();
    }));
    while (!signalled) woke = cv.WaitForMillis(ms);
    EXPECT_TRUE(woke);
    mu.Unlock();
    signaller.Join();
    mu.Lock();
  }
}

TEST(Threads, DestructorJoinsARunningThread) {
  std::atomic<bool> done{false};
  {
    Thread t;
    ASSERT_TRUE(t.Start([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      done = true;
    }));
  }
  EXPECT_TRUE(done.load());
}

// A thread that ends its own object (a handler that frees itself when done) must not take the
// process down; nor may a Join called from the thread itself.
TEST(Threads, ObjectDestroyedOrJoinedOnItsOwnThreadLetsItGo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (bool join_first : {false, true}) {
          Mutex mu;
          CondVar cv(&mu);
          bool done = false;
          Thread* self = new Thread();
          {
            MutexLock lock(&mu);  // the thread starts its work only once `self` is stored
            if (!self->Start([&] {
                  MutexLock hold(&mu);
                  if (join_first) self->Join();
                  delete self;
                  done = true;
                  cv.Signal();
                }))
              std::_Exit(3);
            while (!done) cv.Wait();
          }
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Threads, ManyWritersUnderOneMutex) {
  Mutex mu;
  long counter = 0;
  std::vector<Thread> threads(8);
  for (Thread& t : threads)
    ASSERT_TRUE(t.Start([&] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(&mu);
        ++counter;
      }
    }));
  for (Thread& t : threads) t.Join();
  EXPECT_EQ(80000, counter);
}

}  // namespace
