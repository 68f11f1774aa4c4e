// The Windows build keeps the host's iSCSI initiator service running before it starts a
// file-level recovery worker: the worker's mounts log in through it.
#pragma once

#include <cstdint>

class Logger;
class ServiceControl;

constexpr char kIscsiInitiatorService[] = "MSiSCSI";
constexpr uint32_t kIscsiServiceStartWaitMs = 60000;  // a start must bring it up within this
constexpr uint32_t kIscsiServicePollMs = 1000;        // between two status queries meanwhile

// Opens the service manager and the initiator service, starts the service unless it runs or
// is starting, and waits up to waitMs (querying every pollMs) until it runs. True when it runs;
// every failure is logged with the system error.
bool CheckIscsiInitiatorService(ServiceControl* scm, Logger* logger,
                                uint32_t waitMs = kIscsiServiceStartWaitMs,
                                uint32_t pollMs = kIscsiServicePollMs);
