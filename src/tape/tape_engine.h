// The engine of the worker's tape mode: a loopback listener whose connections
// each carry one tape request. Requests are checked against the endpoint
// token that the first request fixes, the drive or changer they name is opened
// and locked, and a handler thread serves them. The master channel carries
// only the detach command and the idle notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "tape/tape_device_entry.h"

class DataChannel;
class Logger;
class ThreadedHandler;

// Exit codes of Run.
constexpr int kTapeEngineDone = 14;
constexpr int kTapeEngineNoMemory = 12;

class TapeEngine {
 public:
  static constexpr int kPollMs = 2000;
  static constexpr uint32_t kIdleLimit = 300;  // grows by 2 per quiet pass
  static constexpr size_t kInitialPollSlots = 64;
  static constexpr int kListenBacklog = 25;
  static constexpr size_t kSecretBytes = 64;
  static constexpr size_t kTokenBytes = 64;
  static constexpr uint32_t kReadAttempts = 11;
  static constexpr uint32_t kReadRetryMs = 200;

  TapeEngine(const std::string& certificateFile, const std::string& logFolder, Logger* logger,
             std::atomic<uint8_t>* running);
  ~TapeEngine();
  TapeEngine(const TapeEngine&) = delete;
  TapeEngine& operator=(const TapeEngine&) = delete;

  bool Init();
  int Run(DataChannel* master);
  void Cleanup();
  uint16_t ProxyPort() const { return proxy_port_; }
  // Tests shorten the poll pass.
  void SetPollMillis(int ms) { poll_ms_ = ms; }

  // The device table (Part of the engine's own thread only).
  uint16_t CheckEndpointDevices(const PrimaryProtocol::Request_TapeEndpoint& endpoint);
  uint16_t OpenMediaDevice(const std::string& path, uint32_t driveIndex, uint32_t side,
                           TapeDeviceEntry** out);
  uint16_t OpenChangerDevice(const PrimaryProtocol::Request& request, TapeDeviceEntry** out);
  uint16_t OpenDriveDevice(const PrimaryProtocol::Request& request, TapeDeviceEntry** out);
  uint16_t PrepareDrive(TapeDeviceEntry* entry, const PrimaryProtocol::Request& request);
  void IdentifyTape(TapeDeviceEntry* entry);

 private:
  void HandleMasterRequest(const PrimaryProtocol::Request& request,
                           PrimaryProtocol::Status* status);
  bool HandleProxyRequest(DataChannel* channel);
  bool ComputeEndpointToken(const PrimaryProtocol::Request_TapeEndpoint& endpoint, bool store);
  uint16_t StartMediaChangerHandler(const PrimaryProtocol::Request& request, DataChannel* channel);
  uint16_t RegisterJob(const PrimaryProtocol::Request& request, DataChannel* channel,
                       ThreadedHandler* handler, TapeDeviceEntry* entry);
  void RemoveJob(uint64_t jobId);
  void SendFailure(DataChannel* channel, const PrimaryProtocol::Request& request, uint16_t code);
  bool DriveHoldsCartridge(const PrimaryProtocol::Request& request);

  std::string certificate_file_;
  std::string log_folder_;
  Logger* logger_;
  std::atomic<uint8_t>* running_;
  std::string endpoint_id_;
  std::vector<uint8_t> engine_secret_;
  std::vector<uint8_t> endpoint_token_;
  uint16_t proxy_port_ = 0;
  int listen_socket_ = -1;
  int poll_ms_ = kPollMs;
  std::map<std::string, std::unique_ptr<TapeDeviceEntry>> device_table_;
  std::map<uint64_t, std::unique_ptr<ThreadedHandler>> job_table_;
  uint64_t last_job_id_ = 0;
};

// Makes the handler of a tape job (types 18 and 19) on a drive; the worker
// installs it, since the chains live above this library. Null: not served.
using TapeJobFactory = ThreadedHandler* (*)(TapeDeviceEntry* entry,
                                            const std::string& certificateFile,
                                            const std::string& logFolder);
void SetTapeJobFactory(TapeJobFactory factory);

// The tape endpoint of a request: field 5's when it holds one, else field 6's
// (`sourceWhenPresent`: field 5's whenever field 5 exists); side 1 or 2, 0 none.
const PrimaryProtocol::Request_TapeEndpoint& RequestTapeEndpoint(
    const PrimaryProtocol::Request& request, bool sourceWhenPresent, uint32_t* side);
// The endpoint whose tape endpoint that is (field 5 or 6).
const PrimaryProtocol::Request_Endpoint& RequestEndpoint(const PrimaryProtocol::Request& request,
                                                         bool sourceWhenPresent);
