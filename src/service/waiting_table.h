// The listener's table of connections that wait for their first request (TLS
// handshakes included), and who gives way when a newcomer finds no room.
//
// A newcomer is never refused while someone can give way: the oldest connection of
// the busiest address is closed for it. Each remote address may hold only a small part
// of the table. 127.0.0.1 has a share of its own that remote peers cannot take: spawned
// workers attach from there, and until its request is read a worker's attach looks like
// any local socket, so a local flood may only push out local sockets, oldest first, and
// a remote flood only remote ones. Either side may borrow what the other leaves free,
// and gives it back, oldest first, when the owner needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>

struct PendingConnection;

// How many connections may wait, all told and by whom.
struct WaitingCaps {
  size_t total;              // the whole table
  size_t loopbackShare;      // kept for 127.0.0.1, whatever remote peers do
  size_t perPeer;            // one remote address
  size_t handshakes;         // TLS handshakes at once
  size_t handshakesPerPeer;  // ... from one address
};

// One waiting connection: a pending channel, or a running TLS handshake.
struct WaitingEntry {
  uint64_t sinceMs = 0;  // accepted at
  PendingConnection* pending = nullptr;
  uint64_t handshake = 0;  // the handshake's id when `pending` is null
};

class WaitingTable {
 public:
  enum Admission { kAdmit, kAdmitAfterEvicting, kRefuse };

  // `room`: how many may wait now (the caps' total, less what other uses hold).
  WaitingTable(const WaitingCaps& caps, size_t room);

  // Adds a connection that waits already, or one just admitted (the newest).
  void Add(const std::string& peer, bool loopback, const WaitingEntry& entry);
  // Orders each address's connections by age, once every waiting one was added.
  void SortByAge();
  // What a newcomer from `peer` needs: nothing, that *victim (taken out of the table)
  // be closed first, or to be refused (no room at all).
  Admission Admit(const std::string& peer, bool loopback, WaitingEntry* victim);

  size_t Total() const { return total_; }
  size_t LoopbackCount() const { return loopback_.size(); }
  size_t CountOf(const std::string& peer) const;

 private:
  bool TakeOldestOfBusiest(WaitingEntry* out);
  static bool TakeOldest(std::deque<WaitingEntry>* from, WaitingEntry* out);

  WaitingCaps caps_;
  size_t room_;
  size_t total_ = 0;
  size_t remote_total_ = 0;
  std::deque<WaitingEntry> loopback_;
  std::map<std::string, std::deque<WaitingEntry>> remote_;
};
