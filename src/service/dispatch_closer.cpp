/*
 * Closes finished connections on one background thread, which polls them all together with a wake
 * pipe. Close queues a channel and writes to the pipe; Run empties the queue, half-closes plain
 * sockets and keeps each channel until its peer finishes or its deadline passes, when Finish
 * deletes it. The queue, the flags and the lingering count are shared under lock_, while the list
 * of lingering channels belongs to the thread alone.
 */
#include "service/dispatch_closer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {

// A closed connection waiting for its peer to finish.
struct Lingering {
  DataChannel* channel;
  int fd;
  bool tls;
  uint64_t deadlineMs;
};

}  // namespace

ChannelCloser::ChannelCloser(int drainSeconds)
    : drain_seconds_(drainSeconds < 0 ? 0 : drainSeconds) {}

ChannelCloser::~ChannelCloser() {
  Stop();
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool ChannelCloser::Start() {
  MutexLock l(&lock_);
  if (started_) return false;
  // The pipe outlives a Stop and is reused. Both ends are non-blocking, so a wake never stalls
  // under lock_ and the emptying read loop in Run comes to an end.
  if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  running_ = true;
  if (!thread_.Start([this] { Run(); })) {
    running_ = false;
    return false;
  }
  started_ = true;
  return true;
}

void ChannelCloser::Wake() {
  char b = 1;
  ssize_t w = ::write(wake_[1], &b, 1);
  (void)w;  // a full pipe wakes the thread already
}

void ChannelCloser::Finish(DataChannel* channel) {
  if (SecureChannel* t = dynamic_cast<SecureChannel*>(channel)) t->SetWaitLimits(0, 0);
  if (SocketChannel* s = dynamic_cast<SocketChannel*>(channel)) s->SetDrainLimit(0);
  delete channel;  // closes: shuts down, takes what the peer sent, closes the socket
}

void ChannelCloser::Close(DataChannel* channel) {
  if (!channel) return;
  {
    MutexLock l(&lock_);
    // The check and the push share one lock with Stop, so a channel is either queued before Stop
    // takes the leftovers or finished here by the caller.
    if (running_) {
      queue_.push_back(channel);
      Wake();
      return;
    }
  }
  Finish(channel);
}

void ChannelCloser::Run() {
  Env* env = Env::Current();
  std::vector<Lingering> active;
  std::vector<pollfd> fds;
  for (;;) {
    std::deque<DataChannel*> fresh;
    {
      MutexLock l(&lock_);
      if (!running_) break;
      fresh.swap(queue_);
      // Channels just taken off the queue are counted at once, so Queued does not lose them while
      // this round handles them.
      lingering_ = active.size() + fresh.size();
    }
    uint64_t now = env->MonotonicMillis();
    for (DataChannel* c : fresh) {
      SocketChannel* s = dynamic_cast<SocketChannel*>(c);
      int fd = s ? s->NativeSocket() : -1;
      if (fd < 0 || drain_seconds_ == 0) {
        Finish(c);
        continue;
      }
      bool tls = dynamic_cast<SecureChannel*>(c) != nullptr;
      // A plain peer learns at once that nothing more comes; a TLS peer gets the
      // close notice when the channel is closed.
      if (!tls) net::Shutdown(fd, SHUT_WR);
      active.push_back(Lingering{c, fd, tls, now + static_cast<uint64_t>(drain_seconds_) * 1000u});
    }

    // Slot 0 is the wake pipe, so active[i] is watched by fds[i + 1].
    fds.assign(1, pollfd{wake_[0], POLLIN, 0});
    int timeoutMs = -1;
    for (const Lingering& a : active) {
      fds.push_back(pollfd{a.fd, POLLIN, 0});
      uint64_t left = a.deadlineMs > now ? a.deadlineMs - now : 0;
      // The nearest deadline sets the wait: with 3000 and 1200 ms left it is 1200. With nothing
      // lingering it stays -1 and only a wake ends the poll.
      if (timeoutMs < 0 || left < static_cast<uint64_t>(timeoutMs))
        timeoutMs = static_cast<int>(left);
    }
    int n = net::Poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) {
      // Nothing can be watched: close what lingers without waiting.
      for (const Lingering& a : active) Finish(a.channel);
      active.clear();
      continue;
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    now = env->MonotonicMillis();
    std::vector<Lingering> keep;
    keep.reserve(active.size());
    for (size_t i = 0; i < active.size(); ++i) {
      const Lingering& a = active[i];
      bool done = now >= a.deadlineMs;
      if (!done && n > 0 && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
        if (a.tls) {
          // The peer answered or left: the close completes without a wait.
          done = true;
        } else {
          char scratch[512];
          for (;;) {
            ssize_t got = ::recv(a.fd, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (got > 0) continue;
            if (got < 0 && errno == EINTR) continue;
            // Late bytes are discarded to reach the end of the stream. Would-block means the peer
            // is still there, so the channel lingers on; any other error ends it.
            done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
          }
        }
      }
      if (done) {
        Finish(a.channel);
      } else {
        keep.push_back(a);
      }
    }
    active.swap(keep);
  }
  for (const Lingering& a : active) Finish(a.channel);
  MutexLock l(&lock_);
  lingering_ = 0;
}

void ChannelCloser::Stop() {
  {
    MutexLock l(&lock_);
    running_ = false;
    if (wake_[1] >= 0) Wake();
  }
  // Joined without lock_, because Run needs that lock to see the flag and to leave.
  thread_.Join();
  std::deque<DataChannel*> rest;
  {
    MutexLock l(&lock_);
    rest.swap(queue_);
    started_ = false;
  }
  for (DataChannel* c : rest) Finish(c);
}

size_t ChannelCloser::Queued() {
  MutexLock l(&lock_);
  return queue_.size() + lingering_;
}
