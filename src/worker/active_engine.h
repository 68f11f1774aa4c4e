// The engine of worker mode "d", the worker side of the outward link: it opens
// its own pinned TLS connection to the management server, introduces itself
// with its id, answers pings and, on the first proxy-connect request, relays raw
// bytes between that connection and the TCP endpoint the request names. It
// reports the outcome once on the master channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/active_helper.h"
#include "pipeline/io_context.h"
#include "worker/proxy_connect_action.h"

class DataChannel;
class Logger;

// Results of ActiveEngine::Run besides a poll or read error.
constexpr int kActiveEngineRelayed = 0;
constexpr int kActiveEngineNoMemory = 12;
constexpr int kActiveEngineEnded = 14;
constexpr int kActiveEngineIdle = 138;

// Codes of the report to the service.
constexpr uint32_t kActiveReportFailed = 1;
constexpr uint32_t kActiveReportNoMemory = 2;
constexpr uint32_t kActiveReportStopped = 3;
constexpr uint32_t kActiveReportNoHello = 4;
constexpr uint32_t kActiveReportDisabled = 5;
constexpr uint32_t kActiveReportNoConnection = 30;
constexpr uint32_t kActiveReportIdle = 32;
constexpr uint32_t kActiveReportPollFailed = 33;
// Answer to a proxy-connect request without a usable endpoint.
constexpr uint32_t kActiveNoEndpoint = 12;

// Time limits of the engine; tests shorten them.
struct ActiveTimings {
  int pollMs = 2000;            // one wait on the link
  uint32_t retryReadMs = 3000;  // pause after a frame that is not whole yet
  uint32_t idleSeconds = 300;   // without a ping or a relay the link ends
  ActiveConnectLimits connect;
  ProxyRelayTimings relay;
};

class ActiveEngine {
 public:
  static constexpr size_t kWorkBufferSize = 16384;

  // The configuration is read from configPath (the working folder's "activefl.conf").
  ActiveEngine(Logger* logger, const std::string& workerId,
               const ActiveTimings& timings = ActiveTimings(),
               const std::string& configPath = kFarlinkConfigFile);
  virtual ~ActiveEngine();
  ActiveEngine(const ActiveEngine&) = delete;
  ActiveEngine& operator=(const ActiveEngine&) = delete;

  // Runs the link until it ends; master may be null (no report then). The
  // result becomes the worker's exit code.
  int Run(DataChannel* master, RunFlag* running);

  // The report as sent (or as it would have been without a master).
  const PrimaryProtocol::Status& Report() const { return report_; }

 private:
  int Serve(RunFlag* running);
  int End(DataChannel* master, int result);
  bool Answer(const PrimaryProtocol::Status& answer);

  Logger* logger_;
  std::string worker_id_;
  ActiveTimings timings_;
  std::string config_path_;
  FarlinkConfig config_;
  uint8_t* buffer_ = nullptr;
  uint32_t buffer_size_ = 0;
  DataChannel* link_ = nullptr;
  std::unique_ptr<ActiveHelper> helper_;
  PrimaryProtocol::Status report_;
};
