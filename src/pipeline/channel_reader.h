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

#include "pipeline/block_coverage.h"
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
  // Disk chains: a block whose sectors this run was already given is refused (0x2004), so that
  // no place is written or counted twice. Blocks of folder streams have no such places.
  // False when it could not be allocated.
  bool TrackCoverage();

 private:
  struct Connection;
  enum class State;

  void RunConnection(Connection* c);
  // One step of a connection in each state.
  void WaitForInput(Connection* c, int timeout_ms, State ready);  // kWait
  void SendProgress(Connection* c);                               // kReply
  void SendFinalStatus(Connection* c);                            // kStatus
  void ReadHeader(Connection* c);                                 // kHeader
  void TakeBlock(Connection* c);                                  // kBlock
  void ReadMetadata(Connection* c);                               // kMetadata
  void ReadPayload(Connection* c);                                // kPayload
  void SettleFinish(Connection* c);                               // kFinish
  // A header-only packet: keepalive, finish or cancel.
  void OnControlPacket(Connection* c);
  // Checks a data packet's header and sizes the reads; false (logged) on a protocol error.
  bool AcceptDataHeader(Connection* c, uint32_t length);
  // Copies the metadata entries the reader has slots for into the block's tags; false on a
  // malformed record (logged) or a failed allocation (block dropped, failure recorded).
  bool ApplyMetadata(Connection* c);
  // The error or cancel reply of a stopped chain.
  void SendStopReply(Connection* c);
  // Reads into dst: >0 bytes, 0 would block, -1 closed or failed (logged, channel closed).
  int64_t ReadSome(Connection* c, uint8_t* dst, size_t want, bool payload_part, size_t so_far);
  void CloseChannel(Connection* c);
  // Returns the connection's half-filled block to the pool.
  void DropBlock(Connection* c);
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
  std::unique_ptr<BlockCoverage> coverage_;  // disk chains only
  std::map<std::string, uint32_t> slots_;
  uint32_t attempts_ = 0;
  RunFlag more_wanted_{1};
};
