// A job whose status comes back from a frontend Ferrovan: the frontend is set up
// over the proxy connection first, then its statuses reach the management server.
#pragma once

#include <cstdint>
#include <string>

#include "service/job.h"

class ReverseJob : public Job {
 public:
  ReverseJob(Logger* logger, const std::string& jobId, uint16_t servicePort,
             const JobTimings& timings = JobTimings());
  ~ReverseJob() override;

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  uint32_t RunJob();
  void SendFrontendCancel();

  DataChannel* frontend_ = nullptr;
  uint32_t last_error_ = 0;
};
