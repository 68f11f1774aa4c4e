// The sectors a receiving chain was given in one run, so that no place of the disk is taken
// twice: a genuine block sent again under another block's sequence number would otherwise be
// written twice, counted twice, and leave the other block's place as it was.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

class BlockCoverage {
 public:
  // Takes [first, first + sectors); false when any of it was taken before. An empty range
  // takes nothing.
  bool Take(uint64_t first, uint64_t sectors);
  // Runs of adjacent taken sectors kept (for tests).
  size_t Runs();

 private:
  std::mutex lock_;
  std::map<uint64_t, uint64_t> runs_;  // first sector -> end (exclusive); adjacent runs merged
};
