// "KEY_DATA", the per-block key record of an encrypted block (tag and channel metadata entry):
// wrap IV[16] | block IV[16] | block key[16] | u64 plain length | u64 block index; host order.
// Bytes 16-47 are wrapped with AES-128-CFB128 under the job's derived key and the wrap IV.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pipeline/io_block.h"

namespace key_data {
constexpr char kTagName[] = "KEY_DATA";
constexpr size_t kBytes = 64;
constexpr size_t kWrapIv = 0;
constexpr size_t kBlockIv = 16;
constexpr size_t kBlockKey = 32;
constexpr size_t kWrapped = 16;  // first wrapped byte
constexpr size_t kWrappedBytes = 32;
constexpr size_t kPlainLength = 48;  // u64
constexpr size_t kBlockIndex = 56;   // u64
constexpr size_t kKeyBytes = 16;
// The encryptor refuses shorter master keys.
constexpr size_t kMinMasterKey = 42;
}  // namespace key_data

// "KEY_CHECK", carried beside KEY_DATA: the first 16 bytes of HMAC-SHA256 under the derived key
// over the block as sent: KEY_DATA[64] | u32 flags & kCoveredFlags | u64 uncompressed length |
// u64 payload length | the payload (ciphertext); integers little-endian. Other secrets, or any
// byte changed on the way, make it fail before anything is unwrapped.
namespace key_check {
constexpr char kTagName[] = "KEY_CHECK";
constexpr size_t kBytes = 16;
constexpr uint32_t kCoveredFlags = kBlockZero | kBlockCompressionMask | kBlockEncrypted;
constexpr size_t kFieldBytes = 20;  // flags, uncompressed length, payload length
// A block without payload (a zero block) has no key record: its check covers
// kEmptyLabel | u64 index | u32 flags & kCoveredFlags | u64 uncompressed length | u64 length (0).
constexpr char kEmptyLabel[] = "KEY_CHECK empty block";
constexpr size_t kEmptyFieldBytes = 28;
}  // namespace key_check
