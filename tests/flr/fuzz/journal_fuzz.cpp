// Fuzzes the journal reader: any bytes give records or a clean stop, never a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "flr/flr_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<JournalProtocol::JournalEntry> records;
  const size_t used = ParseJournalBytes(data, size, &records);
  if (used > size) __builtin_trap();
  for (const auto& r : records)
    if (!r.has_target_record() && !r.has_partition()) __builtin_trap();
  return 0;
}
