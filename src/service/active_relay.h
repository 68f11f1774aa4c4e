// The service's side of one outward-link sub-connection: it waits for the
// worker spawned in mode "d" to attach and reads the one report the worker
// sends when its sub-connection ends. Nothing goes to the management server:
// the sub-connection belongs to the worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "service/service_handler.h"

class DataChannel;

// Time limits of an Active; tests shorten them.
struct ActiveRelayTimings {
  uint32_t attachSeconds = 120;  // wait for the worker to connect back
  int pollMs = 1000;             // one poll of the worker channel
  int busyPollMs = 100;          // one poll while the channel holds buffered data
};

// Results of an Active's thread.
constexpr uint32_t kActiveAborted = 4;    // stopped before the worker attached
constexpr uint32_t kActiveNoWorker = 14;  // no worker within the attach time

class Active : public ServiceHandler {
 public:
  static constexpr size_t kBufferSize = 16384;

  Active(Logger* logger, const std::string& id,
         const ActiveRelayTimings& timings = ActiveRelayTimings());
  ~Active() override;

  // The worker's connection; false when one is set already or the Active no
  // longer runs (the caller keeps the channel then).
  bool AttachWorker(DataChannel* worker);
  const std::string& Id() const { return id_; }
  bool HasWorker();
  // The worker's report once one was read (state 0 before).
  PrimaryProtocol::Status Report();

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  uint32_t ReadReport();

  std::string id_;
  ActiveRelayTimings timings_;
  DataChannel* worker_ = nullptr;
  PrimaryProtocol::Status report_;
};
