// Pieces shared by the disk and folder chains of a tape job: option bits,
// the key lookup of a pair, the refusal line and a stage-by-stage builder.
#pragma once

#include <cstdint>
#include <memory>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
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

inline uint32_t CompressorKind(uint32_t bits) {
  switch (bits & kCompressionKindMask) {
    case kCompressionDeflate2:
      return kCompressDeflate2;
    case kCompressionDeflate6:
      return kCompressDeflate6;
    default:
      return kCompressSnappy;
  }
}

// The cipher keys of the pair (disk or folder number) from an endpoint; null
// when all are there, else the reason.
inline const char* KeysOf(const PrimaryProtocol::Request_Endpoint& endpoint, uint32_t diskId, CipherSecrets* out) {
  if (!endpoint.has_cipher_params() || endpoint.cipher_params().master_key().empty())
    return "request does not contain a valid cipher-masterkey";
  const auto& params = endpoint.cipher_params();
  if (params.backup_token().empty()) return "request does not contain a backup token";
  const std::string* token = nullptr;
  for (const auto& entry : params.disk_tokens()) {
    if (entry.disk_id() == diskId) {
      token = &entry.token();
      break;
    }
  }
  if (token == nullptr || token->empty()) return "request does not contain a disk token";
  out->master_key = params.master_key();
  out->backup_token = params.backup_token();
  out->disk_token = *token;
  return nullptr;
}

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

inline void Refuse(const std::shared_ptr<IOContext>& context, const char* builder, const char* reason, bool store) {
  LOG_ERROR(LogSource::RequestCheck, "TapeJobHandler.%s: %s...", builder, reason);
  if (store) context->RecordFirstError(kTapeInvalidRequest);
}

}  // namespace tape_chain
