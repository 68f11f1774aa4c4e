/*
 * Derives 16-byte keys from secrets and runs AES-128 and HMAC-SHA256 through OpenSSL. DeriveKey
 * fills a key slot, but Ctr, Cfb and Hmac take their key as a pointer and do not look at the slots
 * themselves. Both AES modes share one context that is set up afresh on each call, so one instance
 * must not serve two threads at once.
 */
#include "pipeline/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <vector>

// Goes into every derived key: with one byte changed, data encrypted under the earlier keys no
// longer decrypts.
const uint8_t kCipherSalt[kCipherSaltBytes] = {
    0x46, 0x65, 0x72, 0x72, 0x6f, 0x76, 0x61, 0x6e, 0x2d, 0x62, 0x6c, 0x6f, 0x63, 0x6b, 0x2d, 0x6b,
    0x65, 0x79, 0x2d, 0x73, 0x61, 0x6c, 0x74, 0x9d, 0x31, 0xc4, 0x07, 0x5e, 0xa2, 0x68, 0xf3, 0x1b};

Cipher::Cipher() : ctx_(EVP_CIPHER_CTX_new()) {
  mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac_) mac_ctx_ = EVP_MAC_CTX_new(mac_);
}

Cipher::~Cipher() {
  EVP_MAC_CTX_free(mac_ctx_);
  EVP_MAC_free(mac_);
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(keys_, sizeof(keys_));
}

int Cipher::DeriveKey(const std::string& a, const std::string& b, const std::string& c, int slot) {
  if (ctx_ == nullptr || slot < 0 || slot > 1) return 0;
  std::string password = a + b + c;
  // The 16 key bytes fit into one 20-byte SHA-1 result, so PBKDF2 computes a single output block.
  int rc =
      PKCS5_PBKDF2_HMAC(password.data(), int(password.size()), kCipherSalt, int(kCipherSaltBytes),
                        kCipherKdfIterations, EVP_sha1(), int(sizeof(keys_[slot])), keys_[slot]);
  // Wipes the joined secrets before the string's memory is released.
  OPENSSL_cleanse(&password[0], password.size());
  return rc == 1 ? 1 : 0;
}

bool Cipher::Ctr(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t n, size_t* out) {
  *out = 0;
  // OpenSSL takes the length as an int, so a larger n would be cut by the cast below.
  if (ctx_ == nullptr || n > size_t(INT_MAX)) return false;
  int len = 0, tail = 0;
  // The counter restarts at iv on each call. To continue a run after 32 bytes, the caller must
  // pass an iv advanced by 2.
  if (EVP_EncryptInit_ex(ctx_, EVP_aes_128_ctr(), nullptr, key, iv) != 1) return false;
  if (EVP_EncryptUpdate(ctx_, data, &len, data, int(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx_, data + len, &tail) != 1) return false;
  *out = size_t(len) + size_t(tail);
  return true;
}

bool Cipher::Cfb(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t n, bool encrypt) {
  if (ctx_ == nullptr) return false;
  int len = 0, tail = 0;
  // Unlike in CTR, the direction matters: CFB feeds back ciphertext, which is the output when
  // encrypting and the input when decrypting.
  if (EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
    return false;
  if (EVP_CipherUpdate(ctx_, data, &len, data, int(n)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx_, data + len, &tail) != 1) return false;
  return size_t(len + tail) == n;
}

bool Cipher::Hmac(const uint8_t* key, const ByteRange* ranges, size_t count, uint8_t out[32]) {
  if (mac_ctx_ == nullptr) return false;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(mac_ctx_, key, sizeof(keys_[0]), params) != 1) return false;
  // The ranges are hashed as one stream, so how the bytes are divided among them does not change
  // the result.
  for (size_t i = 0; i < count; ++i)
    if (ranges[i].size && EVP_MAC_update(mac_ctx_, ranges[i].data, ranges[i].size) != 1)
      return false;
  size_t n = 0;
  return EVP_MAC_final(mac_ctx_, out, &n, 32) == 1 && n == 32;
}

std::string Cipher::LastError() {
  char text[256];
  // Takes the oldest entry off this thread's error queue, so a second call gives the next one.
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown";
  ERR_error_string_n(e, text, sizeof(text));
  return text;
}
