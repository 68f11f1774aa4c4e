// Encryptor (sending side): each block gets a fresh AES-128 key and counter block, carried
// wrapped under the job's derived key in its "KEY_DATA" tag. Decryptor (receiving side): checks
// and unwraps that key and decrypts the payload.
#pragma once

#include <memory>
#include <string>

#include "pipeline/cipher.h"
#include "pipeline/io_worker.h"

// First errors of the encryption stages.
constexpr uint16_t kCipherFailed = 1;
constexpr uint16_t kCipherNoMemory = 2;
constexpr uint16_t kCipherPlainBlock = 4;  // a plain payload where only encrypted ones may come
constexpr uint16_t kCipherWrongSecrets =
    15;  // the block fails its check: other secrets, or changed

// The job secrets of one disk.
struct CipherSecrets {
  std::string master_key;
  std::string backup_token;
  std::string disk_token;
};

// Checks a received key record against its block: exactly 64 bytes, and the plain length and
// index it states match the block. Null when it fits, else the reason.
const char* CheckKeyData(const uint8_t* key_data, uint32_t length, uint64_t block_length,
                         uint64_t block_index);

class CipherStage : public IOWorker {
 public:
  CipherStage(std::shared_ptr<IOContext> context, CipherSecrets secrets);
  ~CipherStage() override;
  // Needs a successor and a cipher; the encryptor also a master key long enough.
  int Start() override;
  int Run() override;
  // Blocks without payload pass without a check (folder streams, whose stored form has none).
  void SetEmptyBlocksUnchecked() { empty_unchecked_ = true; }

 protected:
  // Creates the cipher; false (logged, first error set) when it cannot be had.
  bool MakeCipher(const char* who);
  // Derives the key of a slot from the secrets; false (logged, chain stopped, run finished)
  // when it cannot.
  bool DeriveOrStop(const CipherSecrets& secrets, int slot);
  // The check of a block as sent (key record, flags, lengths, payload) under a derived key slot.
  bool KeyCheck(const IOBlock* block, const uint8_t* key_data, uint8_t out[32], int slot = 0);
  // True when the block's "KEY_CHECK" tag matches the block under the slot's key.
  bool KeyCheckMatches(IOBlock* block, const uint8_t* key_data, int slot);
  // The check of a block without payload (index, flags, lengths) under a key slot.
  bool EmptyCheck(const IOBlock* block, uint8_t out[32], int slot);
  bool EmptyCheckMatches(IOBlock* block, int slot);
  // Gives a block without payload its check under the slot's key; false when it cannot.
  bool SealEmpty(IOBlock* block, int slot);
  // Logs a failed cipher step; drops the block under ignore-errors, else records first error 1.
  enum class IndexStyle { kUpper, kLower, kBare };  // how the stage prints a block index
  BlockAction CipherStepFailed(IOBlock* block, IndexStyle style);

  CipherSecrets secrets_;
  std::unique_ptr<Cipher> cipher_;
  const char* name_ = "";
  size_t min_master_key_ = 0;
  bool empty_unchecked_ = false;
};

class Encryptor : public CipherStage {
 public:
  Encryptor(std::shared_ptr<IOContext> context, CipherSecrets secrets);
  ~Encryptor() override;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
};

// Re-wraps the block keys of already encrypted blocks from one set of job secrets to another,
// leaving the payloads as they are.
class Reencryptor : public CipherStage {
 public:
  Reencryptor(std::shared_ptr<IOContext> context, CipherSecrets old_secrets,
              CipherSecrets new_secrets);
  ~Reencryptor() override;
  int Run() override;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;

 private:
  CipherSecrets new_secrets_;
};

class Decryptor : public CipherStage {
 public:
  Decryptor(std::shared_ptr<IOContext> context, CipherSecrets secrets);
  ~Decryptor() override;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
};
