// The first stage of a receiving chain: accepts the block packets a ChannelWriter sends over
// one or more data connections, fills its own pool blocks with them and pushes them down the
// chain. A registry of sequence numbers proves that no block went missing before the final
// reply is sent.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pipeline/channel_connector.h"
#include "pipeline/io_worker.h"

// Registry results (besides 0).
constexpr int kRegistryClosed = 14;
constexpr int kRegistryFull = 34;
constexpr int kRegistryGap = 41;       // single connection: a sequence number was skipped
constexpr int kRegistryDuplicate = 17;
constexpr int kRegistryUnknown = 2;    // commit of a number never registered

// The blocks a reader passed on, keyed by sequence number, until they are committed.
class BlockRegistry {
 public:
  BlockRegistry(bool single, uint64_t limit) : single_(single), limit_(limit) {}

  // 0 or a kRegistry* code; *expected gets the missing number on kRegistryGap.
  int Register(uint32_t connection, uint64_t sequence, uint64_t block_index, uint64_t sectors, uint64_t* expected);
  int Commit(uint64_t sequence);
  // This connection's registered and committed counts.
  int Counts(uint32_t connection, uint64_t* registered, uint64_t* committed);
  // The committed counts of every connection ever seen.
  int Total(uint64_t* committed);
  // Block index just after the contiguous committed run.
  int NextIndex(uint64_t* next);
  // True when nothing is waiting: no entry, or just the committed anchor of the run.
  bool Complete();
  bool Closed();
  uint64_t HighWater();

 private:
  struct Entry {
    uint32_t connection;
    uint64_t index;
    uint64_t sectors;
    bool committed;
  };
  struct Counters {
    uint64_t registered = 0;
    uint64_t committed = 0;
    uint64_t highest = 0;
  };

  std::mutex lock_;
  bool single_;
  uint64_t limit_;
  uint64_t last_committed_ = 0;
  bool closed_ = false;
  std::map<uint64_t, Entry> blocks_;
  std::map<uint32_t, Counters> connections_;
  uint64_t run_index_ = 0;
  uint64_t run_sectors_ = 0;
  uint64_t high_water_ = 0;
  uint64_t highest_seen_ = 0;
};

class ChannelReader : public IOWorker {
 public:
  // Takes ownership of the connector and fills the pool with the context's initial pool size.
  ChannelReader(std::shared_ptr<IOContext> context, ChannelConnector* connector, uint32_t channel,
                uint16_t connection_count);
  ~ChannelReader() override;

  // Accepts metadata entries of this name with values of up to max_size bytes.
  void AddMetadataSlot(const std::string& name, uint32_t max_size);

  int Start() override;
  // A block coming home from the chain: commits its sequence number and pools it.
  void Push(IOBlock* block) override;
  int Run() override;

  BlockRegistry* Registry() const { return registry_.get(); }

 private:
  struct Connection;

  void RunConnection(Connection* c);
  // 0, 5 (timeout), 8 (registry closed) or the channel's code.
  int SendReply(Connection* c, uint32_t type, uint16_t code);
  void Fail(uint16_t code);
  void PoolBlock(IOBlock* block);
  IOBlock* NewPoolBlock();
  uint16_t FirstError();

  uint32_t channel_;
  bool single_;
  ChannelConnector* connector_;
  uint64_t target_;
  std::list<Connection*> active_;
  std::list<Connection*> finished_;
  uint64_t finished_early_ = 0;
  bool connecting_ = false;
  std::unique_ptr<BlockRegistry> registry_;
  std::map<std::string, uint32_t> slots_;
  uint32_t attempts_ = 0;
  RunFlag more_wanted_{1};
};
