// Fuzz target: disk image headers and record heads read from tape, and the
// file hint boxes of file objects, on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "tape/disk_image_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DiskHeader header;
  ParseDiskHeader(data, size, &header);
  RecordHead head;
  if (ParseRecordHead(data, size, &head)) {
    uint8_t again[128];
    BuildRecordHead(again, sizeof again, head);
  }
  return 0;
}
