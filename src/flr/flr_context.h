#pragma once
// State that the recovery engine shares with its handlers.
#include <memory>

#include "flr/flr_mounter.h"
#include "platform/iscsi_host.h"
#include "platform/threads.h"

class FlrHandler;
class Logger;

// Time limits of the recovery engine and its handlers; tests shorten them.
struct FlrTimings {
  uint32_t handlerRetireSeconds = 60;    // an idle handler goes after this long without work
  uint32_t idleNoticeSeconds = 300;      // the engine reports idleness after this long
  int busyPollMs = 1000;                 // engine poll while a handler works
  int idlePollMs = 5000;                 // engine poll otherwise
  uint32_t handlerWaitMs = 5000;         // one wait of a handler for its next connection
  uint32_t requestWaitMs = 120000;       // a connection's request must arrive within this
  uint32_t searchKeepAliveSeconds = 60;  // a search reports progress after this long
};

struct FlrContext {
  Mutex lock;
  Logger* logger = nullptr;
  void (*onHandlerDone)(FlrHandler* handler, void* arg) = nullptr;
  void* onHandlerDoneArg = nullptr;
  FlrTimings timings;
  // The host goes after the mounter that uses it.
  std::unique_ptr<IscsiHost> host;
  std::unique_ptr<FlrIscsiMounter> mounter;
};
