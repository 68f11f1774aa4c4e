/*
 * Checks and converts the values that file-level recovery messages carry. The functions keep no
 * state between calls and hand results back by return value or through pointers. Path and label
 * checks rest on the shared name rules: browse paths go through IsRelativeInsidePath, and
 * DownloadItemName also requires IsPlainName of the labels it uses before it joins or strips
 * anything.
 */
#include "flr_rules.h"

#include <cstring>

#include "name_rules.h"

bool IsValidTargetName(std::string_view name) {
  const std::size_t prefix_length = std::strlen(kTargetNamePrefix);
  return name.size() <= kMaxTargetNameLength && name.size() >= prefix_length &&
         name.compare(0, prefix_length, kTargetNamePrefix) == 0;
}

bool IsValidPortal(std::string_view portal) {
  if (portal.empty() || portal.size() > kMaxPortalLength) return false;
  for (char c : portal) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == ':')) return false;
  }
  return true;
}

bool SplitPortal(std::string_view portal, std::string* address, uint16_t* port) {
  if (!IsValidPortal(portal)) return false;
  const std::size_t colon = portal.rfind(':');
  if (colon == std::string_view::npos) {
    address->assign(portal.data(), portal.size());
    *port = kDefaultIscsiPort;
    return true;
  }
  std::string_view digits = portal.substr(colon + 1);
  // Five digits reach at most 99999, which fits value; the range check below then refuses 65536
  // and up.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    // IsValidPortal also lets "." through, so "1:2.3" is refused only here.
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  address->assign(portal.data(), colon);
  *port = static_cast<uint16_t>(value);
  return true;
}

bool IsValidBrowsePath(std::string_view path) { return IsRelativeInsidePath(path); }

uint64_t WindowsTimeToUnix(uint64_t file_time) {
  const uint64_t seconds = file_time / kWindowsTicksPerSecond;
  // Compared before subtracting, because the unsigned difference would wrap for times before 1970.
  // 11644473601 seconds give 1.
  return seconds < kWindowsToUnixEpochSeconds ? 0 : seconds - kWindowsToUnixEpochSeconds;
}

void FillFsObject(FlrProtocol::FsObject* object, const std::string& path, uint32_t attributes,
                  uint64_t size, uint64_t file_time) {
  object->set_path(path);
  if (attributes & kWindowsDirectoryAttribute) {
    object->set_type(kFsObjectFolder);
  } else {
    // Size is set for files only; a folder's size argument is dropped.
    object->set_size(size);
  }
  object->set_mtime(WindowsTimeToUnix(file_time));
}

std::string SearchResultPath(const std::string& target_label, const std::string& partition_label,
                             const std::string& location_path, const std::string& relative) {
  std::string out = "/" + target_label + "/" + partition_label;
  if (!location_path.empty()) out += "/" + location_path;
  out += "/" + relative;
  return out;
}

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool DownloadItemName(const std::string& target_label, const std::string& partition_label,
                      const std::string& path, uint32_t strip_levels, std::string* name) {
  // Labels become folder names of archive entries: only plain names may.
  if (strip_levels == 0 && !IsPlainName(target_label)) return false;
  if (strip_levels <= 1 && !IsPlainName(partition_label)) return false;
  std::string prefix;
  if (strip_levels == 0) {
    prefix = target_label + "/" + partition_label;
  } else if (strip_levels == 1) {
    prefix = partition_label;
  }
  // From strip level 2 on the prefix is empty, so a whole partition yields an empty name and still
  // succeeds.
  if (path.empty()) {
    *name = prefix;
    return true;
  }
  if (!IsValidBrowsePath(path)) return false;

  std::string out;
  if (strip_levels <= 2) {
    out = prefix.empty() ? path : prefix + "/" + path;
  } else {
    // Leave out the first n - 2 names: the text after the (n - 2)-th "/".
    const uint32_t skip = strip_levels - 2;
    // With level 4, skip is 2: "a/b/c" has its second "/" at 3, leaving "c".
    std::size_t pos = std::string::npos;
    std::size_t from = 0;
    uint32_t found = 0;
    while (found < skip) {
      pos = path.find('/', from);
      if (pos == std::string::npos) break;
      ++found;
      from = pos + 1;
    }
    // A path with too few separators, or with nothing after the last one skipped, keeps its full
    // text: level 5 leaves "a/b/c" whole.
    out = (found == skip && pos + 1 < path.size()) ? path.substr(pos + 1) : path;
  }
  // "a//b" stripped by one level would start with "/": entry names stay relative.
  std::size_t lead = 0;
  while (lead < out.size() && IsSeparator(out[lead])) ++lead;
  // Nothing but separators remained, so there is no name to give.
  if (lead == out.size()) return false;
  *name = out.substr(lead);
  return true;
}

bool PartitionDeviceName(unsigned matched_index, std::string* name) {
  // The limit is 23: index 23 gives "z:", 24 is refused.
  if (matched_index > static_cast<unsigned>('z' - 'c')) return false;
  *name = std::string(1, static_cast<char>('c' + matched_index)) + ":";
  return true;
}

std::string DynamicGroupTargetName(std::string_view guid_text) {
  std::string out = kTargetNamePrefix;
  out += kDynamicGroupMarker;
  out.append(guid_text.data(), guid_text.size());
  return out;
}
