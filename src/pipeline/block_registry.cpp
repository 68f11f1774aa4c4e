/*
 * Follows numbered blocks from registration to commit, under one mutex. Register adds an entry,
 * and Commit marks it and folds the committed run at the front of the map into its last entry, so
 * memory grows with the blocks still open or behind a gap. A broken rule closes the registry for
 * good, and the calls that return a status then give kRegistryClosed.
 */
#include "pipeline/block_registry.h"

#include <algorithm>
#include <iterator>

int BlockRegistry::Register(uint32_t connection, uint64_t sequence, uint64_t block_index,
                            uint64_t sectors, uint64_t* expected) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return kRegistryClosed;
  // The limit counts the entries held, including committed ones behind a gap and the anchor of the
  // last run.
  if (blocks_.size() >= limit_) {
    closed_ = true;
    return kRegistryFull;
  }
  // In single mode the numbers must arrive without gaps: after 4, a 6 closes the registry and
  // reports 5 as expected.
  if (single_ && sequence != highest_seen_ + 1) {
    closed_ = true;
    if (expected) *expected = highest_seen_ + 1;
    return kRegistryGap;
  }
  highest_seen_ = std::max(highest_seen_, sequence);
  Counters& counters = connections_[connection];
  counters.registered += 1;
  counters.highest = std::max(counters.highest, sequence);
  // The map catches repeats of entries still held, the comparison those already folded away. After
  // the run 1 to 3, last_committed_ is 2 and only 3 is held, so a second 3 is found in the map and
  // a second 2 by the comparison.
  if (blocks_.count(sequence) != 0 || sequence <= last_committed_) {
    closed_ = true;
    return kRegistryDuplicate;
  }
  blocks_.emplace(sequence, Entry{connection, block_index, sectors, false});
  return 0;
}

int BlockRegistry::Commit(uint64_t sequence) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return kRegistryClosed;
  auto it = blocks_.find(sequence);
  if (it == blocks_.end() || it->second.committed) {
    closed_ = true;
    return kRegistryUnknown;
  }
  it->second.committed = true;
  connections_[it->second.connection].committed += 1;
  auto first = blocks_.begin();
  // The map holds at least the entry just committed, so `first` is valid. With last_committed_ 0
  // and 1 and 3 committed, committing 2 gives a run of three: 1 and 2 are erased, last_committed_
  // becomes 2 and 3 stays.
  if (first->first == last_committed_ + 1 && first->second.committed) {
    auto run_end = first;
    size_t run = 1;
    for (auto next = std::next(first); next != blocks_.end(); ++next) {
      if (!next->second.committed || next->first != run_end->first + 1) break;
      run_end = next;
      ++run;
    }
    run_index_ = run_end->second.index;
    run_sectors_ = run_end->second.sectors;
    // Measured before the erase, so the run being folded still counts.
    high_water_ = std::max<uint64_t>(high_water_, blocks_.size());
    if (run > 1) {
      // The run's last entry stays as the anchor the next run starts from.
      last_committed_ = run_end->first - 1;
      blocks_.erase(first, run_end);
    }
  }
  return 0;
}

int BlockRegistry::Counts(uint32_t connection, uint64_t* registered, uint64_t* committed) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return kRegistryClosed;
  auto it = connections_.find(connection);
  *registered = it == connections_.end() ? 0 : it->second.registered;
  *committed = it == connections_.end() ? 0 : it->second.committed;
  return 0;
}

int BlockRegistry::Total(uint64_t* committed) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return kRegistryClosed;
  uint64_t sum = 0;
  for (const auto& entry : connections_) sum += entry.second.committed;
  *committed = sum;
  return 0;
}

// Gives the index just past the committed run: a last block at index 2048 with 128 sectors gives
// 2176. Blocks committed beyond a gap do not move it.
int BlockRegistry::NextIndex(uint64_t* next) {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return kRegistryClosed;
  *next = run_index_ + run_sectors_;
  return 0;
}

bool BlockRegistry::Complete() {
  std::lock_guard<std::mutex> g(lock_);
  if (closed_) return false;
  // Commit leaves the anchor in place, so an empty map means that nothing was registered.
  if (blocks_.empty()) return true;
  // The one entry left must be the anchor of the run from sequence 1: a lone entry further on
  // means the numbers before it never arrived.
  const auto& first = *blocks_.begin();
  return blocks_.size() == 1 && first.second.committed && first.first == last_committed_ + 1;
}

bool BlockRegistry::Closed() {
  std::lock_guard<std::mutex> g(lock_);
  return closed_;
}

uint64_t BlockRegistry::HighWater() {
  std::lock_guard<std::mutex> g(lock_);
  return high_water_;
}
