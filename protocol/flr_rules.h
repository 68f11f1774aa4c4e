#pragma once
// Value rules of the file-level recovery messages: target names, portals, browse paths,
// result entries and the names of downloaded items.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FlrProtocol.pb.h"

// iSCSI qualified-name prefix of every target this system serves or attaches. A
// management server builds its target names from the same text.
constexpr char kTargetNamePrefix[] = "iqn.2024-01.org.ferrovan:";
// Follows the prefix in the names made up for dynamic disk groups.
constexpr char kDynamicGroupMarker[] = "ldm:";
constexpr std::size_t kMaxTargetNameLength = 222;
constexpr std::size_t kMaxPortalLength = 21;
constexpr uint16_t kDefaultIscsiPort = 9447;

// FsObject.type of a folder; Windows attribute bit that marks one.
constexpr uint32_t kFsObjectFolder = 1;
constexpr uint32_t kWindowsDirectoryAttribute = 0x10;
// Windows file time: 100 ns units since 1601-01-01 UTC.
constexpr uint64_t kWindowsTicksPerSecond = 10000000ULL;
constexpr uint64_t kWindowsToUnixEpochSeconds = 11644473600ULL;

// Starts with kTargetNamePrefix and is at most 222 characters long.
bool IsValidTargetName(std::string_view name);

// 1 to 21 characters, each a digit, "." or ":".
bool IsValidPortal(std::string_view portal);

// Splits a portal that passes IsValidPortal at its last ":" into address and port; without
// ":" the whole text is the address and the port is 9447. A port that is empty, 0 or above
// 65535 is refused rather than cut to 16 bits.
bool SplitPortal(std::string_view portal, std::string* address, uint16_t* port);

// Path rule of the browse requests: empty is fine; a leading "/" or "\" or a ".." name
// (either separator) is refused.
bool IsValidBrowsePath(std::string_view path);

// Windows file time to seconds since 1970; times before 1970 give 0.
uint64_t WindowsTimeToUnix(uint64_t file_time);

// Fills a list or search entry: path, mtime always, type 1 for a folder, otherwise size.
void FillFsObject(FlrProtocol::FsObject* object, const std::string& path, uint32_t attributes,
                  uint64_t size, uint64_t file_time);

// Display path of a search hit: "/" target label "/" partition label ["/" location path]
// "/" relative (the folders below the location and the entry's name).
std::string SearchResultPath(const std::string& target_label, const std::string& partition_label,
                             const std::string& location_path, const std::string& relative);

// Name of one download item; an empty `path` is the whole partition, named by the prefix
// alone (target and partition labels for strip level 0, the partition label for 1, none after).
// Labels that go into the name must be plain names and the path must pass the browse path
// rule; the result never starts with a separator. False when the item is refused.
bool DownloadItemName(const std::string& target_label, const std::string& partition_label,
                      const std::string& path, uint32_t strip_levels, std::string* name);

// Drive-style name of the index-th matched volume of one target's disk: "c:", "d:", ...
// False past "z:".
bool PartitionDeviceName(unsigned matched_index, std::string* name);

// Target name made up for a dynamic disk group from its GUID text.
std::string DynamicGroupTargetName(std::string_view guid_text);
