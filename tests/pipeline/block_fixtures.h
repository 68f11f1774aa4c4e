// A source that sends given payloads and a sink that keeps what reaches it, for the stages that
// transform a block's payload.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stage_fixtures.h"

namespace stagetest {

// Lower-case hexadecimal of bytes.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char h[3];
  for (unsigned char c : bytes) {
    snprintf(h, sizeof(h), "%02x", c);
    out += h;
  }
  return out;
}

constexpr uint64_t kOwnLength = ~0ull;  // a stated length that is the payload's own

struct Payload {
  Payload() = default;
  Payload(uint64_t i, std::string b, uint32_t f = 0, uint64_t u = kOwnLength)
      : index(i), bytes(std::move(b)), flags(f), uncompressed(u) {}
  uint64_t index = 0;
  std::string bytes;
  std::map<std::string, std::string> tags;
  uint32_t flags = 0;
  uint64_t uncompressed = kOwnLength;
};

class PayloadSource : public IOWorker {
 public:
  PayloadSource(std::shared_ptr<IOContext> ctx, std::vector<Payload> payloads)
      : IOWorker(std::move(ctx)), payloads_(std::move(payloads)) {
    for (uint32_t i = 0; i < context_->initial_pool_size; ++i) {
      IOBlock* b = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
      if (b) {
        queue_.push_back(b);
        ++pool_size_;
      }
    }
  }
  ~PayloadSource() override { StopThread(); }
  int Run() override {
    const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
    std::unique_lock<std::mutex> lk(lock_);
    size_t i = 0;
    while (i < payloads_.size() && context_->IsRunning()) {
      if (queue_.empty()) {
        wake_.wait_for(lk, wait);
        continue;
      }
      IOBlock* b = PopFront();
      lk.unlock();
      const Payload& p = payloads_[i++];
      b->index = p.index;
      b->length = p.bytes.size();
      b->uncompressed_length = p.uncompressed == kOwnLength ? p.bytes.size() : p.uncompressed;
      b->flags = p.flags;
      memcpy(b->data, p.bytes.data(), p.bytes.size());
      for (const auto& t : p.tags) b->SetTag(t.first, t.second.data(), uint32_t(t.second.size()));
      next_->Push(b);
      lk.lock();
    }
    lk.unlock();
    FinishRun(true);
    return 0;
  }

 private:
  std::vector<Payload> payloads_;
};

// Keeps a copy of every block that reaches it (payload, flags, tags); passes it on when it has
// a successor.
class KeepingStage : public TestStage {
 public:
  using TestStage::TestStage;
  BlockAction ProcessBlock(IOBlock* b) override {
    if (b->index == fail_index) {
      context_->RecordFirstError(fail_status);
      return BlockAction::kKeep;
    }
    Payload p;
    p.index = b->index;
    p.bytes.assign(reinterpret_cast<const char*>(b->data), size_t(b->length));
    p.flags = b->flags;
    p.uncompressed = b->uncompressed_length;
    for (const auto& t : b->tags)
      if (t.second.set)
        p.tags[t.first].assign(reinterpret_cast<const char*>(t.second.data), t.second.length);
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back(b->index);
    kept.push_back(p);
    return next_ ? BlockAction::kForward : BlockAction::kRelease;
  }
  std::vector<Payload> kept;
};

// Links the stages in order, starts the head, waits for the chain's result and stops it; then
// `inspect` sees the stages before the chain is deleted.
inline uint32_t RunStages(const std::vector<IOWorker*>& stages, IOContext* ctx,
                          const std::function<void()>& inspect = nullptr, int* start_rc = nullptr) {
  for (size_t i = 0; i + 1 < stages.size(); ++i) stages[i]->SetNext(stages[i + 1]);
  std::unique_ptr<IOWorker> head(stages.front());
  int rc = head->Start();
  if (start_rc) *start_rc = rc;
  if (rc == 0) WaitResult(*ctx, 60);
  head->Stop(!ctx->IsRunning());
  if (inspect) inspect();
  return ctx->ChainResult();
}

}  // namespace stagetest
