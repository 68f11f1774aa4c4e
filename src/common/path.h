// Relative paths under a root, in the "/" form every storage layer uses.
#pragma once

#include <string>

// root + "/" + path without doubling a "/" that ends root; either side empty gives the other.
inline std::string JoinPath(const std::string& root, const std::string& path) {
  if (root.empty()) return path;
  if (path.empty()) return root;
  return root.back() == '/' ? root + path : root + "/" + path;
}
