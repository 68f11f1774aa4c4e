// Runs file-based chains in one process: a capturing sink that keeps what reached it, and a
// runner that starts a chain and waits for its result with a deadline; a platform layer that
// makes the reads of one source file fail.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fbb/file_metadata.h"
#include "pipeline/io_block.h"
#include "pipeline/io_worker.h"
#include "platform/env.h"

namespace streamtest {

// One scripted block: its payload at `index`, and the encoded "File-Metadata" record `tag`
// when `record` is set (any bytes: the reader of the records is what is tried).
struct ScriptedBlock {
  bool record = false;
  std::string tag;
  uint64_t index = 0;
  std::string data;
  uint32_t flags = 0;
};

// Sends the scripted blocks (its own, so they come back to it), then ends its input.
class ScriptedSource : public IOWorker {
 public:
  ScriptedSource(std::shared_ptr<IOContext> context, std::vector<ScriptedBlock> blocks)
      : IOWorker(std::move(context)), blocks_(std::move(blocks)) {}
  ~ScriptedSource() override { StopThread(); }
  int Run() override {
    for (const ScriptedBlock& item : blocks_) {
      if (!context_->IsRunning()) break;
      IOBlock* block = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
      if (block == nullptr) break;
      block->index = item.index;
      block->flags = item.flags;
      block->length = block->uncompressed_length = item.data.size();
      if (item.data.empty()) block->flags |= kBlockZero;
      if (!item.data.empty()) memcpy(block->data, item.data.data(), item.data.size());
      if (item.record)
        block->SetTag(fbb::kFileMetadataTag, item.tag.data(),
                      static_cast<uint32_t>(item.tag.size()));
      next_->Push(block);
    }
    FinishRun(true);
    return 0;
  }

 private:
  std::vector<ScriptedBlock> blocks_;
};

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

// Makes the reads of one source file fail, or empties it as it is opened for its read (as if it
// changed between the walk and the read).
class SourceFaultEnv : public EnvWrapper {
 public:
  enum Kind { kFailFirstRead, kFailSecondRead, kEmptyAtOpen };
  SourceFaultEnv(std::string suffix, Kind kind)
      : EnvWrapper(Env::Default()), suffix_(std::move(suffix)), kind_(kind) {}
  int Open(const char* p, int f, mode_t m) override {
    const std::string path(p);
    const bool hit = path.size() >= suffix_.size() &&
                     path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) == 0;
    if (hit && kind_ == kEmptyAtOpen && truncate(p, 0) != 0) return -1;
    const int fd = EnvWrapper::Open(p, f, m);
    if (hit && fd >= 0) {
      std::lock_guard<std::mutex> g(lock_);
      reads_[fd] = 0;
    }
    return fd;
  }
  ssize_t Read(int fd, void* b, size_t n) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = reads_.find(fd);
      if (it != reads_.end()) {
        const int count = ++it->second;
        if ((kind_ == kFailFirstRead && count == 1) || (kind_ == kFailSecondRead && count == 2)) {
          SetErrno(EIO);
          return -1;
        }
      }
    }
    return EnvWrapper::Read(fd, b, n);
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      reads_.erase(fd);
    }
    return EnvWrapper::Close(fd);
  }

 private:
  std::string suffix_;
  Kind kind_;
  std::mutex lock_;
  std::map<int, int> reads_;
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
