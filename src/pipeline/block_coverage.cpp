#include "pipeline/block_coverage.h"

#include <iterator>

bool BlockCoverage::Take(uint64_t first, uint64_t sectors) {
  if (sectors == 0) return true;
  // A range that wraps the sector space is no place of any disk.
  const uint64_t end = first + sectors;
  if (end < first) return false;
  std::lock_guard<std::mutex> g(lock_);
  auto next = runs_.lower_bound(first);
  if (next != runs_.end() && next->first < end) return false;
  if (next != runs_.begin()) {
    auto before = std::prev(next);
    if (before->second > first) return false;
    if (before->second == first) {
      // Grows the run before; the run after joins it when it starts right at the end.
      before->second = end;
      if (next != runs_.end() && next->first == end) {
        before->second = next->second;
        runs_.erase(next);
      }
      return true;
    }
  }
  if (next != runs_.end() && next->first == end) {
    const uint64_t last = next->second;
    runs_.erase(next);
    runs_.emplace(first, last);
    return true;
  }
  runs_.emplace(first, end);
  return true;
}

size_t BlockCoverage::Runs() {
  std::lock_guard<std::mutex> g(lock_);
  return runs_.size();
}
