#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coding.h"

namespace {

// Bytes with the top bit set everywhere, so that a sign-extended or shifted-out byte shows.
constexpr uint8_t kPattern[8] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};

TEST(Coding, FixedWidthLayouts) {
  struct Case {
    const char* name;
    size_t bytes;
    uint64_t value;  // what kPattern's first `bytes` bytes hold in this layout
    uint64_t (*load)(const uint8_t*);
    void (*store)(uint8_t*, uint64_t);
  };
  const Case cases[] = {
      {"le16", 2, 0x9281, [](const uint8_t* p) -> uint64_t { return LoadLe16(p); },
       [](uint8_t* p, uint64_t v) { StoreLe16(p, uint16_t(v)); }},
      {"le32", 4, 0xB4A39281, [](const uint8_t* p) -> uint64_t { return LoadLe32(p); },
       [](uint8_t* p, uint64_t v) { StoreLe32(p, uint32_t(v)); }},
      {"le64", 8, 0xF8E7D6C5B4A39281, [](const uint8_t* p) -> uint64_t { return LoadLe64(p); },
       [](uint8_t* p, uint64_t v) { StoreLe64(p, v); }},
      {"be16", 2, 0x8192, [](const uint8_t* p) -> uint64_t { return LoadBe16(p); },
       [](uint8_t* p, uint64_t v) { StoreBe16(p, uint16_t(v)); }},
      {"be24", 3, 0x8192A3, [](const uint8_t* p) -> uint64_t { return LoadBe24(p); },
       [](uint8_t* p, uint64_t v) { StoreBe24(p, uint32_t(v)); }},
      {"be32", 4, 0x8192A3B4, [](const uint8_t* p) -> uint64_t { return LoadBe32(p); },
       [](uint8_t* p, uint64_t v) { StoreBe32(p, uint32_t(v)); }},
      {"be64", 8, 0x8192A3B4C5D6E7F8, [](const uint8_t* p) -> uint64_t { return LoadBe64(p); },
       [](uint8_t* p, uint64_t v) { StoreBe64(p, v); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.load(kPattern), c.value);
    // A store writes its own bytes and nothing past them.
    uint8_t out[9];
    std::memset(out, 0x5A, sizeof out);
    c.store(out, c.value);
    EXPECT_EQ(std::memcmp(out, kPattern, c.bytes), 0);
    for (size_t i = c.bytes; i < sizeof out; ++i) EXPECT_EQ(out[i], 0x5A) << i;
  }
}

TEST(Coding, AppendsLittleEndianToAString) {
  std::string out = "x";
  AppendLe16(&out, 0x9281);
  AppendLe32(&out, 0xF8E7D6C5);
  EXPECT_EQ(out, std::string("x\x81\x92\xC5\xD6\xE7\xF8", 7));
}

TEST(Coding, AllZeroSeesASingleByteAnywhere) {
  // Lengths around the scan's 4 KiB chunks, one set byte at the edges and in the tail.
  for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(4095), size_t(4096), size_t(4097),
                   size_t(12288 + 5)}) {
    std::vector<uint8_t> buf(n, 0);
    EXPECT_TRUE(AllZero(buf.data(), n)) << n;
    for (size_t at : {size_t(0), n / 2, n - 1, size_t(4095), size_t(4096)}) {
      if (at >= n) continue;
      buf[at] = 0x80;
      EXPECT_FALSE(AllZero(buf.data(), n)) << n << " at " << at;
      buf[at] = 0;
    }
  }
}

}  // namespace
