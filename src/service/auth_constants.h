// Values a management server must share with the service to make request tokens
// and install keys. Changing any of them invalidates every token and key in use.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixed text, the first input of every request MAC (exactly 27 bytes, no terminator).
constexpr char kRequestMacPrefix[] = "Ferrovan-Request-Auth-Key-1";
constexpr size_t kRequestMacPrefixLength = 27;
static_assert(sizeof(kRequestMacPrefix) - 1 == kRequestMacPrefixLength,
              "MAC prefix must be 27 bytes");

// PBKDF2-HMAC-SHA512 iterations that turn the "-b" password into the install key.
constexpr uint32_t kKeyBindIterations = 100000;
