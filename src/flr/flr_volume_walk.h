#pragma once
// Walking a mounted volume without ever following a symbolic link.
#include <cstdint>
#include <string>
#include <vector>

struct VolumeEntry {
  std::string name;
  uint32_t kind = 0;  // 0 file, 1 folder, 2 symbolic link, 15 other
  uint64_t size = 0;
  uint64_t mtime = 0;  // seconds since 1970
};

// root + "/" + rel, when every component of rel below root exists and none is a symbolic
// link; 0, or the error number (ELOOP for a link, ENOENT, EINVAL for "..").
int ResolveInside(const std::string& root, const std::string& rel, std::string* out);
// Entries of a folder, "." and ".." left out, links reported as links; 0 or an error number.
int ListEntries(const std::string& folder, std::vector<VolumeEntry>* out);
// Leaves out the entries named in `names` (a volume root's entries that are no files or folders).
void DropEntries(const std::vector<std::string>& names, std::vector<VolumeEntry>* entries);
// The entry for one path (not followed); 0 or an error number.
int StatEntry(const std::string& path, VolumeEntry* out);
