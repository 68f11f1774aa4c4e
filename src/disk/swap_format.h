// Linux swap space signature: the last 10 bytes of the first page (page size P) read
// "SWAPSPACE2" (or the old "SWAP-SPACE"); the swap data follows the first page.
#pragma once

#include <cstdint>

namespace swap_format {
constexpr uint32_t kSignatureLength = 10;
constexpr char kSignature[] = "SWAPSPACE2";
constexpr char kSignatureOld[] = "SWAP-SPACE";
constexpr uint32_t kFirstPageSize = 4096;
constexpr uint64_t kMaxPageSize = 0x40000000;  // 1 GiB
}  // namespace swap_format
