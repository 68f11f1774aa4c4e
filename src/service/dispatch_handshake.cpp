#include "service/dispatch_handshake.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <new>

#include "common/logger.h"
#include "common/secure_channel.h"
#include "platform/env.h"
#include "platform/net.h"
#include "service/relay_util.h"

struct HandshakePool::Job {
  Thread thread;
  uint64_t id = 0;
  int socket = -1;  // valid while the handshake may still use it (under the pool lock)
  std::string peer;
  uint64_t startedMs = 0;
  SecureChannel* channel = nullptr;
  bool done = false;
  bool ok = false;
  bool evicted = false;  // cut short for a newcomer: its channel is never handed out
};

HandshakePool::HandshakePool(Logger* logger, const std::string& certificatePath, int wakeFd)
    : logger_(logger), tls_(certificatePath), wake_fd_(wakeFd) {}

HandshakePool::~HandshakePool() { StopAll(); }

void HandshakePool::EvictLocked(Job* job) {
  job->evicted = true;
  // The thread's wait ends at once; a handshake already done keeps its channel to Collect.
  if (job->socket >= 0) net::Shutdown(job->socket, SHUT_RDWR);
}

HandshakePool::Job* HandshakePool::VictimLocked(const std::string& peer,
                                                const HandshakeLimits& limits) {
  std::map<std::string, size_t> byPeer;
  size_t active = 0;
  for (const auto& job : jobs_) {
    if (job->evicted) continue;
    ++active;
    ++byPeer[job->peer];
  }
  std::string from;
  if (byPeer[peer] >= limits.perPeer) {
    from = peer;
  } else if (active >= limits.total) {
    size_t most = 0;
    // jobs_ is oldest first: on a tie the address with the oldest handshake goes.
    for (const auto& job : jobs_) {
      if (job->evicted) continue;
      const size_t n = byPeer[job->peer];
      if (n > most) {
        most = n;
        from = job->peer;
      }
    }
  } else {
    return nullptr;
  }
  for (const auto& job : jobs_)
    if (!job->evicted && job->peer == from) return job.get();
  return nullptr;
}

bool HandshakePool::Start(int socket, const std::string& peer, const HandshakeLimits& limits,
                          HandshakeEntry* started) {
  MutexLock l(&lock_);
  if (limits.total == 0 || limits.perPeer == 0) return false;
  size_t ending = 0;
  for (const auto& job : jobs_)
    if (job->evicted) ++ending;
  // Cut handshakes end within moments; until they do, their threads count, so that a
  // burst cannot make threads without bound.
  if (ending >= limits.ending) return false;
  if (Job* victim = VictimLocked(peer, limits)) EvictLocked(victim);
  std::unique_ptr<Job> job(new (std::nothrow) Job());
  if (!job) return false;
  job->id = next_id_++;
  job->socket = socket;
  job->peer = peer;
  job->startedMs = Env::Current()->MonotonicMillis();
  Job* raw = job.get();
  if (!raw->thread.Start([this, raw, limits] { RunJob(raw, limits); })) return false;
  if (started) *started = HandshakeEntry{raw->id, raw->peer, raw->startedMs};
  jobs_.push_back(std::move(job));
  return true;
}

void HandshakePool::RunJob(Job* job, const HandshakeLimits& limits) {
  // A peer that does not even start its hello holds a handshake slot only briefly.
  short rev = 0;
  int firstByteMs =
      limits.firstByteMs < limits.handshakeMs ? limits.firstByteMs : limits.handshakeMs;
  int waited;
  do {
    waited = net::PollOne(job->socket, POLLIN, firstByteMs, &rev);
  } while (waited < 0 && errno == EINTR);
  SecureChannel* channel = nullptr;
  if (waited > 0) channel = new (std::nothrow) SecureChannel(job->socket, tls_);
  bool ok = false;
  if (waited <= 0) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to create secure channel (IP: %s)...",
                 job->peer.c_str());
    MutexLock l(&lock_);
    net::CloseSocket(job->socket);
    job->socket = -1;
  } else if (!channel) {
    LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
    MutexLock l(&lock_);
    net::CloseSocket(job->socket);
    job->socket = -1;
  } else {
    // The limit holds for the whole handshake, the wait for the first byte included.
    const uint64_t spent = Env::Current()->MonotonicMillis() - job->startedMs;
    const int left = spent < static_cast<uint64_t>(limits.handshakeMs)
                         ? limits.handshakeMs - static_cast<int>(spent)
                         : 1;
    channel->SetWaitLimits(left, 0);
    ok = channel->Accept();
    bool cut;
    {
      MutexLock l(&lock_);
      cut = job->evicted;
    }
    // A handshake cut short for a newcomer is counted in the listener's own line.
    if (!ok && !cut) {
      LOGGER_ERROR(logger_, LogSource::General, "Failed to create secure channel (IP: %s)...",
                   job->peer.c_str());
    }
    // From here on reads never wait, and a close waits only briefly for the peer.
    channel->SetWaitLimits(limits.closeMs, 0);
    channel->SetDrainLimit(0);
    {
      MutexLock l(&lock_);
      job->socket = -1;
    }
    if (!ok) {
      if (cut) {
        AbortChannel(channel);
      } else {
        delete channel;
      }
      channel = nullptr;
    }
  }
  MutexLock l(&lock_);
  job->channel = channel;
  job->ok = ok;
  job->done = true;
  if (wake_fd_ >= 0) {
    char b = 1;
    ssize_t w = ::write(wake_fd_, &b, 1);
    (void)w;  // a full pipe already wakes the loop
  }
}

void HandshakePool::Collect(std::vector<HandshakeResult>* out) {
  std::list<std::unique_ptr<Job>> finished;
  {
    MutexLock l(&lock_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : finished) {
    job->thread.Join();
    if (!job->channel) continue;
    if (job->evicted) {
      AbortChannel(job->channel);
      continue;
    }
    out->push_back(HandshakeResult{job->channel, job->peer, job->startedMs});
  }
}

void HandshakePool::Snapshot(std::vector<HandshakeEntry>* out) {
  MutexLock l(&lock_);
  for (const auto& job : jobs_)
    if (!job->evicted) out->push_back(HandshakeEntry{job->id, job->peer, job->startedMs});
}

void HandshakePool::Evict(uint64_t id) {
  MutexLock l(&lock_);
  for (const auto& job : jobs_) {
    if (job->id == id) {
      EvictLocked(job.get());
      return;
    }
  }
}

void HandshakePool::StopAll() {
  {
    MutexLock l(&lock_);
    for (auto& job : jobs_) {
      if (job->socket >= 0) net::Shutdown(job->socket, SHUT_RDWR);
    }
  }
  std::vector<HandshakeResult> left;
  for (;;) {
    Collect(&left);
    bool empty;
    {
      MutexLock l(&lock_);
      empty = jobs_.empty();
    }
    if (empty) break;
    // The threads still running end soon: their sockets are shut down.
    Env::Current()->SleepMillis(5);
  }
  for (HandshakeResult& r : left) delete r.channel;
}

size_t HandshakePool::Running() {
  MutexLock l(&lock_);
  return jobs_.size();
}

size_t HandshakePool::Ending() {
  MutexLock l(&lock_);
  size_t n = 0;
  for (const auto& job : jobs_)
    if (job->evicted) ++n;
  return n;
}
