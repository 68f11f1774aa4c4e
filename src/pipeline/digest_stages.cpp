/*
 * Stages that tag blocks with digests or hashes and that remove or restore blocks of zeros.
 * DigestEvaluator runs its own queue loop around one OpenSSL context, while the other stages let
 * RunStageLoop call their ProcessBlock. Digest tags hold a 4-byte length and then the digest,
 * which is the form DifferentialFilter reads. ZeroFilter can reduce a zero block to a flag, and
 * ZeroBlockFiller turns such a block back into bytes. Each stage needs a successor before Start.
 */
#include "pipeline/digest_stages.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "common/lookup3.h"
#include "pipeline/key_data_format.h"
#include "platform/coding.h"

namespace {
struct DigestInfo {
  const char* tag;
  const char* name;  // OpenSSL algorithm name
  uint32_t length;
};
// A digest type is a position in this table, so entries must not be reordered: type 1, for
// example, gives SHA256 with 32 bytes.
const DigestInfo kDigests[] = {
    {"SHA512", "SHA512", 64},
    {"SHA256", "SHA256", 32},
    {"RIPEMD160", "RIPEMD160", 20},
    {"MD5", "MD5", 16},
};

// OpenSSL 3 builds that keep RIPEMD-160 only in the legacy provider need it loaded.
EVP_MD* FetchDigest(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md != nullptr) return md;
  static std::once_flag once;
  // The last argument keeps OpenSSL's fallback to the default provider, which loading a provider
  // by name would otherwise switch off. The result is ignored because the second fetch shows
  // whether it helped.
  std::call_once(once, [] { OSSL_PROVIDER_try_load(nullptr, "legacy", 1); });
  return EVP_MD_fetch(nullptr, name, nullptr);
}

int StartFilter(IOWorker* self, const std::shared_ptr<IOContext>& context, const char* message) {
  if (self->Next() == nullptr) {
    LOGGER_ERROR(context->logger, LogSource::General, "%s", message);
    context->RecordFirstError(1);
    return kStageInvalid;
  }
  return 0;
}
}  // namespace

// Returns null for a type outside the table and then leaves *length alone; length itself may be
// null.
const char* DigestTagName(uint32_t type, uint32_t* length) {
  if (type >= sizeof(kDigests) / sizeof(kDigests[0])) return nullptr;
  if (length) *length = kDigests[type].length;
  return kDigests[type].tag;
}

uint8_t* HashTag(IOBlock* block) {
  auto it = block->tags.find(kHashTagName);
  if (it != block->tags.end() && it->second.data != nullptr &&
      it->second.capacity >= kHashTagBytes) {
    // Reuses the storage of an earlier tag when it is large enough, and marks the tag as set
    // again.
    it->second.set = 1;
    it->second.length = kHashTagBytes;
    return it->second.data;
  }
  return block->SetTag(kHashTagName, kHashTagBytes);
}

DigestEvaluator::DigestEvaluator(std::shared_ptr<IOContext> context, uint32_t type)
    : IOWorker(std::move(context)), digest_type(type) {}

DigestEvaluator::~DigestEvaluator() { StopThread(); }

int DigestEvaluator::Start() {
  if (int rc = StartFilter(this, context_, "Invalid evaluator instance...")) return rc;
  return IOWorker::Start();
}

int DigestEvaluator::Run() {
  Logger* logger = context_->logger;
  uint32_t digest_length = 0;
  const char* tag = DigestTagName(digest_type, &digest_length);
  // An unknown type leaves tag null, which keeps digest_type from indexing past the table.
  EVP_MD* md = tag ? FetchDigest(kDigests[digest_type].name) : nullptr;
  EVP_MD_CTX* ctx = md ? EVP_MD_CTX_new() : nullptr;
  if (tag == nullptr || ctx == nullptr) {
    if (tag == nullptr)
      LOGGER_ERROR(logger, LogSource::General, "Unknown digest type %u...", digest_type);
    else
      LOGGER_ERROR(logger, LogSource::General, "Memory allocation failure...");
    EVP_MD_free(md);
    // Nothing may pass undigested: stop the chain and let the successor end.
    context_->RecordFirstError(tag == nullptr ? 1 : 2);
    context_->StopRunning();
    FinishRun(false);
    return tag == nullptr ? kStageInvalid : 12;
  }
  const auto wait = std::chrono::milliseconds(context_->wait_timeout_ms);
  std::unique_lock<std::mutex> lk(lock_);
  // lock_ is held whenever queue_ or end_of_input_ is looked at and released while a block is
  // hashed or pushed on, so the predecessor can keep queueing. The loop ends when the context
  // stops, or when the input has ended and the queue is empty.
  while (context_->IsRunning()) {
    if (end_of_input_ && queue_.empty()) break;
    while (context_->IsRunning() && !queue_.empty()) {
      IOBlock* block = PopFront();
      lk.unlock();
      // There is no data to digest, so the block goes on untagged; DifferentialFilter passes
      // kBlockZero blocks before it looks for a tag.
      if (block->length == 0 || (block->flags & kBlockZero)) {
        next_->Push(block);
        lk.lock();
        continue;
      }
      uint8_t* out = block->SetTag(tag, kDigestTagBytes);
      unsigned int got = 0;
      // Initialising again for each block resets the context, so one context serves the whole run.
      // The digest starts at byte 4, behind its length: for SHA-256 the length 32 takes bytes 0 to
      // 3 and the digest bytes 4 to 35.
      bool ok = out != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                EVP_DigestUpdate(ctx, block->data, size_t(block->length)) == 1 &&
                EVP_DigestFinal_ex(ctx, out + 4, &got) == 1 && got == digest_length;
      if (!ok) {
        LOGGER_ERROR(logger, LogSource::General, "Memory allocation failure...");
        context_->RecordFirstError(2);
        context_->StopRunning();
        lk.lock();
        // The block goes back into the queue so that it still has an owner; passing it on would
        // let it through undigested.
        queue_.push_back(block);
        continue;
      }
      StoreLe32(out, digest_length);
      next_->Push(block);
      lk.lock();
    }
    while (context_->IsRunning() && !end_of_input_ && queue_.empty()) wake_.wait_for(lk, wait);
  }
  lk.unlock();
  FinishRun(false);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return 0;
}

HashEvaluator::HashEvaluator(std::shared_ptr<IOContext> context) : IOWorker(std::move(context)) {}

HashEvaluator::~HashEvaluator() { StopThread(); }

int HashEvaluator::Start() {
  if (int rc = StartFilter(this, context_, "Invalid filter instance...")) return rc;
  return IOWorker::Start();
}

int HashEvaluator::Run() { return RunStageLoop(); }

BlockAction HashEvaluator::ProcessBlock(IOBlock* block) {
  if (block->length == 0) return BlockAction::kForward;
  uint8_t* tag = HashTag(block);
  if (tag == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::General, "Memory allocation failure...");
    context_->RecordFirstError(2);
    return BlockAction::kKeep;
  }
  // hashlittle2 reads both values as seeds before it overwrites them, so they must start at zero
  // for equal data to give equal hashes.
  uint32_t primary = 0, secondary = 0;
  hashlittle2(block->data, size_t(block->length), &primary, &secondary);
  // Stored as little-endian, so the tag bytes are the same on any host.
  StoreLe32(tag, primary);
  StoreLe32(tag + 4, secondary);
  return BlockAction::kForward;
}

ZeroFilter::ZeroFilter(std::shared_ptr<IOContext> context) : IOWorker(std::move(context)) {}

ZeroFilter::~ZeroFilter() { StopThread(); }

int ZeroFilter::Start() {
  if (int rc = StartFilter(this, context_, "Invalid filter instance...")) return rc;
  return IOWorker::Start();
}

int ZeroFilter::Run() { return RunStageLoop(); }

BlockAction ZeroFilter::ProcessBlock(IOBlock* block) {
  // An already flagged block passes without being counted as skipped here.
  if (block->flags & kBlockZero) return BlockAction::kForward;
  if (!AllZero(block->data, block->length)) return BlockAction::kForward;
  if (block->sector_size) context_->AddSkipped(block->Sectors());
  if (!pass_zero_blocks_) return BlockAction::kRelease;
  block->flags |= kBlockZero;
  // uncompressed_length is left alone, because ZeroBlockFiller takes the size from it. A block of
  // 1048576 zero bytes travels on with length 0 and is filled to 1048576 again.
  block->length = 0;
  return BlockAction::kForward;
}

ZeroBlockFiller::ZeroBlockFiller(std::shared_ptr<IOContext> context)
    : IOWorker(std::move(context)) {}

ZeroBlockFiller::~ZeroBlockFiller() { StopThread(); }

int ZeroBlockFiller::Start() {
  if (int rc = StartFilter(this, context_, "Invalid filter instance...")) return rc;
  return IOWorker::Start();
}

int ZeroBlockFiller::Run() { return RunStageLoop(); }

BlockAction ZeroBlockFiller::ProcessBlock(IOBlock* block) {
  // Only a flagged block without payload is filled. One that carries the key_check tag passes
  // unchanged, as does a flagged block that has a length.
  if (!(block->flags & kBlockZero) || block->length != 0 ||
      block->FindTag(key_check::kTagName) != nullptr)
    return BlockAction::kForward;
  // The size comes with the block, so it is checked against the buffer before memset writes that
  // many bytes.
  if (block->uncompressed_length > block->capacity) {
    LOGGER_ERROR(context_->logger, LogSource::General,
                 "Zero block 0x%08llx of %llu bytes does not fit a block...",
                 (unsigned long long)block->index, (unsigned long long)block->uncompressed_length);
    context_->RecordFirstError(1);
    return BlockAction::kKeep;
  }
  memset(block->data, 0, size_t(block->uncompressed_length));
  block->length = block->uncompressed_length;
  // The block now has real data; with the flag left on, later stages would still treat it as
  // empty.
  block->flags &= ~kBlockZero;
  return BlockAction::kForward;
}
