// Fuzzes the readers of outside list files: CBT base files and digest caches (read, continued
// and merged), from a file holding the fuzz input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pipeline/cache_file_reader.h"
#include "pipeline/cache_formats.h"
#include "pipeline/digest_cache.h"

namespace {
// The folder is made once per process and shared by all inputs. If mkdtemp fails, /tmp itself is
// used.
std::string Folder() {
  static std::string folder = [] {
    char tmpl[] = "/tmp/cache-fuzz.XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return folder;
}

// Opening with "wb" truncates, so no bytes of an earlier input remain. If the open fails, the
// readers simply meet a missing file.
void Write(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

void Drain(CacheFileReader* r) {
  if (!r->Open(false)) return;
  while (r->Next() != nullptr) {
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string base = Folder() + "/cache";
  // The first byte picks which file the rest is.
  const uint8_t pick = size ? data[0] % 4 : 0;
  const std::string rest = size ? input.substr(1) : input;
  if (pick == 0) {
    // A valid header goes in front so the fuzzed bytes are read as entries instead of failing at
    // the header.
    Write(base, cbt_file::Header() + rest);
    CacheFileReader r(nullptr, base, cbt_file::Header(), cbt_file::kEntryBytes,
                      cbt_file::kReadBatch);
    Drain(&r);
  } else if (pick == 1) {
    Write(base, digest_cache::Header(512, 8) + rest);
    CacheFileReader r(nullptr, base, digest_cache::Header(512, 8), digest_cache::kEntryBytes,
                      digest_cache::kReadBatch);
    Drain(&r);
    UpgradeCacheV3(nullptr, base, 512, 8);
  } else if (pick == 2) {
    Write(base + "_", digest_cache::Header(512, 8) + rest);
    // The last input byte also sets the position, in steps of 8 from 0 to 2040. For a one-byte
    // input it is the pick byte itself: 2 gives 16.
    ContinueWorkFile(nullptr, base + "_", digest_cache::Header(512, 8),
                     size ? data[size - 1] * 8u : 0);
  } else {
    // An odd byte goes to the work file: 7 bytes split into 3 and 4.
    const size_t half = rest.size() / 2;
    Write(base, digest_cache::Header(512, 8) + rest.substr(0, half));
    Write(base + "_", digest_cache::Header(512, 8) + rest.substr(half));
    CommitWorkFile(nullptr, base, 512, 8);
  }
  // All three names are removed whichever branch ran, so no file carries over into the next input;
  // unlink on a missing name just fails.
  unlink(base.c_str());
  unlink((base + "_").c_str());
  unlink((base + "+").c_str());
  return 0;
}
