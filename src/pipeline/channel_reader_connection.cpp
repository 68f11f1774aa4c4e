/*
 * Drives one data connection as a state machine: wait for input, read a header, take a free block,
 * read metadata and payload into it, register it and push it on, until a finish command leads to
 * the final status. state is the next step and resume the one to return to after a wait or a
 * reply; counters in the connection let a step that ran out of input carry on where it stopped. A
 * broken channel ends just this connection, while a protocol or registry error goes through Fail
 * and stops the chain, which the loop answers with a stop reply.
 */
#include "pipeline/channel_reader_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/channel_common.h"
#include "pipeline/channel_writer.h"
#include "platform/net.h"

namespace cf = channel_format;
using channel_common::ClampMs;
using channel_common::NowMs;

namespace {
constexpr uint64_t kReplyIntervalMs = 10000;  // an Ack at least this often
// And at least this many per idle time-out: while the chain holds a connection back (no free
// block, blocks not yet committed) these replies are its only traffic, for both ends' limits.
constexpr uint64_t kRepliesPerIdleTimeout = 4;
constexpr int kShortPollMs = 200;
// Longest single read of a payload: what the socket holds comes in one call, not in 64 KiB bites.
constexpr size_t kMaxPayloadRead = 4u << 20;
// Header word bits under which the payload may differ in length from the source block.
constexpr uint32_t kLengthFormBits = cf::kZeroBit | cf::kCompressionMask << cf::kCompressionShift;
}  // namespace

// Makes one step per round and checks the idle limit and the run flag between steps, so no step
// may block for long. A null channel, status_sent or error_sent ends the loop.
void ChannelReader::RunConnection(Connection* c) {
  Logger* logger = context_->logger;
  c->idle_ms = context_->idle_timeout_s * 1000;
  // An idle limit of 20 s gives a reply every 5000 ms; with 60 s the quarter is 15000 and the
  // fixed 10000 wins.
  c->reply_ms = std::min(kReplyIntervalMs, c->idle_ms / kRepliesPerIdleTimeout);
  while (c->channel) {
    if (c->status_sent || c->error_sent) break;
    const uint64_t now = NowMs();
    // Progress replies that get through renew this clock as input does, so a connection held back
    // by its own chain does not run into the limit.
    if (now - c->last_activity_ms >= c->idle_ms) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Channel i/o timeout (connected)...",
                   channel_, c->index);
      break;
    }
    if (!context_->IsRunning()) {
      SendStopReply(c);
      break;
    }
    switch (c->state) {
      case State::kWait: {
        // Between packets new input is the start of a header; in the middle of one it belongs to
        // the step that ran dry, such as kPayload.
        const bool between_packets = c->resume == State::kWait || c->resume == State::kFinish;
        WaitForInput(c, ClampMs(context_->wait_timeout_ms),
                     between_packets ? State::kHeader : c->resume);
        break;
      }
      case State::kReply:
        SendProgress(c);
        break;
      case State::kStatus:
        SendFinalStatus(c);
        break;
      case State::kHeader:
        ReadHeader(c);
        break;
      case State::kBlock:
        TakeBlock(c);
        break;
      case State::kMetadata:
        ReadMetadata(c);
        break;
      case State::kPayload:
        ReadPayload(c);
        break;
      case State::kFinish:
        SettleFinish(c);
        break;
    }
  }
  if (c->block) DropBlock(c);
  delete c->channel;
  c->channel = nullptr;
  LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Closed...", channel_, c->index);
  {
    std::lock_guard<std::mutex> g(lock_);
    // Listing the connection hands it to Run, which joins the thread and frees it; the block and
    // the channel are let go before that.
    finished_.push_back(c);
  }
  wake_.notify_all();
}

// A stop without a recorded error is reported as a cancel. It is tried once: RunConnection leaves
// its loop after this call whether or not the reply went out.
void ChannelReader::SendStopReply(Connection* c) {
  Logger* logger = context_->logger;
  more_wanted_.store(0);
  uint16_t code = FirstError();
  if (code == 0) code = cf::kCodeCancelled;
  const char* what = code == cf::kCodeCancelled ? "Cancel" : "Error";
  int rc = SendReply(c, cf::kReplyError, code);
  if (rc == 0) {
    LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] %s sent...", channel_, c->index, what);
    c->error_sent = true;
  } else {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send %s (%d)...", channel_,
                 c->index, code == cf::kCodeCancelled ? "cancel" : "error", rc);
  }
}

void ChannelReader::CloseChannel(Connection* c) {
  delete c->channel;
  c->channel = nullptr;
}

void ChannelReader::DropBlock(Connection* c) {
  if (c->block) PoolBlock(c->block);
  c->block = nullptr;
}

// A read of 0 bytes is taken as the peer closing, so want must be above 0; callers come here with
// bytes still missing. so_far serves the log alone.
int64_t ChannelReader::ReadSome(Connection* c, uint8_t* dst, size_t want, bool payload_part,
                                size_t so_far) {
  Logger* logger = context_->logger;
  while (true) {
    int64_t n = c->channel->Read(dst, want);
    if (n > 0) {
      c->last_activity_ms = NowMs();
      return n;
    }
    if (n == 0) {
      if (payload_part)
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Closed (lost %u bytes)...", channel_,
                     c->index, unsigned(so_far));
      else
        LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Closed...", channel_, c->index);
      CloseChannel(c);
      return -1;
    }
    uint32_t err = c->channel->LastError(n);
    if (err == kChannelInterrupted) continue;
    if (err == kChannelWouldBlock) return 0;
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Read failure (%ld %d)...", channel_,
                 c->index, static_cast<long>(n), int(err));
    CloseChannel(c);
    return -1;
  }
}

void ChannelReader::WaitForInput(Connection* c, int timeout_ms, State ready) {
  Logger* logger = context_->logger;
  // Bytes the channel has already taken off the socket do not show up in poll, so with some
  // pending it just looks and does not wait.
  const bool buffered = c->channel->HasPending();
  short revents = 0;
  int rc = net::PollOne(c->channel->NativeSocket(), POLLIN, buffered ? 0 : timeout_ms, &revents);
  if (rc < 0 && errno != EINTR) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure (%d)...", channel_,
                 c->index, errno);
    CloseChannel(c);
    return;
  }
  // A due reply goes before waiting input. Nothing is lost by that, as the input is still there
  // when the state returns to resume.
  if (NowMs() - c->last_reply_ms >= c->reply_ms) {
    c->state = State::kReply;
    return;
  }
  if (rc > 0 || buffered) {
    if ((revents & (POLLERR | POLLNVAL)) && !(revents & POLLIN)) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure...", channel_,
                   c->index);
      CloseChannel(c);
      return;
    }
    c->last_activity_ms = NowMs();
    c->state = ready;
  }
}

// The state to resume tells the peer why it waits: queue-blocked when no block is free, otherwise
// a plain Ack.
void ChannelReader::SendProgress(Connection* c) {
  int rc = SendReply(c, c->resume == State::kBlock ? cf::kReplyQueueBlocked : cf::kReplyAck, 0);
  if (rc != 0) {
    LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u:%u] Failed to send response (%d)...",
                 channel_, c->index, rc);
    CloseChannel(c);
    return;
  }
  c->last_reply_ms = c->last_activity_ms = NowMs();
  c->state = c->resume;
}

void ChannelReader::SendFinalStatus(Connection* c) {
  Logger* logger = context_->logger;
  const bool finished = c->last;
  int rc = SendReply(c, finished ? cf::kReplyFinished : cf::kReplyDegrade, 0);
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send response (%d)...", channel_,
                 c->index, rc);
    CloseChannel(c);
    return;
  }
  LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Status %s has been sent...", channel_,
               c->index, finished ? "finished" : "degrade");
  c->status_sent = true;
}

// A header may come in pieces. header_got keeps the count while the state goes back to resume,
// kWait or kFinish, and the next input leads here again.
void ChannelReader::ReadHeader(Connection* c) {
  int64_t n = ReadSome(c, c->header + c->header_got, cf::kHeaderSize - c->header_got, false, 0);
  if (n < 0) return;
  if (n == 0) {
    c->state = c->resume;
    return;
  }
  c->header_got += static_cast<size_t>(n);
  if (c->header_got < cf::kHeaderSize) {
    c->state = c->resume;
    return;
  }
  c->header_got = 0;
  c->word = cf::GetU32(c->header);
  const uint32_t length = c->word & cf::kLengthMask;
  if (length == cf::kHeaderSize) {
    OnControlPacket(c);
  } else if (!AcceptDataHeader(c, length)) {
    Fail(cf::kCodeProtocol);
  }
}

void ChannelReader::OnControlPacket(Connection* c) {
  Logger* logger = context_->logger;
  const uint32_t command = c->word >> cf::kCommandShift;
  if (command == cf::kCommandKeepalive) {
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Keepalive packet received...", channel_,
                 c->index);
    // A keepalive after the finish command must go back to kFinish; from kWait the final status
    // would not be settled.
    c->resume = c->finish_received ? State::kFinish : State::kWait;
    c->state = State::kReply;
  } else if (command == cf::kCommandFinish) {
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Empty finish packet received...", channel_,
                 c->index);
    c->finish_received = true;
    c->resume = State::kFinish;
    c->state = State::kReply;
  } else if (command == cf::kCommandCancel) {
    LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] Cancel packet received...", channel_,
               c->index);
    Fail(cf::kCodeCancelled);
  } else {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Unknown command received (0x%08x)...",
                 channel_, c->index, command);
    Fail(cf::kCodeProtocol);
  }
}

// The order of the checks matters: the early ones keep the later unsigned subtractions from
// wrapping. The sizes accepted here are also what bounds the writes of ReadMetadata and
// ReadPayload into the block.
bool ChannelReader::AcceptDataHeader(Connection* c, uint32_t length) {
  Logger* logger = context_->logger;
  const uint64_t block_bytes = context_->sectors_per_block * context_->sector_size;
  const uint32_t metadata = cf::GetU16(c->header + cf::kHeaderMetadataLength);
  if (c->finish_received) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Data block on finished channel...",
                 channel_, c->index);
    return false;
  }
  if (length < cf::kHeaderSize) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Block size overflow (%u)...", channel_,
                 c->index, length);
    return false;
  }
  // Metadata is read into the block's own buffer first: it must fit there too.
  if (metadata > length - cf::kHeaderSize || metadata > block_bytes) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Metadata size overflow (%u)...", channel_,
                 c->index, metadata);
    return false;
  }
  const uint64_t payload = length - cf::kHeaderSize - metadata;
  if (payload > block_bytes) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Block size overflow (%u)...", channel_,
                 c->index, static_cast<unsigned>(payload));
    return false;
  }
  // A block that is neither zero nor compressed has its source's length (encryption keeps
  // it): a length that says more or less would count sectors that were never written.
  const uint32_t uncompressed = cf::GetU32(c->header + cf::kHeaderUncompressed);
  if ((c->word & kLengthFormBits) == 0 && uncompressed != payload) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Block length mismatch (%u, %u)...",
                 channel_, c->index, static_cast<unsigned>(payload), uncompressed);
    return false;
  }
  c->metadata_length = metadata;
  c->metadata_got = 0;
  c->payload_length = static_cast<size_t>(payload);
  c->payload_got = 0;
  if (context_->profiling) c->tick = context_->Now();
  c->state = c->resume = State::kBlock;
  return true;
}

// Waits at most once per call. Without a block the state stays kBlock and RunConnection calls
// again after its own checks; the payload stays unread meanwhile, which holds the sender back.
void ChannelReader::TakeBlock(Connection* c) {
  Logger* logger = context_->logger;
  IOBlock* block = nullptr;
  {
    std::unique_lock<std::mutex> lk(lock_);
    if (queue_.empty()) {
      // While the pool may still grow, the wait for a returning block is short. Microseconds are
      // rounded up, so 1500 gives 2 ms and 1 gives 1 ms instead of none.
      if (pool_size_ < context_->max_pool_size)
        wake_.wait_for(lk, std::chrono::milliseconds((context_->pool_grow_wait_us + 999) / 1000));
      else
        wake_.wait_for(lk, std::chrono::milliseconds(context_->wait_timeout_ms));
    }
    if (queue_.empty() && pool_size_ < context_->max_pool_size) {
      IOBlock* fresh = NewPoolBlock();
      if (fresh) {
        queue_.push_back(fresh);
        ++pool_size_;
      } else {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u] Memory allocation failure...", channel_);
        // Freezing the limit at the present size stops further attempts; from here on connections
        // wait for blocks to come home.
        context_->max_pool_size = pool_size_;
      }
    }
    if (!queue_.empty()) block = PopFront();
  }
  if (block == nullptr) {
    if (context_->IsRunning() && NowMs() - c->last_reply_ms >= c->reply_ms)
      c->state = State::kReply;
    return;
  }
  if (context_->profiling) block->taken_at = c->tick;
  uint8_t* tag = block->SetTag(kChannelTag, kChannelTagSize);
  if (tag == nullptr) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Memory allocation failure...", channel_,
                 c->index);
    PoolBlock(block);
    Fail(cf::kCodeReaderNoMemory);
    return;
  }
  const uint64_t sequence = cf::GetU64(c->header + cf::kHeaderSequence);
  // The layout Push reads back: connection index in bytes 0 to 3, sequence number in 8 to 15,
  // zeros between. Connection 2 with sequence 7 puts 2 at the start and 7 at offset 8.
  memset(tag, 0, kChannelTagSize);
  memcpy(tag, &c->index, sizeof c->index);
  memcpy(tag + 8, &sequence, sizeof sequence);
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "[%02u:%u] Block for the sequnce number: %llu...",
               channel_, c->index, static_cast<unsigned long long>(sequence));
  c->block = block;
  c->state = c->resume = c->metadata_length ? State::kMetadata : State::kPayload;
}

// Metadata borrows the start of the block's data area, which the payload overwrites next, so
// ApplyMetadata has to copy the values out before the state moves on.
void ChannelReader::ReadMetadata(Connection* c) {
  IOBlock* block = c->block;
  int64_t n = ReadSome(c, block->data + c->metadata_got, c->metadata_length - c->metadata_got, true,
                       c->metadata_got);
  if (n < 0) {
    DropBlock(c);
    return;
  }
  c->metadata_got += static_cast<size_t>(n);
  if (c->metadata_got < c->metadata_length) {
    c->state = State::kWait;
    return;
  }
  if (!ApplyMetadata(c)) {
    // A block still held means a malformed record. After a failed allocation ApplyMetadata has
    // already dropped it and recorded the failure.
    if (c->block) {
      DropBlock(c);
      Fail(cf::kCodeProtocol);
    }
    return;
  }
  if (context_->IsRunning()) {
    c->state = c->resume = State::kPayload;
  } else {
    DropBlock(c);
  }
}

// Each entry starts with its full length in two bytes and the length of its name in one; name and
// value follow the entry header. A value of 10 bytes under a 4-byte name makes an entry of
// kEntryHeaderSize + 14.
bool ChannelReader::ApplyMetadata(Connection* c) {
  Logger* logger = context_->logger;
  IOBlock* block = c->block;
  size_t at = 0;
  const uint8_t* area = block->data;
  while (at < c->metadata_length) {
    const size_t left = c->metadata_length - at;
    if (left < 4) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Invalid metadata record...", channel_,
                   c->index);
      return false;
    }
    const size_t entry = cf::GetU16(area + at);
    const size_t name_length = area[at + 2];
    // The lower bound keeps value_length from wrapping and moves the loop forward, the upper one
    // keeps name and value inside the metadata.
    if (entry < name_length + cf::kEntryHeaderSize || entry > left) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Invalid metadata record size(s)...",
                   channel_, c->index);
      return false;
    }
    const std::string name(reinterpret_cast<const char*>(area + at + cf::kEntryHeaderSize),
                           name_length);
    const size_t value_length = entry - cf::kEntryHeaderSize - name_length;
    const uint8_t* value = area + at + cf::kEntryHeaderSize + name_length;
    auto slot = slots_.find(name);
    if (value_length == 0 && name == cf::kZeroEntryName) {
      // Only frames a zero block that has nothing else to carry.
    } else if (slot == slots_.end() || value_length > slot->second) {
      LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] Ignoring metadata %s (%u bytes)...",
                 channel_, c->index, name.c_str(), unsigned(value_length));
    } else {
      uint8_t* dst = block->SetTag(name, slot->second);
      if (dst == nullptr) {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Memory allocation failure...", channel_,
                     c->index);
        DropBlock(c);
        Fail(cf::kCodeReaderNoMemory);
        return false;
      }
      if (value_length) memcpy(dst, value, value_length);
      block->tags[name].length = static_cast<uint32_t>(value_length);
    }
    at += entry;
  }
  return true;
}

// Does one read per call and, while bytes keep coming, stays in kPayload, so a stop is noticed
// between the reads of a large block. A payload of length 0 goes straight to the registration.
void ChannelReader::ReadPayload(Connection* c) {
  Logger* logger = context_->logger;
  IOBlock* block = c->block;
  if (c->payload_got < c->payload_length) {
    const size_t want = std::min(c->payload_length - c->payload_got, kMaxPayloadRead);
    int64_t n = ReadSome(c, block->data + c->payload_got, want, true, c->payload_got);
    if (n < 0) {
      DropBlock(c);
      return;
    }
    c->payload_got += static_cast<size_t>(n);
    if (c->payload_got < c->payload_length) {
      if (n == 0) c->state = State::kWait;
      return;
    }
  }
  const uint32_t word = c->word;
  block->flags = cf::CompressionFlags((word >> cf::kCompressionShift) & cf::kCompressionMask);
  if (word & cf::kEncryptedBit) block->flags |= kBlockEncrypted;
  if (word & cf::kZeroBit) block->flags |= kBlockZero;
  block->length = std::min<uint64_t>(c->payload_length, block->capacity);
  block->index = cf::GetU64(c->header + cf::kHeaderBlockIndex);
  block->uncompressed_length = cf::GetU32(c->header + cf::kHeaderUncompressed);
  uint32_t tag_length = 0;
  const uint8_t* tag = block->FindTag(kChannelTag, &tag_length);
  // A block without its tag would be registered but not committed when it comes home, and
  // SettleFinish would wait for it in vain.
  if (tag == nullptr || tag_length < kChannelTagSize) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Received untagged block...", channel_,
                 c->index);
    DropBlock(c);
    Fail(cf::kCodeProtocol);
    return;
  }
  const uint64_t sequence = cf::GetU64(c->header + cf::kHeaderSequence);
  // Whole sectors for the registry, rounded down, while span below rounds up to claim a partly
  // filled one too: 1300 bytes in 512-byte sectors give 2 and 3.
  const uint64_t sectors =
      context_->sector_size ? block->uncompressed_length / context_->sector_size : 0;
  LOGGER_DEBUG(logger, LogSource::ChannelTrace,
               "[%02u:%u] Register block with sequence number: %llu...", channel_, c->index,
               static_cast<unsigned long long>(sequence));
  // The sequence number is the writer's, not the block's own: what binds an encrypted block is
  // its index, which its check covers. A place given twice means another block never came.
  const uint32_t sector_size = context_->sector_size;
  const uint64_t span =
      sector_size ? (uint64_t(block->uncompressed_length) + sector_size - 1) / sector_size : 0;
  if (coverage_ && !coverage_->Take(block->index, span)) {
    LOGGER_ERROR(logger, LogSource::Channel,
                 "[%02u:%u] Block 0x%08llx with sequence number: %llu was received before...",
                 channel_, c->index, static_cast<unsigned long long>(block->index),
                 static_cast<unsigned long long>(sequence));
    DropBlock(c);
    Fail(cf::kCodeProtocol);
    return;
  }
  uint64_t expected = 0;
  // Registration must come before the push: the block could otherwise come home and be committed
  // while the registry does not know it yet.
  int rc = registry_->Register(c->index, sequence, block->index, sectors, &expected);
  if (rc == kRegistryGap) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Lost block detected: %llu...", channel_,
                 c->index, static_cast<unsigned long long>(expected));
    DropBlock(c);
    Fail(cf::kCodeLostBlock);
    return;
  }
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Channel,
                 "[%02u:%u] Failed to register block with sequence number: %llu (%d)...", channel_,
                 c->index, static_cast<unsigned long long>(sequence), rc);
    DropBlock(c);
    Fail(cf::kCodeRegistry);
    return;
  }
  // The next stage has the block from here on. Clearing the pointer first keeps the cleanup in
  // RunConnection from pooling it as well.
  c->block = nullptr;
  next_->Push(block);
  if ((word >> cf::kCommandShift) == cf::kCommandFinish) {
    c->finish_received = true;
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Last block received...", channel_,
                 c->index);
  }
  c->state = c->resume = c->finish_received ? State::kFinish : State::kWait;
}

// Runs again and again until the final status is due. Once all of a connection's blocks are
// committed it is marked either early, and sends its status at once, or last; the last one ends
// the input and waits for the result of the whole chain.
void ChannelReader::SettleFinish(Connection* c) {
  Logger* logger = context_->logger;
  uint64_t registered = 0, committed = 0;
  if (registry_->Counts(c->index, &registered, &committed) != 0) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to gather statistics (%d)...",
                 channel_, c->index, kRegistryClosed);
    Fail(cf::kCodeRegistry);
    return;
  }
  if (registered == committed && !c->last && !c->early) {
    bool is_last = false;
    {
      // Decision and count share one lock, so two connections that finish together cannot both
      // miss being last. With 3 active and 1 early, 3 - 1 = 2 makes this one early; the third sees
      // 3 - 2 = 1 and is last.
      std::lock_guard<std::mutex> g(lock_);
      end_of_input_ = true;
      // No further connection is needed: a pending wait for one may give up.
      more_wanted_.store(0);
      if (active_.size() - std::min<uint64_t>(finished_early_, active_.size()) < 2) {
        c->last = true;
        is_last = true;
      } else {
        ++finished_early_;
        c->early = true;
      }
    }
    wake_.notify_all();
    if (!is_last) {
      c->state = State::kStatus;
      return;
    }
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Last channel...", channel_, c->index);
    // Called without the lock, and once, as c->last bars this branch from then on.
    next_->EndInput();
  }
  if (c->last && context_->ChainResult() != kChainRunning) {
    if (!registry_->Complete()) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Lost block detected...", channel_,
                   c->index);
      Fail(cf::kCodeLostBlock);
      return;
    }
    // An attempt to open another connection has to settle first, so that the finished reply does
    // not go out in the middle of it.
    bool opening;
    {
      std::lock_guard<std::mutex> g(lock_);
      opening = connecting_;
    }
    if (context_->ChainResult() == kChainOk && !opening) {
      c->state = State::kStatus;
      return;
    }
  }
  // What this connection waits for comes from its own chain (blocks coming home, the sink's
  // result), not from the socket: wait for it there and look at the socket after.
  int timeout = kShortPollMs;
  // A block coming home is committed before it is pooled, so the counts are up to date when the
  // wake-up comes. A stop or a closed registry ends the wait too, as the counts might then never
  // meet.
  if (!c->last && !c->early && registered != committed) {
    std::unique_lock<std::mutex> lk(lock_);
    wake_.wait_for(lk, std::chrono::milliseconds(kShortPollMs), [&] {
      uint64_t r = 0, k = 0;
      return !context_->IsRunning() || registry_->Counts(c->index, &r, &k) != 0 || r == k;
    });
    timeout = 0;
  } else if (c->last && context_->ChainResult() == kChainRunning) {
    context_->WaitChainResult(kShortPollMs);
    timeout = 0;
  }
  // The peer may still send a keepalive or a cancel. After a wait above, the socket gets just a
  // glance with a time-out of 0; with no input and no reply due the state stays kFinish and this
  // runs again.
  WaitForInput(c, timeout, State::kHeader);
}
