// Actions 12 and 13: create one snapshot set over the volumes a request
// names and report each snapshot's id and device, or delete snapshots by id
// and report those that remain.
#pragma once

#include "worker/action_engine.h"

// Codes of a create.
constexpr uint32_t kCodeSnapshotFailed = 21;
constexpr uint32_t kCodeSnapshotUnavailable = 38;
// Longest volume path accepted.
constexpr size_t kMaxVolumePath = 32767;
// Progress values reported on the way.
constexpr uint32_t kSnapshotProgressStart = 1000;
constexpr uint32_t kSnapshotProgressSet = 9000;
constexpr uint32_t kSnapshotProgressRetry = 6000;

class VssSnapshotHandler : public ActionHandler {
 public:
  VssSnapshotHandler(DataChannel* master, uint8_t* buffer, uint32_t size, bool create)
      : ActionHandler(master, buffer, size), create_(create) {}
  int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
              RunFlag* running) override;

  // Interval of the repeated progress status (tests shorten it).
  uint32_t resend_ms = 30000;

  // The progress sender: state 2 with the value in the progress field.
  static int32_t SendProgress(void* handler, PrimaryProtocol::Status* status, uint32_t value);

 private:
  uint32_t Create(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                  class BackgroundProgress* progress);
  void Delete(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
              class BackgroundProgress* progress);

  bool create_;
};
