// The iSCSI portal of the proxy mode: a listening socket, the registry of target names and
// the backend each is bound to, and one session thread per accepted connection.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/request_handler.h"
#include "iscsi/portal_config.h"

class DataChannel;
class Logger;
class Mutex;

namespace ISCSI {

class ProxySession;

// How one registered target name reaches the Ferrovan that serves it.
struct TargetBinding {
  uint32_t useCount = 1;    // registrations not yet released
  std::string backendHost;  // the last hop
  uint16_t backendPort = 0;
  std::string proxyHost;  // empty for a direct binding
  uint16_t proxyPort = 0;
  std::string proxyCertDigest;  // 0-64 bytes; empty: not pinned
  std::string connectId;
  std::string accessToken;
};

// Start results.
constexpr uint16_t kPortalStarted = 0;
constexpr uint16_t kPortalInUse = 1;    // already listening, or no portal address
constexpr uint16_t kPortalInvalid = 2;  // no lock, a thread exists, listen/memory/thread failure
constexpr uint16_t kPortalBindFailed = 101;

constexpr int kPortalBacklog = 10;

// Reads the host's interfaces; tests give their own.
using InterfaceLister = std::function<bool(std::vector<net::InterfaceAddress>*)>;

class Portal {
 public:
  // running: a copy of the process running flag.
  Portal(Logger* logger, bool running, const PortalConfig& config);
  // Clears running, joins the accept thread, stops everything and frees the portal.
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  uint16_t Start();
  // False (nothing changed) when the portal no longer runs. A name already registered only
  // counts one more registration and keeps its first backend.
  bool AddTarget(const std::string& name, const std::string& backendHost, uint16_t backendPort);
  bool AddProxyTarget(const std::string& name, const std::string& proxyHost, uint16_t proxyPort,
                      const std::string& proxyCertDigest, const std::string& connectId,
                      const std::string& accessToken, const std::string& backendHost,
                      uint16_t backendPort);
  // Counts one release; the last one erases the name. Unknown names change nothing.
  bool ReleaseTarget(const std::string& name);
  // Appends every name (or only `filter` when given) in byte order; -1 when stopped.
  int32_t ListTargets(std::vector<std::string>* out, const std::string& filter);
  // A channel to the backend of `name`, or null.
  DataChannel* ConnectBackend(const std::string& name);
  // Clears running, stops and frees every session, drops every binding, closes the socket.
  void Stop();

  bool IsRunning();
  size_t TargetCount();
  // Fixed by Start before the accept thread exists.
  const std::vector<std::string>& Addresses() const { return addresses_; }
  const std::string& PortText() const { return port_text_; }
  uint16_t Port() const { return port_; }
  const PortalConfig& Config() const { return config_; }
  Logger* GetLogger() const { return logger_; }

  void SetInterfaceLister(InterfaceLister lister) { lister_ = std::move(lister); }

 private:
  // Binds and listens on the configured port, else on the first free port of the fallback
  // range from its upper end down (port_ tells which). 0 or the errno of the last try.
  int ListenOnFirstFreePort(int* fd);
  static void* AcceptMain(void* self);
  uint32_t AcceptLoop();
  void AcceptConnection(int listenSocket);
  void Reap();
  bool AddBinding(const std::string& name, const TargetBinding& binding);
  void CloseListenSocket();

  Logger* logger_;
  ThreadHandle* accept_thread_ = nullptr;
  Mutex* lock_;
  bool running_;
  uint16_t port_;
  int listen_socket_ = -1;
  bool accept_loop_owns_socket_ = false;  // the loop closes listen_socket_, Stop only wakes it
  std::list<ProxySession*> sessions_;
  std::map<std::string, TargetBinding> targets_;
  std::vector<std::string> addresses_;
  std::string port_text_;
  PortalConfig config_;
  InterfaceLister lister_;
};

// Opens the backend of a proxied binding: TLS to the proxy Ferrovan (pinned when a digest is
// given), a proxy-connect request, then its answers until it says connected. Waits while
// `running` says so, at most config.proxyAnswerMs. Null on every failure.
DataChannel* ConnectThroughProxy(Logger* logger, const std::function<bool()>& running,
                                 const TargetBinding& binding, const PortalConfig& config);

}  // namespace ISCSI
