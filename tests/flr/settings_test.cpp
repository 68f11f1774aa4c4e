// What the recovery worker takes from its settings: time limits within bounds, others kept.
#include <gtest/gtest.h>

#include <string>

#include "common/settings.h"
#include "flr/flr_settings.h"

namespace {

// Both bounds are themselves allowed: 0 and 86400 are taken, 86401 is not, and neither is a
// negative number, a word or an empty text.
TEST(FlrSettings, TimeLimitsOutsideTheirBoundsKeepTheDefaults) {
  const SettingsMap saved = ProcessSettings();
  const FlrTimings defaults;
  struct Case {
    const char* value;
    bool taken;
  } cases[] = {{"0", true},   {"7", true},  {"86400", true}, {"86401", false},
               {"-1", false}, {"x", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ProcessSettings().clear();
    ProcessSettings()[kFlrSection]["idle_notice_seconds"] = c.value;
    const FlrTimings timings = FlrTimingsFromSettings();
    // Put back before the checks, so a failing case leaves the shared map as it was.
    ProcessSettings() = saved;
    // std::stoul runs for taken values only; "x" or "" would make it throw.
    EXPECT_EQ(timings.idleNoticeSeconds,
              c.taken ? static_cast<uint32_t>(std::stoul(c.value)) : defaults.idleNoticeSeconds);
    EXPECT_EQ(timings.handlerRetireSeconds, defaults.handlerRetireSeconds);
  }
}

}  // namespace
