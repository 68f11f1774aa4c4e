/*
 * Encrypts block payloads on the sending side, decrypts them on the receiving side, and re-wraps
 * block keys from one set of job secrets to another. Start makes the cipher, Run derives the job
 * key into a slot, and only then does the stage loop hand blocks to ProcessBlock. A payload is
 * encrypted under its own random key; that key travels wrapped under the job key in one tag, and
 * an HMAC over record, flags, lengths and payload travels in a second. Receiving stages compare
 * the record with the block, then verify the HMAC, and only then unwrap. Failures set the
 * context's first error or, where errors are ignored, may drop the block.
 */
#include "pipeline/encryption_stages.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "common/logger.h"
#include "pipeline/compression_stages.h"
#include "pipeline/key_data_format.h"
#include "platform/coding.h"

namespace kd = key_data;

namespace {
// OPENSSL_cleanse is used because a plain memset of memory about to be freed may be optimised
// away. Empty strings are skipped, as there is nothing to overwrite.
void WipeSecrets(CipherSecrets* secrets) {
  for (std::string* s : {&secrets->master_key, &secrets->backup_token, &secrets->disk_token})
    if (!s->empty()) OPENSSL_cleanse(&(*s)[0], s->size());
}
}  // namespace

// The size test must come before the two loads, which read at fixed offsets inside the record. The
// caller passes the length of the still encrypted payload; it can equal the stated plain length
// because CTR mode does not change the size.
const char* CheckKeyData(const uint8_t* key, uint32_t length, uint64_t block_length,
                         uint64_t block_index) {
  if (key == nullptr) return "no key data";
  if (length != kd::kBytes) return "key data size";
  if (LoadLe64(key + kd::kPlainLength) != block_length) return "plain length";
  if (LoadLe64(key + kd::kBlockIndex) != block_index) return "block index";
  return nullptr;
}

CipherStage::CipherStage(std::shared_ptr<IOContext> context, CipherSecrets secrets)
    : IOWorker(std::move(context)), secrets_(std::move(secrets)) {}

// The thread is stopped before the wipe because Run reads secrets_ while deriving the key.
CipherStage::~CipherStage() {
  StopThread();
  WipeSecrets(&secrets_);
}

// An existing cipher is kept, so a second call makes no new one. The nothrow allocation turns a
// shortage of memory into the same logged failure as a cipher that reports itself invalid.
bool CipherStage::MakeCipher(const char* who) {
  if (!cipher_) cipher_.reset(new (std::nothrow) Cipher());
  if (cipher_ && cipher_->Valid()) return true;
  LOGGER_ERROR(context_->logger, LogSource::RequestCheck, "%s. Invalid cipher instance...", who);
  context_->RecordFirstError(kCipherFailed);
  return false;
}

// Packs flags at offset 0, uncompressed length at 4 and current length at 12, 20 bytes in
// little-endian order, so that hosts of either byte order get the same HMAC. The block index is
// not among them because the key record, hashed first, already states it and CheckKeyData ties it
// to the block. Any change to the record, the covered flags, the lengths or the payload must come
// before this call.
bool CipherStage::KeyCheck(const IOBlock* block, const uint8_t* key_data, uint8_t out[32],
                           int slot) {
  uint8_t fields[key_check::kFieldBytes];
  StoreLe32(fields, block->flags & key_check::kCoveredFlags);
  StoreLe64(fields + 4, block->uncompressed_length);
  StoreLe64(fields + 12, block->length);
  const ByteRange ranges[] = {
      {key_data, kd::kBytes}, {fields, sizeof(fields)}, {block->data, size_t(block->length)}};
  return cipher_->Hmac(cipher_->Key(slot), ranges, 3, out);
}

// The tag's length is tested before the comparison, so a short tag is never read past its end.
// CRYPTO_memcmp takes the same time wherever the bytes differ.
bool CipherStage::KeyCheckMatches(IOBlock* block, const uint8_t* key_data, int slot) {
  uint32_t length = 0;
  const uint8_t* check = block->FindTag(key_check::kTagName, &length);
  uint8_t mac[32];
  return check != nullptr && length == key_check::kBytes && KeyCheck(block, key_data, mac, slot) &&
         CRYPTO_memcmp(mac, check, key_check::kBytes) == 0;
}

// Without a key record to carry the index, the index goes into the fields itself: offset 0, then
// flags at 8, uncompressed length at 12 and length at 20, 28 bytes in all. The leading label sets
// this input apart from that of KeyCheck, which uses the same slot key.
bool CipherStage::EmptyCheck(const IOBlock* block, uint8_t out[32], int slot) {
  uint8_t fields[key_check::kEmptyFieldBytes];
  StoreLe64(fields, block->index);
  StoreLe32(fields + 8, block->flags & key_check::kCoveredFlags);
  StoreLe64(fields + 12, block->uncompressed_length);
  StoreLe64(fields + 20, block->length);
  const ByteRange ranges[] = {
      {reinterpret_cast<const uint8_t*>(key_check::kEmptyLabel), sizeof(key_check::kEmptyLabel)},
      {fields, sizeof(fields)}};
  return cipher_->Hmac(cipher_->Key(slot), ranges, 2, out);
}

// A block that has a payload or still carries a key record is refused before any HMAC is computed:
// such a block is not one that SealEmpty marks for the encryptor.
bool CipherStage::EmptyCheckMatches(IOBlock* block, int slot) {
  uint32_t length = 0;
  const uint8_t* check = block->FindTag(key_check::kTagName, &length);
  uint8_t mac[32];
  return check != nullptr && length == key_check::kBytes && block->length == 0 &&
         block->FindTag(kd::kTagName) == nullptr && EmptyCheck(block, mac, slot) &&
         CRYPTO_memcmp(mac, check, key_check::kBytes) == 0;
}

// The HMAC is computed into a local buffer first, so a failure there leaves the tag as it was.
// When the block already has a check, as in the re-encryptor, SetTag reuses its buffer and the
// copy replaces the old value.
bool CipherStage::SealEmpty(IOBlock* block, int slot) {
  uint8_t mac[32];
  if (!EmptyCheck(block, mac, slot)) return false;
  uint8_t* check = block->SetTag(key_check::kTagName, key_check::kBytes);
  if (check == nullptr) return false;
  std::memcpy(check, mac, key_check::kBytes);
  return true;
}

// The cipher's error text is fetched before anything else runs that might replace it.
BlockAction CipherStage::CipherStepFailed(IOBlock* block, IndexStyle style) {
  const std::string why = Cipher::LastError();
  const unsigned index = unsigned(block->index);
  const bool ignoring = context_->ignore_errors;
  Logger* log = context_->logger;
  const uint32_t src = LogSource::SourceEncryption;
  // Each stage prints the index in its own form.
  if (style == IndexStyle::kUpper)
    LOGGER_ERROR(log, src,
                 ignoring
                     ? "%s. Encryption failure at index 0x%08X by reason of \"%s\"... Ignoring..."
                     : "%s. Encryption failure at index 0x%08X by reason of \"%s\"...",
                 name_, index, why.c_str());
  else if (style == IndexStyle::kLower)
    LOGGER_ERROR(log, src,
                 ignoring
                     ? "%s. Encryption failure at index 0x%08x by reason of \"%s\"... Ignoring..."
                     : "%s. Encryption failure at index 0x%08x by reason of \"%s\"...",
                 name_, index, why.c_str());
  else
    LOGGER_ERROR(log, src,
                 ignoring
                     ? "%s. Encryption failure at index %08X by reason of \"%s\"... Ignoring..."
                     : "%s. Encryption failure at index %08X by reason of \"%s\"...",
                 name_, index, why.c_str());
  // A dropped block is reported as skipped sectors: 65536 source bytes at 512 bytes a sector add
  // 128. The test guards the division against a sector size of 0.
  if (ignoring) {
    if (block->sector_size) context_->AddSkipped(block->uncompressed_length / block->sector_size);
    return BlockAction::kRelease;
  }
  context_->RecordFirstError(kCipherFailed);
  return BlockAction::kKeep;
}

// The minimum key size is 0 unless a derived constructor raises it, and an unsigned size is never
// below 0, so in this file the master key test can fail only for the encryptor. The cipher must
// exist before IOWorker::Start, since Run uses it without a check.
int CipherStage::Start() {
  if (next_ == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::RequestCheck, "%s. Invalid cipher instance...",
                 name_);
    context_->RecordFirstError(kCipherFailed);
    return kStageInvalid;
  }
  if (!MakeCipher(name_)) return kStageInvalid;
  if (secrets_.master_key.size() < min_master_key_) {
    LOGGER_ERROR(context_->logger, LogSource::RequestCheck, "%s. Invalid masterkey size...", name_);
    context_->RecordFirstError(kCipherFailed);
    return kStageInvalid;
  }
  LOGGER_DEBUG(context_->logger, LogSource::RequestCheck,
               "%s. Encryption has been successfully initialized...", name_);
  return IOWorker::Start();
}

// Only a return of exactly 1 from DeriveKey counts as success.
bool CipherStage::DeriveOrStop(const CipherSecrets& secrets, int slot) {
  if (cipher_->DeriveKey(secrets.backup_token, secrets.disk_token, secrets.master_key, slot) == 1)
    return true;
  LOGGER_ERROR(context_->logger, LogSource::SourceEncryption, "%s. Cipher init failure \"%s\"...",
               name_, Cipher::LastError().c_str());
  // Nothing may pass untransformed: stop the chain and let the successor end.
  context_->RecordFirstError(kCipherFailed);
  context_->StopRunning();
  FinishRun(false);
  return false;
}

// Slot 0 is filled from secrets_ before the loop starts, because ProcessBlock takes Key(0) without
// asking whether it was derived. The cast selects the log text and nothing else.
int CipherStage::Run() {
  if (!DeriveOrStop(secrets_, 0)) return kStageInvalid;
  LOGGER_DEBUG(context_->logger, LogSource::SourceEncryption,
               dynamic_cast<Encryptor*>(this) ? "%s. Encryptor has started..."
                                              : "%s. Encryption has started...",
               name_);
  return RunStageLoop();
}

Encryptor::Encryptor(std::shared_ptr<IOContext> context, CipherSecrets secrets)
    : CipherStage(std::move(context), std::move(secrets)) {
  name_ = "Source-Side Encryptor";
  min_master_key_ = kd::kMinMasterKey;
}

// The thread has to end here rather than in the base destructor: by then this part of the object
// is gone, and the loop calls its ProcessBlock.
Encryptor::~Encryptor() { StopThread(); }

// Blocks without payload get only a check and keep the encrypted flag clear; blocks with payload
// get a key record, an encrypted payload and a check.
BlockAction Encryptor::ProcessBlock(IOBlock* block) {
  if (KeepsPlainPayload(block)) return BlockAction::kForward;
  if (block->length == 0) {
    // Nothing to encrypt, but its place and lengths are bound all the same: a receiver must
    // tell it from an encrypted block emptied on the way.
    if (empty_unchecked_) return BlockAction::kForward;
    if (SealEmpty(block, 0)) return BlockAction::kForward;
    return CipherStepFailed(block, IndexStyle::kUpper);
  }
  // Both tags are obtained before the payload is touched, so a shortage of memory leaves it in
  // plain form. The first pointer stays valid across the second SetTag because each tag owns a
  // separate buffer.
  uint8_t* key = block->SetTag(kd::kTagName, kd::kBytes);
  uint8_t* check = key ? block->SetTag(key_check::kTagName, key_check::kBytes) : nullptr;
  if (check == nullptr) {
    LOGGER_ERROR(context_->logger, LogSource::SourceEncryption,
                 "Source-Side Encryptor. Failed to allocate extension for index 0x%08X...",
                 unsigned(block->index));
    context_->RecordFirstError(kCipherNoMemory);
    return BlockAction::kKeep;
  }
  size_t out = 0;
  uint8_t mac[32];
  const uint64_t plain = block->length;
  // One random draw fills the wrap IV, block key and counter block. The order matters: CTR needs
  // the block key in the clear, and CFB then wraps it in place under the job key. Wrapping first
  // would encrypt the payload with bytes the receiver never recovers as its key.
  bool ok = RAND_bytes(key, int(kd::kWrapped + kd::kWrappedBytes)) == 1 &&
            cipher_->Ctr(key + kd::kBlockKey, key + kd::kBlockIv, block->data,
                         size_t(block->length), &out) &&
            cipher_->Cfb(cipher_->Key(0), key + kd::kWrapIv, key + kd::kWrapped, kd::kWrappedBytes,
                         true) &&
            out != 0;
  if (ok) {
    // These two values are written after the wrapping and stay readable, since the receiver
    // compares them with the block before it unwraps anything.
    StoreLe64(key + kd::kPlainLength, plain);
    StoreLe64(key + kd::kBlockIndex, block->index);
    // The check covers the block as it leaves: flags and length included.
    block->flags |= kBlockEncrypted;
    block->length = out < block->capacity ? out : block->capacity;
    ok = KeyCheck(block, key, mac);
  }
  if (ok) {
    std::memcpy(check, mac, key_check::kBytes);
    return BlockAction::kForward;
  }
  return CipherStepFailed(block, IndexStyle::kUpper);
}

Decryptor::Decryptor(std::shared_ptr<IOContext> context, CipherSecrets secrets)
    : CipherStage(std::move(context), std::move(secrets)) {
  name_ = "Target-Side Decryptor";
}

Decryptor::~Decryptor() { StopThread(); }

// Unwrapping and decryption come last, after the flag, the record and the HMAC have each been
// tested. A block with the encrypted flag but no payload is refused, because the encryptor never
// sets that flag on an empty block.
BlockAction Decryptor::ProcessBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  if (!(block->flags & kBlockEncrypted)) {
    if (KeepsPlainPayload(block)) return BlockAction::kForward;
    if (block->length == 0) {
      if (empty_unchecked_ || EmptyCheckMatches(block, 0)) return BlockAction::kForward;
      // An encrypted block stripped of its payload and flag, or one never sent: either way
      // nothing proves it came from the sender as it is.
      LOGGER_ERROR(logger, LogSource::RequestCheck,
                   "Target-Side Decryptor. Empty block at index 0x%08x fails its check...",
                   unsigned(block->index));
      context_->RecordFirstError(kCipherWrongSecrets);
      return BlockAction::kKeep;
    }
    // With encryption on, a plain payload is either a sender without it or a forged block.
    LOGGER_ERROR(logger, LogSource::RequestCheck,
                 "Target-Side Decryptor. Plain-text block at index 0x%08x...",
                 unsigned(block->index));
    context_->RecordFirstError(kCipherPlainBlock);
    return BlockAction::kKeep;
  }
  uint32_t key_length = 0;
  uint8_t* key = block->FindTag(kd::kTagName, &key_length);
  if (key == nullptr || block->length == 0) {
    LOGGER_ERROR(logger, LogSource::RequestCheck,
                 key ? "Target-Side Decryptor. No CipherText at index 0x%08x..."
                     : "Target-Side Decryptor. Not found keydata extention for index 0x%08x...",
                 unsigned(block->index));
    context_->RecordFirstError(kCipherFailed);
    return BlockAction::kKeep;
  }
  const char* bad = CheckKeyData(key, key_length, block->length, block->index);
  if (bad != nullptr) {
    LOGGER_ERROR(logger, LogSource::RequestCheck,
                 "Target-Side Decryptor. Invalid key data at index 0x%08x (%s)...",
                 unsigned(block->index), bad);
    context_->RecordFirstError(kCipherFailed);
    return BlockAction::kKeep;
  }
  // This has to run before the key is unwrapped: the HMAC covers the record in its wrapped form,
  // and the unwrapping below overwrites it in place.
  if (!KeyCheckMatches(block, key, 0)) {
    LOGGER_ERROR(logger, LogSource::RequestCheck,
                 "Target-Side Decryptor. Block at index 0x%08x fails its check (other secrets, or "
                 "changed on the way)...",
                 unsigned(block->index));
    context_->RecordFirstError(kCipherWrongSecrets);
    return BlockAction::kKeep;
  }
  size_t out = 0;
  bool ok = cipher_->Cfb(cipher_->Key(0), key + kd::kWrapIv, key + kd::kWrapped, kd::kWrappedBytes,
                         false) &&
            cipher_->Ctr(key + kd::kBlockKey, key + kd::kBlockIv, block->data,
                         size_t(block->length), &out) &&
            out != 0;
  if (ok) {
    // Only the encrypted bit is cleared; the compression bits stay. A snappy payload arrives with
    // flags 2 + 16 = 18 and leaves with 2.
    block->flags &= ~kBlockEncrypted;
    block->length = out < block->capacity ? out : block->capacity;
    return BlockAction::kForward;
  }
  return CipherStepFailed(block, IndexStyle::kLower);
}

// The old secrets go to the base class and so end up in slot 0; the new ones are kept here for
// slot 1.
Reencryptor::Reencryptor(std::shared_ptr<IOContext> context, CipherSecrets old_secrets,
                         CipherSecrets new_secrets)
    : CipherStage(std::move(context), std::move(old_secrets)),
      new_secrets_(std::move(new_secrets)) {
  name_ = "Backup-Side Reeecryptor";
}

Reencryptor::~Reencryptor() {
  StopThread();
  WipeSecrets(&new_secrets_);
}

// Slot 1 is derived first because the base Run fills slot 0 and then enters the loop, where both
// keys are needed from the first block on.
int Reencryptor::Run() {
  if (!DeriveOrStop(new_secrets_, 1)) return kStageInvalid;
  return CipherStage::Run();
}

// The payload, flags and lengths stay as they are; only the wrap IV, the wrapped key and the check
// change. Each check is verified under slot 0 before a new one is made under slot 1, so an altered
// block cannot gain a valid check here.
BlockAction Reencryptor::ProcessBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  if (!(block->flags & kBlockEncrypted)) {
    if (block->length == 0) {
      // A checked empty block keeps its check under the new secrets.
      if (block->FindTag(key_check::kTagName) == nullptr) return BlockAction::kForward;
      if (!EmptyCheckMatches(block, 0)) {
        LOGGER_ERROR(logger, LogSource::SourceEncryption,
                     "Backup-Side Reeecryptor. Block at index %08X fails its check under the old "
                     "secrets...",
                     unsigned(block->index));
        context_->RecordFirstError(kCipherWrongSecrets);
        return BlockAction::kKeep;
      }
      if (SealEmpty(block, 1)) return BlockAction::kForward;
      return CipherStepFailed(block, IndexStyle::kBare);
    }
    if (context_->ignore_errors) {
      LOGGER_ERROR(logger, LogSource::SourceEncryption,
                   "Backup-Side Reeecryptor. Plain-text block at index %08X... Ignoring...",
                   unsigned(block->index));
      if (block->sector_size) context_->AddSkipped(block->uncompressed_length / block->sector_size);
      return BlockAction::kRelease;
    }
    LOGGER_ERROR(logger, LogSource::SourceEncryption,
                 "Backup-Side Reeecryptor. Plain-text block at index %08X...",
                 unsigned(block->index));
    context_->RecordFirstError(kCipherPlainBlock);
    return BlockAction::kKeep;
  }
  uint32_t key_length = 0;
  uint8_t* key = block->FindTag(kd::kTagName, &key_length);
  if (key == nullptr || CheckKeyData(key, key_length, block->length, block->index) != nullptr) {
    LOGGER_ERROR(logger, LogSource::SourceEncryption,
                 "Backup-Side Reeecryptor. Not found keydata extention for index %08X...",
                 unsigned(block->index));
    context_->RecordFirstError(kCipherFailed);
    return BlockAction::kKeep;
  }
  if (!KeyCheckMatches(block, key, 0)) {
    LOGGER_ERROR(
        logger, LogSource::SourceEncryption,
        "Backup-Side Reeecryptor. Block at index %08X fails its check under the old secrets...",
        unsigned(block->index));
    context_->RecordFirstError(kCipherWrongSecrets);
    return BlockAction::kKeep;
  }
  uint8_t mac[32];
  // Cannot be null, and has room for the copy below: KeyCheckMatches has just found this tag with
  // the exact length.
  uint8_t* check = block->FindTag(key_check::kTagName);
  // The old wrap IV is needed to unwrap, so a fresh one is drawn only afterwards. The HMAC comes
  // last, under slot 1, because it must cover the new IV and the newly wrapped key.
  const bool ok = cipher_->Cfb(cipher_->Key(0), key + kd::kWrapIv, key + kd::kWrapped,
                               kd::kWrappedBytes, false) &&
                  RAND_bytes(key + kd::kWrapIv, int(kd::kWrapped)) == 1 &&
                  cipher_->Cfb(cipher_->Key(1), key + kd::kWrapIv, key + kd::kWrapped,
                               kd::kWrappedBytes, true) &&
                  KeyCheck(block, key, mac, 1);
  if (!ok) return CipherStepFailed(block, IndexStyle::kBare);
  std::memcpy(check, mac, key_check::kBytes);
  return BlockAction::kForward;
}
