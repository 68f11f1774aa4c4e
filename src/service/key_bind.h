// Installation identity: the IDs file, the install key (KeyBind) and the request MACs
// made with it (request tokens and the handler tokens of spawned processes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// IDs file "qmsvc.id": bytes 0-35 the upper-case uuid text, byte 36 '\n',
// bytes 37-100 the raw install key. A key counts only when the file is exactly 101 bytes.
constexpr size_t kIdsUuidLength = 36;
constexpr size_t kIdsKeyOffset = 37;
constexpr size_t kIdsFileKeyedLength = 101;

constexpr size_t kKeyBindLength = 64;     // install key bytes
constexpr size_t kRequestMacLength = 64;  // HMAC-SHA512 output
constexpr size_t kMinTokenLength = 32;    // shorter tokens are refused without a MAC
// Largest serialized type-2 request a MAC is made over.
constexpr size_t kMaxSignedRequestSize = 262144;
// "XX:XX:...": 64 pairs of upper-case hex digits joined by ':'.
constexpr size_t kHandlerTokenTextLength = kRequestMacLength * 3 - 1;

// The 64-byte per-installation key; wiped when destroyed.
class KeyBind {
 public:
  KeyBind();
  KeyBind(const uint8_t* bytes, size_t length);  // length must be kKeyBindLength
  ~KeyBind();
  KeyBind(const KeyBind&) = delete;
  KeyBind& operator=(const KeyBind&) = delete;

  const uint8_t* Data() const { return bytes_; }
  uint8_t* MutableData() { return bytes_; }
  static constexpr size_t Length() { return kKeyBindLength; }

 private:
  uint8_t bytes_[kKeyBindLength];
};

// Text form of a handler token (kHandlerTokenTextLength characters).
using HandlerToken = std::string;

// Writes a file that holds a secret: a flushed temporary file created 0600, renamed over
// `path`, so that a failure keeps the old file. 0 or errno.
int ReplaceSecretFile(const char* path, const void* data, size_t size);

// Writes "qmsvc.id" (0600) with a fresh uuid only; messages go to stderr. False on failure.
bool CreateIdsFile(std::string* uuid);
// Reads "qmsvc.id", creating it when missing. *key stays empty unless the file is
// exactly 101 bytes. False (with a stderr message) when the file cannot be read or is
// shorter than 36 bytes.
bool ReadIdsFile(std::string* uuid, std::unique_ptr<KeyBind>* key);
// Derives a new key from the password (none or empty: 64 random bytes) and stores it in
// "qmsvc.id" after the uuid; *uuid receives the installation's uuid. Null on failure.
std::unique_ptr<KeyBind> GenerateKeyBind(std::string* uuid, const uint8_t* password,
                                         size_t passwordLength);
// PBKDF2-HMAC-SHA512(password, salt = uuid text, kKeyBindIterations) into key.
bool DeriveKeyBind(const uint8_t* password, size_t passwordLength, const std::string& uuid,
                   KeyBind* key);

// MAC of a request that is signed by id and type: HMAC-SHA512(key; prefix, id, type LE32).
bool ComputeRequestMac(const KeyBind& key, const std::string& id, uint32_t type,
                       uint8_t mac[kRequestMacLength]);
// MAC of a whole serialized request (type 2, token field cleared): HMAC-SHA512(key; prefix, bytes).
bool ComputeWholeRequestMac(const KeyBind& key, const uint8_t* serialized, size_t length,
                            uint8_t mac[kRequestMacLength]);
// Constant-time comparison of a received token with a MAC; false unless both are 64 bytes and
// equal.
bool TokenMatches(const std::string& token, const uint8_t mac[kRequestMacLength]);

// Handler token of a spawned process: the MAC of (id, type 15) as "XX:XX:...".
bool ComputeHandlerToken(const KeyBind& key, const std::string& id, HandlerToken* out);
void FormatHandlerToken(const uint8_t mac[kRequestMacLength], HandlerToken* out);
// Back from the text to the 64 bytes; false for anything but the exact form.
bool ParseHandlerToken(const std::string& text, uint8_t mac[kRequestMacLength]);
