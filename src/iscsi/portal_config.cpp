/*
 * Turns the portal's settings text into a PortalConfig and works out the address list offered to
 * initiators. LoadPortalConfig splits the file into key and value pairs, then hands them to
 * ReadPortalConfig, which checks each known key and copies its value into the caller's struct.
 * Values are stored as they pass, so after a false return the struct may already hold some of the
 * new settings. PortalAddresses takes the port as an argument because config.port may be 0 or may
 * have given way to a fallback port.
 */
#include "iscsi/portal_config.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>

#include "common/logger.h"

namespace ISCSI {

namespace {

// inet_pton takes only the full dotted form with four decimal parts, so "10.1" and host names are
// refused. The parsed address itself is dropped.
bool IsIpv4(const std::string& text) {
  in_addr a;
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// "LOW-HIGH" with 1 <= LOW <= HIGH <= 65535; empty: no range.
bool ParsePortRange(const std::string& text, uint16_t* low, uint16_t* high) {
  if (text.empty()) {
    *low = *high = 0;
    return true;
  }
  // Blanks are allowed around the dash: "3261 - 3270" splits into "3261 " and " 3270", which the
  // loops trim to the bare numbers.
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  std::string first = text.substr(0, dash), second = text.substr(dash + 1);
  while (!first.empty() && first.back() == ' ') first.pop_back();
  while (!second.empty() && second.front() == ' ') second.erase(0, 1);
  int64_t a = 0, b = 0;
  if (!ParseSettingsNumber(first, &a) || !ParseSettingsNumber(second, &b)) return false;
  // The check is made on the 64-bit values, since 65536 cast to 16 bits would become 0. The
  // outputs are written after both ends pass, so a refused range leaves them unchanged.
  if (a < 1 || b > 65535 || a > b) return false;
  *low = uint16_t(a);
  *high = uint16_t(b);
  return true;
}

bool BindsEverything(const std::string& address) { return address.empty() || address == "0.0.0.0"; }

std::string FormatAddress(uint32_t address, uint16_t port) {
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u:%hu", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
           (address >> 8) & 0xFF, address & 0xFF, port);
  return text;
}

}  // namespace

bool ReadPortalConfig(const SettingsSection& section, PortalConfig* config) {
  for (const auto& entry : section) {
    if (entry.first != kPortalAddressKey && entry.first != kPortalPortKey &&
        entry.first != kPortalAdvertiseKey && entry.first != kPortalFallbackKey)
      LOG_WARN(LogSource::Iscsi, "Unknown iSCSI portal setting \"%s\"...", entry.first.c_str());
  }
  auto it = section.find(kPortalAddressKey);
  if (it != section.end()) {
    if (!it->second.empty() && !IsIpv4(it->second)) {
      LOG_ERROR(LogSource::Iscsi, "Invalid iSCSI portal address \"%s\"...", it->second.c_str());
      return false;
    }
    config->bindAddress = it->second;
  }
  it = section.find(kPortalPortKey);
  if (it != section.end()) {
    int64_t port = 0;
    if (!ParseSettingsNumber(it->second, &port) || port < 0 || port > 65535) {
      LOG_ERROR(LogSource::Iscsi, "Invalid iSCSI portal port \"%s\"...", it->second.c_str());
      return false;
    }
    config->port = uint16_t(port);
  }
  it = section.find(kPortalFallbackKey);
  if (it != section.end() &&
      !ParsePortRange(it->second, &config->fallbackLow, &config->fallbackHigh)) {
    LOG_ERROR(LogSource::Iscsi, "Invalid iSCSI portal fallback ports \"%s\"...",
              it->second.c_str());
    return false;
  }
  it = section.find(kPortalAdvertiseKey);
  if (it != section.end()) {
    // The key replaces whatever list was there. An empty value leaves the list empty, which makes
    // PortalAddresses derive the addresses.
    config->advertised.clear();
    size_t start = 0;
    const std::string& list = it->second;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      std::string one = list.substr(start, comma - start);
      while (!one.empty() && one.front() == ' ') one.erase(0, 1);
      while (!one.empty() && one.back() == ' ') one.pop_back();
      if (!one.empty()) {
        if (!IsIpv4(one)) {
          LOG_ERROR(LogSource::Iscsi, "Invalid iSCSI portal address \"%s\"...", one.c_str());
          return false;
        }
        config->advertised.push_back(one);
      }
      start = comma + 1;
    }
  }
  return true;
}

bool LoadPortalConfig(const char* path, PortalConfig* config) {
  std::ifstream in(path);
  if (!in.is_open()) return true;
  SettingsSection section;
  std::string line;
  while (std::getline(in, line)) {
    // The length still includes a trailing carriage return, which is stripped below.
    if (line.size() > kPortalSettingsMaxLine) {
      LOG_ERROR(LogSource::Iscsi, "Invalid iSCSI portal settings line...");
      return false;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // The first '=' splits the line, so a value may contain further ones.
    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      LOG_ERROR(LogSource::Iscsi, "Invalid iSCSI portal settings line...");
      return false;
    }
    std::string key = line.substr(first, equals - first);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(equals + 1);
    const size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // A key given twice keeps its last value.
    section[key] = value;
  }
  return ReadPortalConfig(section, config);
}

std::vector<std::string> PortalAddresses(const PortalConfig& config, uint16_t port,
                                         const std::vector<net::InterfaceAddress>& interfaces) {
  std::vector<std::string> out;
  if (!config.advertised.empty()) {
    for (const std::string& a : config.advertised) out.push_back(a + ":" + std::to_string(port));
    return out;
  }
  if (!BindsEverything(config.bindAddress)) {
    out.push_back(config.bindAddress + ":" + std::to_string(port));
    return out;
  }
  bool frontTaken = false;
  for (const net::InterfaceAddress& i : interfaces) {
    if (!i.up || i.address == kLoopbackAddress) continue;
    std::string text = FormatAddress(i.address, port);
    // The first Ethernet address goes ahead of those already listed, and later ones keep their
    // place: wireless A, Ethernet B, Ethernet C gives B, A, C.
    if (i.ethernet && !frontTaken) {
      out.insert(out.begin(), text);
      frontTaken = true;
    } else {
      out.push_back(text);
    }
  }
  return out;
}

}  // namespace ISCSI
