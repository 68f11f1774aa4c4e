// Stand-in for the service control manager and event log of the Windows build:
// the interface the service entry uses, and an in-process implementation that
// keeps the service database in memory, runs the service main on a thread of its
// own and delivers controls on the dispatcher's thread, as the real one does.
// A fixture ("operation ERRNO_NAME" per line) makes operations fail on cue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/threads.h"

// Service states and controls, numbered as the manager numbers them.
enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};
constexpr uint32_t kControlStop = 1;
constexpr uint32_t kControlInterrogate = 4;
constexpr uint32_t kControlShutdown = 5;
constexpr uint32_t kAcceptStop = 1;
constexpr uint32_t kAcceptShutdown = 4;
constexpr uint32_t kServiceOwnProcess = 0x10;
constexpr uint32_t kServiceTypeReported = 0x30;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceErrorNormal = 1;

struct ServiceStatusRecord {
  uint32_t serviceType = kServiceTypeReported;
  uint32_t state = kServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  std::string command;  // the program path in double quotes, then its arguments
  uint32_t type = kServiceOwnProcess;
  uint32_t start = kServiceAutoStart;
  uint32_t errorControl = kServiceErrorNormal;
  std::string dependencies;
  std::string account;
  uint32_t failureResetSeconds = 0;
  uint32_t restartDelayMs = 0;  // one restart action; 0: none
};

struct OsVersion {
  uint32_t major = 10, minor = 0, servicePack = 0;
  bool workstation = false;
};

struct ServiceEvent {
  std::string source;
  uint32_t id = 0;
  std::vector<std::string> strings;
};

class ServiceControl {
 public:
  using MainFn = std::function<void()>;
  using HandlerFn = std::function<void(uint32_t control)>;
  virtual ~ServiceControl() = default;

  // Runs `main` as the service `name` and returns when it has returned; 0 or errno.
  virtual int StartDispatcher(const std::string& name, MainFn main) = 0;
  // Registers the control handler of the running service; 0 or errno.
  virtual int RegisterHandler(const std::string& name, HandlerFn handler) = 0;
  virtual int SetStatus(const ServiceStatusRecord& status) = 0;
  // The service database: 0 or errno (ENOENT: no such service, EEXIST: exists).
  virtual int OpenManager() = 0;
  virtual int CreateService(const ServiceConfig& config) = 0;
  virtual int ChangeConfig(const ServiceConfig& config) = 0;
  virtual int DeleteService(const std::string& name) = 0;
  // Opens an installed service for starting and querying: 0 or errno (ENOENT: no such service).
  virtual int OpenService(const std::string& name) = 0;
  virtual int QueryStatus(const std::string& name, ServiceStatusRecord* status) = 0;
  // Asks a service to start: 0 or errno (EALREADY: it runs or is starting already).
  virtual int StartService(const std::string& name) = 0;
  virtual int Control(const std::string& name, uint32_t control) = 0;
  // Writes an event under its source; 0 or errno.
  virtual int ReportEvent(const ServiceEvent& event) = 0;
  virtual OsVersion Version() = 0;
  // Full path of the running program; 0 or errno.
  virtual int ProgramPath(std::string* path) = 0;
};

class ScriptedServiceControl : public ServiceControl {
 public:
  explicit ScriptedServiceControl(const std::string& programPath = std::string());
  ~ScriptedServiceControl() override;

  // Loads failures from a fixture file; false when it cannot be read or names an unknown errno.
  bool LoadFixture(const std::string& path);
  // The next call of `operation` (its method name) fails with err.
  void FailNext(const std::string& operation, int err);
  void SetVersion(const OsVersion& v) { version_ = v; }
  // The state that status queries of the installed service `name` report from now on
  // (start-pending: it comes up as SetStartQueries tells).
  void SetServiceState(const std::string& name, uint32_t state);
  // How `name` comes up once asked to start: running at the status query after `queries`
  // further queries (0: the first one); negative: it stays start-pending.
  void SetStartQueries(const std::string& name, int queries);
  // Start requests that reached the service `name`.
  int StartRequests(const std::string& name);

  // What a management tool does: sends a control to the running service (through Control).
  // Everything the service reported, in order.
  std::vector<ServiceStatusRecord> History();
  std::vector<ServiceEvent> Events();
  bool Installed(const std::string& name, ServiceConfig* config = nullptr);
  // Waits up to ms until the service reported `state`.
  bool WaitForState(uint32_t state, uint32_t ms);

  int StartDispatcher(const std::string& name, MainFn main) override;
  int RegisterHandler(const std::string& name, HandlerFn handler) override;
  int SetStatus(const ServiceStatusRecord& status) override;
  int OpenManager() override;
  int CreateService(const ServiceConfig& config) override;
  int ChangeConfig(const ServiceConfig& config) override;
  int DeleteService(const std::string& name) override;
  int OpenService(const std::string& name) override;
  int QueryStatus(const std::string& name, ServiceStatusRecord* status) override;
  int StartService(const std::string& name) override;
  int Control(const std::string& name, uint32_t control) override;
  int ReportEvent(const ServiceEvent& event) override;
  OsVersion Version() override { return version_; }
  int ProgramPath(std::string* path) override;

 private:
  // Called with lock_ held: the failure scripted for the operation, or 0.
  int Scripted(const char* operation);

  Mutex lock_;
  CondVar changed_{&lock_};
  std::map<std::string, int> failures_;
  std::map<std::string, ServiceConfig> services_;
  std::map<std::string, ServiceStatusRecord> states_;
  std::map<std::string, int> start_queries_;  // as set by SetStartQueries
  std::map<std::string, int> starting_left_;  // queries left until a starting service runs
  std::map<std::string, int> start_requests_;
  std::string running_;  // name of the service the dispatcher runs
  HandlerFn handler_;
  std::deque<uint32_t> controls_;
  bool main_done_ = false;
  std::vector<ServiceStatusRecord> history_;
  std::vector<ServiceEvent> events_;
  OsVersion version_;
  std::string program_path_;
};

// Makes `folder` the working folder of the process; 0 or errno.
int ChangeWorkingFolder(const std::string& folder);
