/*
 * Opens and drives one non-blocking IPv4 ICMP socket, and turns host texts into addresses. Open
 * has to succeed before Send, Wait or Receive can work. As the socket itself does not block,
 * waiting happens in Wait, and Receive then takes the queued datagram.
 */
#include "platform/icmp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

int MakeSocket(int type) {
  return ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_ICMP);
}

}  // namespace

int IcmpSocket::Open() {
  Close();
  const uid_t effective = geteuid();
  bool raised = false;
  // A service that dropped to its account keeps root as its real id: raise for this call only.
  if (effective != 0 && getuid() == 0 && seteuid(0) == 0) raised = true;
  int fd = MakeSocket(SOCK_RAW);
  // Saved now, since the seteuid call below may overwrite errno.
  int err = fd < 0 ? errno : 0;
  // Raised rights must not outlast this call: if the old id cannot be restored, the raw socket is
  // given up too.
  if (raised && seteuid(effective) != 0) {
    if (fd >= 0) ::close(fd);
    return EPERM;
  }
  if (fd >= 0) {
    fd_ = fd;
    raw_ = true;
    return 0;
  }
  fd = MakeSocket(SOCK_DGRAM);
  if (fd < 0) return errno ? errno : err;
  fd_ = fd;
  raw_ = false;
  return 0;
}

void IcmpSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int IcmpSocket::Send(uint32_t address, const uint8_t* data, size_t length) {
  sockaddr_in to;
  std::memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  for (;;) {
    ssize_t n =
        ::sendto(fd_, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Only a full send succeeds; a partial one becomes EIO, and a full socket buffer returns
    // EAGAIN to the caller.
    if (n == static_cast<ssize_t>(length)) return 0;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errno : EIO;
  }
}

int IcmpSocket::Wait(int timeoutMs) {
  pollfd p = {fd_, POLLIN, 0};
  // Not retried on a signal: an interrupted wait returns -1 with EINTR.
  int n = ::poll(&p, 1, timeoutMs);
  if (n < 0) return -1;
  return n > 0 && (p.revents & POLLIN) ? 1 : 0;
}

int64_t IcmpSocket::Receive(uint8_t* buffer, size_t capacity, uint32_t* from, bool* fromIPv4) {
  sockaddr_storage peer;
  socklen_t peerLength = sizeof(peer);
  ssize_t n;
  do {
    n = ::recvfrom(fd_, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  } while (n < 0 && errno == EINTR);
  // With nothing queued this is EAGAIN, and neither *from nor *fromIPv4 is written.
  if (n < 0) return -1;
  *fromIPv4 = peer.ss_family == AF_INET && peerLength >= sizeof(sockaddr_in);
  *from = *fromIPv4 ? reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr : 0;
  return n;
}

int ResolveHostAddresses(const std::string& host, std::vector<uint32_t>* v4, size_t* v6) {
  *v6 = 0;
  // The numeric pass needs no name lookup; its failure only leads to the second pass, whose error
  // is the one returned.
  for (int numeric = 1; numeric >= 0; --numeric) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // One fixed socket type keeps getaddrinfo from listing an address once per type, which would
    // inflate *v6, counted without a duplicate check.
    hints.ai_socktype = SOCK_RAW;
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      if (numeric) continue;
      return rc == EAI_SYSTEM ? errno : ENOENT;
    }
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
        uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        bool seen = false;
        // *v4 is not cleared, so addresses the caller already had there also count as seen.
        for (uint32_t x : *v4) seen = seen || x == address;
        if (!seen) v4->push_back(address);
      } else {
        ++*v6;
      }
    }
    freeaddrinfo(list);
    return 0;
  }
  return ENOENT;
}
