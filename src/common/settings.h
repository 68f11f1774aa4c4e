// Process settings: the INI-style settings file read once at start-up.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>

// Key -> value of one section; keys ordered by plain byte comparison.
using SettingsSection = std::map<std::string, std::string>;
// Section name -> its keys.
using SettingsMap = std::map<std::string, SettingsSection>;

// Settings files, relative to the working folder.
constexpr char kWorkerSettingsPath[] = "qm-cfg/qm.cfg";
constexpr char kServiceSettingsPath[] = "qm-cfg/qmsvc.cfg";
// The only section the programs consult, and its keys.
constexpr char kLoggingSection[] = "logging";
constexpr char kLoggingDebugKey[] = "debug";
constexpr char kLoggingMaxChunkKey[] = "max_chunk_size";
constexpr char kLoggingSourcesKey[] = "sources";
constexpr char kLogFilesSizeLimitKey[] = "log_files_size_limit";
constexpr char kLogFilesCountLimitKey[] = "log_files_count_limit";
// Name of the service's IDs file.
constexpr char kIdsFileName[] = "qmsvc.id";

// The process-wide map; filled once at start-up before any thread starts, then read only.
SettingsMap& ProcessSettings();

// Parses the stream into `map`. True when the stream was read to its end without a
// grammar error; false at the first bad line or on a read error. What was read before a
// bad line stays in the map.
bool ReadSettings(std::istream& in, SettingsMap& map);
// Same, into the process map.
bool ReadSettings(std::istream& in);

// Opens `path` and reads it into the process map. Returns false when the file could not
// be opened (the map is left as it is); otherwise true, whatever the parse gave.
bool LoadSettingsFile(const char* path);

// The named section of the process map, or an empty section when there is none.
const SettingsSection& SettingsSectionOrEmpty(const char* name);

// Reads a value as a base-10 number that must take the whole text; false on anything
// else or on overflow of a signed 64-bit number.
bool ParseSettingsNumber(const std::string& value, int64_t* out);
