/*
 * Supplies the worker's time limits and initiator name, taking each limit from the settings
 * section only when it is usable.
 */
#include "flr/flr_settings.h"

#include "common/settings.h"
#include "flr_rules.h"

FlrTimings FlrTimingsFromSettings() {
  FlrTimings timings;
  const SettingsSection& section = SettingsSectionOrEmpty(kFlrSection);
  // A missing key, a non-number or a value outside 0 to 86400 leaves the default in `timings`
  // untouched.
  auto take = [&section](const char* key, uint32_t* out) {
    auto it = section.find(key);
    int64_t value = 0;
    if (it != section.end() && ParseSettingsNumber(it->second, &value) && value >= 0 &&
        value <= 86400)
      *out = static_cast<uint32_t>(value);
  };
  take("handler_retire_seconds", &timings.handlerRetireSeconds);
  take("idle_notice_seconds", &timings.idleNoticeSeconds);
  take("search_keepalive_seconds", &timings.searchKeepAliveSeconds);
  return timings;
}

std::string FlrInitiatorName() { return std::string(kTargetNamePrefix) + "initiator"; }
