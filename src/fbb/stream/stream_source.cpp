#include "fbb/stream/stream_source.h"

#include <chrono>
#include <cstring>

#include "common/logger.h"

namespace fbb {

StreamSource::StreamSource(std::shared_ptr<IOContext> context) : IOWorker(std::move(context)) {}

IOBlock* StreamSource::GetFreeBlock() {
  std::unique_lock<std::mutex> lk(lock_);
  while (context_->IsRunning()) {
    if (!queue_.empty()) {
      IOBlock* block = PopFront();
      block->flags = 0;
      block->length = block->capacity;
      block->uncompressed_length = 0;
      block->index = 0;
      block->timing_slot = 0;
      for (auto& entry : block->tags) entry.second.set = 0;
      return block;
    }
    if (pool_size_ < context_->max_pool_size) {
      IOBlock* block = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
      if (block == nullptr) {
        LOGGER_ERROR(context_->logger, LogSource::Fbb, "Memory allocation failure...");
        pool_size_ = context_->max_pool_size;
        continue;
      }
      pool_size_ += 1;
      block->length = block->capacity;
      return block;
    }
    wake_.wait_for(lk, std::chrono::milliseconds(context_->wait_timeout_ms));
  }
  return nullptr;
}

bool StreamSource::Attach(IOBlock* block, const FileMetadata& meta, bool with_extension) {
  const std::string record = EncodeFileMetadata(meta, with_extension);
  if (record.size() > kFileMetadataMaxTag) {
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "File metadata size overflow %u...",
                 static_cast<unsigned>(record.size()));
  } else {
    // The tag buffer is made at its full size once and reused for every record after.
    uint8_t* tag = block->SetTag(kFileMetadataTag, kFileMetadataMaxTag);
    if (tag != nullptr) {
      memcpy(tag, record.data(), record.size());
      block->tags[kFileMetadataTag].length = static_cast<uint32_t>(record.size());
      return true;
    }
    LOGGER_ERROR(context_->logger, LogSource::Fbb, "Memory allocation failure...");
  }
  LOGGER_ERROR(context_->logger, LogSource::Fbb, "Failed to allocate extension for \"%s\"...",
               meta.path.c_str());
  IOBlock::Release(block);
  Fail(kStreamNoMemory);
  return false;
}

void StreamSource::SendEmpty(IOBlock* block, uint64_t index) {
  block->flags |= kBlockZero;
  block->length = 0;
  block->uncompressed_length = 0;
  block->index = index;
  Send(block);
}

void StreamSource::Send(IOBlock* block) {
  if (next_)
    next_->Push(block);
  else
    IOBlock::Release(block);
}

void StreamSource::SendThrottled(IOBlock* block, uint64_t start) {
  const uint64_t bytes = block->length;
  Send(block);
  if (band_limit_ && context_->IsRunning()) {
    std::unique_lock<std::mutex> lk(lock_);
    Throttle(lk, start, bytes, band_limit_->Share());
  }
}

void StreamSource::Fail(uint16_t status) {
  context_->RecordFirstError(status);
  context_->StopRunning();
}

}  // namespace fbb
