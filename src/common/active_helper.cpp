/*
 * Loads the link settings from a file and opens the outward TLS link, two jobs that share nothing
 * but the logger. ReadConfig collects the file into a bounded string and passes it to
 * ParseFarlinkConfig. Connect goes from the pin through TCP to the handshake and hands out the
 * channel only at the end, so after a nonzero result *channel is null and the caller has nothing
 * to free.
 */
#include "common/active_helper.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <new>

#include "common/logger.h"
#include "common/secure_channel.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {

bool IsAddressLiteral(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

ActiveHelper::ActiveHelper(Logger* logger) : logger_(logger) {}

ActiveHelper::~ActiveHelper() = default;

uint32_t ActiveHelper::ReadConfig(const char* path, FarlinkConfig* config) {
  Env* env = Env::Current();
  int fd = env->Open(path, O_RDONLY, 0);
  if (fd < 0) return kFarlinkConfigUnreadable;
  std::string text;
  char buf[4096];
  bool tooLarge = false;
  for (;;) {
    ssize_t n = env->Read(fd, buf, sizeof(buf));
    if (n < 0 && env->LastErrno() == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so the text never grows past the limit by more than one 4096-byte
    // buffer.
    if (text.size() > kFarlinkConfigMaxBytes) {
      tooLarge = true;
      break;
    }
  }
  env->Close(fd);
  if (tooLarge) {
    LOGGER_ERROR(logger_, LogSource::Farlink, "Farlink: config file \"%s\" is too large...", path);
    return kFarlinkConfigIncomplete;
  }
  return ParseFarlinkConfig(text, config);
}

int ActiveHelper::Connect(const std::string& host, uint16_t port, const std::string& fingerprint,
                          DataChannel** channel, const ActiveConnectLimits& limits) {
  *channel = nullptr;
  uint8_t pin[kFingerprintBytes];
  // Checked before the TCP connect, so a malformed digest causes no network traffic.
  if (!ParseFingerprint(fingerprint, pin)) {
    LOGGER_ERROR(logger_, LogSource::Farlink, "Farlink: invalid certificate fingerprint...");
    return kActiveConnectRefusedPeer;
  }
  int fd = -1;
  int rc = net::ConnectTcp(host, port, limits.connectMs, &fd);
  if (rc != 0) return rc;
  // Every peer, loopback too, must show the pinned certificate: the link carries
  // the password and requests that switch it off.
  SecureChannel* secure = new (std::nothrow) SecureChannel(fd, nullptr);
  if (secure == nullptr) {
    // No channel object exists yet to take over the socket, so it is closed here.
    net::Shutdown(fd, SHUT_RDWR);
    net::CloseSocket(fd);
    return kActiveConnectNoMemory;
  }
  secure->SetDrainLimit(limits.drainSeconds);
  secure->SetWaitLimits(limits.handshakeMs, limits.ioMs);
  // TLS server names are host names; an address literal is not permitted there.
  if (!IsAddressLiteral(host)) secure->SetServerName(host.c_str());
  // The order matters: the pin must be in place before the handshake starts.
  if (!secure->HasContext() || !secure->SetPin(pin, sizeof(pin)) || !secure->Connect()) {
    delete secure;
    return kActiveConnectRefusedPeer;
  }
  *channel = secure;
  return 0;
}

// 0, kActiveConnectRefusedPeer and kActiveConnectNoMemory fall to the default and give false.
bool IsNetworkFailure(int connectResult) {
  switch (connectResult) {
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENOENT:  // the name does not resolve
      return true;
    default:
      return false;
  }
}
