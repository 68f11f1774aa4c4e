/*
 * Checks the conversion between GUID text and 16 bytes in both byte layouts, text order and
 * Windows order. Python's uuid module serves as the independent reference for random values, while
 * fixed strings cover malformed text, letter case and a buffer that is too small. Byte results are
 * compared as hex strings made by Hex, so a failure prints readable values.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/guid.h"

namespace {

std::string Hex(const uint8_t* b, size_t n) {
  std::string s;
  char x[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(x, sizeof x, "%02x", b[i]);
    s += x;
  }
  return s;
}

// Python's uuid gives the text, .bytes (text order) and .bytes_le (Windows layout).
TEST(Guid, RoundTripsAgainstPythonUuid) {
  // Odd rows are printed in upper case, so parsing meets both cases in one run.
  FILE* p = popen(
      "/usr/bin/python3 -c \"import uuid\n"
      "for i in range(20):\n"
      "  u = uuid.uuid4()\n"
      "  t = str(u).upper() if i % 2 else str(u)\n"
      "  print(t, u.bytes.hex(), u.bytes_le.hex())\n\"",
      "r");
  ASSERT_NE(nullptr, p);
  char text[64], plain[64], le[64];
  int rows = 0;
  while (fscanf(p, "%63s %63s %63s", text, plain, le) == 3) {
    uint8_t bytes[16];
    ASSERT_TRUE(ParseGuidText(text, bytes, false)) << text;
    EXPECT_EQ(plain, Hex(bytes, 16)) << text;
    std::string lower(text);
    // Formatting gives lower case whatever the case of the parsed text, so the expected text is
    // lowered first.
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    EXPECT_EQ(lower, FormatGuidText(bytes, false));

    ASSERT_TRUE(ParseGuidText(text, bytes, true)) << text;
    EXPECT_EQ(le, Hex(bytes, 16)) << text;
    char out[kGuidTextBufferSize];
    ASSERT_EQ(36, FormatGuidText(out, sizeof out, bytes, true));
    EXPECT_EQ(lower, std::string(out));
    ++rows;
  }
  EXPECT_EQ(0, pclose(p));
  // Without the row count, a script that printed nothing would pass with no comparison made.
  EXPECT_EQ(20, rows);
}

TEST(Guid, MalformedTextIsRefusedWithZeroBytes) {
  const char* bad[] = {
      "",
      "00112233-4455-6677-8899-aabbccddeef",    // 35
      "00112233-4455-6677-8899-aabbccddeeff0",  // 37
      "00112233x4455-6677-8899-aabbccddeeff",   // separator
      "00112233-4455-6677-8899+aabbccddeeff",
      "0011223g-4455-6677-8899-aabbccddeeff",  // not a digit
      "00112233-4455-6677-8899-aabbccddee f",
      "{0112233-4455-6677-8899-aabbccddeeff",
  };
  for (const char* t : bad) {
    for (bool windows : {false, true}) {
      uint8_t bytes[16];
      // The 0xAA fill proves that a refused parse writes the zeros itself.
      memset(bytes, 0xAA, sizeof bytes);
      EXPECT_FALSE(ParseGuidText(t, bytes, windows)) << t;
      EXPECT_EQ(std::string(32, '0'), Hex(bytes, 16)) << t;
    }
  }
}

TEST(Guid, LayoutsAndCases) {
  uint8_t upper[16], lower[16];
  ASSERT_TRUE(ParseGuidText("00112233-4455-6677-8899-AABBCCDDEEFF", upper, true));
  ASSERT_TRUE(ParseGuidText("00112233-4455-6677-8899-aabbccddeeff", lower, true));
  EXPECT_EQ(0, memcmp(upper, lower, 16));
  // The Windows layout reverses the first three groups, so 00112233 becomes 33221100, and leaves
  // the last eight bytes in text order.
  EXPECT_EQ("33221100554477668899aabbccddeeff", Hex(upper, 16));
  ASSERT_TRUE(ParseGuidText("00112233-4455-6677-8899-aabbccddeeff", lower, false));
  EXPECT_EQ("00112233445566778899aabbccddeeff", Hex(lower, 16));

  // The text takes 36 characters, which leaves no room here for the terminator.
  char small[36];
  EXPECT_EQ(-1, FormatGuidText(small, sizeof small, lower, false));
}

}  // namespace
