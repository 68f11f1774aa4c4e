// The engine's file-level recovery side: at most one FlrManager and one FlrCleanup, the
// recovery requests held while journals are replayed, and the attaches of their workers.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "service/dispatch.h"
#include "service/flr_cleanup.h"
#include "service/flr_manager.h"

class ServiceEngine;

class FlrRoad {
 public:
  explicit FlrRoad(ServiceEngine* engine);
  ~FlrRoad();
  FlrRoad(const FlrRoad&) = delete;
  FlrRoad& operator=(const FlrRoad&) = delete;

  void SetTimings(const FlrRelayTimings& timings) { timings_ = timings; }
  // Dispatch entry of the recovery request types: relayed, refused, or held while a
  // cleanup runs (the road then owns the channel).
  void Serve(DispatchContext& ctx);
  // Starts replaying pending journals unless a manager or cleanup exists; false only when
  // journals are pending and the cleanup could not start.
  bool StartCleanupObserver();
  // True when the attach was the FLR worker's (it names its engine's port) or a replay
  // worker's (it names none), and that worker was still awaited; the channel is then taken.
  bool Attach(DispatchContext& ctx);
  // Once per listener pass: reaps finished handlers, delivers or expires held requests.
  void Sweep();
  void Shutdown();

  // Observers (listener thread).
  bool HasManager() const { return manager_ != nullptr; }
  bool HasCleanup() const { return cleanup_ != nullptr; }
  size_t HeldCount() const { return held_.size(); }

 private:
  struct Held {
    std::unique_ptr<DispatchContext> ctx;
    uint64_t since = 0;
  };
  // False when the request must be held.
  bool StartFlrManager(DispatchContext& ctx);
  void Refuse(DispatchContext& ctx);
  void Reap();
  std::string Folder() const;

  ServiceEngine* engine_;
  FlrRelayTimings timings_;
  std::unique_ptr<FlrManager> manager_;
  std::unique_ptr<FlrCleanup> cleanup_;
  std::list<Held> held_;
};
