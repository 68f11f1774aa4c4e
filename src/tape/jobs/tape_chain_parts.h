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
#include "pipeline/request_secrets.h"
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

// The refusal lines of one chain builder, each as the log writes it.
struct BuilderTexts {
  const char* name;
  const char* invalidRequest;  // front chains only
  const char* masterKey;
  const char* backupToken;
  const char* diskToken;
  const char* backupId;  // the source's (front) or the target's (back)
  // Whether a refusal for missing key material stores the bad-request status
  // (front chains); the job stores 1 for the others.
  bool storesKeyRefusals;

  const char* ForGap(SecretsGap gap) const {
    return gap == SecretsGap::kMasterKey     ? masterKey
           : gap == SecretsGap::kBackupToken ? backupToken
                                             : diskToken;
  }
};

inline constexpr BuilderTexts kFrontendTexts = {
    "BuildFrontendChain",
    "TapeJobHandler.BuildFrontendChain: invalid request...",
    "TapeJobHandler.BuildFrontendChain: request does not contain a valid cipher-masterkey...",
    "TapeJobHandler.BuildFrontendChain: request does not contain a backup token...",
    "TapeJobHandler.BuildFrontendChain: request does not contain a disk token...",
    "TapeJobHandler.BuildFrontendChain: source backup id is empty...",
    true};
inline constexpr BuilderTexts kBackendTexts = {
    "BuildBackendChain",
    nullptr,
    "TapeJobHandler.BuildBackendChain: request does not contain a valid cipher-masterkey...",
    "TapeJobHandler.BuildBackendChain: request does not contain a backup token...",
    "TapeJobHandler.BuildBackendChain: request does not contain a disk token...",
    "TapeJobHandler.BuildBackendChain: target backup id is empty...",
    false};
inline constexpr BuilderTexts kFolderFrontendTexts = {
    "BuildFolderFrontendChain",
    "TapeJobHandler.BuildFolderFrontendChain: invalid request...",
    "TapeJobHandler.BuildFolderFrontendChain: request does not contain a valid "
    "cipher-masterkey...",
    "TapeJobHandler.BuildFolderFrontendChain: request does not contain a backup token...",
    "TapeJobHandler.BuildFolderFrontendChain: request does not contain a disk token...",
    "TapeJobHandler.BuildFolderFrontendChain: source backup id is empty...",
    true};
inline constexpr BuilderTexts kFolderBackendTexts = {
    "BuildFolderBackendChain",
    nullptr,
    "TapeJobHandler.BuildFolderBackendChain: request does not contain a valid "
    "cipher-masterkey...",
    "TapeJobHandler.BuildFolderBackendChain: request does not contain a backup token...",
    "TapeJobHandler.BuildFolderBackendChain: request does not contain a disk token...",
    "TapeJobHandler.BuildFolderBackendChain: target backup id is empty...",
    false};

// Logs one of the builder's refusal lines; `store`: the bad-request status goes to the pair.
inline void RefuseWith(const std::shared_ptr<IOContext>& context, const char* text, bool store) {
  LOG_ERROR(LogSource::RequestCheck, "%s", text);
  if (store) context->RecordFirstError(kStatusBadRequest);
}

// A refusal of this program's own (names and sizes the request gives).
inline void Refuse(const std::shared_ptr<IOContext>& context, const char* builder,
                   const char* reason, bool store) {
  LOG_ERROR(LogSource::RequestCheck, "TapeJobHandler.%s: %s...", builder, reason);
  if (store) context->RecordFirstError(kStatusBadRequest);
}

}  // namespace tape_chain
