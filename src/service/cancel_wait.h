// The wait of a cancel, on a thread of its own, so that the listener never waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "platform/threads.h"
#include "service/job.h"
#include "service/manager_relay.h"

class DataChannel;
class Logger;

// One cancel that is answered once its job has ended and the managers that
// took it have dropped the id.
struct CancelWait {
  std::atomic<bool> done{false};
  std::unique_ptr<Thread> thread;
  std::vector<Manager*> managers;  // kept alive by the road while named here
  std::unique_ptr<Job> job;        // the cancelled job, joined by the wait thread
  std::string id;
  DataChannel* channel = nullptr;  // owned
  PrimaryProtocol::Status status;
  Logger* logger = nullptr;
  uint32_t waitSeconds = 120;
  int stepMs = 50;

  ~CancelWait();
  // The wait thread: joins the job, waits for the managers, answers and closes.
  void Run();
};
