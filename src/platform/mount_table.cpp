/*
 * Reads the mount list the kernel keeps for the calling process and prepares paths for mounting.
 * MountAt compares plain text, so its argument must be spelled as the kernel spells the mount
 * point; AbsolutePath only prefixes the working folder and leaves dots or a trailing slash alone.
 * MakeFolders works from the top folder down.
 */
#include "platform/mount_table.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/env.h"

namespace {

// Undoes the octal escapes of mount table fields.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int v = 0;
      bool ok = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = text[i + k];
        if (c < '0' || c > '7') ok = false;
        // The digits 040 build up as 0, 4, 32, which is a space.
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool MountAt(const std::string& absolute, std::string* type, std::string* source) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    fields >> id >> parent >> devno >> root >> point;
    if (Unescape(point) != absolute) continue;
    std::string word;
    // The number of optional fields before the lone "-" varies, so type and source can't be read
    // at a fixed position.
    while (fields >> word && word != "-") {
    }
    std::string t, s;
    fields >> t >> s;
    // The last mount on the path is the visible one.
    *type = Unescape(t);
    *source = Unescape(s);
    found = true;
  }
  return found;
}

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string cwd;
  if (Env::Current()->GetCwd(&cwd) != 0) return std::string();
  return cwd + "/" + path;
}

int MakeFolders(const std::string& path) {
  Env* env = Env::Current();
  // Starting at 1 skips the root: "/a/b" makes "/a", then "/a/b".
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (env->Mkdir(part.c_str(), 0700) != 0 && env->LastErrno() != EEXIST) return env->LastErrno();
  }
  return 0;
}
