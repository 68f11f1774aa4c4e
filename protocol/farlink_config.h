// The Farlink configuration file "activefl.conf": text lines "key=value", each
// ended by a line feed (a carriage return before it is dropped from key and
// value alike). Keys are case-sensitive; unknown keys and lines without "="
// are skipped; a later line overrides an earlier one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr char kFarlinkConfigFile[] = "activefl.conf";
constexpr char kFarlinkKeyHost[] = "host";
constexpr char kFarlinkKeyPort[] = "port";
constexpr char kFarlinkKeyPassword[] = "password";
constexpr char kFarlinkKeyEnable[] = "enable";
constexpr char kFarlinkKeyFingerprint[] = "fingerprint";
constexpr char kFarlinkKeyTenant[] = "tenantuuid";
constexpr char kFarlinkEnabled[] = "true";
constexpr char kFarlinkDisabled[] = "false";
// Lines the service writes end in CR LF; the last line has no line end.
constexpr char kFarlinkLineEnd[] = "\r\n";
// A configuration larger than this is not a configuration.
constexpr size_t kFarlinkConfigMaxBytes = 65536;

// The pinned peer certificate: its SHA-256 digest, 32 two-digit hex bytes joined by ':'.
constexpr size_t kFingerprintBytes = 32;
constexpr char kFingerprintSeparator = ':';

// Results of ParseFarlinkConfig (and of reading the file).
constexpr uint32_t kFarlinkConfigOk = 0;
constexpr uint32_t kFarlinkConfigUnreadable = 11;  // the file cannot be opened
constexpr uint32_t kFarlinkConfigIncomplete = 12;  // host empty, port unusable or no fingerprint

struct FarlinkConfig {
  std::string host;
  int port = 0;
  std::string password;
  bool enable = false;
  std::string fingerprint;
  std::string tenantuuid;
};

// Fills *config from the text; 0, or kFarlinkConfigIncomplete when the host is
// empty, the port is not 1-65535 or the fingerprint is empty.
uint32_t ParseFarlinkConfig(const std::string& text, FarlinkConfig* config);

// The text the service writes back, with `enable` as given.
std::string FormatFarlinkConfig(const FarlinkConfig& config, bool enable);

// Exactly 32 pieces of exactly two hex digits (either case) joined by ':'; false otherwise.
bool ParseFingerprint(const std::string& text, uint8_t out[kFingerprintBytes]);
