// The last stage of a sending chain: numbers the blocks it is given and sends them to a
// ChannelReader in another worker over one or more data connections, checks the replies,
// copies the receiving side's progress into the chain's record and proves at the end that the
// reader committed every block sent.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/channel_connector.h"
#include "pipeline/io_worker.h"

class DataChannel;

// Name of the tag that carries a block's sequence number through a channel stage.
constexpr char kChannelTag[] = "channel";
constexpr uint32_t kChannelTagSize = 16;
// Staging tag of a block's header and metadata entries.
constexpr char kMetadataTag[] = "metadata";

class ChannelWriter : public IOWorker {
 public:
  // Takes ownership of the connector; connection_count below 2 runs one connection on the
  // stage's own thread.
  ChannelWriter(std::shared_ptr<IOContext> context, ChannelConnector* connector, uint32_t channel,
                uint16_t connection_count);
  ~ChannelWriter() override;

  // Tag names sent as metadata entries, in this order, when set on a block.
  void AddMetadataName(const std::string& name);

  int Start() override;
  void Push(IOBlock* block) override;
  int Run() override;

  // For tests and the engine's log: the last sequence number handed out.
  uint64_t Sequence() const { return sequence_; }
  uint64_t Acknowledged() const { return acknowledged_; }

 private:
  struct Connection;

  void RunConnection(Connection* c);
  // 0, or: 22 unframeable, 4 interrupted by a stop before a byte went out, else a channel code.
  int SendBlock(Connection* c, IOBlock* block, bool last);
  int SendPiece(Connection* c, const uint8_t* data, size_t length, uint64_t start_tick,
                uint64_t* block_sent, bool* begun);
  int SendCommand(Connection* c, uint32_t word);
  // After a poll during a send: 5 on a socket fault, else replies that came are read (0 or the
  // code).
  int ServicePoll(Connection* c, short revents);
  // 0, 11 (nothing to read), 14 (a reply failed its checks), 32 (closed) or the channel's code.
  int ReadReplies(Connection* c);
  bool ProcessReply(Connection* c, const uint8_t* reply);
  void Requeue(IOBlock* block);
  void Reap(std::unique_lock<std::mutex>& lk, uint64_t* done, bool* error_seen,
            bool* total_received);
  uint64_t Ticks() const;
  void Fail(uint16_t code);

  uint32_t channel_;
  bool single_;
  ChannelConnector* connector_;
  uint64_t target_;
  std::list<Connection*> active_;
  std::list<Connection*> finished_;
  std::vector<std::string> metadata_names_;
  uint64_t sequence_ = 0;
  uint64_t acknowledged_ = 0;
  uint32_t opened_ = 0;
  // The furthest the receiver has reported: replies of several connections are read in any
  // order, and an older one must not take the record back.
  std::mutex acked_lock_;
  uint64_t acked_written_ = 0;
  uint64_t acked_next_ = 0;
  // Flag given to later Connect calls: cleared when no further connection is wanted.
  RunFlag more_wanted_{1};
};
