// File-Metadata records: byte layouts of the record kinds, decoding of damaged records, the
// change stamp and the path rule of restores.
#include <gtest/gtest.h>

#include <string>

#include "fbb/file_metadata.h"

namespace {

// Compares encoded File-Metadata records with their expected bytes, decodes them again, and feeds
// the decoder damaged copies. A record is a base part with its own length in front, a fixed set of
// little-endian fields and a path closed by a zero, and may be followed by an extension with a
// length of its own. The last two tests cover the change stamp and the rule for relative paths.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

struct Golden {
  const char* what;
  fbb::FileMetadata meta;
  // When false, the extension is left out even if meta has one: the last case sets "xx" and its
  // bytes still end with the path.
  bool with_extension;
  const char* hex;
};

fbb::FileMetadata Meta(uint8_t flags, uint64_t ordinal, uint64_t time, uint64_t size, uint8_t kind,
                       const char* path, uint32_t pad = 0, std::string ext = std::string()) {
  fbb::FileMetadata m;
  m.flags = flags;
  m.ordinal = ordinal;
  m.modified = time;
  m.size = size;
  m.kind = kind;
  m.path = path;
  m.pad = pad;
  m.extension = std::move(ext);
  return m;
}

TEST(FileMetadata, RecordsMatchTheirLayouts) {
  // The base length counts itself: 30 bytes before the path, the path, its zero and any pad. "d/f"
  // gives 30 + 3 + 1 = 34 = 0x22. The extension length counts itself too: 4 + 2 data bytes + a
  // closing zero = 7.
  const Golden cases[] = {
      // base length 31 + 1, header of an empty file "e", ordinal 1, time 0x5f5e1000
      {"empty file header", Meta(0x02, 1, 0x5f5e1000, 0, 0, "e"), false,
       "20000000"
       "02"
       "0100000000000000"
       "00105e5f00000000"
       "0000000000000000"
       "00"
       "6500"},
      {"empty file trailer", Meta(0x06, 1, 0x5f5e1000, 0, 0, "e"), false,
       "20000000"
       "06"
       "0100000000000000"
       "00105e5f00000000"
       "0000000000000000"
       "00"
       "6500"},
      {"two-block file trailer", Meta(0x06, 7, 1, 8192, 0, "d/f"), false,
       "22000000"
       "06"
       "0700000000000000"
       "0100000000000000"
       "0020000000000000"
       "00"
       "642f6600"},
      {"folder header", Meta(0x02, 2, 3, 0, 0x02, "d"), false,
       "20000000"
       "02"
       "0200000000000000"
       "0300000000000000"
       "0000000000000000"
       "02"
       "6400"},
      {"deleted record", Meta(0x40, 0, 0, 0, 0, "gone"), false,
       "23000000"
       "40"
       "0000000000000000"
       "0000000000000000"
       "0000000000000000"
       "00"
       "676f6e6500"},
      {"pipe record, one zero more", Meta(0x02, 0, 0, 5, 0, "p", 1), false,
       "21000000"
       "02"
       "0000000000000000"
       "0000000000000000"
       "0500000000000000"
       "00"
       "700000"},
      {"trailer with a security extension",
       Meta(0x16, 1, 0, 0, 0, "s", 0, std::string("\x01\x02", 2)), true,
       "20000000"
       "16"
       "0100000000000000"
       "0000000000000000"
       "0000000000000000"
       "00"
       "7300"
       "07000000"
       "0102"
       "00"},
      {"header of the same: the tag stops at the base", Meta(0x12, 1, 0, 0, 0, "s", 0, "xx"), false,
       "20000000"
       "12"
       "0100000000000000"
       "0000000000000000"
       "0000000000000000"
       "00"
       "7300"},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.what);
    const std::string bytes = fbb::EncodeFileMetadata(g.meta, g.with_extension);
    EXPECT_EQ(g.hex, Hex(bytes));
    fbb::FileMetadata back;
    ASSERT_TRUE(fbb::DecodeFileMetadata(reinterpret_cast<const uint8_t*>(bytes.data()),
                                        bytes.size(), &back));
    EXPECT_EQ(g.meta.path, back.path);
    EXPECT_EQ(g.meta.flags, back.flags);
    EXPECT_EQ(g.meta.size, back.size);
    EXPECT_EQ(g.meta.ordinal, back.ordinal);
    EXPECT_EQ(g.meta.modified, back.modified);
    EXPECT_EQ(g.meta.kind, back.kind);
    // The pad has no field; it is what the base length has left over. For "p" that is 33 - 32 = 1.
    EXPECT_EQ(g.meta.pad, back.pad);
    if (g.with_extension) {
      EXPECT_EQ(g.meta.extension, back.extension);
    }
  }
}

TEST(FileMetadata, DamagedRecordsAreRefused) {
  // 39 bytes: a base of 32 and an extension of 7. The cases below count on these positions.
  const std::string good = fbb::EncodeFileMetadata(Meta(0x16, 1, 0, 0, 0, "s", 0, "ab"), true);
  auto decode = [](const std::string& s) {
    fbb::FileMetadata m;
    return fbb::DecodeFileMetadata(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &m);
  };
  EXPECT_TRUE(decode(good));
  EXPECT_FALSE(decode(good.substr(0, 30)));  // below the fixed part
  std::string s = good;
  s[0] = 100;  // base length beyond the record
  EXPECT_FALSE(decode(s));
  s = good;
  s[0] = 30;  // base length below the fixed part
  EXPECT_FALSE(decode(s));
  s = good.substr(0, 32);
  // Byte 31 is the zero that closes the path. Without it a reader would run on past the base part.
  s[31] = 'x';  // path without its zero
  EXPECT_FALSE(decode(s));
  s = good;
  // The extension length starts at byte 32 and should be 7.
  s[32] = 99;  // extension length that disagrees
  EXPECT_FALSE(decode(s));
  // Two of its four bytes are left.
  EXPECT_FALSE(decode(good.substr(0, 34)));  // extension length cut
}

TEST(FileMetadata, ChangeStampSeesEveryChange) {
  EXPECT_EQ(fbb::ChangeStamp(10, 100), fbb::ChangeStamp(10, 100));
  // A shrink by one byte with a time one second later is a change.
  EXPECT_NE(fbb::ChangeStamp(10, 100), fbb::ChangeStamp(9, 101));
  // Both pairs here add up to the same 110 as the first, 9 + 101 and 100 + 10, so a plain sum
  // would miss these changes.
  EXPECT_NE(fbb::ChangeStamp(10, 100), fbb::ChangeStamp(100, 10));
  EXPECT_NE(fbb::ChangeStamp(0, 0), fbb::ChangeStamp(0, 1));
}

TEST(FileMetadata, OnlyPlainRelativePathsAreSafe) {
  // Dots are refused only as a whole part of the path; "..a" and "b.." are ordinary names.
  for (const char* ok : {"a", "a/b", "a b/\xc3\xa9", "..a/b..", "a/.b"})
    EXPECT_TRUE(fbb::IsSafeRelativePath(ok)) << ok;
  for (const char* bad :
       {"", "/etc/x", "../x", "a/../x", "a/..", "a//b", "a/", "./a", "a/./b", "."})
    EXPECT_FALSE(fbb::IsSafeRelativePath(bad)) << bad;
  // The length is given because a plain literal would end at the zero and test just "a", which is
  // accepted. System calls would also see the shorter name.
  EXPECT_FALSE(fbb::IsSafeRelativePath(std::string("a\0b", 3)));
}

}  // namespace
