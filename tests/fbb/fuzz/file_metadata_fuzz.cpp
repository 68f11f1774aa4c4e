// File-Metadata records arrive from the other worker: any bytes must decode or be refused.
#include <cstddef>
#include <cstdint>

#include "fbb/file_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fbb::FileMetadata meta;
  if (fbb::DecodeFileMetadata(data, size, &meta)) {
    // What decodes encodes to a record that decodes the same way.
    const std::string again = fbb::EncodeFileMetadata(meta, true);
    fbb::FileMetadata back;
    if (!fbb::DecodeFileMetadata(reinterpret_cast<const uint8_t*>(again.data()), again.size(),
                                 &back))
      __builtin_trap();
    if (back.path != meta.path) __builtin_trap();
    (void)fbb::IsSafeRelativePath(meta.path);
  }
  return 0;
}
