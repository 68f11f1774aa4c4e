// GUIDs and other 16-byte identifiers in their 36-character text form
// (8-4-4-4-12 hexadecimal digits, "-" at positions 8, 13, 18 and 23).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Characters of the text form, and the buffer that holds it with its terminator.
constexpr size_t kGuidTextLength = 36;
constexpr size_t kGuidTextBufferSize = 37;

// Fills `out` from the text. With windowsLayout the first three groups are
// stored as little-endian 32-, 16- and 16-bit numbers; without it every byte
// follows the text from left to right. Malformed text (not 36 characters, a
// separator other than "-", a character that is not a hexadecimal digit)
// leaves 16 zero bytes and gives false. Both letter cases are accepted.
bool ParseGuidText(const char* text, size_t length, uint8_t out[16], bool windowsLayout);
bool ParseGuidText(const std::string& text, uint8_t out[16], bool windowsLayout);

// Writes the lower-case text form of `bytes` into `out` (at least 37 bytes):
// with windowsLayout the first three groups are read as little-endian numbers
// (the inverse of ParseGuidText with the same flag). Returns 36, or -1 when
// the buffer is too small.
int FormatGuidText(char* out, size_t outSize, const uint8_t bytes[16], bool windowsLayout);
std::string FormatGuidText(const uint8_t bytes[16], bool windowsLayout);
