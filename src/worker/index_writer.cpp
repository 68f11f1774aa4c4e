/*
 * Ends the chain: Run turns each block into an object of a status message, sends the message
 * whenever a batch is full, and once more for the rest. The message and its buffer are reused from
 * batch to batch. Writers of several pairs share one channel, so sending happens under the shared
 * channel lock, while the queue has its own.
 */
#include "worker/index_writer.h"

#include <chrono>
#include <memory>
#include <new>

#include "FlrProtocol.pb.h"
#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "fbb/index_table.h"

IndexWriter::IndexWriter(std::shared_ptr<IOContext> context, std::string request_id,
                         std::string pair_id, DataChannel* channel, Mutex* channel_lock)
    : IOWorker(std::move(context)),
      request_id_(std::move(request_id)),
      pair_id_(std::move(pair_id)),
      channel_(channel),
      channel_lock_(channel_lock) {}

// The thread must end while the members that Run uses still exist.
IndexWriter::~IndexWriter() { StopThread(); }

int IndexWriter::Start() {
  if (next_ != nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::Index, "Invalid writer instance...");
    return kStageInvalid;
  }
  return IOWorker::Start();
}

int IndexWriter::Run() {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kIndexSendBufferSize]);
  if (!buffer) {
    LOGGER_ERROR(context_->logger, LogSource::Index, "Memory allocation error...");
    context_->StopRunning();
    FinishRun(false);
    return kStageNoThread;
  }
  PrimaryProtocol::Status status;
  status.set_id(request_id_);
  status.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  status.set_source_id(pair_id_);
  auto* objects = status.mutable_flr_results()->mutable_objects();
  auto send = [&]() {
    uint32_t rc;
    {
      MutexLock hold(channel_lock_);
      rc = SendStatus(channel_, status, buffer.get(), kIndexSendBufferSize);
    }
    // Empties only the object list; id, state and pair id stay for the next batch.
    objects->Clear();
    if (rc != 0) {
      LOGGER_ERROR(context_->logger, LogSource::Index, "Failed to send %s progress (%d_)...",
                   pair_id_.c_str(), static_cast<int>(rc));
      context_->StopRunning();
      return false;
    }
    return true;
  };

  bool input_ended = false;
  bool go = true;
  std::unique_lock<std::mutex> lk(lock_);
  while (go && context_->IsRunning()) {
    if (end_of_input_ && queue_.empty()) {
      input_ended = true;
      break;
    }
    while (go && context_->IsRunning() && !queue_.empty()) {
      IOBlock* block = PopFront();
      lk.unlock();
      FlrProtocol::FsObject* object = objects->Add();
      // The path is copied into the message, so the block can be released before the batch is
      // sent.
      object->set_path(reinterpret_cast<const char*>(block->data),
                       static_cast<size_t>(block->length));
      uint32_t length = 0;
      const uint8_t* tag = block->FindTag(fbb::kObjectMetadataTag, &length);
      // An object without a proper tag is still sent, with its path alone.
      if (tag != nullptr && length == fbb::kObjectMetadataSize) {
        fbb::IndexRecord record;
        fbb::DecodeIndexRecord(tag, fbb::kIndexRecordSize, &record);
        object->set_size(record.size);
        object->set_mtime(record.modified);
        // Kinds 0 to 2 are sent as they are, others become kIndexKindOther. A deleted object of
        // kind 1 is sent as 1 plus kIndexKindDeleted.
        uint32_t kind = record.kind <= 2 ? record.kind : kIndexKindOther;
        if (tag[fbb::kObjectDeletedOffset]) kind += kIndexKindDeleted;
        object->set_type(kind);
      }
      IOBlock::Release(block);
      if (objects->size() >= kIndexBatchObjects) go = send();
      lk.lock();
    }
    while (go && context_->IsRunning() && !end_of_input_ && queue_.empty())
      wake_.wait_for(lk, std::chrono::milliseconds(context_->wait_timeout_ms));
  }
  lk.unlock();
  if (context_->IsRunning() && objects->size() > 0) send();
  // Asked after the last send, whose failure stops the run and so must count against the result.
  FinishRun(context_->IsRunning() && input_ended);
  return 0;
}
