#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/lookup3.h"

namespace {

struct Vector {
  const char* text;
  uint32_t seed_c, seed_b;
  uint32_t want_c, want_b;
};

// The values printed by the published lookup3 self-test driver.
TEST(Lookup3, PublishedVectors) {
  const Vector vectors[] = {
      {"", 0, 0, 0xdeadbeef, 0xdeadbeef},
      {"", 0, 0xdeadbeef, 0xbd5b7dde, 0xdeadbeef},
      {"", 0xdeadbeef, 0xdeadbeef, 0x9c093ccd, 0xbd5b7dde},
      {"Four score and seven years ago", 0, 0, 0x17770551, 0xce7226e6},
      {"Four score and seven years ago", 0, 1, 0xe3607cae, 0xbd371de4},
      {"Four score and seven years ago", 1, 0, 0xcd628161, 0x6cbea4b3},
  };
  for (const Vector& v : vectors) {
    uint32_t c = v.seed_c, b = v.seed_b;
    hashlittle2(v.text, strlen(v.text), &c, &b);
    EXPECT_EQ(v.want_c, c) << '"' << v.text << "\" seeds " << v.seed_c << "," << v.seed_b;
    EXPECT_EQ(v.want_b, b) << '"' << v.text << "\" seeds " << v.seed_c << "," << v.seed_b;
  }
}

// Every length 0-25 at every alignment against an independent reference that
// reads whole words, run by a second runtime.
TEST(Lookup3, EveryLengthAndAlignmentMatchesReference) {
  std::string cmd =
      std::string("/usr/bin/python3 ") + FERRO_SOURCE_DIR + "/tests/common/data/lookup3_ref.py";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  uint8_t pattern[25];
  for (int i = 0; i < 25; ++i) pattern[i] = static_cast<uint8_t>(i * 37 + 11);
  unsigned n;
  unsigned long seed_c, seed_b, want_c, want_b;
  int rows = 0;
  while (fscanf(p, "%u %lu %lu %lu %lu", &n, &seed_c, &seed_b, &want_c, &want_b) == 5) {
    ASSERT_LE(n, 25u);
    for (size_t align = 0; align < 8; ++align) {
      // The input sits at the end of its buffer so a read past it would be
      // seen by the sanitizers and, with garbage behind it, by the result.
      std::vector<uint8_t> buf(align + n);
      std::copy(pattern, pattern + n, buf.begin() + align);
      uint32_t c = static_cast<uint32_t>(seed_c), b = static_cast<uint32_t>(seed_b);
      hashlittle2(buf.data() + align, n, &c, &b);
      ASSERT_EQ(want_c, c) << "len " << n << " align " << align << " seeds " << seed_c;
      ASSERT_EQ(want_b, b) << "len " << n << " align " << align << " seeds " << seed_c;
    }
    ++rows;
  }
  EXPECT_EQ(0, pclose(p));
  EXPECT_EQ(4 * 26, rows);
}

// Chaining pieces: the results of one piece seed the next, as a file checksum does.
TEST(Lookup3, ChainedPiecesDependOnEveryPiece) {
  const char a[] = "first piece", b2[] = "second piece";
  uint32_t c1 = 0, b1 = 0;
  hashlittle2(a, sizeof a - 1, &c1, &b1);
  uint32_t c = c1, b = b1;
  hashlittle2(b2, sizeof b2 - 1, &c, &b);
  uint32_t c0 = 0, b0 = 0;
  hashlittle2(b2, sizeof b2 - 1, &c0, &b0);
  EXPECT_NE(c0, c);
}

}  // namespace
