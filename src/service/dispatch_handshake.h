// TLS handshakes of the listener's new connections, each on a short-lived thread of
// its own with a deadline, so that a silent or slow peer never blocks the poll loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/threads.h"

class DataChannel;
class Logger;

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
  // failure). False when `limit` handshakes run already or no thread can be had; the
  // caller then closes the socket.
  bool Start(int socket, const std::string& peer, int handshakeMs, int closeMs, size_t limit);
  // Joins the finished handshakes and hands out the channels of the good ones.
  void Collect(std::vector<HandshakeResult>* out);
  // Cuts the running handshakes short (socket shut down), joins every thread and
  // closes every channel not collected yet.
  void StopAll();
  size_t Running();

 private:
  struct Job;
  void RunJob(Job* job, int handshakeMs, int closeMs);

  Logger* logger_;
  std::string certificatePath_;
  int wakeFd_;
  Mutex lock_;
  std::list<std::unique_ptr<Job>> jobs_;
};
