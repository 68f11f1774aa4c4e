// Closes and frees the listener's finished connections on a thread of its own, so
// that draining a slow peer never holds up the poll loop.
#pragma once

#include <cstddef>
#include <deque>

#include "platform/threads.h"

class DataChannel;

class ChannelCloser {
 public:
  // drainSeconds bounds how long one close waits for the peer.
  explicit ChannelCloser(int drainSeconds);
  ~ChannelCloser();  // closes what is queued and joins the thread
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;

  bool Start();
  // Takes the channel; it is closed and deleted soon (at once when the thread is not running).
  void Close(DataChannel* channel);
  // Closes everything queued (without draining) and joins the thread.
  void Stop();
  size_t Queued();

 private:
  void Run();
  static void Finish(DataChannel* channel, int drainSeconds);

  Mutex lock_;
  CondVar wake_;
  std::deque<DataChannel*> queue_;
  bool running_ = false;
  bool started_ = false;
  int drainSeconds_;
  Thread thread_;
};
