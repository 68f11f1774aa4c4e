/*
 * Turns on Windows long paths with one machine-wide registry write.
 */
#include "service/long_paths.h"

#include "platform/registry.h"

int WriteLongPathsEnabled(platform::Registry* registry) {
  return registry->SetMachineDword(kLongPathsKey, kLongPathsValue, 1);
}
