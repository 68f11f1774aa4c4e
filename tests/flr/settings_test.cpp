// What the recovery worker takes from its settings: image names are plain names in the image
// folder, never a path of the settings file.
#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "flr/flr_settings.h"
#include "flr_rules.h"

namespace {

TEST(FlrSettings, ImageNamesMustBePlainNames) {
  const SettingsMap saved = ProcessSettings();
  struct Case {
    const char* image;
    bool taken;
  } cases[] = {{"disk1", true},        {"Disk_1.v-2", true}, {"../../etc/shadow", false},
               {"/etc/shadow", false}, {"sub/disk", false},  {"..", false},
               {".", false},           {"", false},          {"a b", false},
               {"a\\b", false},        {"x:y", false}};
  ProcessSettings().clear();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    ProcessSettings()[kFlrImagesSection]["t" + std::to_string(i)] = cases[i].image;
  const std::map<std::string, std::string> images = FlrTargetImages();
  ProcessSettings() = saved;
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].image);
    auto it = images.find(std::string(kTargetNamePrefix) + "t" + std::to_string(i));
    ASSERT_EQ(it != images.end(), cases[i].taken);
    if (cases[i].taken) {
      EXPECT_EQ(it->second, std::string(kFlrImageFolder) + "/" + cases[i].image + kFlrImageSuffix);
    }
  }
}

}  // namespace
