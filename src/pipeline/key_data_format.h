// "KEY_DATA", the per-block key record of an encrypted block (tag and channel metadata entry):
// wrap IV[16] | block IV[16] | block key[16] | u64 plain length | u64 block index; host order.
// Bytes 16-47 are wrapped with AES-128-CFB128 under the job's derived key and the wrap IV.
#pragma once

#include <cstddef>
#include <cstdint>

namespace key_data {
constexpr char kTagName[] = "KEY_DATA";
constexpr size_t kBytes = 64;
constexpr size_t kWrapIv = 0;
constexpr size_t kBlockIv = 16;
constexpr size_t kBlockKey = 32;
constexpr size_t kWrapped = 16;       // first wrapped byte
constexpr size_t kWrappedBytes = 32;
constexpr size_t kPlainLength = 48;  // u64
constexpr size_t kBlockIndex = 56;   // u64
constexpr size_t kKeyBytes = 16;
// The encryptor refuses shorter master keys.
constexpr size_t kMinMasterKey = 42;
}  // namespace key_data

// "KEY_CHECK", carried beside KEY_DATA: HMAC-SHA256 under the derived key over the 64 KEY_DATA
// bytes as sent, first 16 bytes. A receiver whose secrets differ sees it fail before it unwraps.
namespace key_check {
constexpr char kTagName[] = "KEY_CHECK";
constexpr size_t kBytes = 16;
}  // namespace key_check
