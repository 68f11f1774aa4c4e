// The settings file grammar on any text: whatever a parse keeps must read back the same when
// written out again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
  SettingsMap map;
  ReadSettings(text, map);

  std::ostringstream out;
  for (const auto& section : map) {
    out << "[" << section.first << "]\n";
    for (const auto& key : section.second) {
      out << key.first << " = " << key.second << "\n";
      int64_t number = 0;
      ParseSettingsNumber(key.second, &number);
    }
  }
  std::istringstream again(out.str());
  SettingsMap copy;
  if (!ReadSettings(again, copy) || copy != map) __builtin_trap();
  return 0;
}
