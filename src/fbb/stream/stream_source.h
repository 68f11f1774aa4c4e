#pragma once
// The common part of the file-based source stages: a pool of blocks of their own, and blocks
// that carry a File-Metadata record in their tag.
#include <cstdint>
#include <memory>
#include <string>

#include "fbb/file_metadata.h"
#include "pipeline/io_worker.h"

namespace fbb {

// First error of a record that cannot be attached.
constexpr uint16_t kStreamNoMemory = 2;

class StreamSource : public IOWorker {
 public:
  explicit StreamSource(std::shared_ptr<IOContext> context);

 protected:
  // A free block (flags cleared, length = capacity); null once the chain stopped.
  IOBlock* GetFreeBlock();
  // Puts the record into the block's tag; false (logged, first error 2, chain stopped, block
  // back in the pool) when it does not fit.
  bool Attach(IOBlock* block, const FileMetadata& meta, bool with_extension);
  // Makes the block payload-less and sends it.
  void SendEmpty(IOBlock* block, uint64_t index);
  void Send(IOBlock* block);
  // Sends a block of data read since `start` (a tick), then waits as the band limit asks.
  void SendThrottled(IOBlock* block, uint64_t start);
  void Fail(uint16_t status);
};

}  // namespace fbb
