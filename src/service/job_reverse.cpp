// The reverse side of a job: the frontend is set up first, and its statuses
// then travel to the management server.
#include "service/job_reverse.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/relay_util.h"

namespace {

// Runs a job on three channels: master, worker and frontend. RunJob sets up the frontend, waits
// for the worker, forwards the request to it and then loops. In the loop, frontend statuses go on
// to the server, while the worker's bytes are read and dropped. A final frontend status ends the
// job; otherwise the closing status is built from the cancel flag, the cleanup result and
// last_error_, which the loop fills in.
constexpr uint32_t kSrc = LogSource::HandlerRelayJob;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

}  // namespace

ReverseJob::ReverseJob(Logger* logger, const std::string& jobId, uint16_t servicePort,
                       const JobTimings& timings)
    : Job(logger, jobId, servicePort, timings) {}

ReverseJob::~ReverseJob() {
  // The job's thread uses frontend_, so it must have ended before the channel goes. Run sets the
  // pointer to null after its own delete, so a channel it closed is not deleted again.
  Join(true);
  DeleteChannel(frontend_, CloseDrain());
}

void ReverseJob::SendFrontendCancel() {
  // A cleanup that the frontend has already answered leaves nobody to cancel.
  if (frontend_ == nullptr) return;
  Request cancel;
  cancel.set_id(job_id_);
  cancel.set_type(kCancelCommand);
  SendRequest(frontend_, cancel, 2000);
}

uint32_t ReverseJob::RunJob() {
  Status status;
  status.set_id(job_id_);
  status.set_state(PrimaryProtocol::STATE_FAILED);
  const char* id = job_id_.c_str();
  if (!AcceptRequest(&status, false)) return 1;

  const bool cleanup = IsCleanupJob(request_.flags());
  std::unique_ptr<MessageReader> frontReader;
  uint32_t code = InitiateOtherSide(&request_, true, &frontend_, &frontReader);
  if (code != 0) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" failed to initiate reverse mode...", id);
    status.set_code(code);
    SendFinal(status);
    return code;
  }
  // A cleanup answered by the frontend leaves no frontend channel.
  const bool frontendCleanedUp = cleanup && frontend_ == nullptr;
  bool attached = WaitForWorker();
  // Tested before the result of the wait: a cancel can also end the wait without a worker, and
  // would otherwise be reported as kNoWorker.
  if (!IsRunning()) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" canceled...", id);
    SendFrontendCancel();
    status.set_code(JobCode::kCancelledEarly);
    SendFinal(status);
    return 3;
  }
  uint32_t rc = attached ? SendRequest(Worker(), request_) : 0;
  // Done before the branch, so that the failure path does not keep the parameters either.
  WipeCipherParams(&request_);
  if (!attached || rc != 0) {
    if (!attached)
      LOGGER_ERROR(logger_, kSrc, "Job \"%s\" handler wait timeout...", id);
    else
      LOGGER_ERROR(logger_, kSrc, "Failed to forward job \"%s\" request to handler (%u)...", id,
                   rc);
    SendFrontendCancel();
    status.set_code(JobCode::kNoWorker);
    SendFinal(status);
    return 2;
  }
  bool frontendFinished = false;
  uint8_t drop[4096];
  // A closed worker does not end the loop while the frontend may still send its final status.
  while (IsRunning() && (Worker() != nullptr || frontend_ != nullptr)) {
    DropRetired();
    DataChannel* channels[3] = {Master(), Worker(), frontend_};
    short rev[3] = {0, 0, 0};
    // Bytes a reader already holds do not wake the poll. If two messages arrive in one read, the
    // second is served at once with a timeout of 0 instead of after pollMs.
    const bool masterBuffered = MasterBuffered();
    const bool buffered = masterBuffered || (frontReader && frontReader->HasBufferedData());
    int n = PollChannels(channels, rev, 3, buffered ? 0 : timings_.pollMs, abort_pipe_[0]);
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
      last_error_ = static_cast<uint32_t>(errno);
      Stop();
      break;
    }
    if (channels[0] && (Ready(rev[0]) || masterBuffered))
      ServeMasterMessage("ReverseJob", frontend_);
    if (channels[1] && Ready(rev[1])) {
      // Reads until the channel would block.
      for (;;) {
        int64_t got = channels[1]->Read(drop, sizeof drop);
        if (got > 0) continue;
        if (got == 0) {
          LOGGER_DEBUG(logger_, kSrc, "Handler channel has been closed...");
          CloseWorker();
          break;
        }
        uint32_t err = channels[1]->LastError(got);
        if (err == kChannelInterrupted) continue;
        if (err != kChannelWouldBlock) {
          LOGGER_ERROR(logger_, kSrc, "Failed to read from the handler channel (%u)...", err);
          // Only remembered: a final status from the frontend still decides the job, and this
          // error counts only when none comes.
          last_error_ = err;
          CloseWorker();
        }
        break;
      }
    }
    if (channels[2] && frontReader && (Ready(rev[2]) || frontReader->HasBufferedData())) {
      Status front;
      uint32_t frc = ReceiveStatus(frontReader.get(), &front);
      if (frc == 0) {
        // The reader is reset only after a complete status. Codes 11 and 4 leave it as it is, and
        // the next pass carries on.
        frontReader->Reset();
        if (IsFinalState(front.state())) {
          SendFinal(front);
          frontendFinished = true;
          Stop();
        } else {
          SendStatus(front);
        }
      } else if (frc != 11 && frc != 4) {
        LOGGER_ERROR(logger_, kSrc, "Failed to read status on frontend channel (%u)...", frc);
        last_error_ = frc;
        frontReader.reset();
        DeleteChannel(frontend_, CloseDrain());
        frontend_ = nullptr;
        Stop();
      }
    }
  }
  if (!frontendFinished) {
    status.clear_code();
    if (Cancelled()) {
      status.set_state(PrimaryProtocol::STATE_CANCELED);
    } else if (frontendCleanedUp && last_error_ == 0) {
      status.set_state(PrimaryProtocol::STATE_DONE);
    } else {
      // Without a final word from the frontend the job did not succeed.
      status.set_state(PrimaryProtocol::STATE_FAILED);
      // For example, a frontend lost with an error gives the mapped code, and a loop that ended
      // without one gives 1.
      status.set_code(last_error_ != 0 ? MapConnectionError(last_error_) : 1);
    }
    SendFinal(status);
  }
  return 0;
}

void ReverseJob::OnFinished() { Job::OnFinished(); }

uint32_t ReverseJob::Run() {
  // RunJob returns from several places, so the frontend and the other channels are closed here for
  // all of them.
  uint32_t rc = RunJob();
  EndFinal();
  Stop();
  DeleteChannel(frontend_, CloseDrain());
  frontend_ = nullptr;
  CloseAll();
  return rc;
}
