/*
 * Reads and writes the key=value text of the Farlink configuration and turns fingerprint text into
 * bytes. Parsing cuts the text into lines, stores known keys in the caller's struct and judges
 * completeness only after the last line. There the fingerprint merely has to be present; its form
 * is tested by ParseFingerprint, a separate step. Formatting emits lines that parsing can read
 * back.
 */
#include "farlink_config.h"

#include <cstring>

namespace {

void DropCarriageReturn(std::string* s) {
  if (!s->empty() && s->back() == '\r') s->pop_back();
}

// Decimal as atoi reads it (blanks, sign, digits), without overflow: anything
// beyond the port range counts as unusable (0).
int ParsePort(const std::string& text) {
  // Text after the digits is ignored: " 443x" gives 443, while "x443" has no leading digit and
  // gives 0.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Tested after every digit, so the value stays below 655360 and cannot overflow however long
    // the text is.
    if (value > 65535) return 0;
  }
  return negative ? 0 : static_cast<int>(value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Fields without a line keep what *config held before, and fields already read stay filled when
// the result is kFarlinkConfigIncomplete.
uint32_t ParseFarlinkConfig(const std::string& text, FarlinkConfig* config) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Only the first "=" separates, so "password=a=b" yields the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    DropCarriageReturn(&key);
    DropCarriageReturn(&value);
    if (key == kFarlinkKeyHost) {
      config->host = value;
    } else if (key == kFarlinkKeyPort) {
      config->port = ParsePort(value);
    } else if (key == kFarlinkKeyPassword) {
      config->password = value;
    } else if (key == kFarlinkKeyEnable) {
      config->enable = value == kFarlinkEnabled;
    } else if (key == kFarlinkKeyFingerprint) {
      config->fingerprint = value;
    } else if (key == kFarlinkKeyTenant) {
      config->tenantuuid = value;
    }
  }
  if (config->host.empty() || config->port <= 0 || config->port > 65535 ||
      config->fingerprint.empty()) {
    return kFarlinkConfigIncomplete;
  }
  return kFarlinkConfigOk;
}

std::string FormatFarlinkConfig(const FarlinkConfig& config, bool enable) {
  std::string out;
  out += std::string(kFarlinkKeyHost) + "=" + config.host + kFarlinkLineEnd;
  out += std::string(kFarlinkKeyPort) + "=" + std::to_string(config.port) + kFarlinkLineEnd;
  out += std::string(kFarlinkKeyPassword) + "=" + config.password + kFarlinkLineEnd;
  // The parameter decides here; config.enable is not consulted.
  out += std::string(kFarlinkKeyEnable) + "=" + (enable ? kFarlinkEnabled : kFarlinkDisabled) +
         kFarlinkLineEnd;
  out += std::string(kFarlinkKeyFingerprint) + "=" + config.fingerprint + kFarlinkLineEnd;
  out += std::string(kFarlinkKeyTenant) + "=" + config.tenantuuid;
  return out;
}

// On false, out may already hold the bytes decoded before the bad piece.
bool ParseFingerprint(const std::string& text, uint8_t out[kFingerprintBytes]) {
  // Two digits per byte and one separator between bytes, nothing else.
  if (text.size() != kFingerprintBytes * 3 - 1) return false;
  for (size_t i = 0; i < kFingerprintBytes; ++i) {
    const size_t at = i * 3;
    const int hi = HexDigit(text[at]);
    const int lo = HexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    // The last pair sits at 93 and 94 of 95 characters, so no separator follows it.
    if (i + 1 < kFingerprintBytes && text[at + 2] != kFingerprintSeparator) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}
