// Fuzzes the decoding of index-table values.
#include <cstddef>
#include <cstdint>

#include "fbb/index_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fbb::IndexRecord record;
  if (fbb::DecodeIndexRecord(data, size, &record)) {
    // What decodes encodes back to the same size, kind and times.
    uint8_t again[fbb::kIndexRecordSize];
    fbb::EncodeIndexRecord(record, again);
    if (size != fbb::kIndexRecordSize || again[0] != data[0]) __builtin_trap();
    for (size_t i = fbb::kIndexRecordSizeOffset; i < fbb::kIndexRecordSize; ++i)
      if (again[i] != data[i]) __builtin_trap();
  }
  return 0;
}
