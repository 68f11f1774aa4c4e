// The engine of worker mode "p": serves register (84) and release (85) requests from the
// master channel by running the process's one iSCSI portal and its target registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "iscsi/portal_config.h"
#include "primary_constants.h"

namespace PrimaryProtocol {
class Request;
class Status;
}  // namespace PrimaryProtocol
namespace ISCSI {
class Portal;
}
class DataChannel;
class Logger;

constexpr int kProxyEngineDone = 14;
constexpr int kProxyEngineNoMemory = 12;
constexpr uint32_t kProxyCodeBadRequest = 4;
constexpr uint32_t kProxyCodeFailed = 2;
constexpr int kProxyListenBacklog = 25;
constexpr int kProxyPollMs = 2000;
// Seconds without a portal after which the master hears an idle status.
constexpr uint32_t kProxyIdleSeconds = 600;

class ProxyEngine {
 public:
  // running: the process running flag; config: where the portal listens and what it offers.
  ProxyEngine(Logger* logger, std::atomic<uint8_t>* running, const ISCSI::PortalConfig& config);
  virtual ~ProxyEngine();
  ProxyEngine(const ProxyEngine&) = delete;
  ProxyEngine& operator=(const ProxyEngine&) = delete;

  // Opens the loopback listening socket whose port the attach request reports.
  bool Init();
  uint16_t Port() const { return port_; }
  // Serves the master channel until it closes or the running flag clears. Returns 14.
  int Run(DataChannel* master);
  // Serves one request into `answer` (pre-filled with the id and state 4).
  void HandleCommand(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* answer);
  void CloseSocket();

  bool HasPortal() const { return portal_ != nullptr; }
  ISCSI::Portal* GetPortal() const { return portal_.get(); }

  // Shorter rounds for tests.
  int pollMs = kProxyPollMs;
  uint32_t idleSeconds = kProxyIdleSeconds;

 protected:
  // Registers name `index` of a register request in the portal; false when it could not.
  virtual bool AddOne(const PrimaryProtocol::Request& request, int index);

 private:
  void RegisterTargets(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* answer);
  void ReleaseTargets(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* answer);
  // Drops a portal whose accept loop has ended.
  void DropStoppedPortal();
  void DropPortalWhenEmpty();

  Logger* logger_;
  std::atomic<uint8_t>* running_;
  ISCSI::PortalConfig config_;
  uint16_t port_ = 0;
  int socket_ = -1;
  std::unique_ptr<ISCSI::Portal> portal_;
};
