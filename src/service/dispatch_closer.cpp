#include "service/dispatch_closer.h"

#include "common/socket_channel.h"

ChannelCloser::ChannelCloser(int drainSeconds) : wake_(&lock_), drainSeconds_(drainSeconds) {}

ChannelCloser::~ChannelCloser() { Stop(); }

bool ChannelCloser::Start() {
  MutexLock l(&lock_);
  if (started_) return false;
  running_ = true;
  if (!thread_.Start([this] { Run(); })) {
    running_ = false;
    return false;
  }
  started_ = true;
  return true;
}

void ChannelCloser::Finish(DataChannel* channel, int drainSeconds) {
  if (SocketChannel* s = dynamic_cast<SocketChannel*>(channel)) s->SetDrainLimit(drainSeconds);
  delete channel;  // closes: shuts down, drains within the limit, closes the socket
}

void ChannelCloser::Close(DataChannel* channel) {
  if (!channel) return;
  {
    MutexLock l(&lock_);
    if (running_) {
      queue_.push_back(channel);
      wake_.Signal();
      return;
    }
  }
  Finish(channel, 0);
}

void ChannelCloser::Run() {
  for (;;) {
    DataChannel* next = nullptr;
    {
      MutexLock l(&lock_);
      while (running_ && queue_.empty()) wake_.Wait();
      if (!running_) return;
      next = queue_.front();
      queue_.pop_front();
    }
    Finish(next, drainSeconds_);
  }
}

void ChannelCloser::Stop() {
  {
    MutexLock l(&lock_);
    running_ = false;
    wake_.SignalAll();
  }
  thread_.Join();
  std::deque<DataChannel*> rest;
  {
    MutexLock l(&lock_);
    rest.swap(queue_);
    started_ = false;
  }
  for (DataChannel* c : rest) Finish(c, 0);
}

size_t ChannelCloser::Queued() {
  MutexLock l(&lock_);
  return queue_.size();
}
