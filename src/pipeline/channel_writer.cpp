/*
 * Sends a stream of numbered blocks to a peer over one or more connections and checks at the end
 * that the peer acknowledged as many as were queued. Push numbers a block and queues it; Run opens
 * connections through the connector, and RunConnection serves each of them as a small state
 * machine that takes blocks from the shared queue, frames them, sends them and handles the
 * replies. A block whose send fails returns to the queue, where another connection can take it.
 * Ended connections reach Run through finished_, and Reap adds up their counts. lock_ guards the
 * queue, the connection lists and the sequence counter.
 */
#include "pipeline/channel_writer.h"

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
#include "pipeline/channel_writer_connection.h"
#include "platform/net.h"

namespace cf = channel_format;
using channel_common::ClampMs;
using channel_common::NowMs;

namespace {
constexpr size_t kThrottledWrite = 16384;  // longest write of a throttled connection
// Room for the packet header directly in front of the largest metadata, so that both leave as one
// piece.
constexpr size_t kStagingSize = cf::kHeaderSize + cf::kMaxMetadataLength;
constexpr int kCommandRetryWaitMs = 500;
// One tick is 10 microseconds; the waiting time in SendPiece relies on the same unit.
constexpr uint64_t kTicksPerSecond = 100000;

}  // namespace

// Counts of 0 and 1 both give a single connection, which Run serves in its own thread. The writer
// owns the connector and deletes it.
ChannelWriter::ChannelWriter(std::shared_ptr<IOContext> context, ChannelConnector* connector,
                             uint32_t channel, uint16_t connection_count)
    : IOWorker(std::move(context)),
      channel_(channel),
      single_(connection_count < 2),
      connector_(connector),
      target_(connection_count == 0 ? 1 : connection_count) {}

ChannelWriter::~ChannelWriter() {
  // The run thread uses the connection lists and the connector, so it is stopped before they are
  // destroyed.
  StopThread();
  channel_common::DestroyConnections(&active_, &finished_, [](Connection*) {});
  delete connector_;
}

void ChannelWriter::AddMetadataName(const std::string& name) { metadata_names_.push_back(name); }

uint64_t ChannelWriter::Ticks() const {
  if (context_->timing && context_->timing->units_per_tick) return context_->Now();
  return TimingBase::Counter() / 10000;
}

// Does not take lock_, because it is called both with the lock held (Run) and without it (Push,
// RunConnection). The code is recorded before the stop, so that Run does not find a stopped chain
// without an error and record a cancellation instead.
void ChannelWriter::Fail(uint16_t code) {
  context_->RecordFirstError(code);
  context_->StopRunning();
  more_wanted_.store(0);
  wake_.notify_all();
}

int ChannelWriter::Start() {
  Logger* logger = context_->logger;
  // The writer has to be the last stage of its chain, since its blocks leave over the network and
  // not to a next stage.
  if (next_ != nullptr || connector_ == nullptr) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u] Invalid writer instance...", channel_);
    context_->RecordFirstError(cf::kCodeInvalidStage);
    return kStageInvalid;
  }
  // The connector is prepared before the thread starts, so that its failure is returned from Start
  // itself.
  int rc =
      channel_common::PrepareConnector(context_.get(), connector_, channel_, "channel connector");
  if (rc != 0) return rc;
  return IOWorker::Start();
}

void ChannelWriter::Push(IOBlock* block) {
  uint8_t* tag = nullptr;
  // A tag buffer that is already large enough is used again. Bytes 0 to 7 hold the sequence number
  // and byte 8 the count of send tries, starting at 1.
  auto it = block->tags.find(kChannelTag);
  if (it != block->tags.end() && it->second.data && it->second.capacity >= kChannelTagSize) {
    it->second.set = 1;
    it->second.length = kChannelTagSize;
    tag = it->second.data;
  } else {
    tag = block->SetTag(kChannelTag, kChannelTagSize);
  }
  if (tag == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::Channel, "[%02u] Memory allocation failure...",
                 channel_);
    Fail(cf::kCodeNoMemory);
    // The block is queued even after the failure, so that it still has an owner.
    IOWorker::Push(block);
    return;
  }
  uint64_t sequence;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The first block gets 1, so sequence_ is also the number of blocks numbered so far, which Run
    // compares with the acknowledged count.
    sequence = ++sequence_;
    memcpy(tag, &sequence, sizeof sequence);
    tag[8] = 1;
  }
  // Once queued, the block belongs to a connection thread: nothing of it is read after.
  const uint64_t index = block->index;
  IOWorker::Push(block);
  LOGGER_DEBUG(context_->logger, LogSource::ChannelTrace,
               "[%02u] Block 0x%08llx was queued with sequence number: %llu...", channel_,
               static_cast<unsigned long long>(index), static_cast<unsigned long long>(sequence));
}

// Puts a block back with its old number and try count. Going through Push would give it a new
// number and make sequence_ larger than the count of distinct blocks. It joins the end of the
// queue, so blocks may go out in another order than their numbers.
void ChannelWriter::Requeue(IOBlock* block) {
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(block);
  }
  wake_.notify_all();
}

// Called with lk held, by Run only. Collects the ended connections and frees them.
void ChannelWriter::Reap(std::unique_lock<std::mutex>& lk, uint64_t* done, bool* error_seen,
                         bool* total_received) {
  while (!finished_.empty()) {
    Connection* c = finished_.front();
    finished_.pop_front();
    active_.remove(c);
    if (c->thread.joinable()) {
      // The lock is released for the join so that the other connections can go on using the queue.
      // The loop tests finished_ again afterwards and so picks up those that ended meanwhile.
      lk.unlock();
      c->thread.join();
      lk.lock();
    }
    if (c->error_received) {
      *error_seen = true;
    } else {
      // done counts connections that ended in a row with the queue drained. One that ends while
      // blocks are left resets it, because those blocks need a connection again.
      if (end_of_input_ && queue_.empty())
        ++*done;
      else
        *done = 0;
      // A total replaces the sum, and later counts are then ignored. With 10 and 15 added up and a
      // total of 40 arriving next, the result is 40, and a further 5 does not change it.
      if (c->total) {
        acknowledged_ = c->committed;
        *total_received = true;
      } else if (!*total_received) {
        acknowledged_ += c->committed;
      }
    }
    delete c->channel;
    delete c;
  }
}

int ChannelWriter::Run() {
  Logger* logger = context_->logger;
  const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
  uint64_t failed = 0, done = 0;
  bool first = true, total_received = false, error_seen = false, band_taken = false;
  std::unique_lock<std::mutex> lk(lock_);
  // first lets the loop run once even when the chain has already stopped, so that a connection is
  // still tried.
  while ((context_->IsRunning() || first) && !total_received) {
    if (channel_common::OpenAnother(end_of_input_ && queue_.empty(), active_.size(), &target_,
                                    &done)) {
      RunFlag always{1};
      const RunFlag* flag =
          channel_common::ConnectFlag(*context_, first, !active_.empty(), &always, &more_wanted_);
      // Only an attempt under a flag other than always may set first again below. After a stop the
      // attempt under always is therefore not repeated.
      const bool was_first = first && flag != &always;
      first = false;
      // Connecting can block for long, and Push and the connection threads need the lock
      // meanwhile.
      lk.unlock();
      DataChannel* channel = connector_->Connect(flag);
      lk.lock();
      if (channel == nullptr) {
        // A chain that failed while its first connect waited still tells its peer.
        if (was_first && opened_ == 0 && channel_common::MustTellPeer(*context_)) first = true;
        if (channel_common::ConnectRetriesExceeded(*context_, channel_, active_.size(), &target_,
                                                   &failed))
          Fail(cf::kCodeConnect);
        continue;
      }
      // Cleared on success, so that only failed connects in a row count towards the limit.
      failed = 0;
      if (!band_taken) {
        // The limit is asked for once, after the first successful connect, and the connections
        // opened from here on share it.
        band_taken = true;
        if (connector_->BandLimit()) SetBandLimit(connector_->BandLimit());
      }
      Connection* c = new (std::nothrow) Connection();
      if (c == nullptr) {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u] Memory allocation failure...", channel_);
        Fail(cf::kCodeNoMemory);
        delete channel;
        continue;
      }
      c->index = ++opened_;
      c->channel = channel;
      c->band = band_limit_;
      c->fixed_rate = connector_->FixedRate();
      // SendPiece divides the rate by this number, so it must not be 0.
      c->target = target_ == 0 ? 1 : target_;
      // Left at 0, these times would look like an idle time-out on the first pass of
      // RunConnection.
      c->last_reply_ms = c->last_send_ms = c->last_keepalive_ms = NowMs();
      active_.push_back(c);
      // RunConnection takes lock_ itself, so the lock is released around it. Such a connection has
      // no thread, which is why Reap tests joinable.
      if (single_) {
        lk.unlock();
        RunConnection(c);
        lk.lock();
      } else {
        try {
          c->thread = std::thread(&ChannelWriter::RunConnection, this, c);
        } catch (...) {
          if (channel_common::DropUnstarted(*context_, channel_, &active_, c, &target_))
            Fail(cf::kCodeNoMemory);
          continue;
        }
      }
    }
    // Sleeps while enough connections are open or done. With a target of 4, 3 active and 1 done it
    // waits; if done falls back to 0, 3 is below 4 and the loop goes on to ask for another. The
    // wait is timed so that a stop that does not signal wake_ is noticed as well.
    while (context_->IsRunning() && finished_.empty() && active_.size() + done >= target_)
      wake_.wait_for(lk, wait);
    Reap(lk, &done, &error_seen, &total_received);
    if (error_seen) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u] Error received, terminating...", channel_);
      break;
    }
  }
  more_wanted_.store(0);
  // The connection threads use this object's members, so each of them is collected before the run
  // finishes.
  while (!active_.empty()) {
    if (finished_.empty()) wake_.wait_for(lk, wait);
    Reap(lk, &done, &error_seen, &total_received);
  }
  bool ok = true;
  // Checked only while the chain is still running, because a stopped one may leave blocks unsent.
  // With 100 queued and 98 acknowledged, 2 are reported as lost.
  if (context_->IsRunning() && acknowledged_ != sequence_) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u] Lost blocks detected: %lld, sent: %llu...",
                 channel_, static_cast<long long>(sequence_ - acknowledged_),
                 static_cast<unsigned long long>(sequence_));
    Fail(cf::kCodeAckMismatch);
  }
  if (!context_->IsRunning()) {
    ok = false;
    // Without a progress context there is nothing to ask, and the error counts as recorded.
    bool recorded = true;
    if (context_->progress) recorded = context_->progress->HasError();
    if (!recorded) {
      LOGGER_ERROR(logger, LogSource::Channel,
                   "[%02u] Should stop, but no error in the progress context...", channel_);
      context_->RecordFirstError(cf::kCodeCancelled);
    }
  }
  lk.unlock();
  FinishRun(ok);
  return 0;
}

// Serves one connection until it finishes, fails or times out. It ends by putting c on finished_,
// which hands c back to Run.
void ChannelWriter::RunConnection(Connection* c) {
  Logger* logger = context_->logger;
  const uint64_t idle_ms = context_->idle_timeout_s * 1000;
  const uint64_t half_idle_ms = idle_ms / 2;
  const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
  // State 0 looks for work, 1 sends the block in hand, 2 reads replies, 3 sends a finish or a
  // keepalive, and 4 only waits for replies. resume is where states 2 and 3 return to: 0 at first,
  // and 4 once a finish or a cancel has gone out.
  int state = 0, resume = 0;
  IOBlock* block = nullptr;
  // Clearing the channel is what ends the loop below.
  auto close = [&]() {
    delete c->channel;
    c->channel = nullptr;
  };
  while (c->channel) {
    if (c->finished || c->error_received) break;
    if (NowMs() - c->last_reply_ms >= idle_ms) {
      // A waiting state that slept past the limit first reads the replies that came meanwhile.
      short revents = 0;
      const bool waiting = state == 0 || state == 4;
      if (!waiting || (!c->channel->HasPending() &&
                       net::PollOne(c->channel->NativeSocket(), POLLIN, 0, &revents) <= 0)) {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Channel i/o timeout (ack)...", channel_,
                     c->index);
        break;
      }
      // The switch runs state 2 in this same pass, before the limit is tested again.
      state = 2;
    }
    if (!context_->IsRunning()) {
      more_wanted_.store(0);
      // The cancel is sent once. The block in hand goes back to the queue first, and from then on
      // the connection only waits for the peer's closing reply or the idle limit.
      if (!c->cancel_sent) {
        if (block) {
          Requeue(block);
          block = nullptr;
        }
        int rc = SendCommand(c, cf::kCancelWord);
        if (rc != 0) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send cancel (%d)...",
                       channel_, c->index, rc);
          break;
        }
        LOGGER_LOG(logger, LogSource::Channel, "[%02u:%u] Cancel sent...", channel_, c->index);
        c->cancel_sent = true;
        c->last_send_ms = NowMs();
        state = resume = 4;
      }
    }
    const int fd = c->channel->NativeSocket();
    switch (state) {
      case 0: {
        short revents = 0;
        // Polls without waiting, so that replies are handled before another block is taken.
        int rc = net::PollOne(fd, POLLIN, 0, &revents);
        if (rc < 0 && errno != EINTR) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure (%d)...",
                       channel_, c->index, errno);
          close();
          break;
        }
        if (rc > 0 || c->channel->HasPending()) {
          state = 2;
          break;
        }
        // Nothing heard for half the idle time-out: a keepalive asks the reader for an Ack, so that
        // a live reader whose periodic replies come less often than this limit is not taken for
        // dead.
        const uint64_t now = NowMs();
        // With an idle limit of 60 s this asks after 30 s of silence, and at most once per 30 s.
        // It is skipped once last is set, because state 3 would then send a finish.
        if (!c->last && now - c->last_reply_ms >= half_idle_ms &&
            now - c->last_keepalive_ms >= half_idle_ms) {
          state = 3;
          break;
        }
        {
          std::unique_lock<std::mutex> lk(lock_);
          // The wait can end with the queue still empty; block then stays null and the next pass
          // comes back here.
          if (queue_.empty() && !end_of_input_) wake_.wait_for(lk, wait);
          if (context_->IsRunning() && !queue_.empty()) block = PopFront();
          // Tested after the block was taken, so the block that empties the queue carries the
          // finish flag. A block that another connection puts back later needs a new connection,
          // since nothing but replies follows a finish here.
          c->last = end_of_input_ && queue_.empty();
        }
        if (c->last) more_wanted_.store(0);
        if (block) {
          LOGGER_DEBUG(logger, LogSource::ChannelTrace,
                       "[%02u:%u] Block 0x%08llx selected from the queue...", channel_, c->index,
                       static_cast<unsigned long long>(block->index));
          state = 1;
        } else if (c->last && !c->finish_sent) {
          // The queue drained without a last block for this connection to mark, so the finish goes
          // out as a packet of its own.
          state = 3;
        } else if (NowMs() - c->last_send_ms >= half_idle_ms) {
          state = 3;
        }
        break;
      }
      case 1: {
        const bool last = c->last;
        int rc = SendBlock(c, block, last);
        if (rc == 0) {
          LOGGER_DEBUG(logger, LogSource::ChannelTrace, "[%02u:%u] Block sent 0x%08llx...",
                       channel_, c->index, static_cast<unsigned long long>(block->index));
          // The block is released as soon as it is written, without waiting for its Ack. It cannot
          // be sent again after this, and a loss shows up in Run's final count.
          IOBlock::Release(block);
          block = nullptr;
          ++c->sent;
          c->last_send_ms = NowMs();
          state = resume = last ? 4 : 0;
          break;
        }
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send block (%d)...", channel_,
                     c->index, rc);
        bool drop_connection = false;
        // 22 means the block cannot be framed, which no other connection would change, so the
        // chain fails. 4 means the chain stopped; the connection stays open so that the next pass
        // can send the cancel. Other codes are connection failures.
        if (rc == 22) {
          Fail(cf::kCodeInvalidStage);
        } else if (rc == 4) {
          LOGGER_WARN(logger, LogSource::Channel, "[%02u:%u] Interrupted send block (%d)...",
                      channel_, c->index, rc);
        } else {
          uint8_t* tag = block->FindTag(kChannelTag);
          // The count starts at 1, so with a limit of 5 the first failure makes it 2 and the fifth
          // makes it 6, which ends the chain.
          uint32_t tries = tag ? ++tag[8] : 0xFF;
          if (tries > context_->connection_retry_limit) {
            LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Block retry attempts exceeded...",
                         channel_, c->index);
            Fail(cf::kCodeSendRetries);
          }
          // The packet may have been cut off in the middle, so nothing more can be sent on this
          // connection.
          drop_connection = true;
        }
        Requeue(block);
        block = nullptr;
        if (drop_connection) close();
        state = resume;
        break;
      }
      case 2: {
        int rc = ReadReplies(c);
        if (rc == 0 || rc == 11) {
          state = resume;
        } else {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to receive ack (%d)...",
                       channel_, c->index, rc);
          close();
        }
        break;
      }
      case 3: {
        const bool finish = c->last;
        int rc = SendCommand(c, finish ? cf::kFinishWord : cf::kKeepaliveWord);
        if (rc != 0) {
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send packet (%d)...",
                       channel_, c->index, rc);
          close();
          break;
        }
        c->last_send_ms = NowMs();
        if (finish) {
          LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Empty finish packet %s...", channel_,
                       c->index, c->finish_sent ? "re-sent" : "sent");
          c->finish_sent = true;
          // Nothing but replies may follow a finish on this connection.
          state = resume = 4;
        } else {
          c->last_keepalive_ms = c->last_send_ms;
          state = resume;
        }
        break;
      }
      case 4: {
        if (c->channel->HasPending()) {
          state = 2;
          break;
        }
        short revents = 0;
        // Waits in slices, so that a stop and the idle limit are noticed between them.
        int rc = net::PollOne(fd, POLLIN, ClampMs(context_->wait_timeout_ms), &revents);
        if (rc < 0) {
          if (errno == EINTR) break;
          LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure (%d)...",
                       channel_, c->index, errno);
          close();
          break;
        }
        if (rc > 0) {
          // With no reply for half the idle limit after the last send, the finish is sent again;
          // last is set here, so state 3 picks the finish word. A cancel is not repeated.
          state = 2;
        } else if (!c->cancel_sent && NowMs() - c->last_send_ms >= half_idle_ms) {
          state = 3;
        }
        break;
      }
    }
  }
  // The loop can end with a block taken but not sent, and that block must not be lost.
  if (block) Requeue(block);
  delete c->channel;
  c->channel = nullptr;
  LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Closed...", channel_, c->index);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (c->total) more_wanted_.store(0);
    // Run may free c as soon as the lock is released, so c is not touched after this.
    finished_.push_back(c);
  }
  wake_.notify_all();
}

// Returns 0, 22 for a block that cannot be framed, or the code of a failed send.
int ChannelWriter::SendBlock(Connection* c, IOBlock* block, bool last) {
  Logger* logger = context_->logger;
  uint32_t tag_length = 0;
  const uint8_t* tag = block->FindTag(kChannelTag, &tag_length);
  if (tag == nullptr || tag_length < kChannelTagSize) {
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Block tag is missing (%s)...", channel_,
                 c->index, kChannelTag);
    return 22;
  }
  uint64_t sequence;
  memcpy(&sequence, tag, sizeof sequence);

  bool any_metadata = false;
  for (const std::string& name : metadata_names_)
    if (block->FindTag(name)) any_metadata = true;
  // An empty zero block without metadata would be a bare header, which the reader takes for a
  // command. A marker entry makes the packet longer.
  const bool zero_entry = !any_metadata && block->length == 0 && (block->flags & kBlockZero);
  if (zero_entry) any_metadata = true;

  uint8_t* header = nullptr;
  size_t metadata_length = 0;
  if (any_metadata) {
    uint8_t* staging = block->SetTag(kMetadataTag, kStagingSize);
    if (staging == nullptr) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Memory allocation failure...", channel_,
                   c->index);
      return 22;
    }
    for (const std::string& name : metadata_names_) {
      uint32_t length = 0;
      const uint8_t* value = block->FindTag(name, &length);
      if (value == nullptr) continue;
      // An entry is its own total size, one byte for the name length, the name and then the value.
      // The name length therefore may not exceed 255.
      const size_t entry = cf::kEntryHeaderSize + name.size() + length;
      if (name.size() > 0xFF || metadata_length + entry > cf::kMaxMetadataLength) {
        LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Metadata size overflow...", channel_,
                     c->index);
        return 22;
      }
      uint8_t* p = staging + cf::kHeaderSize + metadata_length;
      cf::PutU16(p, static_cast<uint16_t>(entry));
      p[2] = static_cast<uint8_t>(name.size());
      memcpy(p + cf::kEntryHeaderSize, name.data(), name.size());
      if (length) memcpy(p + cf::kEntryHeaderSize + name.size(), value, length);
      metadata_length += entry;
    }
    if (zero_entry) {
      const size_t name = sizeof(cf::kZeroEntryName) - 1;
      uint8_t* p = staging + cf::kHeaderSize;
      cf::PutU16(p, static_cast<uint16_t>(cf::kEntryHeaderSize + name));
      p[2] = static_cast<uint8_t>(name);
      memcpy(p + cf::kEntryHeaderSize, cf::kZeroEntryName, name);
      metadata_length = cf::kEntryHeaderSize + name;
    }
    header = staging;
  } else {
    // The page of headroom in front of the payload takes the header: one write, no copy.
    if (block->headroom < cf::kHeaderSize) return 22;
    header = block->data - cf::kHeaderSize;
  }
  const uint64_t total = cf::kHeaderSize + metadata_length + block->length;
  // The length shares its 32-bit word with the command and the flags, and a larger value would run
  // into their bits.
  if (total > cf::kLengthMask) {
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Length field overflow (%u)...", channel_,
                 c->index, static_cast<unsigned>(total > 0xFFFFFFFFu ? 0xFFFFFFFFu : total));
    return 22;
  }
  // A 26-byte packet reads as a command on the other side: such a block cannot be framed.
  if (total == cf::kHeaderSize) {
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Length field overflow (%u)...", channel_,
                 c->index, static_cast<unsigned>(total));
    return 22;
  }
  uint32_t word = static_cast<uint32_t>(total);
  if (last) word |= cf::kCommandFinish << cf::kCommandShift;
  if (block->flags & kBlockZero) word |= cf::kZeroBit;
  word |= cf::CompressionField(block->flags) << cf::kCompressionShift;
  if (block->flags & kBlockEncrypted) word |= cf::kEncryptedBit;
  cf::PutU32(header, word);
  cf::PutU64(header + cf::kHeaderSequence, sequence);
  cf::PutU64(header + cf::kHeaderBlockIndex, block->index);
  cf::PutU32(header + cf::kHeaderUncompressed, static_cast<uint32_t>(block->uncompressed_length));
  cf::PutU16(header + cf::kHeaderMetadataLength, static_cast<uint16_t>(metadata_length));
  if (last)
    LOGGER_DEBUG(logger, LogSource::Channel, "[%02u:%u] Sending last block with finish flag...",
                 channel_, c->index);
  LOGGER_DEBUG(logger, LogSource::ChannelTrace,
               "[%02u:%u] Block 0x%08llx with sequence number: %llu prepared...", channel_,
               c->index, static_cast<unsigned long long>(block->index),
               static_cast<unsigned long long>(sequence));

  // Start time, byte count and begun cover the whole packet, so the rate and the stop rule carry
  // over from the first piece to the second.
  const uint64_t start_tick = Ticks();
  uint64_t block_sent = 0;
  bool begun = false;
  struct Piece {
    const uint8_t* data;
    size_t length;
  } pieces[2];
  int count = 0;
  if (any_metadata) {
    pieces[count++] = {header, cf::kHeaderSize + metadata_length};
    if (block->length) pieces[count++] = {block->data, static_cast<size_t>(block->length)};
  } else {
    pieces[count++] = {header, static_cast<size_t>(total)};
  }
  for (int i = 0; i < count; ++i) {
    int rc = SendPiece(c, pieces[i].data, pieces[i].length, start_tick, &block_sent, &begun);
    if (rc != 0) return rc;
    if (context_->progress) context_->progress->AddWireBytes(pieces[i].length);
  }
  // A last block carries the finish flag itself, so a finish sent after it counts as a repeat.
  c->finish_sent = last;
  return 0;
}

int ChannelWriter::SendPiece(Connection* c, const uint8_t* data, size_t length, uint64_t start_tick,
                             uint64_t* block_sent, bool* begun) {
  Logger* logger = context_->logger;
  const uint64_t idle_ms = context_->idle_timeout_s * 1000;
  const int wait_ms = ClampMs(context_->wait_timeout_ms);
  const int fd = c->channel->NativeSocket();
  size_t offset = 0;
  uint64_t last_activity = NowMs();
  while (offset < length) {
    // A stop ends the send only before the first byte of the packet. Once begun, the packet is
    // completed, so that the cancel that follows starts on a packet boundary.
    if (!context_->IsRunning() && !*begun) break;
    // Read again on each pass, so that a changed share takes effect in the middle of a block. A
    // rate of 3 over 4 connections would give 0, which means unlimited, and is raised to 1.
    uint64_t rate = c->band ? c->band->Share() : c->fixed_rate;
    // A share below the connection count still limits: it never rounds down to "unlimited".
    if (rate != 0) rate = std::max<uint64_t>(1, rate / c->target);
    short events = POLLIN | POLLOUT;
    int timeout = wait_ms;
    size_t chunk = length - offset;
    if (rate != 0) {
      chunk = std::min(chunk, kThrottledWrite);
      uint64_t elapsed = Ticks() - start_tick;
      if (elapsed == 0) elapsed = 1;
      // With a rate of 1,000,000 bytes per second and 16384 bytes sent in 1000 ticks (10 ms), the
      // speed is 1,638,400, which is too fast. Those bytes are due after 16384 microseconds and
      // 10000 have passed, so the wait is 6 ms. Only POLLIN is watched meanwhile, so replies still
      // wake it.
      if (*block_sent * kTicksPerSecond / elapsed > rate) {
        events = POLLIN;
        const unsigned __int128 due_us =
            static_cast<unsigned __int128>(*block_sent) * 1000000u / rate;
        const unsigned __int128 spent_us = static_cast<unsigned __int128>(elapsed) * 10u;
        uint64_t ms = due_us > spent_us ? static_cast<uint64_t>((due_us - spent_us) / 1000u) : 0;
        // At least 1 ms, since a time-out of 0 would make the loop spin.
        timeout = ClampMs(ms == 0 ? 1 : ms);
      }
    }
    short revents = 0;
    int rc = net::PollOne(fd, events, timeout, &revents);
    if (rc < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure (%d)...", channel_,
                   c->index, errno);
      return errno;
    }
    if (rc > 0) {
      last_activity = NowMs();
      // Incoming traffic is handled before the write, so replies do not have to wait for the end
      // of a long block.
      int r = ServicePoll(c, revents);
      if (r != 0) return r;
      if (revents & POLLOUT) {
        int64_t n = c->channel->Write(data + offset, chunk);
        if (n < 0) {
          uint32_t code = c->channel->LastError(n);
          if (code != kChannelInterrupted && code != kChannelWouldBlock) {
            LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send block (%d)...",
                         channel_, c->index, int(code));
            return static_cast<int>(code);
          }
        } else {
          offset += static_cast<size_t>(n);
          *block_sent += static_cast<uint64_t>(n);
          if (n > 0) *begun = true;
        }
      }
    } else if (NowMs() - last_activity >= idle_ms) {
      break;
    }
  }
  if (offset < length) {
    LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send block (timeout)...",
                 channel_, c->index);
    // 5 makes RunConnection drop the connection and count a try; 4 makes it keep the connection
    // for the cancel.
    return context_->IsRunning() ? 5 : 4;
  }
  return 0;
}

// Sends a packet of exactly one header. The run flag is not tested, because this also carries the
// cancel of a chain that has already stopped; only an error or the idle limit ends it early.
int ChannelWriter::SendCommand(Connection* c, uint32_t word) {
  Logger* logger = context_->logger;
  const uint64_t idle_ms = context_->idle_timeout_s * 1000;
  uint8_t packet[cf::kHeaderSize];
  cf::EncodeCommand(packet, word);
  const int fd = c->channel->NativeSocket();
  size_t offset = 0;
  int timeout = 0;
  uint64_t last_activity = NowMs();
  while (offset < sizeof packet) {
    short revents = 0;
    int rc = net::PollOne(fd, POLLIN | POLLOUT, timeout, &revents);
    if (rc < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Socket poll failure (%d)...", channel_,
                   c->index, errno);
      return errno;
    }
    timeout = 0;
    if (rc > 0) {
      int r = ServicePoll(c, revents);
      if (r != 0) return r;
      bool active = true;
      if (revents & POLLOUT) {
        int64_t n = c->channel->Write(packet + offset, sizeof packet - offset);
        if (n < 0) {
          uint32_t code = c->channel->LastError(n);
          if (code == kChannelWouldBlock) {
            timeout = kCommandRetryWaitMs;
          } else if (code != kChannelInterrupted) {
            LOGGER_ERROR(logger, LogSource::Channel,
                         "[%02u:%u] Failed to send packet (%d, sent: %ld, offset: %u)...", channel_,
                         c->index, int(code), static_cast<long>(n), unsigned(offset));
            active = false;
            return static_cast<int>(code);
          }
        } else {
          offset += static_cast<size_t>(n);
        }
      }
      if (active) last_activity = NowMs();
    } else {
      // The first poll does not wait. When the socket is not ready, the next one waits up to
      // kCommandRetryWaitMs instead of spinning.
      timeout = kCommandRetryWaitMs;
    }
    if (offset < sizeof packet && NowMs() - last_activity >= idle_ms) {
      LOGGER_ERROR(logger, LogSource::Channel, "[%02u:%u] Failed to send packet (timeout)...",
                   channel_, c->index);
      return 5;
    }
  }
  return 0;
}
