// The worker's progress records as the job relay reads them: a job with its master and worker
// played over real loopback connections; the worker sends the input (records, whole or cut
// anywhere) and closes, the job reports to the master until its final status.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "job_test_peers.h"
#include "primary_constants.h"
#include "service/job_normal.h"

namespace {

const uint32_t kFlags[] = {0x10, 0x18, 0x70, 0x00};

JobTimings Fast() {
  JobTimings t;
  t.connectBackSeconds = 2;
  t.progressSeconds = 1;
  t.pollMs = 20;
  t.proxySeconds = 2;
  t.partialWaitMs = 5;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    net::IgnoreSigpipe();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  PrimaryProtocol::Request request;
  request.set_id("job-fuzz");
  request.set_type(kJobCommand16);
  request.set_flags(kFlags[data[0] % 4]);
  request.mutable_source()->mutable_raw()->set_type(1);
  request.mutable_target()->mutable_raw()->set_type(1);
  for (uint32_t i = 1; i <= 2; ++i) {
    auto* d = request.add_disks();
    d->set_disk_id(i);
    d->set_name("disk" + std::to_string(i));
    d->set_source_device("/dev/null");
  }
  peers::Peer master, worker;
  std::unique_ptr<NormalJob> job(new NormalJob(nullptr, request.id(), 9446, Fast()));
  // A worker of the service's own, whose job counts only after its end record.
  if (data[0] & 4) job->ExpectEndRecord();
  DataChannel* m = master.Open();
  if (m == nullptr) return 0;
  job->SetRequest(request, nullptr);
  if (!job->StartWithMaster(m)) return 0;
  DataChannel* w = worker.Open();
  if (w != nullptr && job->AttachWorker(w)) {
    PrimaryProtocol::Request forwarded;
    if (worker.ReadRequest(&forwarded, 2000) == 0) worker.SendBytes(data + 1, size - 1);
    worker.Channel()->Close();
  }
  PrimaryProtocol::Status status;
  while (master.ReadStatus(&status, 3000) == 0) {
    if (status.state() >= PrimaryProtocol::STATE_DONE &&
        status.state() <= PrimaryProtocol::STATE_CANCELED)
      break;
  }
  master.Channel()->Close();
  job.reset();
  return 0;
}
