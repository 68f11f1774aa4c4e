/*
 * Keeps two constant tables of platform differences and an atomic pointer to the one in force, at
 * first the Linux table. Select changes the pointer and passes the table's open mode to the common
 * file layer. SelectFromSettings finds the table by its configured name and leaves the selection
 * as it was when the name is unknown.
 */
#include "service/build_flavour.h"

#include <atomic>

#include "common/file_ops.h"
#include "common/settings.h"

namespace {

// The values are positional: adding or moving a field of BuildFlavour means changing both tables.
const BuildFlavour kLinuxFlavour = {
    BuildFlavour::kLinux,
    "linux",
    '/',
    "qm",
    "-san",
    "jre/bin/java",
    true,
    true,
    true,
    false,
    false,
    false,
    true,
    false,
};

const BuildFlavour kWindowsFlavour = {
    BuildFlavour::kWindows,
    "windows",
    '\\',
    "qm.exe",
    "",
    "jre\\bin\\java.exe",
    false,
    false,
    false,
    true,
    true,
    true,
    false,
    true,
};

std::atomic<const BuildFlavour*> g_current{&kLinuxFlavour};

}  // namespace

const BuildFlavour& BuildFlavour::Linux() { return kLinuxFlavour; }
const BuildFlavour& BuildFlavour::Windows() { return kWindowsFlavour; }
const BuildFlavour& BuildFlavour::Current() { return *g_current.load(); }

const BuildFlavour* BuildFlavour::ByName(const std::string& name) {
  // The match is exact and case-sensitive, so "Linux" gives null.
  for (const BuildFlavour* f : {&kLinuxFlavour, &kWindowsFlavour})
    if (name == f->name) return f;
  return nullptr;
}

void BuildFlavour::Select(const BuildFlavour& flavour) {
  g_current.store(&flavour);
  SetSyncOpenMode(flavour.syncOpenMode);
}

bool BuildFlavour::SelectFromSettings(std::string* bad) {
  const SettingsSection& section = SettingsSectionOrEmpty(kServiceSection);
  auto it = section.find(kFlavourKey);
  const BuildFlavour* flavour = it == section.end() ? &kLinuxFlavour : ByName(it->second);
  if (flavour == nullptr) {
    if (bad != nullptr) *bad = it->second;
    return false;
  }
  Select(*flavour);
  return true;
}
