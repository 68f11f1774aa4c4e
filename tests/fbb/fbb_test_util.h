// Small fixtures of the file-based backup tests: a temporary folder removed
// with everything in it and folder listings. Files and tools: common/spawned_tool.h.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/spawned_tool.h"

namespace fbbtest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ferro-fbb-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p != nullptr ? p : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      nftw(
          path_.c_str(),
          [](const char* f, const struct stat*, int, struct FTW*) { return remove(f); }, 16,
          FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Names in a folder, sorted.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Name -> size and modification time (ns) of every entry, and of the folder itself as ".".
inline std::map<std::string, std::pair<long long, long long>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<long long, long long>> out;
  std::vector<std::string> names = Listing(dir);
  names.push_back(".");
  for (const std::string& n : names) {
    struct stat st;
    if (lstat((dir + "/" + n).c_str(), &st) == 0) {
      out[n] = {static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
    }
  }
  return out;
}

}  // namespace fbbtest
