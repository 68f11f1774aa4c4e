// Runs file-based chains in one process: a capturing sink that keeps what reached it, and a
// runner that starts a chain and waits for its result with a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fbb/file_metadata.h"
#include "pipeline/io_worker.h"

namespace streamtest {

struct Seen {
  bool has_record = false;
  fbb::FileMetadata meta;
  uint64_t index = 0;
  uint64_t length = 0;
  std::string data;
};

class CaptureSink : public IOWorker {
 public:
  using IOWorker::IOWorker;
  ~CaptureSink() override { StopThread(); }
  int Run() override { return RunStageLoop(); }
  std::vector<Seen> seen;

  // Data bytes that reached the sink.
  uint64_t DataBytes() const {
    uint64_t n = 0;
    for (const Seen& s : seen) n += s.length;
    return n;
  }
  const Seen* Trailer(const std::string& path) const {
    for (const Seen& s : seen)
      if (s.has_record && s.meta.path == path && s.meta.Has(fbb::kMetaTrailer)) return &s;
    return nullptr;
  }
  bool Deleted(const std::string& path) const {
    for (const Seen& s : seen)
      if (s.has_record && s.meta.path == path && s.meta.Has(fbb::kMetaDeleted)) return true;
    return false;
  }

 protected:
  BlockAction ProcessBlock(IOBlock* block) override {
    Seen s;
    uint32_t length = 0;
    const uint8_t* tag = block->FindTag(fbb::kFileMetadataTag, &length);
    s.has_record = tag != nullptr && fbb::DecodeFileMetadata(tag, length, &s.meta);
    s.index = block->index;
    s.length = (block->flags & kBlockZero) ? 0 : block->length;
    s.data.assign(reinterpret_cast<const char*>(block->data), s.length);
    seen.push_back(std::move(s));
    return BlockAction::kRelease;
  }
};

inline std::shared_ptr<IOContext> SmallContext() {
  auto context = std::make_shared<IOContext>();
  context->logger = nullptr;
  context->sectors_per_block = 8;  // 4 KiB blocks
  context->sector_size = 512;
  context->initial_pool_size = 8;
  context->max_pool_size = 16;
  context->wait_timeout_ms = 50;
  context->pool_grow_wait_us = 1000;
  return context;
}

// Starts the chain, waits for its result (at most 60 s), completes it as the engine does and
// frees it. True when the chain ended well.
inline bool RunChain(const std::shared_ptr<IOContext>& context, IOWorker* head) {
  std::unique_ptr<IOWorker> owned(head);
  if (head->Start() != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (context->ChainResult() == kChainRunning && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool ok = context->ChainResult() == kChainOk && context->IsRunning();
  head->Stop(!context->IsRunning());
  if (ok) head->Complete(true);
  return ok;
}

}  // namespace streamtest
