/*
 * Decides whether names and relative paths stay inside their folder, and joins accepted paths to a
 * root. JoinUnderRoot runs the path check first, so its own loop needs no test for "..".
 */
#include "name_rules.h"

namespace {

bool IsPlainChar(char c) {
  // Explicit ASCII ranges keep the result independent of the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool IsPlainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPlainNameLength) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    if (!IsPlainChar(c)) return false;
  }
  return true;
}

bool IsRelativeInsidePath(std::string_view path) {
  if (path.empty()) return true;
  if (IsSeparator(path.front())) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) {
      if (path[end] == '\0') return false;
      ++end;
    }
    // Whole names are compared: "a..b" passes, while "a/../b" is refused although it would end
    // inside the root.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool JoinUnderRoot(const std::string& root, std::string_view path, std::string* out) {
  if (!IsRelativeInsidePath(path)) return false;
  std::string joined = root;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") {
      // An empty root gets no leading "/". Root "/r" with "a//./b" gives "/r/a/b".
      if (!joined.empty() && joined.back() != '/') joined.push_back('/');
      joined.append(name.data(), name.size());
    }
    start = end + 1;
  }
  *out = std::move(joined);
  return true;
}
