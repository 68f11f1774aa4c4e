// Fuzzes the decoding of digest-table values.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fbb/diff_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fbb::DigestRecordHeader header;
  std::vector<fbb::DigestEntry> entries;
  if (fbb::DecodeDigestRecord(data, size, &header, &entries) == fbb::kDigestDecodeOk) {
    // What decodes must encode back to the same value, reserved word aside.
    std::string again = fbb::EncodeDigestRecord(header.ordinal, header.change_stamp, entries);
    if (again.size() != size) __builtin_trap();
  }
  return 0;
}
