// The blocks a receiving chain passed on, by sequence number, until they come home: it tells
// each connection's counts, the position after the contiguous committed run, and whether any
// block went missing.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

// Registry results (besides 0).
constexpr int kRegistryClosed = 14;
constexpr int kRegistryFull = 34;
constexpr int kRegistryGap = 41;  // single connection: a sequence number was skipped
constexpr int kRegistryDuplicate = 17;
constexpr int kRegistryUnknown = 2;  // commit of a number never registered

// The blocks a reader passed on, keyed by sequence number, until they are committed.
class BlockRegistry {
 public:
  BlockRegistry(bool single, uint64_t limit) : single_(single), limit_(limit) {}

  // 0 or a kRegistry* code; *expected gets the missing number on kRegistryGap.
  int Register(uint32_t connection, uint64_t sequence, uint64_t block_index, uint64_t sectors,
               uint64_t* expected);
  int Commit(uint64_t sequence);
  // This connection's registered and committed counts.
  int Counts(uint32_t connection, uint64_t* registered, uint64_t* committed);
  // The committed counts of every connection ever seen.
  int Total(uint64_t* committed);
  // Block index just after the contiguous committed run.
  int NextIndex(uint64_t* next);
  // True when nothing is waiting: no entry, or just the committed anchor of the run.
  bool Complete();
  bool Closed();
  uint64_t HighWater();

 private:
  struct Entry {
    uint32_t connection;
    uint64_t index;
    uint64_t sectors;
    bool committed;
  };
  struct Counters {
    uint64_t registered = 0;
    uint64_t committed = 0;
    uint64_t highest = 0;
  };

  std::mutex lock_;
  bool single_;
  uint64_t limit_;
  uint64_t last_committed_ = 0;
  bool closed_ = false;
  std::map<uint64_t, Entry> blocks_;
  std::map<uint32_t, Counters> connections_;
  uint64_t run_index_ = 0;
  uint64_t run_sectors_ = 0;
  uint64_t high_water_ = 0;
  uint64_t highest_seen_ = 0;
};
