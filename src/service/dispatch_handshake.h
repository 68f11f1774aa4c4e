// TLS handshakes of the listener's new connections, each on a short-lived thread of
// its own with a deadline, so that a silent or slow peer never blocks the poll loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/threads.h"

class DataChannel;
class Logger;

// Time and count limits of one handshake.
struct HandshakeLimits {
  int handshakeMs;     // the whole handshake
  int firstByteMs;     // the peer's first byte (the start of its hello)
  int closeMs;         // a close waits this long for the peer
  size_t total;        // handshakes at once
  size_t perPeer;      // ... from one address
};

struct HandshakeResult {
  DataChannel* channel;  // a server SecureChannel whose handshake succeeded
  std::string peer;
  uint64_t startedMs;
};

class HandshakePool {
 public:
  // wakeFd (may be -1) gets one byte whenever a handshake ends.
  HandshakePool(Logger* logger, const std::string& certificatePath, int wakeFd);
  ~HandshakePool();  // StopAll
  HandshakePool(const HandshakePool&) = delete;
  HandshakePool& operator=(const HandshakePool&) = delete;

  // Starts the server handshake on the accepted socket (owned from here on, closed on
  // failure). False when the total or the peer's count of handshakes is reached or no
  // thread can be had; the caller then closes the socket.
  bool Start(int socket, const std::string& peer, const HandshakeLimits& limits);
  // Joins the finished handshakes and hands out the channels of the good ones.
  void Collect(std::vector<HandshakeResult>* out);
  // Cuts the running handshakes short (socket shut down), joins every thread and
  // closes every channel not collected yet.
  void StopAll();
  size_t Running();
  // Adds the running handshakes to the count of their peer address.
  void CountByPeer(std::map<std::string, size_t>* counts);

 private:
  struct Job;
  void RunJob(Job* job, const HandshakeLimits& limits);

  Logger* logger_;
  std::string certificatePath_;
  int wakeFd_;
  Mutex lock_;
  std::list<std::unique_ptr<Job>> jobs_;
};
