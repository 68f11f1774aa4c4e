// Small fixtures of the file-based backup tests: a temporary folder removed
// with everything in it, file helpers, and a tool runner.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
      nftw(path_.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return remove(f); }, 16,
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

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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

// Runs a shell-free command line through popen's /bin/sh only for fixed
// test commands; returns the exit status and the output (stdout and stderr).
inline int RunCommand(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  output->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  return pclose(p);
}

}  // namespace fbbtest
