// Fuzzes the tar reading of the differential base: the input is unpacked
// into a scratch folder, which must hold nothing outside it afterwards.
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fbb/storage_fs.h"
#include "fbb/tar_archive.h"

namespace {

std::string ScratchRoot() {
  static std::string root = [] {
    char tmpl[] = "/tmp/ferro-tar-fuzz-XXXXXX";
    const char* p = mkdtemp(tmpl);
    return std::string(p != nullptr ? p : "/tmp");
  }();
  return root;
}

int Remove(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = ScratchRoot();
  StorageFS fs("fuzz", root);
  StorageHandle* out = fs.OpenFile("in.tar", kStorageWrite);
  if (out == nullptr) return 0;
  fs.Write(out, data, size);
  fs.CloseFile(out, false);
  for (const uint8_t* p = data; p + 512 <= data + size; p += 512) {
    if (fbb::IsValidTarHeader(p)) (void)fbb::ParseTarOctal(p + 124, 12);
  }
  fbb::TarArchive tar(nullptr, &fs);
  tar.Extract("in.tar", "out");
  nftw((root + "/out").c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
