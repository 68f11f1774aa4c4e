// The entry of the Windows build of qmsvc, over the service control stand-in:
// command-line options (version, certificate check, key, install, update,
// uninstall) and the service itself (ServiceMain with its control handler, the
// pre-start and post-stop commands, the engine run until a stop control).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/service_control.h"
#include "service/key_bind.h"

class Logger;
class ServiceEngine;
struct ServiceLimits;

constexpr char kWindowsServiceName[] = "qmsvc";
constexpr char kWindowsServiceDescription[] =
    "Performs data processing and transfer for Ostrel Backup & Replication.";
constexpr char kWindowsServiceDependencies[] = "lanmanworkstation";
constexpr char kWindowsServiceAccount[] = "LocalSystem";
constexpr uint32_t kServiceFailureResetSeconds = 60;
constexpr uint32_t kServiceRestartDelayMs = 60000;
constexpr uint32_t kServiceStartWaitHintMs = 300000;
constexpr uint32_t kServiceEventId = 0xC0020001;
constexpr size_t kServiceEventTextMax = 80;
constexpr uint32_t kWindowsServiceLogChunkMiB = 5;
constexpr char kWindowsServiceLog[] = "qm-logs/qmsvc.log";
constexpr int kWindowsFailureExit = 255;

// Waits and hooks that tests shorten or watch.
struct WindowsEntryOptions {
  uint32_t uninstallPollMs = 1000;
  uint32_t uninstallWaitMs = 60000;
  FILE* out = stdout;
  FILE* err = stderr;
  FILE* in = stdin;                                // "-b -" reads the password here
  std::function<void(ServiceEngine&)> tuneEngine;  // before Init
};

class WindowsService {
 public:
  WindowsService(ServiceControl* scm, const WindowsEntryOptions& options);
  ~WindowsService();

  // The whole program: arguments as given to wmain. The exit code.
  int Main(int argc, const char* const* argv);

  // The edition text of the version banner, from the system's version.
  static const char* Edition(const OsVersion& v);
  static bool VersionAtLeast(const OsVersion& v, uint32_t major, uint32_t minor,
                             uint32_t servicePack);

 private:
  void ServiceMain();
  void ControlHandler(uint32_t control);
  // Reports the record with these fields under the record lock.
  void Report(uint32_t state, uint32_t waitHint, bool nextCheckPoint, bool restartCounter);
  bool Install(const std::string& portText, bool update);
  bool Uninstall();
  void ReportServiceEvent(const char* what, uint32_t error);
  void RunHookCommand(const std::string& command);
  void LogVersionBanner(Logger* logger);
  int GenerateKey(const char* password);

  ServiceControl* scm_;
  WindowsEntryOptions options_;
  std::mutex status_lock_;
  ServiceStatusRecord status_;
  uint32_t check_point_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<ServiceEngine*> engine_{nullptr};
  uint16_t port_ = 9446;
  std::string service_id_;
  std::unique_ptr<KeyBind> key_;
  std::string pre_start_, post_stop_;
};
