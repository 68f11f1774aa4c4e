#include "service/dispatch_handshake.h"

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

bool HandshakePool::Start(int socket, const std::string& peer, int handshakeMs, int closeMs, size_t limit) {
  MutexLock l(&lock_);
  if (jobs_.size() >= limit) return false;
  std::unique_ptr<Job> job(new (std::nothrow) Job());
  if (!job) return false;
  job->socket = socket;
  job->peer = peer;
  job->startedMs = Env::Current()->MonotonicMillis();
  Job* raw = job.get();
  if (!raw->thread.Start([this, raw, handshakeMs, closeMs] { RunJob(raw, handshakeMs, closeMs); })) return false;
  jobs_.push_back(std::move(job));
  return true;
}

void HandshakePool::RunJob(Job* job, int handshakeMs, int closeMs) {
  SecureChannel* channel = new (std::nothrow) SecureChannel(job->socket, certificatePath_.c_str());
  bool ok = false;
  if (!channel) {
    LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
    MutexLock l(&lock_);
    net::CloseSocket(job->socket);
    job->socket = -1;
  } else {
    channel->SetWaitLimits(handshakeMs, 0);
    ok = channel->Accept();
    if (!ok) {
      LOGGER_ERROR(logger_, LogSource::General, "Failed to create secure channel (IP: %s)...", job->peer.c_str());
    }
    // From here on reads never wait, and a close waits only briefly for the peer.
    channel->SetWaitLimits(closeMs, 0);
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

size_t HandshakePool::Running() {
  MutexLock l(&lock_);
  return jobs_.size();
}
