/*
 * Keeps one process-wide pointer to the tape system in use and answers with a built-in system
 * without devices while that pointer is null, so callers need no null test of their own.
 */
#include "platform/tape_system.h"

#include <atomic>

namespace tapeos {

namespace {

// The system of a host without tape devices.
class EmptyTapeSystem : public TapeSystem {
 public:
  int Open(const std::string&, bool, std::unique_ptr<TapeHandle>*) override { return ENOENT; }
  int ListDevices(std::vector<DeviceInfo>*) override { return 0; }
};

EmptyTapeSystem g_empty;
std::atomic<TapeSystem*> g_current{nullptr};

}  // namespace

TapeSystem* TapeSystem::Current() {
  TapeSystem* s = g_current.load();
  return s ? s : &g_empty;
}

TapeSystem* TapeSystem::SetCurrent(TapeSystem* system) {
  TapeSystem* old = g_current.exchange(system);
  return old ? old : &g_empty;
}

std::string DeviceNameOfPath(const std::string& path) {
  static const char kPrefix[] = "\\\\.\\";
  // "\\.\Tape0" becomes "Tape0"; a bare "Tape0" or a "\\?\" interface path comes back unchanged.
  if (path.compare(0, sizeof kPrefix - 1, kPrefix) == 0) return path.substr(sizeof kPrefix - 1);
  return path;
}

}  // namespace tapeos
