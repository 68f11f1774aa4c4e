// Installation identity and request MACs.
#include "service/key_bind.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "common/file_ops.h"
#include "common/settings.h"
#include "platform/env.h"
#include "service/auth_constants.h"

// Keeps the installation's uuid and key in the IDs file and computes HMAC-SHA512 values over
// requests with that key. GenerateKeyBind takes the stored uuid or creates one, derives the key
// from a password with the uuid as salt, and stores both; ReadIdsFile returns them later. Writes
// go through ReplaceSecretFile, which swaps in a complete file by rename. The MAC functions share
// HmacParts, and a handler token is such a MAC in text form, which ParseHandlerToken turns back
// into bytes.
KeyBind::KeyBind() { std::memset(bytes_, 0, sizeof(bytes_)); }

// A null pointer or a wrong length is not reported and leaves the bytes zeroed, so callers check
// the length first, as ReadIdsFile does through the file size.
KeyBind::KeyBind(const uint8_t* bytes, size_t length) {
  std::memset(bytes_, 0, sizeof(bytes_));
  if (bytes && length == kKeyBindLength) std::memcpy(bytes_, bytes, kKeyBindLength);
}

// A plain memset could be optimised away here because the object is about to end; OPENSSL_cleanse
// is not.
KeyBind::~KeyBind() { OPENSSL_cleanse(bytes_, sizeof(bytes_)); }

namespace {

// 16 random bytes as upper-case 8-4-4-4-12 text.
bool NewUuidText(std::string* out) {
  uint8_t b[16];
  if (Env::Current()->RandomBytes(b, sizeof(b)) != 0) return false;
  // 16 bytes give 32 digits and 4 dashes, so kIdsUuidLength has to be 36; the extra place holds
  // the terminator.
  char text[kIdsUuidLength + 1];
  std::snprintf(text, sizeof(text),
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  out->assign(text, kIdsUuidLength);
  return true;
}

// Replaces the IDs file whole, so that a failed write keeps the old identity. 0 or errno.
int ReplaceIdsFile(const std::string& uuid, const KeyBind* key) {
  // The layout is the uuid, a newline and the raw key bytes. ReadIdsFile takes the key from the
  // fixed kIdsKeyOffset and does not search for the newline, so both places must change together.
  std::string data = uuid;
  if (key) {
    data.push_back('\n');
    data.append(reinterpret_cast<const char*>(key->Data()), kKeyBindLength);
  }
  int err = ReplaceSecretFile(kIdsFileName, data.data(), data.size());
  OPENSSL_cleanse(&data[0], data.size());
  return err;
}

}  // namespace

// Returns 0 or an errno value. The file at path stays untouched until the rename, which replaces
// it in one step, so a reader sees either the old content or the new.
int ReplaceSecretFile(const char* path, const void* data, size_t size) {
  std::string tmp = std::string(path) + ".tmp";
  // A leftover temporary entry goes first; the new one is created afresh, so that a
  // link planted under its name is never followed and never receives the secret.
  UnlinkRetry(tmp.c_str(), true);
  int fd = OpenRetry(tmp.c_str(), kOpenCreateNew, false, kFileRetryAttempts, kFileModeSecret);
  if (fd < 0) return errno;
  Env* env = Env::Current();
  // The umask may have narrowed the rights further; never wider than owner only.
  env->Fchmod(fd, kFileModeSecret);
  int err = 0;
  // A short write may leave errno at 0; EIO then stands in, so that a failure is never returned as
  // 0.
  if (WriteRetry(fd, data, size) != static_cast<int64_t>(size)) err = errno ? errno : EIO;
  // The data must reach the disk before the rename, or a crash could leave the final name pointing
  // at an incomplete file.
  if (err == 0 && env->Fsync(fd) != 0) err = errno ? errno : EIO;
  // The descriptor is closed on every path, but an earlier error takes precedence over one from
  // closing.
  if (CloseFile(fd) != 0 && err == 0) err = errno ? errno : EIO;
  if (err == 0 && RenameRetry(tmp.c_str(), path) != 0) err = errno ? errno : EIO;
  if (err != 0) UnlinkRetry(tmp.c_str(), true);
  return err;
}

// Writes a file with a uuid alone, so a key stored there before is lost. *uuid is set only once
// the file is in place.
bool CreateIdsFile(std::string* uuid) {
  std::string id;
  if (!NewUuidText(&id)) {
    std::fprintf(stderr, "Failed to create IDs config file \"%s\" (%d)...\n", kIdsFileName, EIO);
    return false;
  }
  // Written through a fresh temporary file: a link left under the name is replaced,
  // never followed.
  int err = ReplaceSecretFile(kIdsFileName, id.data(), id.size());
  if (err != 0) {
    if (err == EIO || err == ENOSPC || err == EDQUOT)
      std::fprintf(stderr, "Failed to write UUID to IDs config file \"%s\"...\n", kIdsFileName);
    else
      std::fprintf(stderr, "Failed to create IDs config file \"%s\" (%d)...\n", kIdsFileName, err);
    return false;
  }
  *uuid = id;
  return true;
}

// The key argument may be null. A file without a key is still a success and leaves *key empty, so
// callers must test the pointer as well as the result.
bool ReadIdsFile(std::string* uuid, std::unique_ptr<KeyBind>* key) {
  if (key) key->reset();
  struct stat st;
  if (StatRetry(kIdsFileName, &st) != 0) {
    // Only a missing file leads to a new identity here; after any other error the old one may
    // still exist and must not be overwritten.
    if (errno != ENOENT) {
      std::fprintf(stderr, "Failed to open IDs config file \"%s\" (%d)...\n", kIdsFileName, errno);
      return false;
    }
    return CreateIdsFile(uuid);
  }
  int fd = OpenRetry(kIdsFileName, kOpenRead, false, kFileRetryAttempts);
  if (fd < 0) {
    std::fprintf(stderr, "Failed to open IDs config file \"%s\" (%d)...\n", kIdsFileName, errno);
    return false;
  }
  // One byte more than a keyed file holds tells a longer file apart.
  uint8_t buf[kIdsFileKeyedLength + 1];
  int64_t n = ReadRetry(fd, buf, sizeof(buf));
  // Saved at once, because closing the file may change errno before the message is printed.
  int err = errno;
  CloseFile(fd);
  if (n < static_cast<int64_t>(kIdsUuidLength)) {
    std::fprintf(stderr, "Failed to read IDs config file \"%s\" (%ld %d)...\n", kIdsFileName,
                 static_cast<long>(n), n < 0 ? err : 0);
    OPENSSL_cleanse(buf, sizeof(buf));
    return false;
  }
  // A zero byte ends the text early, so the uuid can come out short or even empty; GenerateKeyBind
  // tests for the empty case.
  size_t idLen = strnlen(reinterpret_cast<const char*>(buf), kIdsUuidLength);
  uuid->assign(reinterpret_cast<const char*>(buf), idLen);
  // The key is taken only at the exact keyed length. A file cut short within the key, or a longer
  // one, yields its uuid without a key.
  if (n == static_cast<int64_t>(kIdsFileKeyedLength) && key) {
    key->reset(new (std::nothrow) KeyBind(buf + kIdsKeyOffset, kKeyBindLength));
    if (!*key) {
      std::fprintf(stderr, "Memory allocation failure...\n");
      OPENSSL_cleanse(buf, sizeof(buf));
      return false;
    }
  }
  OPENSSL_cleanse(buf, sizeof(buf));
  return true;
}

// With the uuid as salt, the same password gives different keys on two installations. Changing the
// uuid or kKeyBindIterations makes the stored key impossible to reproduce from its password.
bool DeriveKeyBind(const uint8_t* password, size_t passwordLength, const std::string& uuid,
                   KeyBind* key) {
  // Gives the call a valid address when password is null; the length must then be 0, as only one
  // byte is there.
  static const uint8_t kEmpty = 0;
  return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password ? password : &kEmpty),
                           static_cast<int>(passwordLength),
                           reinterpret_cast<const unsigned char*>(uuid.data()),
                           static_cast<int>(uuid.size()), static_cast<int>(kKeyBindIterations),
                           EVP_sha512(), static_cast<int>(kKeyBindLength), key->MutableData()) == 1;
}

// Returns null on failure and sets *uuid only on success. A readable uuid is kept while its key is
// replaced, so MACs made with the former key no longer match.
std::unique_ptr<KeyBind> GenerateKeyBind(std::string* uuid, const uint8_t* password,
                                         size_t passwordLength) {
  std::unique_ptr<KeyBind> old;
  std::string id;
  if (!ReadIdsFile(&id, &old) || id.empty()) {
    if (!CreateIdsFile(&id)) return nullptr;
  }
  old.reset();
  uint8_t random[kKeyBindLength];
  // Without a password the key comes from random bytes that are wiped below, so it cannot be
  // derived again and the stored copy is the only lasting one.
  if (!password || passwordLength == 0) {
    if (Env::Current()->RandomBytes(random, sizeof(random)) != 0) {
      std::fprintf(stderr, "Failed to generate random password...\n");
      return nullptr;
    }
    password = random;
    passwordLength = sizeof(random);
  }
  std::unique_ptr<KeyBind> key(new (std::nothrow) KeyBind());
  if (!key) {
    OPENSSL_cleanse(random, sizeof(random));
    std::fprintf(stderr, "Memory allocation failure...\n");
    return nullptr;
  }
  bool derived = DeriveKeyBind(password, passwordLength, id, key.get());
  // Wiped before the result is tested, so that both outcomes are covered; password may point into
  // this buffer and must not be used afterwards.
  OPENSSL_cleanse(random, sizeof(random));
  if (!derived) {
    std::fprintf(stderr, "Failed to generate key...\n");
    return nullptr;
  }
  // Appending to a bare uuid and rewriting give the same bytes; the file is always
  // replaced whole so that a failed write cannot leave a half key behind.
  if (ReplaceIdsFile(id, key.get()) != 0) {
    std::fprintf(stderr, "Failed to store key...\n");
    return nullptr;
  }
  *uuid = id;
  return key;
}

namespace {

// The parts are hashed one after another with no separator, so "ab" and "c" give the same MAC as
// "a" and "bc". Callers must keep the boundaries clear themselves. The second and third part may
// be null if their length is 0.
bool HmacParts(const KeyBind& key, const void* a, size_t aLen, const void* b, size_t bLen,
               const void* c, size_t cLen, uint8_t mac[kRequestMacLength]) {
  EVP_MAC* algo = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!algo) return false;
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(algo);
  // The context holds its own reference to the algorithm, so this one can be dropped at once.
  EVP_MAC_free(algo);
  if (!mctx) return false;
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_end()};
  size_t outLen = 0;
  bool ok = EVP_MAC_init(mctx, key.Data(), kKeyBindLength, params) == 1 &&
            EVP_MAC_update(mctx, static_cast<const unsigned char*>(a), aLen) == 1 &&
            (bLen == 0 || EVP_MAC_update(mctx, static_cast<const unsigned char*>(b), bLen) == 1) &&
            (cLen == 0 || EVP_MAC_update(mctx, static_cast<const unsigned char*>(c), cLen) == 1) &&
            EVP_MAC_final(mctx, mac, &outLen, kRequestMacLength) == 1 &&
            outLen == kRequestMacLength;
  EVP_MAC_CTX_free(mctx);
  return ok;
}

}  // namespace

bool ComputeRequestMac(const KeyBind& key, const std::string& id, uint32_t type,
                       uint8_t mac[kRequestMacLength]) {
  // Fixed byte order keeps the MAC the same on every machine: type 15 becomes 0F 00 00 00. Being
  // always four bytes long, it also marks where the id ends.
  const uint8_t le[4] = {static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                         static_cast<uint8_t>(type >> 16), static_cast<uint8_t>(type >> 24)};
  return HmacParts(key, kRequestMacPrefix, kRequestMacPrefixLength, id.data(), id.size(), le,
                   sizeof(le), mac);
}

// Covers the bytes exactly as given; the checking side needs those same bytes, as serializing an
// equal message again may produce others.
bool ComputeWholeRequestMac(const KeyBind& key, const uint8_t* serialized, size_t length,
                            uint8_t mac[kRequestMacLength]) {
  return HmacParts(key, kRequestMacPrefix, kRequestMacPrefixLength, serialized, length, nullptr, 0,
                   mac);
}

bool TokenMatches(const std::string& token, const uint8_t mac[kRequestMacLength]) {
  // The comparison reads kRequestMacLength bytes from both sides, so a shorter token must be
  // refused first. The token is the raw MAC here, not its text form.
  if (token.size() != kRequestMacLength) return false;
  return CRYPTO_memcmp(token.data(), mac, kRequestMacLength) == 0;
}

// Each byte becomes two upper-case digits with colons between them: A5 0F gives "A5:0F", and 64
// bytes give 64 * 3 - 1 = 191 characters.
void FormatHandlerToken(const uint8_t mac[kRequestMacLength], HandlerToken* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->clear();
  out->reserve(kHandlerTokenTextLength);
  for (size_t i = 0; i < kRequestMacLength; ++i) {
    if (i) out->push_back(':');
    out->push_back(kHex[mac[i] >> 4]);
    out->push_back(kHex[mac[i] & 0xF]);
  }
}

bool ComputeHandlerToken(const KeyBind& key, const std::string& id, HandlerToken* out) {
  uint8_t mac[kRequestMacLength];
  // The type is part of the MAC, so whoever checks this token must compute it with 15 as well.
  if (!ComputeRequestMac(key, id, 15, mac)) return false;
  FormatHandlerToken(mac, out);
  OPENSSL_cleanse(mac, sizeof(mac));
  return true;
}

// Accepts exactly what FormatHandlerToken writes, so lower-case digits are refused. On false, mac
// may already be partly filled and must not be used.
bool ParseHandlerToken(const std::string& text, uint8_t mac[kRequestMacLength]) {
  if (text.size() != kHandlerTokenTextLength) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < kRequestMacLength; ++i) {
    // Byte i has its digits at 3i and 3i + 1 and its colon just before them: for byte 2 these are
    // 6, 7 and 5. The length test above keeps the indexes in range.
    size_t p = i * 3;
    if (i && text[p - 1] != ':') return false;
    int hi = nibble(text[p]), lo = nibble(text[p + 1]);
    if (hi < 0 || lo < 0) return false;
    mac[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}
