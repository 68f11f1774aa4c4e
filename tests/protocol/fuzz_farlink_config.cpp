// Fuzz target: the outward link's configuration text, its written form read
// back, and the fingerprint parser on raw bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "farlink_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t pin[kFingerprintBytes];
  ParseFingerprint(text, pin);
  FarlinkConfig config;
  if (ParseFarlinkConfig(text, &config) != kFarlinkConfigOk) return 0;
  ParseFingerprint(config.fingerprint, pin);
  // What the service writes must read back to the same values when they hold no line ends.
  if (config.host.find_first_of("\r\n") != std::string::npos ||
      config.password.find_first_of("\r\n") != std::string::npos ||
      config.fingerprint.find_first_of("\r\n") != std::string::npos ||
      config.tenantuuid.find_first_of("\r\n") != std::string::npos) {
    return 0;
  }
  FarlinkConfig back;
  if (ParseFarlinkConfig(FormatFarlinkConfig(config, config.enable), &back) != kFarlinkConfigOk ||
      back.host != config.host || back.port != config.port ||
      back.fingerprint != config.fingerprint || back.enable != config.enable) {
    std::abort();
  }
  return 0;
}
