// Pieces shared by the disk and folder chains of a tape job: option bits,
// the refusal line and a stage-by-stage builder.
#pragma once

#include <cstdint>
#include <memory>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "pipeline/chain_status.h"
#include "pipeline/compression_stages.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/io_context.h"
#include "pipeline/io_worker.h"
#include "primary_constants.h"
#include "tape/tape_status.h"

namespace tape_chain {

constexpr uint32_t kPairEncrypted = 0x400000;
constexpr uint32_t kRetainCompression = 0x80;
constexpr uint32_t kTapeCompressed = 0x1;  // bit 0 of the tape's header value
constexpr uint32_t kKeyDataSlot = 128;
constexpr uint32_t kKeyCheckSlot = 64;

// Builds a chain stage by stage: the head owns the rest, so dropping it frees all.
class ChainBuilder {
 public:
  bool Add(IOWorker* stage) {
    if (stage == nullptr) return false;
    if (tail_)
      tail_->SetNext(stage);
    else
      head_.reset(stage);
    tail_ = stage;
    return true;
  }
  IOWorker* Release() { return head_.release(); }

 private:
  std::unique_ptr<IOWorker> head_;
  IOWorker* tail_ = nullptr;
};

inline void Refuse(const std::shared_ptr<IOContext>& context, const char* builder,
                   const char* reason, bool store) {
  LOG_ERROR(LogSource::RequestCheck, "TapeJobHandler.%s: %s...", builder, reason);
  if (store) context->RecordFirstError(kStatusBadRequest);
}

}  // namespace tape_chain
