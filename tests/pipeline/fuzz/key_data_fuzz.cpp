// Fuzzes the checks of a received key record and the decryption of whatever it wraps.
#include <cstdint>
#include <cstring>
#include <vector>

#include "pipeline/cipher.h"
#include "pipeline/encryption_stages.h"
#include "pipeline/key_data_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16) return 0;
  uint64_t length, index;
  std::memcpy(&length, data, 8);
  std::memcpy(&index, data + 8, 8);
  std::vector<uint8_t> record(data + 16, data + size);
  const uint32_t record_length = static_cast<uint32_t>(
      record.size() > key_data::kBytes ? key_data::kBytes + 1 : record.size());
  if (CheckKeyData(record.data(), record_length, length, index) != nullptr) return 0;
  // A record that passes unwraps and opens a payload of its stated length.
  static Cipher cipher;
  static bool derived = cipher.DeriveKey("backup", "disk", "master-key", 0) == 1;
  if (!derived) return 0;
  cipher.Cfb(cipher.Key(0), record.data(), record.data() + key_data::kWrapped,
             key_data::kWrappedBytes, false);
  std::vector<uint8_t> payload(static_cast<size_t>(length % 65536));
  size_t out = 0;
  cipher.Ctr(record.data() + key_data::kBlockKey, record.data() + key_data::kBlockIv,
             payload.data(), payload.size(), &out);
  return 0;
}
