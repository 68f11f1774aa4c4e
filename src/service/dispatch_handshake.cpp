#include "service/dispatch_handshake.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "common/logger.h"
#include "common/secure_channel.h"
#include "platform/env.h"
#include "platform/net.h"

struct HandshakePool::Job {
  Thread thread;
  int socket = -1;  // valid while the handshake may still use it (under the pool lock)
  std::string peer;
  uint64_t startedMs = 0;
  SecureChannel* channel = nullptr;
  bool done = false;
  bool ok = false;
};

HandshakePool::HandshakePool(Logger* logger, const std::string& certificatePath, int wakeFd)
    : logger_(logger), certificatePath_(certificatePath), wakeFd_(wakeFd) {}

HandshakePool::~HandshakePool() { StopAll(); }

bool HandshakePool::Start(int socket, const std::string& peer, const HandshakeLimits& limits) {
  MutexLock l(&lock_);
  if (jobs_.size() >= limits.total) return false;
  size_t fromPeer = 0;
  for (const auto& job : jobs_)
    if (job->peer == peer) ++fromPeer;
  // One address cannot take every handshake: the others' clients still get theirs.
  if (fromPeer >= limits.perPeer) return false;
  std::unique_ptr<Job> job(new (std::nothrow) Job());
  if (!job) return false;
  job->socket = socket;
  job->peer = peer;
  job->startedMs = Env::Current()->MonotonicMillis();
  Job* raw = job.get();
  if (!raw->thread.Start([this, raw, limits] { RunJob(raw, limits); })) return false;
  jobs_.push_back(std::move(job));
  return true;
}

void HandshakePool::RunJob(Job* job, const HandshakeLimits& limits) {
  // A peer that does not even start its hello holds a handshake slot only briefly.
  short rev = 0;
  int firstByteMs = limits.firstByteMs < limits.handshakeMs ? limits.firstByteMs : limits.handshakeMs;
  int waited;
  do {
    waited = net::PollOne(job->socket, POLLIN, firstByteMs, &rev);
  } while (waited < 0 && errno == EINTR);
  SecureChannel* channel = nullptr;
  if (waited > 0) channel = new (std::nothrow) SecureChannel(job->socket, certificatePath_.c_str());
  bool ok = false;
  if (waited <= 0) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to create secure channel (IP: %s)...", job->peer.c_str());
    MutexLock l(&lock_);
    net::CloseSocket(job->socket);
    job->socket = -1;
  } else if (!channel) {
    LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
    MutexLock l(&lock_);
    net::CloseSocket(job->socket);
    job->socket = -1;
  } else {
    channel->SetWaitLimits(limits.handshakeMs, 0);
    ok = channel->Accept();
    if (!ok) {
      LOGGER_ERROR(logger_, LogSource::General, "Failed to create secure channel (IP: %s)...", job->peer.c_str());
    }
    // From here on reads never wait, and a close waits only briefly for the peer.
    channel->SetWaitLimits(limits.closeMs, 0);
    channel->SetDrainLimit(0);
    {
      MutexLock l(&lock_);
      job->socket = -1;
    }
    if (!ok) {
      delete channel;
      channel = nullptr;
    }
  }
  MutexLock l(&lock_);
  job->channel = channel;
  job->ok = ok;
  job->done = true;
  if (wakeFd_ >= 0) {
    char b = 1;
    ssize_t w = ::write(wakeFd_, &b, 1);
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
    if (job->channel) out->push_back(HandshakeResult{job->channel, job->peer, job->startedMs});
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

void HandshakePool::CountByPeer(std::map<std::string, size_t>* counts) {
  MutexLock l(&lock_);
  for (const auto& job : jobs_) ++(*counts)[job->peer];
}

size_t HandshakePool::Running() {
  MutexLock l(&lock_);
  return jobs_.size();
}
