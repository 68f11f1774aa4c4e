/*
 * Keeps a receiving chain supplied with connections and with blocks to fill. Run opens channels
 * through the connector until the target is met, gives each a thread (or runs it inline in single
 * mode) and reaps those that end. Blocks circulate: a connection takes one from the queue, fills
 * it and passes it on, and Push commits its sequence number before it is pooled again. The queue,
 * the connection lists and the counts are shared under lock_, with wake_ signalling changes. The
 * next stage, a registry and a connector must be in place before Start.
 */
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
#include "pipeline/channel_reader_connection.h"
#include "pipeline/channel_writer.h"
#include "platform/net.h"

namespace cf = channel_format;
using channel_common::NowMs;

namespace {
constexpr int kReplyRetryWaitMs = 500;
// Sets the registry's limit from the initial pool: 8 blocks give 800. Growing the pool later
// leaves that limit as it is.
constexpr uint64_t kRegistryLimitFactor = 100;
}  // namespace

// A failed allocation ends the filling early and the reader works with the blocks it has. With
// none at all no registry is made, which Start refuses. Counts of 0 and 1 both select single mode
// with a target of 1.
ChannelReader::ChannelReader(std::shared_ptr<IOContext> context, ChannelConnector* connector,
                             uint32_t channel, uint16_t connection_count)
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
    if (!registry_)
      LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u] Memory allocation error...",
                   channel_);
  }
}

ChannelReader::~ChannelReader() {
  // Comes first, since Run works on the lists and the connector that are freed below.
  StopThread();
  channel_common::DestroyConnections(&active_, &finished_, [this](Connection* c) {
    if (c->block) PoolBlock(c->block);
  });
  delete connector_;
}

// A block must have room for the channel tag, where Push finds the sequence number, so one without
// it is destroyed. The caller queues the block and counts it in pool_size_.
IOBlock* ChannelReader::NewPoolBlock() {
  IOBlock* block = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
  if (!block) return nullptr;
  if (!block->SetTag(kChannelTag, kChannelTagSize)) {
    LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u] Memory allocation error...",
                 channel_);
    IOBlock::Destroy(block);
    return nullptr;
  }
  return block;
}

// Calling it again keeps the coverage gathered so far. Belongs before Start, as connection threads
// read the pointer without the lock.
bool ChannelReader::TrackCoverage() {
  if (!coverage_) coverage_.reset(new (std::nothrow) BlockCoverage());
  return coverage_ != nullptr;
}

void ChannelReader::AddMetadataSlot(const std::string& name, uint32_t max_size) {
  slots_[name] = max_size;
}

// Some callers hold lock_ (Run does, connections do not), so it must not take the lock. A
// connection notices the stop at its next round and sends the stop reply itself.
void ChannelReader::Fail(uint16_t code) {
  context_->RecordFirstError(code);
  context_->StopRunning();
  more_wanted_.store(0);
  wake_.notify_all();
}

uint16_t ChannelReader::FirstError() {
  return context_->progress ? context_->progress->FirstError() : 0;
}

// Takes lock_ itself, so the caller must not hold it.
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
    LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u] Invalid reader instance...",
                 channel_);
    context_->RecordFirstError(cf::kCodeInvalidStage);
    return kStageInvalid;
  }
  int rc = channel_common::PrepareConnector(context_.get(), connector_, channel_, "connector");
  if (rc != 0) return rc;
  return IOWorker::Start();
}

// The commit has to come before the block is pooled: once in the queue, another connection may
// take it and overwrite the tag. A failed commit is only logged, and the block still goes home.
void ChannelReader::Push(IOBlock* block) {
  auto it = block->tags.find(kChannelTag);
  if (registry_ && it != block->tags.end() && it->second.data &&
      it->second.capacity >= kChannelTagSize) {
    uint32_t connection;
    uint64_t sequence;
    memcpy(&connection, it->second.data, sizeof connection);
    memcpy(&sequence, it->second.data + 8, sizeof sequence);
    int rc = registry_->Commit(sequence);
    if (rc != 0)
      LOGGER_ERROR(context_->logger, LogSource::Channel,
                   "[%02u:%u] Commit sequence number: %llu failure (%d)...", channel_, connection,
                   static_cast<unsigned long long>(sequence), rc);
    else
      LOGGER_DEBUG(context_->logger, LogSource::ChannelTrace,
                   "[%02u:%u] Committed sequence number: %llu...", channel_, connection,
                   static_cast<unsigned long long>(sequence));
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
      // Only a connection that delivered its final status counts as done. One that broke off
      // leaves active plus done below the target: with a target of 4, 3 active and 0 done end the
      // wait below, and another may be opened.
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
  // Entered once even if the chain has already stopped, so that the first connection can still
  // carry the news to the peer.
  while ((context_->IsRunning() || first) && !last_ended) {
    if (channel_common::OpenAnother(end_of_input_, active_.size(), &target_, &done)) {
      RunFlag always{1};
      const RunFlag* flag =
          channel_common::ConnectFlag(*context_, first, !active_.empty(), &always, &more_wanted_);
      // Remembers that the attempt watched a flag that can drop, so that a first connect cut short
      // by a failing chain is allowed another round.
      const bool was_first = first && flag != &always;
      first = false;
      // Holds back the final status in SettleFinish until this attempt is settled. Not set in
      // single mode, where RunConnection runs inline before the flag is cleared and would wait for
      // it forever.
      if (!single_) connecting_ = true;
      const uint32_t index = ++attempts_;
      lk.unlock();
      DataChannel* channel = connector_->Connect(flag);
      lk.lock();
      if (channel == nullptr) {
        // A chain that failed while its first connect waited still tells its peer.
        if (was_first && !connected_once && channel_common::MustTellPeer(*context_)) first = true;
        connecting_ = false;
        if (channel_common::ConnectRetriesExceeded(*context_, channel_, active_.size(), &target_,
                                                   &failed))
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
          if (channel_common::DropUnstarted(*context_, channel_, &active_, c, &target_))
            Fail(cf::kCodeNoMemory);
        }
      }
      connecting_ = false;
    }
    while (context_->IsRunning() && finished_.empty() && active_.size() + done >= target_)
      wake_.wait_for(lk, wait);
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

// An error reply carries zero counts and leaves the registry alone, so it does not depend on the
// state that is in. A finished reply reports the registry's total, the others this connection's
// own count. The next position comes from the chain's progress in single mode and from the
// registry otherwise.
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
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Ack queue error (%d)...", channel_,
                   c->index, rc);
      Fail(cf::kCodeReaderNoMemory);
      return 8;
    }
  }
  LOGGER_DEBUG(logger, LogSource::ChannelTrace,
               "[%02u:%u] Committed: %llu, next: 0x%08llx, written: %llu sectors...", channel_,
               c->index, static_cast<unsigned long long>(committed),
               static_cast<unsigned long long>(next), static_cast<unsigned long long>(written));
  uint8_t reply[cf::kReplySize];
  cf::EncodeReply(reply, type, code, committed, written, next);
  // At most half the idle limit goes into one reply: 60 s allow 30000 ms.
  const uint64_t limit_ms = context_->idle_timeout_s * 1000 / 2;
  const uint64_t start = NowMs();
  size_t sent = 0;
  bool waited = false;
  // A partial write goes on from the offset reached. The time limit is looked at after an attempt
  // and only with bytes left, so a reply that got through is not reported as late.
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
        LOGGER_ERROR(logger, LogSource::Channel,
                     "[%02u:%u] Failed to send reply: %d (sent: %ld, offset: %u)...", channel_,
                     c->index, int(err), static_cast<long>(n), unsigned(sent));
        return static_cast<int>(err);
      }
    } else {
      sent += static_cast<size_t>(n);
    }
    if (sent < sizeof reply && NowMs() - start >= limit_ms) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send reply (timeout)...",
                   channel_, c->index);
      return 5;
    }
  }
  return 0;
}
