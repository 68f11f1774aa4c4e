// LogEngine: sends zip bundles of the "qm-logs" folder on request (type 79) and,
// while idle, keeps that folder within a file-count and a total-size limit.
#pragma once

#include <cstdint>
#include <string>

#include "common/settings.h"
#include "service/queued_engine.h"

class ServiceEngine;
class ZipStreamer;

constexpr uint32_t kLogBundleCommand = 79;
constexpr char kLogFolder[] = "qm-logs";
constexpr char kLogBundleComment[] = "Ferrovan log files";
constexpr char kLogCountLimitKey[] = "log_files_count_limit";
constexpr char kLogSizeLimitKey[] = "log_files_size_limit";  // MiB
constexpr uint64_t kDefaultLogCountLimit = 8000;
constexpr uint64_t kDefaultLogSizeLimit = 0x20000000;

// Logs that trimming never deletes.
constexpr const char* kProtectedLogs[] = {"qmsvc.log",
                                          "flr.log",
                                          "all_handler_errors.log",
                                          "all_handler_activities.log",
                                          "ignored_exceptions.log",
                                          "frameworks-and-libraries.log",
                                          "ferrovan.log",
                                          "thread_dump.log"};

class LogEngine : public QueuedEngine {
 public:
  static constexpr uint64_t kWorkBufferSize = 16384;
  static constexpr uint32_t kIdleWaitMs = 2000;
  static constexpr uint32_t kTrimEveryWakeups = 300;

  // `logging` is the settings section "logging" (copied).
  LogEngine(Logger* logger, const SettingsSection& logging, int closeDrainSeconds);
  ~LogEngine() override;

  uint64_t CountLimit() const { return count_limit_; }
  uint64_t SizeLimit() const { return size_limit_; }
  // Shortens the idle wait (tests); trimming still comes every kTrimEveryWakeups waits.
  void SetIdleWait(uint32_t ms) { idle_wait_ms_ = ms; }

  // Deletes the oldest unprotected logs beyond the count and size limits.
  void TrimLogFolder();
  // Streams the bundle over the channel; the final state and code go into *reply.
  void SendLogBundle(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* reply,
                     DataChannel* channel);

 protected:
  uint32_t Run() override;

 private:
  // The code of a bundle that failed in its archive (not in reading a file).
  static constexpr uint32_t kBundleFailed = 1;
  // 0 (added, or left out as the rules allow), else the code that fails the bundle.
  uint32_t AddLogFile(const std::string& path, int64_t time, ZipStreamer* streamer);

  SettingsSection logging_;
  uint64_t count_limit_ = kDefaultLogCountLimit;
  uint64_t size_limit_ = kDefaultLogSizeLimit;
  uint32_t idle_wait_ms_ = kIdleWaitMs;
};

// The listener's entry for type 79.
void ServeLogRequest(ServiceEngine& engine, DispatchContext& ctx);
