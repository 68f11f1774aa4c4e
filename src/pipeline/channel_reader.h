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

#include "pipeline/block_registry.h"
#include "pipeline/channel_connector.h"
#include "pipeline/io_worker.h"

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
