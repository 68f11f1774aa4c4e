// The engine of worker mode "f": listens on a loopback port of its own, hands every
// connection (one recovery request each) to a pooled handler, answers requests on its
// master channel as refused, retires idle handlers and reports idleness to the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>

#include "flr/flr_context.h"

class DataChannel;
class FlrHandler;
class Logger;

class FlrEngine {
 public:
  // host: the initiator the mounter drives; running: the process flag (not owned).
  FlrEngine(Logger* logger, std::unique_ptr<IscsiHost> host, std::atomic<uint8_t>* running,
            const FlrMounterConfig& config = FlrMounterConfig(),
            const FlrTimings& timings = FlrTimings());
  ~FlrEngine();
  FlrEngine(const FlrEngine&) = delete;
  FlrEngine& operator=(const FlrEngine&) = delete;

  // Listens on 127.0.0.1 at a port the system picks; false with the socket closed.
  bool Init();
  uint16_t Port() const { return port_; }
  // Serves until the master channel closes or fails, polling fails or the flag clears.
  int Run(DataChannel* master);
  bool AssignRequest(std::shared_ptr<DataChannel> channel);
  static void ReleaseHandler(FlrHandler* handler, void* engine);

  // Observers for tests.
  size_t IdleHandlers();
  size_t BusyHandlers();
  size_t HandlersCreated() const { return created_.load(); }

 private:
  void CloseListener();
  bool IdleStep(DataChannel* master, uint64_t* lastActivity);

  Logger* logger_;
  std::atomic<uint8_t>* running_;
  uint16_t port_ = 0;
  int listen_socket_ = -1;
  Mutex lock_;
  std::shared_ptr<FlrContext> context_;
  std::list<FlrHandler*> idle_;
  std::list<FlrHandler*> busy_;
  std::atomic<size_t> created_{0};
};
