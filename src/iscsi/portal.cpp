/*
 * Listens for initiators, runs a session for each accepted connection and connects target names to
 * their backends. Start settles the port and the addresses before it creates the accept thread,
 * which polls, accepts and frees finished sessions. lock_ guards the running flag, the session
 * list, the bindings and the handover of the listening descriptor; connecting to a backend and
 * freeing sessions happen outside it. Stop clears the flag and wakes the loop, which then closes
 * the descriptor it owns.
 */
#include "iscsi/portal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "common/logger.h"
#include "common/socket_channel.h"
#include "iscsi/proxy_session.h"
#include "platform/net.h"
#include "platform/threads.h"

namespace ISCSI {

namespace {

// Bind failures: the port is taken, the address is not ours, or not allowed.
bool IsBindFailure(int error) {
  return error == EADDRINUSE || error == EADDRNOTAVAIL || error == EACCES;
}
// Failures that another port may not have: taken, or reserved to privileged programs.
bool PortUnavailable(int error) { return error == EADDRINUSE || error == EACCES; }

}  // namespace

// lock_ stays null when its allocation fails. Start then refuses, and the registry methods check
// for it before they lock.
Portal::Portal(Logger* logger, bool running, const PortalConfig& config)
    : logger_(logger),
      lock_(new (std::nothrow) Mutex()),
      running_(running),
      port_(config.port),
      config_(config),
      lister_(net::ListInterfaceAddresses) {}

Portal::~Portal() {
  if (accept_thread_ != nullptr) {
    Stop();  // wakes the accept loop at once instead of after its poll round
    JoinThread(accept_thread_);
    accept_thread_ = nullptr;
  }
  // Also covers a portal without an accept thread: if CreateThread failed, the descriptor is still
  // in listen_socket_ and is closed here. Repeating Stop is harmless because the lists are already
  // empty.
  Stop();
  delete lock_;
}

uint16_t Portal::Start() {
  if (lock_ == nullptr || accept_thread_ != nullptr) {
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Invalid iSCSI portal instance...");
    return kPortalInvalid;
  }
  if (listen_socket_ >= 0) {
    LOGGER_ERROR(logger_, LogSource::Iscsi, "iSCSI portal instance already in use...");
    return kPortalInUse;
  }
  int fd = -1;
  const int error = ListenOnFirstFreePort(&fd);
  if (error != 0) {
    if (IsBindFailure(error)) {
      LOGGER_ERROR(logger_, LogSource::Iscsi, "Failed to bind iSCSI portal socket (%d)...", error);
      return kPortalBindFailed;
    }
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Failed to listen iSCSI portal socket (%d)...", error);
    return kPortalInvalid;
  }
  // Until listen_socket_ is set below, Stop knows nothing of fd, so each failure up to there has
  // to close it here.
  if (!net::SetNonBlocking(fd)) {
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Failed to listen iSCSI portal socket (%d)...", errno);
    net::CloseSocket(fd);
    return kPortalInvalid;
  }
  // Port 0 in the settings takes any free port: the one bound is what initiators get.
  port_ = net::LocalPort(fd);
  port_text_ = std::to_string(port_);

  std::vector<net::InterfaceAddress> interfaces;
  // The host's interfaces matter only when nothing is advertised and the socket is bound to every
  // address.
  const bool needInterfaces = config_.advertised.empty() &&
                              (config_.bindAddress.empty() || config_.bindAddress == "0.0.0.0");
  if (needInterfaces && !lister_(&interfaces)) interfaces.clear();
  addresses_ = PortalAddresses(config_, port_, interfaces);
  if (addresses_.empty()) {
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Failed to enumerate portal addresses...");
    net::CloseSocket(fd);
    return kPortalInUse;
  }
  {
    // Descriptor and ownership are set together before the thread exists, so the loop finds its
    // socket and a Stop from another thread does not close it during a poll.
    MutexLock hold(lock_);
    listen_socket_ = fd;
    accept_loop_owns_socket_ = true;
  }
  accept_thread_ = CreateThread(&Portal::AcceptMain, this);
  if (accept_thread_ == nullptr) {
    {
      // No loop will close the descriptor now; with ownership taken back, the next Stop does.
      MutexLock hold(lock_);
      accept_loop_owns_socket_ = false;
    }
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Failed to start iSCSI portal thread...");
    return kPortalInvalid;
  }
  return kPortalStarted;
}

int Portal::ListenOnFirstFreePort(int* fd) {
  port_ = config_.port;
  // The configured port comes back at once after a restart; the fallback walk never shares one.
  int error = net::ListenTcp(config_.bindAddress, port_, kPortalBacklog, fd, port_ != 0);
  if (!PortUnavailable(error) || config_.fallbackHigh == 0) return error;
  // The fallback range, from its upper end down; the port tried first is not tried again.
  for (uint32_t p = config_.fallbackHigh; p >= config_.fallbackLow && p > 0; --p) {
    if (p == config_.port) continue;
    port_ = uint16_t(p);
    error = net::ListenTcp(config_.bindAddress, port_, kPortalBacklog, fd);
    // Leaves on success, which is 0, and also on an error that another port would not cure.
    if (!PortUnavailable(error)) return error;
  }
  port_ = config_.port;
  return error;
}

void* Portal::AcceptMain(void* self) {
  return reinterpret_cast<void*>(uintptr_t(static_cast<Portal*>(self)->AcceptLoop()));
}

uint32_t Portal::AcceptLoop() {
  // The descriptor is fixed by Start and closed only here, after the last poll: Stop merely
  // shuts it down, which wakes the poll.
  int fd = -1;
  {
    MutexLock hold(lock_);
    fd = listen_socket_;
  }
  for (;;) {
    if (!IsRunning()) break;
    short revents = 0;
    // The timeout bounds how long a finished session waits for Reap when no connection arrives.
    const int n = net::PollOne(fd, POLLIN, config_.pollMs, &revents);
    // An interrupted poll counts as an empty round. Any other failure clears running_, so new
    // bindings are refused as well.
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger_, LogSource::Iscsi, "Socket poll failure (%d)...", errno);
      MutexLock hold(lock_);
      running_ = false;
      break;
    }
    // The flag is read again because the wake-up may come from the shutdown in Stop, not from an
    // initiator.
    if (n > 0 && (revents & (POLLIN | POLLHUP)) && IsRunning()) AcceptConnection(fd);
    Reap();
  }
  {
    // The member is cleared before the close, so a concurrent Stop cannot shut down a descriptor
    // number that the system has already given to something else.
    MutexLock hold(lock_);
    listen_socket_ = -1;
    accept_loop_owns_socket_ = false;
  }
  net::CloseSocket(fd);
  // AcceptConnection may have added a session after another thread's Stop had emptied the list;
  // this call stops and frees it.
  Stop();
  return 0;
}

void Portal::AcceptConnection(int listenSocket) {
  sockaddr_in peer{};
  const int s = net::AcceptOne(listenSocket, &peer);
  if (s < 0) {
    // The listening socket does not block, so a connection that vanished between poll and accept
    // ends here without a log entry.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      LOGGER_ERROR(logger_, LogSource::Iscsi,
                   "Failed to accept connection on iSCSI portal socket (%d)...", errno);
    return;
  }
  net::SetKeepAlive(s);
  if (peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == kLoopbackAddress) {
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  net::SetNonBlocking(s);
  ProxySession* session = new (std::nothrow) ProxySession(logger_, this, s, config_.pollMs);
  if (session == nullptr) {
    net::Shutdown(s, SHUT_RDWR);
    net::CloseSocket(s);
    return;
  }
  if (!session->Start()) {
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Failed to start new iSCSI session...");
    delete session;
    return;
  }
  // A session is listed only once it has started, so Reap and Stop never meet one whose start
  // failed.
  MutexLock hold(lock_);
  sessions_.push_back(session);
}

void Portal::Reap() {
  std::list<ProxySession*> done;
  {
    MutexLock hold(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->IsFinished()) {
        done.push_back(*it);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Freed after lock_ is released, so whatever a session's destructor waits for can still call
  // into the portal.
  for (ProxySession* s : done) delete s;
}

void Portal::Stop() {
  std::list<ProxySession*> sessions;
  std::map<std::string, TargetBinding> targets;
  int listenSocket = -1;
  if (lock_ != nullptr) {
    MutexLock hold(lock_);
    running_ = false;
    // Swapping under the lock hands each session to exactly one caller, so two overlapping Stops
    // cannot free the same one.
    sessions.swap(sessions_);
    targets.swap(targets_);
    if (accept_loop_owns_socket_) {
      // The accept loop may be polling it: wake it, and let it close the descriptor.
      if (listen_socket_ >= 0) net::Shutdown(listen_socket_, SHUT_RDWR);
    } else {
      listenSocket = listen_socket_;
      listen_socket_ = -1;
    }
  } else {
    // Without a lock Start refuses at its first check, so no accept thread competes here.
    running_ = false;
    listenSocket = listen_socket_;
    listen_socket_ = -1;
  }
  // Every session is told to stop before the first is freed, so a slow destructor does not delay
  // the signal to the others.
  for (ProxySession* s : sessions) s->Stop();
  for (ProxySession* s : sessions) delete s;
  if (listenSocket >= 0) {
    net::Shutdown(listenSocket, SHUT_RDWR);
    net::CloseSocket(listenSocket);
  }
}

bool Portal::IsRunning() {
  if (lock_ == nullptr) return false;
  MutexLock hold(lock_);
  return running_;
}

size_t Portal::TargetCount() {
  if (lock_ == nullptr) return 0;
  MutexLock hold(lock_);
  return targets_.size();
}

bool Portal::AddBinding(const std::string& name, const TargetBinding& binding) {
  if (lock_ == nullptr) return false;
  MutexLock hold(lock_);
  // Checked under the lock that Stop takes to clear the flag, so no binding can slip in after Stop
  // has dropped them.
  if (!running_) return false;
  auto it = targets_.find(name);
  if (it != targets_.end()) {
    ++it->second.useCount;
    return true;
  }
  targets_.emplace(name, binding);
  return true;
}

bool Portal::AddTarget(const std::string& name, const std::string& backendHost,
                       uint16_t backendPort) {
  TargetBinding b;
  b.backendHost = backendHost;
  b.backendPort = backendPort;
  return AddBinding(name, b);
}

bool Portal::AddProxyTarget(const std::string& name, const std::string& proxyHost,
                            uint16_t proxyPort, const std::string& proxyCertDigest,
                            const std::string& connectId, const std::string& accessToken,
                            const std::string& backendHost, uint16_t backendPort) {
  TargetBinding b;
  b.backendHost = backendHost;
  b.backendPort = backendPort;
  b.proxyHost = proxyHost;
  b.proxyPort = proxyPort;
  b.proxyCertDigest = proxyCertDigest;
  b.connectId = connectId;
  b.accessToken = accessToken;
  return AddBinding(name, b);
}

bool Portal::ReleaseTarget(const std::string& name) {
  if (lock_ == nullptr) return true;
  MutexLock hold(lock_);
  auto it = targets_.find(name);
  if (it == targets_.end()) return true;
  // A name added twice goes from 2 to 1 and stays; the second release reaches 0 and erases it.
  if (--it->second.useCount == 0) targets_.erase(it);
  return true;
}

int32_t Portal::ListTargets(std::vector<std::string>* out, const std::string& filter) {
  if (lock_ == nullptr) return -1;
  MutexLock hold(lock_);
  if (!running_) return -1;
  int32_t count = 0;
  for (const auto& entry : targets_) {
    // The filter must equal the whole name; no match gives 0, which differs from the -1 of a
    // stopped portal.
    if (!filter.empty() && entry.first != filter) continue;
    out->push_back(entry.first);
    ++count;
  }
  return count;
}

DataChannel* Portal::ConnectBackend(const std::string& name) {
  TargetBinding binding;
  {
    if (lock_ == nullptr) return nullptr;
    MutexLock hold(lock_);
    auto it = targets_.find(name);
    if (it == targets_.end()) return nullptr;
    // Works on a copy, so a slow connect does not hold up the registry and a release meanwhile
    // cannot pull the binding away.
    binding = it->second;
  }
  if (binding.backendHost.empty()) return nullptr;
  if (!binding.proxyHost.empty())
    return ConnectThroughProxy(
        logger_, [this] { return IsRunning(); }, binding, config_);
  int fd = -1;
  if (net::ConnectTcp(binding.backendHost, binding.backendPort, config_.backendConnectMs, &fd) != 0)
    return nullptr;
  DataChannel* channel = new (std::nothrow) SocketChannel(fd);
  // No channel took over the descriptor, so it is closed here and the caller gets null.
  if (channel == nullptr) net::CloseSocket(fd);
  return channel;
}

}  // namespace ISCSI
