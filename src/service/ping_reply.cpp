// Ping replies of the listener.
#include "service/ping_reply.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/file_ops.h"
#include "service/build_flavour.h"

namespace {

bool Exists(const char* path) {
  struct stat st;
  // True for files and folders alike; any failure of the call counts as absent. Relative paths
  // depend on the current working folder.
  return StatRetry(path, &st) == 0;
}

std::string ReadJavaVersion() {
  int fd = OpenRetry(kJavaVersionFile, kOpenRead, false, kFileRetryAttempts);
  if (fd < 0) return std::string();
  char buf[kJavaVersionMaxBytes];
  // Takes at most 64 bytes from one read and drops a single closing newline, so "17.0.1\n" gives
  // "17.0.1". A missing or empty file gives an empty string.
  int64_t n = ReadRetry(fd, buf, sizeof(buf));
  CloseFile(fd);
  if (n <= 0) return std::string();
  std::string text(buf, static_cast<size_t>(n));
  if (text.size() > 1 && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string JoinLocalAddresses(const std::vector<net::InterfaceAddress>& list) {
  std::vector<std::string> found;
  bool ethernetFirst = false;
  for (const net::InterfaceAddress& a : list) {
    // Addresses are in host byte order here, as INADDR_LOOPBACK is, and are swapped for inet_ntop
    // below.
    if (!a.up || a.address == INADDR_LOOPBACK) continue;
    const in_addr addr{htonl(a.address)};
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) continue;
    // Only the first Ethernet address moves to the front: wireless W, then wired E1 and E2, give
    // "E1,W,E2".
    if (a.ethernet && !ethernetFirst) {
      found.insert(found.begin(), text);
      ethernetFirst = true;
    } else {
      found.emplace_back(text);
    }
  }
  std::string joined;
  for (const std::string& s : found) {
    if (!joined.empty()) joined.push_back(',');
    joined += s;
  }
  return joined;
}

std::string GetLocalAddresses() {
  std::vector<net::InterfaceAddress> list;
  // A failed listing looks the same as a host without addresses.
  if (!net::ListInterfaceAddresses(&list)) return std::string();
  return JoinLocalAddresses(list);
}

PingFacts GatherPingFacts(const std::string& uuid, const std::string& hostId, uint16_t port,
                          const BuildFlavour& flavour) {
  PingFacts f;
  f.windows = flavour.os == BuildFlavour::kWindows;
  f.uuid = uuid;
  f.hostId = hostId;
  f.port = port;
  f.addresses = GetLocalAddresses();
  f.javaFolder = Exists("java");
  if (f.javaFolder) f.javaVersion = ReadJavaVersion();
  f.vddk = Exists("vddk");
  f.vddk60 = Exists("vddk60");
  f.vddk67 = Exists("vddk67");
  f.encryptedMount = Exists("scripts/encrypted_mount.sh");
  return f;
}

void BuildLimitedPingReply(const std::string& id, const PingFacts& facts,
                           PrimaryProtocol::Status* status) {
  // Callers may reuse one status for many requests, so fields of the previous reply must go first.
  status->Clear();
  status->set_id(id);
  status->set_state(PrimaryProtocol::STATE_DONE);
  status->set_version(kBuildVersionText);
  status->set_source_id(facts.uuid);
}

void BuildFullPingReply(const std::string& id, const PingFacts& facts,
                        PrimaryProtocol::Status* status) {
  // Has to come first, because it clears the status.
  BuildLimitedPingReply(id, facts, status);
  if (!facts.hostId.empty()) status->set_host_id(facts.hostId);
  std::vector<int> kinds;
  if (facts.windows) {
    kinds = {1, 5, 16, 11, 15, 24, 26};
    if (facts.javaFolder) kinds.push_back(18);
    for (int k : {29, 30}) kinds.push_back(k);
  } else {
    kinds = {2};
    if (facts.vddk) kinds.push_back(3);
    if (facts.vddk60) kinds.push_back(22);
    if (facts.vddk67) kinds.push_back(21);
    // Kind 4 needs both a host id and at least one of the three vddk folders.
    if ((facts.vddk || facts.vddk60 || facts.vddk67) && !facts.hostId.empty()) kinds.push_back(4);
    for (int k : {5, 6, 7, 8}) kinds.push_back(k);
    if (facts.encryptedMount) kinds.push_back(9);
    for (int k : {10, 12, 11, 13, 14, 20, 26}) kinds.push_back(k);
    if (facts.javaFolder) kinds.push_back(18);
    for (int k : {27, 28, 32, 30, 31}) kinds.push_back(k);
  }
  // The kinds go out in the order built above, not sorted by number.
  for (int k : kinds) status->add_kinds(static_cast<PrimaryProtocol::StatusKind>(k));
  if (facts.javaFolder && !facts.javaVersion.empty()) {
    status->mutable_java_response()->set_java_version(facts.javaVersion);
  }
  // Port 5000 with addresses A and B gives "5000;A,B"; without addresses the semicolon stays, as
  // in "5000;".
  status->set_address(std::to_string(facts.port) + ";" + facts.addresses);
}
