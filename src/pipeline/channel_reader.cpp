#include "pipeline/channel_reader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "common/data_channel.h"
#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/channel_common.h"
#include "pipeline/channel_format.h"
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
constexpr int kReplyRetryWaitMs = 500;
constexpr uint64_t kRegistryLimitFactor = 100;
// Header word bits under which the payload may differ in length from the source block.
constexpr uint32_t kLengthFormBits = cf::kZeroBit | cf::kCompressionMask << cf::kCompressionShift;

}  // namespace

struct ChannelReader::Connection {
  uint32_t index = 0;
  std::thread thread;
  DataChannel* channel = nullptr;
  bool finish_received = false;
  bool status_sent = false;
  bool error_sent = false;
  bool last = false;
  bool early = false;
  uint64_t last_activity_ms = 0;
  uint64_t last_reply_ms = 0;
  // The packet being read.
  uint8_t header[cf::kHeaderSize];
  size_t header_got = 0;
  uint32_t word = 0;
  IOBlock* block = nullptr;
  size_t metadata_length = 0;
  size_t metadata_got = 0;
  size_t payload_length = 0;
  size_t payload_got = 0;
  uint64_t tick = 0;
};

ChannelReader::ChannelReader(std::shared_ptr<IOContext> context, ChannelConnector* connector, uint32_t channel,
                             uint16_t connection_count)
    : IOWorker(std::move(context)),
      channel_(channel),
      single_(connection_count < 2),
      connector_(connector),
      target_(connection_count == 0 ? 1 : connection_count) {
  while (pool_size_ < context_->initial_pool_size) {
    IOBlock* block = NewPoolBlock();
    if (!block) break;
    queue_.push_back(block);
    ++pool_size_;
  }
  if (pool_size_ > 0) {
    registry_.reset(new (std::nothrow) BlockRegistry(single_, kRegistryLimitFactor * pool_size_));
    if (!registry_) LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u] Memory allocation error...", channel_);
  }
}

ChannelReader::~ChannelReader() {
  StopThread();
  channel_common::DestroyConnections(&active_, &finished_, [this](Connection* c) {
    if (c->block) PoolBlock(c->block);
  });
  delete connector_;
}

IOBlock* ChannelReader::NewPoolBlock() {
  IOBlock* block = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
  if (!block) return nullptr;
  if (!block->SetTag(kChannelTag, kChannelTagSize)) {
    LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u] Memory allocation error...", channel_);
    IOBlock::Destroy(block);
    return nullptr;
  }
  return block;
}

void ChannelReader::AddMetadataSlot(const std::string& name, uint32_t max_size) { slots_[name] = max_size; }

void ChannelReader::Fail(uint16_t code) {
  context_->RecordFirstError(code);
  context_->StopRunning();
  more_wanted_.store(0);
  wake_.notify_all();
}

uint16_t ChannelReader::FirstError() {
  return context_->progress ? context_->progress->FirstError() : 0;
}

void ChannelReader::PoolBlock(IOBlock* block) {
  // As a released block comes home: no tag or flag of the packet it was filled from may ride
  // along with the next one.
  for (auto& tag : block->tags) {
    tag.second.set = 0;
    tag.second.length = tag.second.capacity;
  }
  block->flags = 0;
  block->length = block->capacity;
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(block);
  }
  wake_.notify_all();
}

int ChannelReader::Start() {
  if (next_ == nullptr || !registry_ || connector_ == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u] Invalid reader instance...", channel_);
    context_->RecordFirstError(cf::kCodeInvalidStage);
    return kStageInvalid;
  }
  int rc = channel_common::PrepareConnector(context_.get(), connector_, channel_, "connector");
  if (rc != 0) return rc;
  return IOWorker::Start();
}

void ChannelReader::Push(IOBlock* block) {
  auto it = block->tags.find(kChannelTag);
  if (registry_ && it != block->tags.end() && it->second.data && it->second.capacity >= kChannelTagSize) {
    uint32_t connection;
    uint64_t sequence;
    memcpy(&connection, it->second.data, sizeof connection);
    memcpy(&sequence, it->second.data + 8, sizeof sequence);
    int rc = registry_->Commit(sequence);
    if (rc != 0)
      LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u:%u] Commit sequence number: %llu failure (%d)...",
                   channel_, connection, static_cast<unsigned long long>(sequence), rc);
    else
      LOGGER_DEBUG(context_->logger, LogSource::ChannelTrace, "[%02u:%u] Committed sequence number: %llu...", channel_,
                   connection, static_cast<unsigned long long>(sequence));
  }
  IOWorker::Push(block);
}

int ChannelReader::Run() {
  Logger* logger = context_->logger;
  const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
  uint64_t failed = 0, done = 0;
  bool first = true, last_ended = false;
  std::unique_lock<std::mutex> lk(lock_);
  auto reap = [&]() {
    while (!finished_.empty()) {
      Connection* c = finished_.front();
      finished_.pop_front();
      // Leaves the active set and the early count together: the join below lets go of the
      // lock, and a connection counting those two in between must not take itself for the last.
      active_.remove(c);
      if (c->status_sent) {
        if (c->early && finished_early_ > 0) --finished_early_;
        ++done;
        if (c->last) last_ended = true;
      }
      if (c->thread.joinable()) {
        lk.unlock();
        c->thread.join();
        lk.lock();
      }
      delete c->channel;
      delete c;
    }
  };
  bool connected_once = false;
  while ((context_->IsRunning() || first) && !last_ended) {
    if (channel_common::OpenAnother(end_of_input_, active_.size(), &target_, &done)) {
      RunFlag always{1};
      const RunFlag* flag = channel_common::ConnectFlag(*context_, first, !active_.empty(), &always, &more_wanted_);
      const bool was_first = first && flag != &always;
      first = false;
      if (!single_) connecting_ = true;
      const uint32_t index = ++attempts_;
      lk.unlock();
      DataChannel* channel = connector_->Connect(flag);
      lk.lock();
      if (channel == nullptr) {
        // A chain that failed while its first connect waited still tells its peer.
        if (was_first && !connected_once && channel_common::MustTellPeer(*context_)) first = true;
        connecting_ = false;
        if (channel_common::ConnectRetriesExceeded(*context_, channel_, active_.size(), &target_, &failed))
          Fail(cf::kCodeConnect);
        continue;
      }
      connected_once = true;
      failed = 0;
      Connection* c = new (std::nothrow) Connection();
      if (c == nullptr) {
        connecting_ = false;
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u] Memory allocation failure...", channel_);
        Fail(cf::kCodeNoMemory);
        delete channel;
        continue;
      }
      c->index = index;
      c->channel = channel;
      c->last_activity_ms = c->last_reply_ms = NowMs();
      active_.push_back(c);
      if (single_) {
        lk.unlock();
        RunConnection(c);
        lk.lock();
      } else {
        try {
          c->thread = std::thread(&ChannelReader::RunConnection, this, c);
        } catch (...) {
          if (channel_common::DropUnstarted(*context_, channel_, &active_, c, &target_)) Fail(cf::kCodeNoMemory);
        }
      }
      connecting_ = false;
    }
    while (context_->IsRunning() && finished_.empty() && active_.size() + done >= target_) wake_.wait_for(lk, wait);
    reap();
  }
  more_wanted_.store(0);
  while (!active_.empty()) {
    if (finished_.empty()) wake_.wait_for(lk, wait);
    reap();
  }
  lk.unlock();
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "[%02u] Max queue size: %llu...", channel_,
               static_cast<unsigned long long>(registry_->HighWater()));
  FinishRun(false);
  return 0;
}

int ChannelReader::SendReply(Connection* c, uint32_t type, uint16_t code) {
  Logger* logger = context_->logger;
  uint64_t committed = 0, written = 0, next = 0;
  if (type != cf::kReplyError) {
    if (ChainProgress* p = context_->progress) {
      uint64_t position = 0;
      p->Processed(&written, &position);
      if (single_) next = position;
    }
    uint64_t registered = 0;
    int rc = type == cf::kReplyFinished ? registry_->Total(&committed)
                                        : registry_->Counts(c->index, &registered, &committed);
    if (rc == 0 && !single_) rc = registry_->NextIndex(&next);
    if (rc != 0) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Ack queue error (%d)...", channel_, c->index, rc);
      Fail(cf::kCodeReaderNoMemory);
      return 8;
    }
  }
  LOGGER_DEBUG(logger, LogSource::ChannelTrace, "[%02u:%u] Committed: %llu, next: 0x%08llx, written: %llu sectors...",
               channel_, c->index, static_cast<unsigned long long>(committed), static_cast<unsigned long long>(next),
               static_cast<unsigned long long>(written));
  uint8_t reply[cf::kReplySize];
  cf::EncodeReply(reply, type, code, committed, written, next);
  const uint64_t limit_ms = context_->idle_timeout_s * 1000 / 2;
  const uint64_t start = NowMs();
  size_t sent = 0;
  bool waited = false;
  while (sent < sizeof reply) {
    if (waited) {
      short revents = 0;
      net::PollOne(c->channel->NativeSocket(), POLLOUT, kReplyRetryWaitMs, &revents);
    }
    int64_t n = c->channel->Write(reply + sent, sizeof reply - sent);
    if (n < 0) {
      uint32_t err = c->channel->LastError(n);
      if (err == kChannelWouldBlock) {
        waited = true;
      } else if (err != kChannelInterrupted) {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send reply: %d (sent: %ld, offset: %u)...",
                     channel_, c->index, int(err), static_cast<long>(n), unsigned(sent));
        return static_cast<int>(err);
      }
    } else {
      sent += static_cast<size_t>(n);
    }
    if (sent < sizeof reply && NowMs() - start >= limit_ms) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send reply (timeout)...", channel_, c->index);
      return 5;
    }
  }
  return 0;
}

void ChannelReader::RunConnection(Connection* c) {
  Logger* logger = context_->logger;
  const uint64_t idle_ms = context_->idle_timeout_s * 1000;
  const uint64_t reply_ms = std::min(kReplyIntervalMs, idle_ms / kRepliesPerIdleTimeout);
  const uint64_t block_bytes = context_->sectors_per_block * context_->sector_size;
  int state = 0, resume = 0;
  auto close = [&]() {
    delete c->channel;
    c->channel = nullptr;
  };
  auto protocol_error = [&]() { Fail(cf::kCodeProtocol); };
  // Reads into dst; >0 bytes, 0 would-block, -1 closed or failed (logged, channel closed).
  auto read_some = [&](uint8_t* dst, size_t want, bool payload_part, size_t so_far) -> int64_t {
    while (true) {
      int64_t n = c->channel->Read(dst, want);
      if (n > 0) {
        c->last_activity_ms = NowMs();
        return n;
      }
      if (n == 0) {
        if (payload_part)
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Closed (lost %u bytes)...", channel_, c->index,
                       unsigned(so_far));
        else
          LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Closed...", channel_, c->index);
        close();
        return -1;
      }
      uint32_t err = c->channel->LastError(n);
      if (err == kChannelInterrupted) continue;
      if (err == kChannelWouldBlock) return 0;
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Read failure (%ld %d)...", channel_, c->index,
                   static_cast<long>(n), int(err));
      close();
      return -1;
    }
  };
  auto drop_block = [&]() {
    if (c->block) PoolBlock(c->block);
    c->block = nullptr;
  };
  // Waits up to timeout_ms for input: an Ack falls due first, or ready_state reads what came.
  auto poll_input = [&](int timeout_ms, int ready_state) {
    const bool buffered = c->channel->HasPending();
    short revents = 0;
    int rc = net::PollOne(c->channel->NativeSocket(), POLLIN, buffered ? 0 : timeout_ms, &revents);
    if (rc < 0 && errno != EINTR) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure (%d)...", channel_, c->index, errno);
      close();
      return;
    }
    if (NowMs() - c->last_reply_ms >= reply_ms) {
      state = 1;
      return;
    }
    if (rc > 0 || buffered) {
      if ((revents & (POLLERR | POLLNVAL)) && !(revents & POLLIN)) {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure...", channel_, c->index);
        close();
        return;
      }
      c->last_activity_ms = NowMs();
      state = ready_state;
    }
  };

  while (c->channel) {
    if (c->status_sent || c->error_sent) break;
    const uint64_t now = NowMs();
    if (now - c->last_activity_ms >= idle_ms) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Channel i/o timeout (connected)...", channel_, c->index);
      break;
    }
    if (!context_->IsRunning()) {
      more_wanted_.store(0);
      uint16_t code = FirstError();
      if (code == 0) code = cf::kCodeCancelled;
      const char* what = code == cf::kCodeCancelled ? "Cancel" : "Error";
      int rc = SendReply(c, cf::kReplyError, code);
      if (rc == 0) {
        LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] %s sent...", channel_, c->index, what);
        c->error_sent = true;
      } else {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send %s (%d)...", channel_, c->index,
                     code == cf::kCodeCancelled ? "cancel" : "error", rc);
      }
      break;
    }
    switch (state) {
      case 0:
        poll_input(ClampMs(context_->wait_timeout_ms), (resume == 0 || resume == 7) ? 3 : resume);
        break;
      case 1: {
        int rc = SendReply(c, resume == 4 ? cf::kReplyQueueBlocked : cf::kReplyAck, 0);
        if (rc != 0) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send response (%d)...", channel_, c->index, rc);
          close();
          break;
        }
        c->last_reply_ms = c->last_activity_ms = NowMs();
        state = resume;
        break;
      }
      case 2: {
        const bool finished = c->last;
        int rc = SendReply(c, finished ? cf::kReplyFinished : cf::kReplyDegrade, 0);
        if (rc != 0) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send response (%d)...", channel_, c->index, rc);
          close();
          break;
        }
        LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Status %s has been sent...", channel_, c->index,
                     finished ? "finished" : "degrade");
        c->status_sent = true;
        break;
      }
      case 3: {
        int64_t n = read_some(c->header + c->header_got, cf::kHeaderSize - c->header_got, false, 0);
        if (n < 0) break;
        if (n == 0) {
          state = resume;
          break;
        }
        c->header_got += static_cast<size_t>(n);
        if (c->header_got < cf::kHeaderSize) {
          state = resume;
          break;
        }
        c->header_got = 0;
        c->word = cf::GetU32(c->header);
        const uint32_t length = c->word & cf::kLengthMask;
        const uint32_t command = c->word >> cf::kCommandShift;
        if (length == cf::kHeaderSize) {
          if (command == cf::kCommandKeepalive) {
            LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Keepalive packet received...", channel_, c->index);
            resume = c->finish_received ? 7 : 0;
            state = 1;
          } else if (command == cf::kCommandFinish) {
            LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Empty finish packet received...", channel_, c->index);
            c->finish_received = true;
            resume = 7;
            state = 1;
          } else if (command == cf::kCommandCancel) {
            LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] Cancel packet received...", channel_, c->index);
            Fail(cf::kCodeCancelled);
          } else {
            LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Unknown command received (0x%08x)...", channel_,
                         c->index, command);
            protocol_error();
          }
          break;
        }
        const uint32_t metadata = cf::GetU16(c->header + cf::kHeaderMetadataLength);
        if (c->finish_received) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Data block on finished channel...", channel_, c->index);
          protocol_error();
          break;
        }
        if (length < cf::kHeaderSize) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Block size overflow (%u)...", channel_, c->index, length);
          protocol_error();
          break;
        }
        // Metadata is read into the block's own buffer first: it must fit there too.
        if (metadata > length - cf::kHeaderSize || metadata > block_bytes) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Metadata size overflow (%u)...", channel_, c->index,
                       metadata);
          protocol_error();
          break;
        }
        const uint64_t payload = length - cf::kHeaderSize - metadata;
        if (payload > block_bytes) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Block size overflow (%u)...", channel_, c->index,
                       static_cast<unsigned>(payload));
          protocol_error();
          break;
        }
        // A block that is neither zero nor compressed has its source's length (encryption keeps
        // it): a length that says more or less would count sectors that were never written.
        const uint32_t uncompressed = cf::GetU32(c->header + cf::kHeaderUncompressed);
        if ((c->word & kLengthFormBits) == 0 && uncompressed != payload) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Block length mismatch (%u, %u)...", channel_,
                       c->index, static_cast<unsigned>(payload), uncompressed);
          protocol_error();
          break;
        }
        c->metadata_length = metadata;
        c->metadata_got = 0;
        c->payload_length = static_cast<size_t>(payload);
        c->payload_got = 0;
        if (context_->profiling) c->tick = context_->Now();
        state = resume = 4;
        break;
      }
      case 4: {
        IOBlock* block = nullptr;
        {
          std::unique_lock<std::mutex> lk(lock_);
          if (queue_.empty()) {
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
              context_->max_pool_size = pool_size_;
            }
          }
          if (!queue_.empty()) block = PopFront();
        }
        if (block == nullptr) {
          if (context_->IsRunning() && NowMs() - c->last_reply_ms >= reply_ms) state = 1;
          break;
        }
        if (context_->profiling) block->taken_at = c->tick;
        uint8_t* tag = block->SetTag(kChannelTag, kChannelTagSize);
        if (tag == nullptr) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Memory allocation failure...", channel_, c->index);
          PoolBlock(block);
          Fail(cf::kCodeReaderNoMemory);
          break;
        }
        const uint64_t sequence = cf::GetU64(c->header + cf::kHeaderSequence);
        memset(tag, 0, kChannelTagSize);
        memcpy(tag, &c->index, sizeof c->index);
        memcpy(tag + 8, &sequence, sizeof sequence);
        LOGGER_DEBUG(logger, LogSource::ChannelTrace, "[%02u:%u] Block for the sequnce number: %llu...", channel_,
                     c->index, static_cast<unsigned long long>(sequence));
        c->block = block;
        state = resume = c->metadata_length ? 5 : 6;
        break;
      }
      case 5: {
        IOBlock* block = c->block;
        int64_t n = read_some(block->data + c->metadata_got, c->metadata_length - c->metadata_got, true,
                              c->metadata_got);
        if (n < 0) {
          drop_block();
          break;
        }
        c->metadata_got += static_cast<size_t>(n);
        if (c->metadata_got < c->metadata_length) {
          state = 0;
          break;
        }
        bool bad = false;
        size_t at = 0;
        const uint8_t* area = block->data;
        while (at < c->metadata_length && !bad) {
          const size_t left = c->metadata_length - at;
          if (left < 4) {
            LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Invalid metadata record...", channel_, c->index);
            bad = true;
            break;
          }
          const size_t entry = cf::GetU16(area + at);
          const size_t name_length = area[at + 2];
          if (entry < name_length + cf::kEntryHeaderSize || entry > left) {
            LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Invalid metadata record size(s)...", channel_,
                         c->index);
            bad = true;
            break;
          }
          const std::string name(reinterpret_cast<const char*>(area + at + cf::kEntryHeaderSize), name_length);
          const size_t value_length = entry - cf::kEntryHeaderSize - name_length;
          const uint8_t* value = area + at + cf::kEntryHeaderSize + name_length;
          auto slot = slots_.find(name);
          if (slot == slots_.end() || value_length > slot->second) {
            LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] Ignoring metadata %s (%u bytes)...", channel_, c->index,
                       name.c_str(), unsigned(value_length));
          } else {
            uint8_t* dst = block->SetTag(name, slot->second);
            if (dst == nullptr) {
              LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Memory allocation failure...", channel_, c->index);
              drop_block();
              Fail(cf::kCodeReaderNoMemory);
              bad = true;
              break;
            }
            if (value_length) memcpy(dst, value, value_length);
            block->tags[name].length = static_cast<uint32_t>(value_length);
          }
          at += entry;
        }
        if (bad) {
          if (c->block) {
            drop_block();
            protocol_error();
          }
          break;
        }
        if (context_->IsRunning()) {
          state = resume = 6;
        } else {
          drop_block();
        }
        break;
      }
      case 6: {
        IOBlock* block = c->block;
        if (c->payload_got < c->payload_length) {
          const size_t want = std::min(c->payload_length - c->payload_got, kMaxPayloadRead);
          int64_t n = read_some(block->data + c->payload_got, want, true, c->payload_got);
          if (n < 0) {
            drop_block();
            break;
          }
          c->payload_got += static_cast<size_t>(n);
          if (c->payload_got < c->payload_length) {
            if (n == 0) state = 0;
            break;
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
        if (tag == nullptr || tag_length < kChannelTagSize) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Received untagged block...", channel_, c->index);
          drop_block();
          protocol_error();
          break;
        }
        const uint64_t sequence = cf::GetU64(c->header + cf::kHeaderSequence);
        const uint64_t sectors = context_->sector_size ? block->uncompressed_length / context_->sector_size : 0;
        LOGGER_DEBUG(logger, LogSource::ChannelTrace, "[%02u:%u] Register block with sequence number: %llu...",
                     channel_, c->index, static_cast<unsigned long long>(sequence));
        uint64_t expected = 0;
        int rc = registry_->Register(c->index, sequence, block->index, sectors, &expected);
        if (rc == kRegistryGap) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Lost block detected: %llu...", channel_, c->index,
                       static_cast<unsigned long long>(expected));
          drop_block();
          Fail(cf::kCodeLostBlock);
          break;
        }
        if (rc != 0) {
          LOGGER_ERROR(logger, LogSource::Channel,
                       "[%02u:%u] Failed to register block with sequence number: %llu (%d)...", channel_, c->index,
                       static_cast<unsigned long long>(sequence), rc);
          drop_block();
          Fail(cf::kCodeRegistry);
          break;
        }
        c->block = nullptr;
        next_->Push(block);
        if ((word >> cf::kCommandShift) == cf::kCommandFinish) {
          c->finish_received = true;
          LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Last block received...", channel_, c->index);
        }
        state = resume = c->finish_received ? 7 : 0;
        break;
      }
      case 7: {
        uint64_t registered = 0, committed = 0;
        if (registry_->Counts(c->index, &registered, &committed) != 0) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to gather statistics (%d)...", channel_, c->index,
                       kRegistryClosed);
          Fail(cf::kCodeRegistry);
          break;
        }
        if (registered == committed && !c->last && !c->early) {
          bool is_last = false;
          {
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
          if (is_last) {
            LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Last channel...", channel_, c->index);
            next_->EndInput();
          } else {
            state = 2;
            break;
          }
        }
        if (c->last && context_->ChainResult() != kChainRunning) {
          if (!registry_->Complete()) {
            LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Lost block detected...", channel_, c->index);
            Fail(cf::kCodeLostBlock);
            break;
          }
          bool opening;
          {
            std::lock_guard<std::mutex> g(lock_);
            opening = connecting_;
          }
          if (context_->ChainResult() == kChainOk && !opening) {
            state = 2;
            break;
          }
        }
        // What this connection waits for comes from its own chain (blocks coming home, the sink's
        // result), not from the socket: wait for it there and look at the socket after.
        int timeout = kShortPollMs;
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
        poll_input(timeout, 3);
        break;
      }
    }
  }
  if (c->block) drop_block();
  delete c->channel;
  c->channel = nullptr;
  LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Closed...", channel_, c->index);
  {
    std::lock_guard<std::mutex> g(lock_);
    finished_.push_back(c);
  }
  wake_.notify_all();
}
