// Tar stream headers and pax records come from another program's pipe.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fbb/tar_format.h"
#include "fbb/tar_stream_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= fbb::kTarBlockSize) {
    fbb::TarStreamHeader h;
    if (fbb::DecodeTarStreamHeader(data, &h)) (void)fbb::SafeTarEntryName(h.name);
  }
  bool has = false;
  uint64_t pax_size = 0;
  std::string path;
  (void)fbb::ParsePaxRecords(data, size, &has, &pax_size, &path);
  return 0;
}
