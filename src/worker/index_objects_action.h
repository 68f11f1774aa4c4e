// Action 10: one index chain per folder pair (walker, optional filter,
// writer), a watch on the master channel for a cancel while they run, and a
// final status. Two further modes commit or discard the staged indexes.
#pragma once

#include <memory>
#include <vector>

#include "pipeline/io_context.h"
#include "platform/threads.h"
#include "worker/action_engine.h"

class DiskProgress;
class IOWorker;
class Storage;

// Modes (request flags & 0x70).
constexpr uint32_t kIndexModeMask = 0x70;
constexpr uint32_t kIndexModeList = 0x10;
constexpr uint32_t kIndexModeCommit = 0x60;
constexpr uint32_t kIndexModeDiscard = 0x70;
// Option bits: cross mount points, chain timing.
constexpr uint32_t kIndexCrossMounts = 0x1;
constexpr uint32_t kIndexTiming = 0x20000;

class IndexObjectsAction : public ActionHandler {
 public:
  IndexObjectsAction(DataChannel* master, uint8_t* buffer, uint32_t size);
  ~IndexObjectsAction() override;

  int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
              RunFlag* running) override;

  // The chain of pair i, linked but not started; null when it cannot be built.
  IOWorker* BuildChain(const std::shared_ptr<IOContext>& context,
                       const PrimaryProtocol::Request& request, int i);
  void ClearChains();

  // Longest wait of the watch on the master channel (tests shorten it).
  int watch_ms = 2000;

 private:
  void Finish(PrimaryProtocol::Status* status);

  Mutex channel_lock_;
  std::vector<std::shared_ptr<IOContext>> contexts_;
  std::vector<std::unique_ptr<DiskProgress>> records_;
  std::vector<std::unique_ptr<Storage>> storages_;
  std::vector<IOWorker*> chains_;
  TimingBase timing_;
};
