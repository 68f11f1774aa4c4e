/*
 * Decides which waiting connection gives way when a newcomer finds no room. The caller adds the
 * connections that wait, calls SortByAge, then asks Admit about a newcomer. Each queue must keep
 * its oldest entry in front, since evictions take the front. Admit takes a victim out and lowers
 * the counts, but does not insert the newcomer; that is left to Add.
 */
#include "service/waiting_table.h"

#include <algorithm>

WaitingTable::WaitingTable(const WaitingCaps& caps, size_t room)
    : caps_(caps), room_(std::min(room, caps.total)) {}

void WaitingTable::Add(const std::string& peer, bool loopback, const WaitingEntry& entry) {
  if (loopback) {
    loopback_.push_back(entry);
  } else {
    remote_[peer].push_back(entry);
    ++remote_total_;
  }
  ++total_;
}

void WaitingTable::SortByAge() {
  auto older = [](const WaitingEntry& a, const WaitingEntry& b) { return a.sinceMs < b.sinceMs; };
  std::stable_sort(loopback_.begin(), loopback_.end(), older);
  for (auto& it : remote_) std::stable_sort(it.second.begin(), it.second.end(), older);
}

size_t WaitingTable::CountOf(const std::string& peer) const {
  auto it = remote_.find(peer);
  return it == remote_.end() ? 0 : it->second.size();
}

bool WaitingTable::TakeOldest(std::deque<WaitingEntry>* from, WaitingEntry* out) {
  if (from->empty()) return false;
  *out = from->front();
  from->pop_front();
  return true;
}

// Equal counts go to the address whose oldest entry has waited longer: with sizes 3, 3 and 1 the
// last is spared. An address left empty is erased from the map.
bool WaitingTable::TakeOldestOfBusiest(WaitingEntry* out) {
  auto busiest = remote_.end();
  for (auto it = remote_.begin(); it != remote_.end(); ++it) {
    if (it->second.empty()) continue;
    if (busiest == remote_.end() || it->second.size() > busiest->second.size() ||
        (it->second.size() == busiest->second.size() &&
         it->second.front().sinceMs < busiest->second.front().sinceMs)) {
      busiest = it;
    }
  }
  if (busiest == remote_.end()) return false;
  TakeOldest(&busiest->second, out);
  if (busiest->second.empty()) remote_.erase(busiest);
  --remote_total_;
  --total_;
  return true;
}

WaitingTable::Admission WaitingTable::Admit(const std::string& peer, bool loopback,
                                            WaitingEntry* victim) {
  if (room_ == 0) return kRefuse;
  // With a room of 10 and a share of 4, a remote newcomer that finds 6 remote entries evicts one
  // of them, even while local places are free.
  const size_t share = std::min(caps_.loopbackShare, room_);
  if (loopback) {
    if (total_ < room_) return kAdmit;
    // Remote peers hold part of the local share: they give it back first.
    if (loopback_.size() < share && TakeOldestOfBusiest(victim)) return kAdmitAfterEvicting;
    if (TakeOldest(&loopback_, victim)) {
      --total_;
      return kAdmitAfterEvicting;
    }
    return TakeOldestOfBusiest(victim) ? kAdmitAfterEvicting : kRefuse;
  }
  if (caps_.perPeer == 0) return kRefuse;
  auto own = remote_.find(peer);
  // An address at its limit makes way for its own newcomer, so other peers lose nothing to it.
  if (own != remote_.end() && own->second.size() >= caps_.perPeer) {
    TakeOldest(&own->second, victim);
    if (own->second.empty()) remote_.erase(own);
    --remote_total_;
    --total_;
    return kAdmitAfterEvicting;
  }
  if (remote_total_ >= room_ - share)
    return TakeOldestOfBusiest(victim) ? kAdmitAfterEvicting : kRefuse;
  if (total_ < room_) return kAdmit;
  // Local sockets hold more than their share: the oldest of them gives way.
  if (TakeOldest(&loopback_, victim)) {
    --total_;
    return kAdmitAfterEvicting;
  }
  return TakeOldestOfBusiest(victim) ? kAdmitAfterEvicting : kRefuse;
}
