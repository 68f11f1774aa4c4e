/*
 * Simulates a service manager inside one process, with an in-memory service database, a log of
 * reports and a dispatcher that runs one service main at a time. StartDispatcher runs the main on
 * a new thread and loops on the calling thread; Control queues codes, which that loop passes to
 * the handler. The handler can be registered only while the dispatcher runs the service, and
 * controls are refused until then. One mutex guards the database, queue and reports, and changed_
 * wakes the dispatcher and state waiters. Scripted failures are checked first, so a failing
 * operation changes nothing else.
 */
#include "platform/service_control.h"

#include <errno.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/env.h"

ScriptedServiceControl::ScriptedServiceControl(const std::string& programPath)
    : program_path_(programPath) {}

ScriptedServiceControl::~ScriptedServiceControl() = default;

// Lines take effect as they are read, so when a later line is bad the failures from earlier ones
// stay set. Blank lines and lines starting with '#' are skipped.
bool ScriptedServiceControl::LoadFixture(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string op, err;
    if (!(words >> op) || op[0] == '#') continue;
    if (!(words >> err)) return false;
    int code = ErrnoFromName(err.c_str());
    if (code == 0) return false;
    FailNext(op, code);
  }
  return true;
}

// One failure is kept per operation: a second call before the first is used up replaces it. The
// name must match the string passed to Scripted exactly.
void ScriptedServiceControl::FailNext(const std::string& operation, int err) {
  MutexLock hold(&lock_);
  failures_[operation] = err;
}

int ScriptedServiceControl::Scripted(const char* operation) {
  auto it = failures_.find(operation);
  if (it == failures_.end()) return 0;
  int err = it->second;
  // Erasing the entry makes the failure happen once; the call after it goes through.
  failures_.erase(it);
  return err;
}

std::vector<ServiceStatusRecord> ScriptedServiceControl::History() {
  MutexLock hold(&lock_);
  return history_;
}

std::vector<ServiceEvent> ScriptedServiceControl::Events() {
  MutexLock hold(&lock_);
  return events_;
}

bool ScriptedServiceControl::Installed(const std::string& name, ServiceConfig* config) {
  MutexLock hold(&lock_);
  auto it = services_.find(name);
  if (it == services_.end()) return false;
  if (config) *config = it->second;
  return true;
}

bool ScriptedServiceControl::WaitForState(uint32_t state, uint32_t ms) {
  const uint64_t deadline = Env::Current()->MonotonicMillis() + ms;
  MutexLock hold(&lock_);
  for (;;) {
    // Only the latest report counts, so a state that another report has already followed is not
    // found.
    if (!history_.empty() && history_.back().state == state) return true;
    const uint64_t now = Env::Current()->MonotonicMillis();
    if (now >= deadline) return false;
    // Waits for the time left, not for ms again, so unrelated signals cannot extend the deadline.
    changed_.WaitForMillis(deadline - now);
  }
}

int ScriptedServiceControl::StartDispatcher(const std::string& name, MainFn main) {
  {
    MutexLock hold(&lock_);
    if (int err = Scripted("StartDispatcher")) return err;
    // A non-empty running_ marks the dispatcher as busy until the service main has been joined.
    if (!running_.empty()) return EBUSY;
    running_ = name;
    main_done_ = false;
    controls_.clear();
  }
  // The service main runs on a thread of its own; this thread delivers the controls.
  Thread serviceMain;
  // The lambda captures locals by reference, which holds because this function joins the thread
  // before it returns.
  if (!serviceMain.Start([&] {
        main();
        MutexLock hold(&lock_);
        main_done_ = true;
        changed_.SignalAll();
      })) {
    MutexLock hold(&lock_);
    // Without this reset, each later start would fail with EBUSY.
    running_.clear();
    return EAGAIN;
  }
  for (;;) {
    uint32_t control = 0;
    HandlerFn handler;
    {
      MutexLock hold(&lock_);
      while (!main_done_ && controls_.empty()) changed_.Wait();
      // The wait ended with an empty queue, so the main is done. Controls queued before that are
      // still delivered first.
      if (controls_.empty()) break;
      control = controls_.front();
      controls_.pop_front();
      handler = handler_;
    }
    // Called on a copy and without lock_, because a handler that reports through SetStatus takes
    // the same lock.
    if (handler) handler(control);
  }
  serviceMain.Join();
  MutexLock hold(&lock_);
  running_.clear();
  handler_ = nullptr;
  return 0;
}

int ScriptedServiceControl::RegisterHandler(const std::string& name, HandlerFn handler) {
  MutexLock hold(&lock_);
  if (int err = Scripted("RegisterHandler")) return err;
  if (running_ != name) return ENOENT;
  handler_ = std::move(handler);
  return 0;
}

int ScriptedServiceControl::SetStatus(const ServiceStatusRecord& status) {
  MutexLock hold(&lock_);
  if (int err = Scripted("SetStatus")) return err;
  history_.push_back(status);
  // The history takes every accepted report, but the state that QueryStatus returns changes only
  // for the service being dispatched.
  if (!running_.empty()) states_[running_] = status;
  changed_.SignalAll();
  return 0;
}

int ScriptedServiceControl::OpenManager() {
  MutexLock hold(&lock_);
  return Scripted("OpenManager");
}

int ScriptedServiceControl::CreateService(const ServiceConfig& config) {
  MutexLock hold(&lock_);
  if (int err = Scripted("CreateService")) return err;
  if (services_.count(config.name)) return EEXIST;
  services_[config.name] = config;
  return 0;
}

int ScriptedServiceControl::ChangeConfig(const ServiceConfig& config) {
  MutexLock hold(&lock_);
  if (int err = Scripted("ChangeConfig")) return err;
  auto it = services_.find(config.name);
  if (it == services_.end()) return ENOENT;
  it->second = config;
  return 0;
}

int ScriptedServiceControl::DeleteService(const std::string& name) {
  MutexLock hold(&lock_);
  if (int err = Scripted("DeleteService")) return err;
  return services_.erase(name) ? 0 : ENOENT;
}

void ScriptedServiceControl::SetServiceState(const std::string& name, uint32_t state) {
  MutexLock hold(&lock_);
  states_[name].state = state;
  // Drops the countdown of an earlier start; otherwise a later query would turn the state set here
  // into running.
  starting_left_.erase(name);
  if (state == kServiceStartPending) {
    auto queries = start_queries_.find(name);
    starting_left_[name] = queries == start_queries_.end() ? 0 : queries->second;
  }
}

void ScriptedServiceControl::SetStartQueries(const std::string& name, int queries) {
  MutexLock hold(&lock_);
  start_queries_[name] = queries;
}

int ScriptedServiceControl::StartRequests(const std::string& name) {
  MutexLock hold(&lock_);
  auto it = start_requests_.find(name);
  return it == start_requests_.end() ? 0 : it->second;
}

int ScriptedServiceControl::OpenService(const std::string& name) {
  MutexLock hold(&lock_);
  if (int err = Scripted("OpenService")) return err;
  return services_.count(name) ? 0 : ENOENT;
}

int ScriptedServiceControl::QueryStatus(const std::string& name, ServiceStatusRecord* status) {
  MutexLock hold(&lock_);
  if (int err = Scripted("QueryStatus")) return err;
  if (!services_.count(name)) return ENOENT;
  auto starting = starting_left_.find(name);
  // Counts a start down by queries. With 2 set, the first query leaves 1, the second leaves 0,
  // both reporting start-pending, and the third reports running. A negative count is never
  // touched, so the service stays start-pending.
  if (starting != starting_left_.end() && starting->second >= 0) {
    if (starting->second == 0) {
      states_[name].state = kServiceRunning;
      starting_left_.erase(starting);
    } else {
      --starting->second;
    }
  }
  // An installed service that was never given a state reports the default record, which is
  // stopped.
  auto it = states_.find(name);
  *status = it == states_.end() ? ServiceStatusRecord() : it->second;
  return 0;
}

int ScriptedServiceControl::StartService(const std::string& name) {
  MutexLock hold(&lock_);
  if (int err = Scripted("StartService")) return err;
  if (!services_.count(name)) return ENOENT;
  // Counted before the state check, so requests answered with EALREADY are included; scripted
  // failures and unknown services are not.
  ++start_requests_[name];
  ServiceStatusRecord& st = states_[name];
  if (st.state == kServiceRunning || st.state == kServiceStartPending) return EALREADY;
  st.state = kServiceStartPending;
  auto queries = start_queries_.find(name);
  starting_left_[name] = queries == start_queries_.end() ? 0 : queries->second;
  return 0;
}

int ScriptedServiceControl::Control(const std::string& name, uint32_t control) {
  MutexLock hold(&lock_);
  if (int err = Scripted("Control")) return err;
  if (running_ != name || !handler_) return ENOENT;
  // Only queues the control: success means it was accepted, not that the handler has run.
  controls_.push_back(control);
  changed_.SignalAll();
  return 0;
}

int ScriptedServiceControl::ReportEvent(const ServiceEvent& event) {
  MutexLock hold(&lock_);
  if (int err = Scripted("ReportEvent")) return err;
  events_.push_back(event);
  return 0;
}

int ScriptedServiceControl::ProgramPath(std::string* path) {
  MutexLock hold(&lock_);
  if (int err = Scripted("ProgramPath")) return err;
  if (!program_path_.empty()) {
    *path = program_path_;
    return 0;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return errno ? errno : ENOENT;
  // readlink adds no terminating null, so the length has to come from its result.
  path->assign(buf, static_cast<size_t>(n));
  return 0;
}

// The working folder belongs to the whole process, so this changes how relative paths resolve in
// every thread.
int ChangeWorkingFolder(const std::string& folder) {
  return ::chdir(folder.c_str()) == 0 ? 0 : errno;
}
