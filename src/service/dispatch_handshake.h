// TLS handshakes of the listener's new connections, each on a short-lived thread of
// its own with a deadline, so that a silent or slow peer never blocks the poll loop.
// A full pool never turns a newcomer away: the oldest handshake of the busiest address
// is cut short for it, so that a few addresses trickling hellos cannot lock out the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/server_tls_context.h"
#include "platform/threads.h"

class DataChannel;
class Logger;

// Time and count limits of one handshake.
struct HandshakeLimits {
  int handshakeMs;  // the whole handshake, counted from the accept
  int firstByteMs;  // the peer's first byte (the start of its hello)
  int closeMs;      // a close waits this long for the peer
  size_t total;     // handshakes at once
  size_t perPeer;   // ... from one address
  size_t ending;    // handshakes cut short whose threads may still be ending
};

// A running handshake, as the listener's table of waiting connections sees it.
struct HandshakeEntry {
  uint64_t id;
  std::string peer;
  uint64_t startedMs;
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
  // failure). At the total or the peer's count of handshakes, the oldest handshake of
  // that peer, or else of the busiest address, is cut short to make room. False only
  // when `ending` cut handshakes still end, or no thread can be had; the caller then
  // closes the socket. *started (may be null) tells the new handshake.
  bool Start(int socket, const std::string& peer, const HandshakeLimits& limits,
             HandshakeEntry* started = nullptr);
  // Joins the finished handshakes and hands out the channels of the good ones that
  // were not cut short.
  void Collect(std::vector<HandshakeResult>* out);
  // The handshakes that run and were not cut short, oldest first.
  void Snapshot(std::vector<HandshakeEntry>* out);
  // Cuts the handshake short (its socket is shut down, its channel never handed out).
  void Evict(uint64_t id);
  // Cuts the running handshakes short (socket shut down), joins every thread and
  // closes every channel not collected yet.
  void StopAll();
  // Handshakes whose threads have not been joined yet, cut ones included.
  size_t Running();
  // Cut handshakes not collected yet: each may still hold its socket's descriptor.
  size_t Ending();

 private:
  struct Job;
  void RunJob(Job* job, const HandshakeLimits& limits);
  // Under lock_: cuts the job short.
  void EvictLocked(Job* job);
  // Under lock_: the job that gives way for a newcomer from `peer`, or null.
  Job* VictimLocked(const std::string& peer, const HandshakeLimits& limits);

  Logger* logger_;
  ServerTlsContext tls_;
  int wake_fd_;
  Mutex lock_;
  std::list<std::unique_ptr<Job>> jobs_;  // oldest first
  uint64_t next_id_ = 1;
};
