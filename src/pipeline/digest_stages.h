// Stages that label or drop a block by its payload: a cryptographic digest tag, a lookup3
// "hash" tag, the zero filter, and its inverse for targets that keep zeros as data.
#pragma once

#include "pipeline/io_worker.h"

// Digest types and their tags.
enum DigestType : uint32_t {
  kDigestSha512 = 0,
  kDigestSha256 = 1,
  kDigestRipemd160 = 2,
  kDigestMd5 = 3
};
// Digest tag: u32 digest length (host order), then the digest; 68 bytes in all.
constexpr uint32_t kDigestTagBytes = 68;
// "hash" tag: u32 primary, u32 secondary lookup3 value (host order).
constexpr uint32_t kHashTagBytes = 8;
constexpr char kHashTagName[] = "hash";

// Tag name and digest length of a type; null for an unknown type.
const char* DigestTagName(uint32_t type, uint32_t* length);

// The 8-byte buffer of the block's "hash" tag, created when missing and marked set; null when
// memory is short. The bytes are not cleared.
uint8_t* HashTag(IOBlock* block);

class DigestEvaluator : public IOWorker {
 public:
  explicit DigestEvaluator(std::shared_ptr<IOContext> context, uint32_t type = kDigestSha512);
  ~DigestEvaluator() override;
  int Start() override;
  int Run() override;
  uint32_t digest_type;
};

class HashEvaluator : public IOWorker {
 public:
  explicit HashEvaluator(std::shared_ptr<IOContext> context);
  ~HashEvaluator() override;
  int Start() override;
  int Run() override;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
};

class ZeroFilter : public IOWorker {
 public:
  explicit ZeroFilter(std::shared_ptr<IOContext> context);
  ~ZeroFilter() override;
  int Start() override;
  int Run() override;
  // A zero block goes on flagged and without payload (its stated length kept) instead of
  // being dropped, so that the target makes its sectors read as zeros.
  void SetPassZeroBlocks() { pass_zero_blocks_ = true; }

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;

 private:
  bool pass_zero_blocks_ = false;
};

// Turns a zero block without payload back into a block of zeros, for a target whose format
// keeps zero blocks as data. A block that carries a check of its own (an encrypted stream's)
// goes on as it is: its check must reach the reader that verifies it.
class ZeroBlockFiller : public IOWorker {
 public:
  explicit ZeroBlockFiller(std::shared_ptr<IOContext> context);
  ~ZeroBlockFiller() override;
  int Start() override;
  int Run() override;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
};
