// The cipher context of one encryption stage and the keys it derives from the job's secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_st EVP_MAC;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

// PBKDF2 parameters of the derived key; every worker that encrypts or decrypts uses the same.
constexpr int kCipherKdfIterations = 1000;
constexpr size_t kCipherSaltBytes = 32;
extern const uint8_t kCipherSalt[kCipherSaltBytes];

// One run of bytes that a check covers.
struct ByteRange {
  const uint8_t* data;
  size_t size;
};

class Cipher {
 public:
  Cipher();
  virtual ~Cipher();
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;

  bool Valid() const { return ctx_ != nullptr && mac_ctx_ != nullptr; }
  // PBKDF2-HMAC-SHA1 over a + b + c into key slot 0 or 1. 1 on success, 0 on failure.
  int DeriveKey(const std::string& a, const std::string& b, const std::string& c, int slot);
  const uint8_t* Key(int slot) const { return keys_[slot]; }

  // AES-128-CTR (encrypt and decrypt are the same) in place; false on failure.
  bool Ctr(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t n, size_t* out);
  // AES-128-CFB128 in place; false on failure.
  bool Cfb(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t n, bool encrypt);

  // HMAC-SHA256 under a 16-byte key over the ranges in order; false on failure.
  bool Hmac(const uint8_t* key, const ByteRange* ranges, size_t count, uint8_t out[32]);

  // OpenSSL's text for its last error.
  static std::string LastError();

 private:
  EVP_CIPHER_CTX* ctx_;
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* mac_ctx_ = nullptr;
  uint8_t keys_[2][16] = {};
};
