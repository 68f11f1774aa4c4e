/*
 * Parses INI-style text line by line into a map of sections and answers lookups from the
 * process-wide copy. ReadSettings hands each line to ParseSection or ParseKey, which move one
 * shared position through it with SkipBlanks and ReadName and then insist that only blanks remain.
 * Nothing is rolled back on an error, so entries stored before a bad line remain. Lookups take no
 * lock, so loading has to be over before other threads read.
 */
#include "common/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace {

// The cast matters: isspace is undefined for negative values, which bytes above 127 give where
// char is signed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

void SkipBlanks(const std::string& s, size_t* pos) {
  while (*pos < s.size() && IsBlank(s[*pos])) ++*pos;
}

// Reads a run of name characters; false when it is empty.
bool ReadName(const std::string& s, size_t* pos, std::string* out) {
  size_t start = *pos;
  while (*pos < s.size() && IsNameChar(s[*pos])) ++*pos;
  if (*pos == start) return false;
  out->assign(s, start, *pos - start);
  return true;
}

bool OnlyBlanksFrom(const std::string& s, size_t pos) {
  SkipBlanks(s, &pos);
  return pos == s.size();
}

// "[ name ]" with pos at the "[".
bool ParseSection(const std::string& line, size_t pos, std::string* name) {
  ++pos;
  SkipBlanks(line, &pos);
  if (pos >= line.size() || !IsLetter(line[pos])) return false;
  if (!ReadName(line, &pos, name)) return false;
  SkipBlanks(line, &pos);
  if (pos >= line.size() || line[pos] != ']') return false;
  return OnlyBlanksFrom(line, pos + 1);
}

// "key = value" with pos at the key.
bool ParseKey(const std::string& line, size_t pos, std::string* key, std::string* value) {
  // The caller has skipped blanks and knows pos is inside the line.
  if (!IsLetter(line[pos])) return false;
  if (!ReadName(line, &pos, key)) return false;
  SkipBlanks(line, &pos);
  if (pos >= line.size() || line[pos] != '=') return false;
  ++pos;
  SkipBlanks(line, &pos);
  // A value is one run of letters, digits and underscores, so "size = 100" passes while "size =
  // -1", "size = a.b" and an empty value fail.
  if (!ReadName(line, &pos, value)) return false;
  return OnlyBlanksFrom(line, pos);
}

}  // namespace

SettingsMap& ProcessSettings() {
  static SettingsMap map;
  return map;
}

bool ReadSettings(std::istream& in, SettingsMap& map) {
  SettingsSection* current = nullptr;
  std::string line;
  for (;;) {
    std::getline(in, line);
    // A line that ends at end of file (no line end) is not processed.
    if (!in.good()) return in.eof() && !in.bad();
    // Only a "#" in the first column starts a comment; an indented one reaches ParseKey and ends
    // the parse.
    if (line.empty() || line[0] == '#') continue;
    size_t pos = 0;
    SkipBlanks(line, &pos);
    if (pos == line.size()) continue;
    if (line[pos] == '[') {
      std::string name;
      if (!ParseSection(line, pos, &name)) return false;
      auto inserted = map.emplace(name, SettingsSection());
      // A section name may occur once per map, which also holds across several streams read into
      // the same map.
      if (!inserted.second) return false;
      // The pointer stays valid while more sections are added, because std::map never moves its
      // elements.
      current = &inserted.first->second;
      continue;
    }
    if (current == nullptr) return false;
    std::string key, value;
    if (!ParseKey(line, pos, &key, &value)) return false;
    if (!current->emplace(key, value).second) return false;
  }
}

bool ReadSettings(std::istream& in) { return ReadSettings(in, ProcessSettings()); }

bool LoadSettingsFile(const char* path) {
  std::ifstream in(path);
  if (!in.is_open()) return false;
  (void)ReadSettings(in);
  return true;
}

const SettingsSection& SettingsSectionOrEmpty(const char* name) {
  // Static, so the returned reference outlives the call.
  static const SettingsSection empty;
  const SettingsMap& map = ProcessSettings();
  auto it = map.find(name);
  return it == map.end() ? empty : it->second;
}

bool ParseSettingsNumber(const std::string& value, int64_t* out) {
  if (value.empty()) return false;
  const char* begin = value.c_str();
  char* end = nullptr;
  // strtoll sets errno only on overflow, so a stale ERANGE would reject a good number.
  errno = 0;
  long long n = std::strtoll(begin, &end, 10);
  if (errno == ERANGE || end == begin || *end != '\0') return false;
  // strtoll skips leading blanks; the whole value must be the number.
  if (IsBlank(value[0])) return false;
  *out = static_cast<int64_t>(n);
  return true;
}
