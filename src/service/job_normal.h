// The normal job: the worker runs the job and reports each disk's progress in
// fixed records; the relay turns them into the statuses the server is sent.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "service/job.h"

// Latest progress of one disk, as the worker's 57-byte record carries it.
struct ProgressEntry {
  uint64_t total = 0;
  uint64_t done = 0;
  uint64_t transferred = 0;
  uint64_t reserved = 0;
  uint64_t wireBytes = 0;
  uint64_t position = 0;
  uint16_t dataPort = 0;
  uint16_t status = 0;
  uint8_t state = 0;
};
using ProgressMap = std::map<uint32_t, ProgressEntry>;

class NormalJob : public Job {
 public:
  NormalJob(Logger* logger, const std::string& jobId, uint16_t servicePort,
            const JobTimings& timings = JobTimings());
  ~NormalJob() override;

  bool PrepareStatus(PrimaryProtocol::Status* status) override;
  // Takes the serialized CipherParams left by the other half of the job (empty: none).
  void SetStoredCipherParams(std::string* serialized) { cipher_params_.swap(*serialized); }
  // Copy of the progress of every disk.
  ProgressMap Progress();
  // The job's worker is one the service started for it, which ends every job it ran to its
  // end with the end record: without it the worker died first and the job fails (before Start).
  void ExpectEndRecord() { expect_end_ = true; }

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  uint32_t RunJob();
  uint32_t RunThroughProxy(PrimaryProtocol::Request* request);
  void ApplyStoredCipherParams();
  void RelayLoop();
  // Reads the worker's progress records into the map.
  void ReadProgress();
  bool FillFromProgress(PrimaryProtocol::Status* status);
  bool FillProxyHints(PrimaryProtocol::Status* status, size_t expected);
  void SendFinalStatus(PrimaryProtocol::Status* status);

  ProgressMap progress_;
  std::string cipher_params_;
  bool hints_outstanding_ = false;
  bool expect_end_ = false;    // set before the thread starts
  bool worker_ended_ = false;  // under the lock: the end record came
};
