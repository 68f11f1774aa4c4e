/*
 * Turns the settings section of the tape library into a loaded library object. The names and
 * counts are gathered into a config first and checked together, so nothing is built or loaded from
 * a section with a bad entry.
 */
#include "tape/virtual_library_setup.h"

#include <cerrno>
#include <string>

#include "name_rules.h"

namespace {

bool ReadCount(const SettingsSection& s, const char* key, uint32_t* out) {
  auto it = s.find(key);
  if (it == s.end()) return true;
  int64_t v = 0;
  // An absent key keeps the config's default. A present one must be a number from 0 to 4096, so
  // 4097 is refused, not cut down.
  if (!ParseSettingsNumber(it->second, &v) || v < 0 || v > kTapeMaxElements) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::unique_ptr<tapeos::VirtualTapeLibrary> MakeVirtualLibrary(const SettingsSection& section,
                                                               int* error) {
  *error = 0;
  auto folder = section.find(kTapeLibraryKey);
  if (folder == section.end() || folder->second.empty()) return nullptr;
  tapeos::VirtualLibraryConfig config;
  bool ok = IsPlainName(folder->second);
  config.folder = kTapeLibraryRoot + folder->second;
  auto changer = section.find(kTapeChangerKey);
  if (changer != section.end()) config.changer = changer->second;
  // Drives are numbered without gaps: with drive0 and drive2 set, the loop stops at drive1 and the
  // library has one drive.
  for (int64_t i = 0; i < kTapeMaxElements; ++i) {
    auto drive = section.find(kTapeDriveKeyPrefix + std::to_string(i));
    if (drive == section.end()) break;
    config.drives.push_back(drive->second);
  }
  auto product = section.find(kTapeProductKey);
  if (product != section.end()) config.product = product->second;
  ok = ok && ReadCount(section, kTapeSlotsKey, &config.slots) &&
       ReadCount(section, kTapePortsKey, &config.ports);
  if (!config.changer.empty()) ok = ok && IsPlainName(config.changer);
  for (const std::string& d : config.drives) ok = ok && IsPlainName(d);
  if (!ok) {
    *error = EINVAL;
    return nullptr;
  }
  std::unique_ptr<tapeos::VirtualTapeLibrary> library(new tapeos::VirtualTapeLibrary(config));
  *error = library->Load();
  if (*error != 0) return nullptr;
  return library;
}
