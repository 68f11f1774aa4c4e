/*
 * Wraps the IPv4 socket calls and joins them into whole operations: listening, accepting, and
 * connecting with a time limit. ListenTcp and ConnectTcp both turn the host into an address with
 * ResolveIPv4 before they create a socket, and from then on each error path closes that socket, so
 * the caller owns a descriptor only when 0 comes back. Poll goes through the current Env, and with
 * it PollOne and the wait in ConnectTcp, while PollSet and PollMany call the system directly.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/env.h"

namespace net {

void IgnoreSigpipe() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

int CreateTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP); }

bool SetNonBlocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  // The flags are read first and changed by one bit, since F_SETFL replaces the whole set and
  // would drop others such as O_APPEND.
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
}

bool SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool SetKeepAlive(int fd, bool on) {
  int v = on ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof(v)) == 0;
}

bool SetLinger(int fd, int seconds) {
  struct linger l;
  // With lingering on, zero seconds makes close discard unsent data and reset the connection
  // instead of waiting.
  l.l_onoff = 1;
  l.l_linger = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0;
}

bool SetReuseAddress(int fd) {
  int v = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)) == 0;
}

bool GetSocketBuffer(int fd, bool receive, int* size) {
  int v = 0;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &v, &len) != 0) return false;
  *size = v;
  return true;
}

// Linux doubles the requested size for its own bookkeeping and caps it, so GetSocketBuffer usually
// reports a different number from the one set here.
bool SetSocketBuffer(int fd, bool receive, int size) {
  return setsockopt(fd, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size)) == 0;
}

int Poll(pollfd* fds, size_t n, int timeout_ms) { return Env::Current()->Poll(fds, n, timeout_ms); }

int PollOne(int fd, short events, int timeout_ms, short* revents) {
  struct pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  int r = Poll(&p, 1, timeout_ms);
  // A time-out or failure gives the caller 0 here, and a null revents is allowed when only the
  // result matters.
  if (revents) *revents = (r > 0) ? p.revents : 0;
  return r;
}

int PollSet(struct pollfd* fds, size_t count, int timeout_ms) {
  // Cleared first, so that results of an earlier round can't be mistaken for new ones if poll
  // fails.
  for (size_t i = 0; i < count; ++i) fds[i].revents = 0;
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

int64_t Recv(int fd, void* buffer, size_t length, int flags) {
  return ::recv(fd, buffer, length, flags);
}

int64_t Send(int fd, const void* buffer, size_t length, int flags) {
  return ::send(fd, buffer, length, flags | MSG_NOSIGNAL);
}

void Shutdown(int fd, int how) {
  if (fd >= 0) ::shutdown(fd, how);
}

void CloseSocket(int fd) {
  if (fd >= 0) ::close(fd);
}

int ResolveIPv4(const std::string& host, uint16_t port, sockaddr_in* out) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  if (host.empty()) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return 0;
  }
  // A dotted address is finished here and never reaches the name service, which may block.
  if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return 0;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    // Only lack of memory keeps its own code; other resolver failures, temporary ones included,
    // become ENOENT.
    return rc == EAI_MEMORY ? ENOMEM : ENOENT;
  }
  // The AF_INET hint makes this cast valid. Only the first address is used, even if the name has
  // several.
  out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

bool CanResolve(const std::string& host) {
  if (host.empty()) return false;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  for (int numeric = 1; numeric >= 0; --numeric) {
    // The first pass forbids lookups, so a literal address is answered without waiting for the
    // name service; the second pass lifts the ban.
    hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      freeaddrinfo(res);
      return true;
    }
  }
  return false;
}

int ListenTcp(const std::string& address, uint16_t port, int backlog, int* out_fd,
              bool rebind_fixed_port) {
  *out_fd = -1;
  sockaddr_in addr;
  int rc = ResolveIPv4(address, port, &addr);
  if (rc != 0) return rc;
  int fd = CreateTcpSocket();
  if (fd < 0) return errno;
  if (rebind_fixed_port) SetReuseAddress(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return err;
  }
  *out_fd = fd;
  return 0;
}

int AcceptOne(int listen_fd, sockaddr_in* peer) {
  sockaddr_in tmp;
  socklen_t len = sizeof(tmp);
  int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&tmp), &len, SOCK_CLOEXEC);
  if (fd >= 0 && peer) *peer = tmp;
  return fd;
}

int ConnectTcp(const std::string& host, uint16_t port, int timeout_ms, int* out_fd,
               const std::string& source_address, int cancel_fd) {
  *out_fd = -1;
  sockaddr_in addr;
  int rc = ResolveIPv4(host, port, &addr);
  if (rc != 0) return rc;
  int fd = CreateTcpSocket();
  if (fd < 0) return errno;
  if (!source_address.empty()) {
    sockaddr_in src;
    // Port 0 fixes only the source address and leaves the choice of source port to the system.
    rc = ResolveIPv4(source_address, 0, &src);
    if (rc == 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0) rc = errno;
    if (rc != 0) {
      ::close(fd);
      return rc;
    }
  }
  // Non-blocking mode makes connect return at once, so that the poll below, with its time limit
  // and cancel_fd, does the waiting.
  SetNonBlocking(fd, true);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // An interrupted connect carries on in the background, so EINTR is waited out like
    // EINPROGRESS. Calling connect again would give EALREADY.
    if (errno != EINPROGRESS && errno != EINTR) {
      int err = errno;
      ::close(fd);
      return err;
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
    int pr;
    do {
      pr = Poll(fds, cancel_fd >= 0 ? 2 : 1, timeout_ms);
    } while (pr < 0 && errno == EINTR);
    int err = 0;
    if (pr == 0) {
      err = ETIMEDOUT;
    } else if (pr < 0) {
      err = errno;
    } else if (fds[0].revents == 0) {
      // Something was reported, but not on the socket, so it came from cancel_fd. If both are
      // ready at once, the connection's own result counts.
      err = ECANCELED;
    } else {
      socklen_t len = sizeof(err);
      // The socket also becomes ready when connecting fails. SO_ERROR tells the cases apart: 0
      // means connected, while a refusal gives ECONNREFUSED.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      ::close(fd);
      return err;
    }
  }
  SetNonBlocking(fd, false);
  *out_fd = fd;
  return 0;
}

// Tells which port the system picked after ListenTcp was given port 0.
uint16_t LocalPort(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

std::string PeerAddress(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
    return std::string();
  char text[INET_ADDRSTRLEN] = {0};
  if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text))) return std::string();
  return text;
}

bool IsLoopbackPeer(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
    return false;
  return (ntohl(addr.sin_addr.s_addr) >> 24) == 127;
}

// Unlike PollSet, this leaves revents as the caller set them, so check the result before reading
// them.
int PollMany(pollfd* fds, size_t count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

std::string LocalAddressToward(const std::string& host) {
  sockaddr_in to;
  if (host.empty() || ResolveIPv4(host, 0, &to) != 0) return std::string();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  std::string out;
  sockaddr_in local;
  socklen_t len = sizeof(local);
  char text[INET_ADDRSTRLEN];
  // Connecting a datagram socket makes the kernel choose a route and a local address, which
  // getsockname then reads. Without a route connect fails and the result stays empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text)) != nullptr) {
    out = text;
  }
  ::close(fd);
  return out;
}

}  // namespace net
