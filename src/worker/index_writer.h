// Last stage of an index chain: sends the objects to the master as progress
// statuses, a batch at a time, under the action's channel lock.
#pragma once

#include <string>

#include "pipeline/io_worker.h"
#include "platform/threads.h"

class DataChannel;

// Objects per progress status, and the send buffer.
constexpr int kIndexBatchObjects = 50;
constexpr size_t kIndexSendBufferSize = 0x400000;
// Kind codes of the objects sent: other kinds, and the flag of a deleted object.
constexpr uint32_t kIndexKindOther = 15;
constexpr uint32_t kIndexKindDeleted = 256;

class IndexWriter : public IOWorker {
 public:
  IndexWriter(std::shared_ptr<IOContext> context, std::string request_id, std::string pair_id,
              DataChannel* channel, Mutex* channel_lock);
  ~IndexWriter() override;

  int Start() override;
  int Run() override;

 private:
  std::string request_id_;
  std::string pair_id_;
  DataChannel* channel_;
  Mutex* channel_lock_;
};
