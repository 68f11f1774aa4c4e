// The worker side of the outward link (mode "d").
#include "worker/active_engine.h"

#include <openssl/crypto.h>
#include <poll.h>

#include <cerrno>
#include <new>

#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"

namespace {

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

constexpr uint32_t kSrc = LogSource::Farlink;
constexpr char kUnreachable[] =
    "MSP Vaelor hostname or IP is not available or MSP Vaelor port is not opened";

// The monotonic clock keeps a change of the system time from ending or prolonging the idle wait.
uint64_t NowSeconds() { return Env::Current()->MonotonicMillis() / 1000u; }

bool UsableEndpoint(const Request& request) {
  return request.proxies_size() > 0 && !request.proxies(0).host().empty() &&
         request.proxies(0).port() != 0;
}

}  // namespace

// A constructor cannot return an error, so failed allocations stay as null pointers and Run
// reports them.
ActiveEngine::ActiveEngine(Logger* logger, const std::string& workerId,
                           const ActiveTimings& timings, const std::string& configPath)
    : logger_(logger), worker_id_(workerId), timings_(timings), config_path_(configPath) {
  buffer_ = new (std::nothrow) uint8_t[kWorkBufferSize];
  if (buffer_ != nullptr) buffer_size_ = kWorkBufferSize;
  helper_.reset(new (std::nothrow) ActiveHelper(logger));
}

ActiveEngine::~ActiveEngine() {
  delete link_;
  delete[] buffer_;
  // The configuration holds the password: leave no copy behind.
  if (!config_.password.empty()) OPENSSL_cleanse(&config_.password[0], config_.password.size());
}

bool ActiveEngine::Answer(const Status& answer) {
  return SendStatus(link_, answer, buffer_, buffer_size_) == 0;
}

// Shared way out of Run once the allocations are checked: it sends the final report to the master,
// if there is one, and then closes the link. A report that cannot be sent is logged but does not
// change the result.
int ActiveEngine::End(DataChannel* master, int result) {
  if (master != nullptr) {
    uint32_t rc = SendStatus(master, report_, buffer_, buffer_size_);
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Failed to report Active status \"%s\" (%d)...",
                   worker_id_.c_str(), static_cast<int>(rc));
    }
  }
  delete link_;
  link_ = nullptr;
  return result;
}

int ActiveEngine::Run(DataChannel* master, RunFlag* running) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // The report starts as a failure, so an early exit that sets no code of its own, such as an
  // unreadable configuration, still reports one.
  report_.Clear();
  report_.set_id(worker_id_);
  report_.set_state(PrimaryProtocol::STATE_FAILED);
  report_.set_code(kActiveReportFailed);
  if (buffer_ == nullptr || helper_ == nullptr) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    report_.set_code(kActiveReportNoMemory);
    // Sent without the work buffer, which may be the very allocation that failed.
    if (master != nullptr) SendStatus(master, report_);
    return kActiveEngineNoMemory;
  }
  uint32_t rc = helper_->ReadConfig(config_path_.c_str(), &config_);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to read active job config file... (%d)",
                 static_cast<int>(rc));
    return End(master, kActiveEngineEnded);
  }
  if (!config_.enable) {
    LOGGER_LOG(logger_, kSrc, "Active job is disabled...");
    report_.set_code(kActiveReportDisabled);
    return End(master, kActiveEngineEnded);
  }
  int connected = helper_->Connect(config_.host, static_cast<uint16_t>(config_.port),
                                   config_.fingerprint, &link_, timings_.connect);
  if (connected != 0 || link_ == nullptr) {
    LOGGER_ERROR(logger_, kSrc, "Cannot establish connection to \"%s\" Vaelor. Reason: %s (%d)",
                 config_.host.c_str(), kUnreachable, connected);
    // Lack of memory is told apart from an unreachable host; other connect errors share one code.
    report_.set_code(connected == kActiveConnectNoMemory ? kActiveReportNoMemory
                                                         : kActiveReportNoConnection);
    return End(master, kActiveEngineEnded);
  }
  // The reader on the link lives inside Serve, so it is gone before End deletes the link.
  return End(master, Serve(running));
}

// Announces the worker with a hello that carries its id, then answers pings until a proxy request
// arrives. That request takes over the connection for a relay, and the engine ends with it. Each
// exit leaves its outcome in report_, which End sends afterwards.
int ActiveEngine::Serve(RunFlag* running) {
  MessageReader reader(link_);
  if (reader.Stream() == nullptr) {
    report_.set_code(kActiveReportNoMemory);
    return kActiveEngineNoMemory;
  }
  // Nothing in the loop waits for a frame: the poll does.
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(0, 0);
  Request hello;
  hello.set_id(worker_id_);
  hello.set_type(kFarlinkNewChannelCommand);
  uint32_t sent = SendRequest(link_, hello);
  if (sent != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to SendRequest (%d)...", static_cast<int>(sent));
    report_.set_code(kActiveReportNoHello);
    return kActiveEngineEnded;
  }
  // The idle time counts from the hello, so the other side has the full limit for its first ping.
  uint64_t lastActivity = NowSeconds();
  if (running->load() == 0) {
    report_.set_state(PrimaryProtocol::STATE_CANCELED);
    report_.set_code(kActiveReportStopped);
    return kActiveEngineEnded;
  }
  int last = 0;
  Request request;
  while (running->load() != 0) {
    // Data already taken from the socket does not wake a poll. When some is held, the poll below
    // gets a timeout of 0 and only collects events.
    const bool buffered = reader.HasBufferedData() || link_->HasPending();
    // A goodbye that came with the last frame is noted by the stream alone.
    if (!buffered && reader.Stream()->LastError() == kChannelPeerClosed) {
      LOGGER_ERROR(logger_, kSrc, "Failed to consume active request (%d)...",
                   static_cast<int>(kChannelPeerClosed));
      running->store(0);
      report_.set_code(kActiveReportNoHello);
      return static_cast<int>(kChannelPeerClosed);
    }
    short revents = 0;
    int n = net::PollOne(link_->NativeSocket(), POLLIN, buffered ? 0 : timings_.pollMs, &revents);
    if (n < 0) {
      // A signal interrupted the wait; the loop condition checks the running flag before polling
      // again.
      if (errno == EINTR) continue;
      last = errno;
      LOGGER_ERROR(logger_, kSrc, "Socket active poll failure (%d)...", last);
      running->store(0);
      report_.set_code(kActiveReportPollFailed);
      return last;
    }
    last = n;
    bool checkIdle = true;
    // Hang-ups and socket errors go to the read as well, so that it returns the actual error code
    // and the loop does not spin on the event.
    if (buffered || (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      // Nothing on the sub-connection carries a token: its frames stay small.
      uint32_t rc = ReceiveRequest(&reader, &request, kFramePreAuthMaxLength);
      if (rc == kChannelWouldBlock || rc == kChannelInterrupted) {
        // The socket may stay readable while a frame cannot be completed, and the pause keeps this
        // loop from using a full processor.
        Env::Current()->SleepMillis(timings_.retryReadMs);
        continue;
      }
      if (rc != 0) {
        LOGGER_ERROR(logger_, kSrc, "Failed to consume active request (%d)...",
                     static_cast<int>(rc));
        running->store(0);
        report_.set_code(kActiveReportNoHello);
        return static_cast<int>(rc);
      }
      reader.Reset();
      Status answer;
      answer.set_id(request.id());
      answer.set_state(PrimaryProtocol::STATE_FAILED);
      answer.set_code(1);
      // Only an answered ping renews the idle time. Frames of other types, or with an empty id,
      // get no answer and do not keep the connection alive.
      if (request.type() == kPingCommand && !request.id().empty()) {
        answer.set_state(PrimaryProtocol::STATE_DONE);
        answer.set_code(0);
        Answer(answer);
        lastActivity = NowSeconds();
      } else if (request.type() == kProxyConnectCommand && !request.id().empty()) {
        if (!UsableEndpoint(request)) {
          answer.set_code(kActiveNoEndpoint);
          Answer(answer);
          // The refused request does not end the engine: the link stays open for another one, and
          // this round skips the idle check.
          checkIdle = false;
        } else {
          std::unique_ptr<ProxyConnectAction> relay(
              new (std::nothrow) ProxyConnectAction(link_, buffer_, buffer_size_, timings_.relay));
          if (relay == nullptr) {
            LOGGER_ERROR(logger_, LogSource::Action, "Memory allocation error...");
            answer.set_code(kActiveReportNoMemory);
            Answer(answer);
            report_.set_code(kActiveReportNoMemory);
            return kActiveEngineNoMemory;
          }
          // The relay works on this same link and work buffer, so the loop must not touch either
          // while it runs. It is also given the running flag, and its outcome comes back in the
          // answer.
          relay->Execute(request, &answer, running);
          // A stop takes precedence over whatever the relay left in the answer, so the master sees
          // a cancellation.
          if (running->load() == 0) {
            report_.set_state(PrimaryProtocol::STATE_CANCELED);
            report_.set_code(kActiveReportStopped);
          } else {
            report_.set_state(answer.state());
            report_.set_code(answer.code());
          }
          return kActiveEngineRelayed;
        }
      }
      // The request object is reused between rounds, so fields of one frame must not remain for
      // the next.
      request.Clear();
    }
    // Both times are whole seconds and the limit itself is still allowed: with a limit of 30, a
    // difference of 30 goes on and 31 ends the engine.
    if (checkIdle && NowSeconds() - lastActivity > timings_.idleSeconds) {
      LOGGER_ERROR(logger_, kSrc, "Active sub connection %s failed (timeout)...",
                   worker_id_.c_str());
      report_.set_code(kActiveReportIdle);
      return kActiveEngineIdle;
    }
  }
  // Reached only when the flag was cleared between rounds, which counts as a cancellation and not
  // as a failure.
  report_.set_state(PrimaryProtocol::STATE_CANCELED);
  report_.set_code(kActiveReportStopped);
  return last;
}
