/*
 * Polls in short slices, keeps the token and tunes socket buffers on behalf of the derived
 * connectors. The polling helper hands errors straight back, and its 0 covers both a timeout and a
 * stop, so callers check the run flag to tell them apart. Buffer tuning is best effort: a failure
 * is logged and the caller is not told.
 */
#include "pipeline/channel_connector.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>

#include "common/logger.h"
#include "platform/net.h"

bool ChannelConnector::Running(const RunFlag* run) {
  // With a null flag a wait runs for its full time.
  return run == nullptr || run->load(std::memory_order_acquire) != 0;
}

int ChannelConnector::PollWhileRunning(int fd, short events, int ms, const RunFlag* run,
                                       short* revents) {
  int waited = 0;
  for (;;) {
    // A wait of 600 ms polls 250, 250 and 100. A zero or negative wait still polls once without
    // blocking, because time and flag are tested after the poll.
    const int step = std::max(0, std::min(kStopCheckMs, ms - waited));
    int rc = net::PollOne(fd, events, step, revents);
    if (rc != 0) return rc;
    waited += step;
    if (waited >= ms || !Running(run)) return 0;
  }
}

ChannelConnector::ChannelConnector(std::shared_ptr<IOContext> context,
                                   std::shared_ptr<BandLimitProvider> band, uint32_t buffer_mode)
    : context_(std::move(context)), band_(std::move(band)), buffer_mode_(buffer_mode) {}

ChannelConnector::~ChannelConnector() {
  // The token is a secret of the job: do not leave it in freed memory.
  if (!token_.empty()) OPENSSL_cleanse(&token_[0], token_.size());
}

void ChannelConnector::SetToken(const void* bytes, size_t length) {
  // Wiped before assign, which may move to a larger buffer and free the old bytes as they are.
  if (!token_.empty()) OPENSSL_cleanse(&token_[0], token_.size());
  token_.assign(static_cast<const char*>(bytes), length);
}

void ChannelConnector::GrowSocketBuffer(int socket) {
  if (buffer_mode_ != kBufferModeReceive && buffer_mode_ != kBufferModeSend) return;
  const bool receive = buffer_mode_ == kBufferModeReceive;
  const char* name = receive ? "receive" : "send";
  Logger* logger = context_->logger;
  int previous = -1;
  int size = 0;
  while (true) {
    if (!net::GetSocketBuffer(socket, receive, &size)) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to get socket %s buffer size (%d)...", name,
                   errno);
      return;
    }
    // The system doubles and clamps what it is given: stop once the size stops growing.
    if (size == previous || size >= kMaxSocketBuffer) break;
    previous = size;
    // Above 4 MiB the request is the cap itself: 5 MiB asks for 8 MiB rather than 10, while 1 MiB
    // asks for 2.
    int wanted = size > kMaxSocketBuffer / 2 ? kMaxSocketBuffer : size * 2;
    if (!net::SetSocketBuffer(socket, receive, wanted)) {
      LOGGER_ERROR(logger, LogSource::Channel, "Failed to set socket %s buffer size (%d %d)...",
                   name, wanted, errno);
      return;
    }
  }
  LOGGER_DEBUG(logger, LogSource::Channel, "Configured socket %s buffer size %d...", name, size);
}

void ChannelConnector::LogSocketBuffers(int socket, const char* label) {
  Logger* logger = context_->logger;
  if (!logger) return;
  int send = -1, receive = -1;
  if (!net::GetSocketBuffer(socket, false, &send)) send = -1;
  if (!net::GetSocketBuffer(socket, true, &receive)) receive = -1;
  logger->Debug(LogSource::Channel,
                "Socket buffers on %s: send %d, receive %d (as reported by the OS)...", label, send,
                receive);
}
