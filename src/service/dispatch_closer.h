// Closes and frees the listener's finished connections on a thread of its own, so
// that draining a slow peer never holds up the poll loop. Every connection handed
// over lingers at the same time, each up to the drain limit: a peer that keeps its
// end open delays only its own close, never the close of the others.
#pragma once

#include <cstddef>
#include <deque>

#include "platform/threads.h"

class DataChannel;

class ChannelCloser {
 public:
  // drainSeconds bounds how long one close waits for the peer.
  explicit ChannelCloser(int drainSeconds);
  ~ChannelCloser();  // closes what is left and joins the thread
  ChannelCloser(const ChannelCloser&) = delete;
  ChannelCloser& operator=(const ChannelCloser&) = delete;

  bool Start();
  // Takes the channel; it is closed and deleted soon (at once when the thread is not running).
  void Close(DataChannel* channel);
  // Closes everything handed over (without draining) and joins the thread.
  void Stop();
  // Channels handed over and not closed yet.
  size_t Queued();

 private:
  void Run();
  void Wake();
  // Closes without waiting for the peer any longer.
  static void Finish(DataChannel* channel);

  Mutex lock_;
  std::deque<DataChannel*> queue_;
  size_t lingering_ = 0;
  bool running_ = false;
  bool started_ = false;
  int drain_seconds_;
  int wake_[2] = {-1, -1};
  Thread thread_;
};
