/*
 * Looks up, lists and filters the entries of a mounted volume. Each entry is examined through
 * StatEntry without following links, which lets path resolution refuse a link at any step.
 * Failures come back as errno values, with 0 for success.
 */
#include "flr/flr_volume_walk.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/env.h"

int StatEntry(const std::string& path, VolumeEntry* out) {
  Env* env = Env::Current();
  struct stat st;
  if (env->Stat(path.c_str(), &st, false) != 0) return env->LastErrno();
  if (S_ISDIR(st.st_mode)) {
    out->kind = 1;
  } else if (S_ISLNK(st.st_mode)) {
    out->kind = 2;
  } else if (S_ISREG(st.st_mode)) {
    out->kind = 0;
    out->size = static_cast<uint64_t>(st.st_size);
  } else {
    out->kind = 15;
  }
  out->mtime = st.st_mtime < 0 ? 0 : static_cast<uint64_t>(st.st_mtime);
  return 0;
}

// Rebuilds the path part by part under `root`: "a//./b" becomes root/a/b, while ".." gives EINVAL
// and a link gives ELOOP. An empty `rel` yields `root` itself, unchecked. `*out` is written only
// on success.
int ResolveInside(const std::string& root, const std::string& rel, std::string* out) {
  std::string path = root;
  size_t at = 0;
  while (at <= rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return EINVAL;
    path += "/" + part;
    VolumeEntry entry;
    if (int err = StatEntry(path, &entry)) return err;
    if (entry.kind == 2) return ELOOP;
  }
  *out = path;
  return 0;
}

int ListEntries(const std::string& folder, std::vector<VolumeEntry>* out) {
  Env* env = Env::Current();
  std::vector<std::string> names;
  if (env->ListDir(folder.c_str(), &names) != 0) return env->LastErrno();
  for (const std::string& name : names) {
    VolumeEntry entry;
    entry.name = name;
    if (StatEntry(folder + "/" + name, &entry) != 0) continue;  // gone meanwhile
    out->push_back(entry);
  }
  return 0;
}

// Matches names exactly and keeps the order of the remaining entries.
void DropEntries(const std::vector<std::string>& names, std::vector<VolumeEntry>* entries) {
  if (names.empty()) return;
  std::vector<VolumeEntry> kept;
  for (VolumeEntry& e : *entries) {
    bool drop = false;
    for (const std::string& n : names) drop |= e.name == n;
    if (!drop) kept.push_back(std::move(e));
  }
  entries->swap(kept);
}
