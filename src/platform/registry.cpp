/*
 * Keeps keys and their values in a text file. Each access reads the whole file into lines, finds
 * the key's section and then searches that section for the value name. A write edits the list of
 * lines and replaces the file, so comments and other sections survive. No contents are kept
 * between calls, so changes made to the file from elsewhere are seen. The current registry is a
 * separate atomic pointer in which null stands for the file-backed default.
 */
#include "platform/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform {

namespace {

std::atomic<Registry*> g_registry{nullptr};

// Carriage return counts as a blank, so files with CRLF line ends parse the same; a string of
// blanks only gives an empty one.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SameName(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The section header of a line: its key and whether it is read-only; false for other lines.
bool Header(const std::string& line, std::string* key, bool* readOnly) {
  std::string t = Trim(line);
  if (t.empty() || t[0] != '[') return false;
  // The first ']' ends the key, so a key cannot contain one. "[ A\B ] read-only" gives the key
  // "A\B" and sets readOnly; other text after the bracket leaves the key writable.
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *key = Trim(t.substr(1, close - 1));
  *readOnly = Trim(t.substr(close + 1)) == kRegistryReadOnlyMark;
  return true;
}

// The value name of a line "name=...", or false.
bool ValueName(const std::string& line, std::string* name, std::string* text) {
  std::string t = Trim(line);
  // Only the first '=' splits the line: "x=a=b" gives the name "x" and the text "a=b".
  size_t eq = t.find('=');
  if (t.empty() || t[0] == '#' || t[0] == ';' || eq == std::string::npos) return false;
  *name = Trim(t.substr(0, eq));
  *text = Trim(t.substr(eq + 1));
  return true;
}

int ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path);
  if (!in) return errno != 0 ? errno : ENOENT;
  std::string line;
  while (std::getline(in, line)) lines->push_back(line);
  return in.bad() ? EIO : 0;
}

// Where the key's section starts (its header) and ends (the next header or the end).
bool FindKey(const std::vector<std::string>& lines, const std::string& key, size_t* begin,
             size_t* end, bool* readOnly) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string k;
    bool ro = false;
    if (!Header(lines[i], &k, &ro) || !SameName(k, key)) continue;
    size_t j = i + 1;
    std::string other;
    bool otherRo = false;
    while (j < lines.size() && !Header(lines[j], &other, &otherRo)) ++j;
    *begin = i;
    *end = j;
    *readOnly = ro;
    return true;
  }
  return false;
}

int WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  const std::string temp = path + ".tmp";
  // O_TRUNC discards what an interrupted earlier write may have left in the temporary file.
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not come to refer to unwritten
  // contents. Each step runs only if the earlier ones succeeded, and the first error is the one
  // returned.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(temp.c_str());
  return err;
}

FileRegistry& DefaultRegistry() {
  static FileRegistry registry;
  return registry;
}

}  // namespace

Registry* Registry::Current() {
  Registry* r = g_registry.load();
  return r != nullptr ? r : &DefaultRegistry();
}

Registry* Registry::SetCurrent(Registry* registry) {
  // Does not take ownership. The result is never null, and passing it back later restores the
  // earlier registry.
  Registry* previous = g_registry.exchange(registry);
  return previous != nullptr ? previous : &DefaultRegistry();
}

int FileRegistry::SetMachineDword(const std::string& key, const std::string& name, uint32_t value) {
  // Held from reading to replacing the file, so two writers using this object cannot lose each
  // other's change.
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> lines;
  int rc = ReadLines(path_, &lines);
  if (rc != 0) return rc == ENOENT ? ENOENT : rc;
  size_t begin = 0, end = 0;
  bool readOnly = false;
  if (!FindKey(lines, key, &begin, &end, &readOnly)) return ENOENT;
  if (readOnly) return EACCES;
  char text[32];
  std::snprintf(text, sizeof(text), "%s%08x", kRegistryDwordPrefix, value);
  const std::string line = name + "=" + text;
  // Staying equal to end means the name was not found; the new line is then inserted just before
  // the next header, or at the end of the file.
  size_t at = end;
  for (size_t i = begin + 1; i < end; ++i) {
    std::string n, t;
    if (ValueName(lines[i], &n, &t) && SameName(n, name)) {
      at = i;
      break;
    }
  }
  if (at == end) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), line);
  } else {
    lines[at] = line;
  }
  return WriteLines(path_, lines);
}

int FileRegistry::GetMachineDword(const std::string& key, const std::string& name,
                                  uint32_t* value) {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> lines;
  if (ReadLines(path_, &lines) != 0) return ENOENT;
  size_t begin = 0, end = 0;
  bool readOnly = false;
  if (!FindKey(lines, key, &begin, &end, &readOnly)) return ENOENT;
  for (size_t i = begin + 1; i < end; ++i) {
    std::string n, t;
    if (!ValueName(lines[i], &n, &t) || !SameName(n, name)) continue;
    const std::string prefix = kRegistryDwordPrefix;
    if (t.compare(0, prefix.size(), prefix) != 0) return ENOENT;
    char* stop = nullptr;
    unsigned long v = std::strtoul(t.c_str() + prefix.size(), &stop, 16);
    // Rejects text without digits, with trailing characters or beyond 32 bits: "dword:12z" and
    // "dword:100000000" both count as a missing value.
    if (stop == t.c_str() + prefix.size() || *stop != '\0' || v > 0xFFFFFFFFul) return ENOENT;
    *value = static_cast<uint32_t>(v);
    return 0;
  }
  return ENOENT;
}

}  // namespace platform
