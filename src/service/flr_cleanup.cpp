/*
 * Works through a queue of journal files with one worker at a time. Run takes a name, RunReaper
 * spawns a worker under that name, waits until it attaches and reads its status, and the result
 * code decides whether the journal is deleted, queued again or left on disk. This thread and the
 * attaching one meet in key_ and worker_, under lock_. The free functions at the end find, list
 * and delete the journal files.
 */
#include "service/flr_cleanup.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <new>
#include <vector>

#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "name_rules.h"
#include "platform/env.h"
#include "platform/net.h"
#include "service/relay_util.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

constexpr uint32_t kSrc = LogSource::Flr;
constexpr int kStatusWaitMs = 100;

}  // namespace

FlrCleanup::FlrCleanup(Logger* logger, ServiceEngine* engine, const std::string& folder,
                       std::deque<std::string> journals, const FlrRelayTimings& timings)
    : ServiceHandler(logger, kWorkBufferSize),
      engine_(engine),
      folder_(folder),
      journals_(std::move(journals)),
      timings_(timings) {}

FlrCleanup::~FlrCleanup() {
  // The thread must have ended before the channel is freed, since it may still be reading from it.
  Stop();
  Join(false);
  DeleteChannel(worker_, 0);
}

// Only a snapshot, so AttachWorker tests the same conditions again under the lock.
bool FlrCleanup::WaitsFor(const std::string& id) {
  MutexLock hold(lock_);
  return running_ && !key_.empty() && id == key_ && worker_ == nullptr;
}

// On true the channel belongs to this object, which deletes it; on false it is not taken over.
// Between two journals key_ is empty, and the test for that keeps an empty id from matching.
bool FlrCleanup::AttachWorker(DataChannel* channel, const std::string& id) {
  MutexLock hold(lock_);
  if (!running_ || key_.empty() || id != key_ || worker_ != nullptr) return false;
  worker_ = channel;
  wakeup_->SignalAll();
  return true;
}

void FlrCleanup::OnFinished() {
  DeleteChannel(worker_, 0);
  worker_ = nullptr;
}

// Returns 0 when the worker reported DONE, 1 when it attached but failed or ran out of time, 2
// when it never started or attached, and 3 on a stop.
uint32_t FlrCleanup::RunReaper(const std::string& name) {
  {
    MutexLock hold(lock_);
    if (!running_) return 3;
    // Set before the spawn: a quick worker could otherwise attach while no key is waiting and be
    // refused.
    key_ = name;
  }
  // Clearing key_ and worker_ in one locked step turns a late worker away. The channel is deleted
  // after the lock is released, and the local worker pointer must not be used once finish has run.
  auto finish = [this](uint32_t code) {
    DataChannel* worker;
    {
      MutexLock hold(lock_);
      worker = worker_;
      worker_ = nullptr;
      key_.clear();
    }
    DeleteChannel(worker, 0);
    return code;
  };
  if (engine_->LockSpawn(name, kHandlerFlrReplay, false, false) < 0) {
    LOGGER_WARN(logger_, kSrc, "eFlrCleanup reaper spawn failed for \"%s\".", name.c_str());
    return finish(2);
  }
  DataChannel* worker = nullptr;
  bool stopped;
  {
    const uint64_t deadline = MonotonicSeconds() + timings_.attachSeconds;
    MutexLock hold(lock_);
    // AttachWorker signals an arrival, but nothing signals the deadline, so each wait is cut to
    // one second.
    while (running_ && worker_ == nullptr && MonotonicSeconds() < deadline)
      wakeup_->WaitForMillis(1000);
    stopped = !running_;
    worker = worker_;
  }
  if (stopped) return finish(3);
  if (worker == nullptr) {
    LOGGER_WARN(logger_, kSrc, "eFlrCleanup reaper \"%s\" did not attach within %ld s.",
                name.c_str(), static_cast<long>(timings_.attachSeconds));
    return finish(2);
  }
  // Counted from the attach, so a slow start does not use up the budget.
  const uint64_t budgetEnd = MonotonicSeconds() + timings_.reaperBudgetSeconds;
  MessageReader reader(worker, buffer_, static_cast<size_t>(buffer_size_));
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(1, kStatusWaitMs);
  while (IsRunning()) {
    if (MonotonicSeconds() > budgetEnd) {
      LOGGER_WARN(logger_, kSrc, "eFlrCleanup reaper \"%s\" exceeded %ld s budget - giving up.",
                  name.c_str(), static_cast<long>(timings_.reaperBudgetSeconds));
      return finish(1);
    }
    short revents = 0;
    // Bytes already taken from the socket do not show up in a poll, which would wait although a
    // status is ready.
    int r = worker->HasPending() || reader.HasBufferedData()
                ? 1
                : net::PollOne(worker->NativeSocket(), POLLIN, timings_.reaperPollMs, &revents);
    if (r < 0 && errno != EINTR) {
      LOGGER_WARN(logger_, kSrc, "eFlrCleanup reaper \"%s\" socket poll error (%d).", name.c_str(),
                  errno);
      return finish(1);
    }
    if (r <= 0) continue;
    PrimaryProtocol::Status status;
    uint32_t rc = ReadDelimitedMessage(&reader, &status);
    if (rc == 4 || rc == 11) continue;
    if (rc == kChannelPeerClosed) {
      LOGGER_WARN(logger_, kSrc, "eFlrCleanup reaper \"%s\" closed channel before status.",
                  name.c_str());
      return finish(1);
    }
    if (rc != 0) {
      LOGGER_WARN(logger_, kSrc, "eFlrCleanup reaper \"%s\" failed to consume status (%d).",
                  name.c_str(), static_cast<int>(rc));
      return finish(1);
    }
    // The first complete status decides; any state but DONE counts as failure, even one in
    // progress.
    if (status.state() == PrimaryProtocol::STATE_DONE) {
      LOGGER_LOG(logger_, kSrc, "eFlrCleanup reaper \"%s\" completed.", name.c_str());
      return finish(0);
    }
    LOGGER_WARN(logger_, kSrc,
                "eFlrCleanup reaper \"%s\" reported state=%d error=%u (orphan worklist logged by "
                "the reaper).",
                name.c_str(), static_cast<int>(status.state()), status.code());
    return finish(1);
  }
  return finish(3);
}

uint32_t FlrCleanup::Run() {
  std::map<std::string, int> failedStarts;
  while (IsRunning()) {
    std::string name;
    {
      MutexLock hold(lock_);
      if (journals_.empty()) break;
      name = journals_.front();
      journals_.pop_front();
    }
    const uint32_t rc = RunReaper(name);
    if (rc == 0) {
      if (!RemoveFlrJournal(folder_, name, false, timings_))
        LOGGER_WARN(logger_, kSrc,
                    "eFlrCleanup: failed to remove consumed journal \"%s\" - it will be re-drained "
                    "at the next scan.",
                    name.c_str());
    } else if (rc == 1) {
      LOGGER_WARN(logger_, kSrc,
                  "eFlrCleanup: giving up on journal \"%s\" - removing (see the reaper log for the "
                  "orphan worklist).",
                  name.c_str());
      if (!RemoveFlrJournal(folder_, name, false, timings_))
        LOGGER_WARN(logger_, kSrc, "eFlrCleanup: failed to remove journal \"%s\".", name.c_str());
    } else if (rc == 2) {
      // With reaperAttempts at 3, the first two failed starts put the journal at the back of the
      // queue and the third removes it. Other journals get their turn in between; a lone one is
      // tried again at once.
      if (++failedStarts[name] < timings_.reaperAttempts) {
        MutexLock hold(lock_);
        journals_.push_back(name);
        continue;
      }
      LOGGER_WARN(
          logger_, kSrc,
          "eFlrCleanup: reaper for \"%s\" unreachable after %d attempts - removing the journal.",
          name.c_str(), failedStarts[name]);
      if (!RemoveFlrJournal(folder_, name, false, timings_))
        LOGGER_WARN(logger_, kSrc, "eFlrCleanup: failed to remove journal \"%s\".", name.c_str());
    } else {
      // The name was taken off the queue but its file was not touched, so a later ListFlrJournals
      // can find it again.
      size_t left;
      {
        MutexLock hold(lock_);
        left = journals_.size();
      }
      LOGGER_LOG(logger_, kSrc,
                 "eFlrCleanup: shutdown - leaving \"%s\" and %lu queued journal(s) for the "
                 "next-boot re-reap.",
                 name.c_str(), static_cast<unsigned long>(left));
      break;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- journal files

namespace {

// A bare suffix is no journal, and IsPlainName has to pass because callers append the name to a
// folder path.
bool IsJournalFile(const std::string& name) {
  const size_t n = sizeof(kFlrJournalSuffix) - 1;
  return name.size() > n && name.compare(name.size() - n, n, kFlrJournalSuffix) == 0 &&
         IsPlainName(name);
}

}  // namespace

// Empty journals count here, though ListFlrJournals deletes them, so true can be followed by an
// empty list. A folder that cannot be listed counts as having none.
bool FlrJournalsPending(const std::string& folder) {
  std::vector<std::string> names;
  if (Env::Current()->ListDir(folder.c_str(), &names) != 0) return false;
  for (const std::string& name : names)
    if (IsJournalFile(name)) return true;
  return false;
}

void ListFlrJournals(const std::string& folder, Logger* logger, std::deque<std::string>* out) {
  Env* env = Env::Current();
  std::vector<std::string> names;
  if (env->ListDir(folder.c_str(), &names) != 0) return;
  for (const std::string& name : names) {
    if (!IsJournalFile(name)) continue;
    struct stat st;
    const std::string path = folder + "/" + name;
    if (env->Stat(path.c_str(), &st, false) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == 0) {
      LOGGER_LOG(logger, kSrc, "FLR cleanup: removing empty journal \"%s\".", name.c_str());
      if (env->Unlink(path.c_str()) != 0)
        LOGGER_WARN(logger, kSrc, "FLR cleanup: failed to remove empty journal \"%s\".",
                    name.c_str());
      continue;
    }
    out->push_back(name);
  }
}

bool RemoveFlrJournal(const std::string& folder, const std::string& name, bool once,
                      const FlrRelayTimings& timings) {
  if (!IsJournalFile(name)) return false;
  Env* env = Env::Current();
  const std::string path = folder + "/" + name;
  for (int attempt = 0; attempt < timings.removeAttempts; ++attempt) {
    if (attempt > 0) env->SleepMillis(timings.removeRetryMs);
    if (env->Unlink(path.c_str()) == 0) return true;
    const int err = env->LastErrno();
    // These three errors may pass, so they are tried again unless once is set. A file that is
    // already gone fails at the first attempt.
    if (once || (err != EINTR && err != EACCES && err != EBUSY)) return false;
  }
  return false;
}
