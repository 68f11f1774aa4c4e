// Mount journals left by an FLR worker that ended early are replayed before a new worker
// starts: one worker in replay mode per journal, each journal deleted once handled.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "service/flr_manager.h"
#include "service/service_handler.h"

class DataChannel;
class ServiceEngine;

class FlrCleanup : public ServiceHandler {
 public:
  static constexpr uint64_t kWorkBufferSize = 1024;
  FlrCleanup(Logger* logger, ServiceEngine* engine, const std::string& folder,
             std::deque<std::string> journals, const FlrRelayTimings& timings);
  ~FlrCleanup() override;
  // True while it runs with no worker and `id` names the journal being replayed.
  bool WaitsFor(const std::string& id);
  // Takes the replay worker's connection when `id` names the journal being replayed and
  // no worker is attached yet.
  bool AttachWorker(DataChannel* channel, const std::string& id);
  // 0 replayed, 1 replay failed or abandoned, 2 worker not started or not attached, 3 stopped.
  uint32_t RunReaper(const std::string& name);

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  ServiceEngine* engine_;
  std::string folder_;
  std::deque<std::string> journals_;
  FlrRelayTimings timings_;
  std::string key_;
  DataChannel* worker_ = nullptr;
};

// True when the folder holds a file whose name ends in ".flr".
bool FlrJournalsPending(const std::string& folder);
// Journals of the folder in listing order; empty ones are deleted (one attempt) instead.
void ListFlrJournals(const std::string& folder, Logger* logger, std::deque<std::string>* out);
// Deletes one journal; unless once, retries while the file is busy. True when deleted.
bool RemoveFlrJournal(const std::string& folder, const std::string& name, bool once,
                      const FlrRelayTimings& timings);
