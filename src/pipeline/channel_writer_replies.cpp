// The writer's reply side: reads the receiver's replies, checks them against what was sent and
// copies the receiver's progress into the chain's record.
#include "pipeline/channel_writer.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/channel_common.h"
#include "pipeline/channel_format.h"
#include "pipeline/channel_writer_connection.h"

namespace cf = channel_format;
using channel_common::NowMs;

int ChannelWriter::ServicePoll(Connection* c, short revents) {
  Logger* logger = context_->logger;
  // Tested before any read: a faulty socket ends the send with 5 even when replies are still
  // waiting in it.
  if (revents & (POLLERR | POLLNVAL)) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure...", channel_,
                 c->index);
    return 5;
  }
  // A hang-up is read as well, because replies sent before the peer closed may still be waiting;
  // the close itself then shows as a read of 0 bytes, code 32.
  if (revents & (POLLIN | POLLHUP)) {
    int r = ReadReplies(c);
    // 11 means the wake-up brought no bytes to read, which is no reason to stop a send.
    if (r != 0 && r != 11) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to receive pending ack (%d)...",
                   channel_, c->index, r);
      return r;
    }
  }
  return 0;
}

int ChannelWriter::ReadReplies(Connection* c) {
  Logger* logger = context_->logger;
  while (true) {
    // A successful call leaves less than one reply behind, so at least seven of the eight reply
    // slots are free here and the requested size is not 0.
    int64_t n = c->channel->Read(c->replies + c->fill, sizeof c->replies - c->fill);
    if (n == 0) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Closed (%lu)...", channel_, c->index,
                   static_cast<unsigned long>(c->fill));
      return 32;
    }
    if (n < 0) {
      uint32_t code = c->channel->LastError(n);
      // Only an interrupted read goes round again; any other result leaves the loop.
      if (code == kChannelInterrupted) continue;
      if (code == kChannelWouldBlock) return 11;
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Read failure (%ld %d)...", channel_,
                   c->index, static_cast<long>(n), int(code));
      return static_cast<int>(code);
    }
    c->fill += static_cast<size_t>(n);
    break;
  }
  size_t at = 0;
  // A read can end in the middle of a reply. With two and a half replies in the buffer, two are
  // processed and the half moves to the front, where the next read completes it.
  while (c->fill - at >= cf::kReplySize) {
    if (!ProcessReply(c, c->replies + at)) return 14;
    at += cf::kReplySize;
  }
  if (at) {
    memmove(c->replies, c->replies + at, c->fill - at);
    c->fill -= at;
  }
  // Any bytes that came count as a sign of life, even if they did not complete a reply.
  c->last_reply_ms = NowMs();
  return 0;
}

// Returns false when the connection cannot go on, which ReadReplies turns into 14. The checks run
// from the packed first word to the counters, so the chain's record changes only after a reply has
// passed them all.
bool ChannelWriter::ProcessReply(Connection* c, const uint8_t* reply) {
  Logger* logger = context_->logger;
  const uint32_t word = cf::GetU32(reply);
  const uint32_t type = word >> cf::kReplyTypeShift;
  const uint16_t code = static_cast<uint16_t>((word >> cf::kReplyCodeShift) & cf::kReplyCodeMask);
  auto corrupted = [&]() {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Corrupted reply packet (0x%08x)...",
                 channel_, c->index, word);
    Fail(cf::kCodeCorruptedReply);
    c->error_received = true;
    return false;
  };
  if ((word & cf::kReplyLengthMask) != cf::kReplySize) return corrupted();
  // Once a cancel has been sent, other replies are dropped unchecked and leave the counters alone;
  // an error must still get through so that its code is recorded.
  if (c->cancel_sent && type != cf::kReplyError) return true;
  switch (type) {
    case cf::kReplyAck:
      break;
    // Only logged: the counters of this reply are handled like those of a plain ack.
    case cf::kReplyQueueBlocked:
      LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] Remote receive queue is blocked...",
                 channel_, c->index);
      break;
    case cf::kReplyFinished:
    case cf::kReplyDegrade:
      // Both closing replies answer a finish command, so one that arrives before the command was
      // sent breaks the protocol.
      if (!c->finish_sent) {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Unexpected last ack received...",
                     channel_, c->index);
        Fail(cf::kCodeCorruptedReply);
        c->error_received = true;
        return false;
      }
      LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Received %s...", channel_, c->index,
                   type == cf::kReplyFinished ? "finish" : "degrade");
      c->finished = true;
      // From here on the two count checks below are off for this connection. A degrade reply
      // leaves them on and must therefore match the blocks sent exactly.
      if (type == cf::kReplyFinished) c->total = true;
      break;
    case cf::kReplyError: {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Received error (%hu)...", channel_,
                   c->index, code);
      Fail(cf::PeerCode(code));
      c->error_received = true;
      return false;
    }
    default:
      return corrupted();
  }
  const uint64_t committed = cf::GetU64(reply + cf::kReplyCommitted);
  const uint64_t written = cf::GetU64(reply + cf::kReplyWritten);
  const uint64_t next = cf::GetU64(reply + cf::kReplyNextIndex);
  LOGGER_DEBUG(logger, LogSource::ChannelTrace,
               "[%02u:%u] Blocks acked: %llu (last: %llu, sent: %llu), next: 0x%08llx, written: "
               "%llu sectors...",
               channel_, c->index, static_cast<unsigned long long>(committed),
               static_cast<unsigned long long>(c->committed),
               static_cast<unsigned long long>(c->sent), static_cast<unsigned long long>(next),
               static_cast<unsigned long long>(written));
  // The count may neither pass what was sent nor go back. With 10 sent and 6 acked before, 6 to 10
  // are accepted, while 5 and 11 fail.
  if (!c->total && (committed > c->sent || committed < c->committed)) {
    LOGGER_ERROR(logger, LogSource::Channel,
                 "[%02u:%u] Blocks missmatch: sent %llu vs. acked %llu vs. prev-acked %llu...",
                 channel_, c->index, static_cast<unsigned long long>(c->sent),
                 static_cast<unsigned long long>(committed),
                 static_cast<unsigned long long>(c->committed));
    Fail(cf::kCodeAckMismatch);
    return false;
  }
  c->committed = committed;
  if (c->finished && !c->total && committed != c->sent) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Blocks sent %llu != acked %llu...",
                 channel_, c->index, static_cast<unsigned long long>(c->sent),
                 static_cast<unsigned long long>(committed));
    Fail(cf::kCodeAckMismatch);
    return false;
  }
  if (context_->progress) {
    // SetAcknowledged is called under the lock too; otherwise a thread holding older maxima could
    // publish them last. If one connection reports 800 written and another then 640, the record
    // stays at 800.
    std::lock_guard<std::mutex> g(acked_lock_);
    acked_written_ = std::max(acked_written_, written);
    acked_next_ = std::max(acked_next_, next);
    context_->progress->SetAcknowledged(acked_written_, acked_next_, c->finished);
  }
  return true;
}
