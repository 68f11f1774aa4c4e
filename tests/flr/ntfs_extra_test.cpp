// The extra fields of NTFS entries: the descriptor is taken only when it is a self-relative
// one whose parts lie inside it, and loses only its system access list.
#include <gtest/gtest.h>

#include <vector>

#include "flr/flr_ntfs_extra.h"

namespace {

// A self-relative descriptor: header, owner SID at 20, group SID at 32, DACL at 44, SACL at 52.
std::vector<uint8_t> Descriptor() {
  std::vector<uint8_t> d = {
      1, 0, 0x14 | 0x04 | 0x01, 0x80, 20, 0, 0, 0, 32, 0, 0, 0, 52, 0, 0, 0, 44, 0, 0, 0};
  d.resize(60, 0x11);
  return d;
}

TEST(NtfsExtra, DescriptorChecksAndTrim) {
  struct Case {
    const char* what;
    size_t at;  // byte changed (SIZE_MAX: none)
    uint8_t value;
    size_t size;
    bool taken;
  } cases[] = {
      {"self-relative with a system list", SIZE_MAX, 0, 60, true},
      {"revision 2", 0, 2, 60, false},
      {"absolute form", 3, 0x00, 60, false},
      {"owner outside", 4, 200, 60, false},
      {"access list outside", 16, 60, 60, false},
      {"shorter than its header", SIZE_MAX, 0, 19, false},
      {"too long for an extra field", SIZE_MAX, 0, 65521, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> d = Descriptor();
    d.resize(c.size, 0);
    if (c.at != SIZE_MAX) d[c.at] = c.value;
    const std::vector<uint8_t> before = d;
    ASSERT_EQ(OwnerGroupAndDacl(&d), c.taken);
    if (!c.taken) {
      EXPECT_EQ(d, before);
      continue;
    }
    EXPECT_EQ(d[2], 0x04 | 0x01);  // system list no longer present, the others kept
    EXPECT_EQ(d[3], 0x80);
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 12, d.begin() + 16), std::vector<uint8_t>(4, 0));
    EXPECT_EQ(std::vector<uint8_t>(d.begin() + 16, d.end()),
              std::vector<uint8_t>(before.begin() + 16, before.end()));
  }
}

TEST(NtfsExtra, BlocksWithAndWithoutDescriptor) {
  NtfsExtraFields extra;
  BuildNtfsExtraFields(0x0102030405060708ull, 2, 3, {}, &extra);
  EXPECT_EQ(extra.central.size(), 36u);
  EXPECT_TRUE(extra.local.empty());
  EXPECT_EQ(
      std::vector<uint8_t>(extra.central.begin(), extra.central.begin() + 20),
      (std::vector<uint8_t>{0x0a, 0, 32, 0, 0, 0, 0, 0, 1, 0, 24, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  const std::vector<uint8_t> d = {1, 2, 3};
  BuildNtfsExtraFields(1, 2, 3, d, &extra);
  ASSERT_EQ(extra.central.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(extra.central.begin() + 36, extra.central.end()),
            (std::vector<uint8_t>{0x53, 0x44, 4, 0, 3, 0, 0, 0}));
  // Long block: tag, L + 11, L, version 0, stored, CRC-32 of 01 02 03 (0x55bc801d), the bytes.
  EXPECT_EQ(extra.local, (std::vector<uint8_t>{0x53, 0x44, 14, 0, 3, 0, 0, 0, 0, 0, 0, 0x1d, 0x80,
                                               0xbc, 0x55, 1, 2, 3}));
}

}  // namespace
