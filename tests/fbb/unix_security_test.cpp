// Owner, group, mode and named entries to and from the text SIDs and binary access list of the
// security extension, and the kernel's POSIX access list.
#include <gtest/gtest.h>

#include "fbb/security_format.h"
#include "fbb/unix_security.h"

namespace {

using fbb::UnixAclEntry;
using fbb::UnixSecurity;

// Compares named entries position by position, so the same entries in another order count as
// different and a round trip has to keep their order.
bool Same(const UnixSecurity& a, const UnixSecurity& b) {
  if (a.uid != b.uid || a.gid != b.gid || a.mode != b.mode || a.named.size() != b.named.size())
    return false;
  // The sizes were found equal above, so one index is in range for both lists.
  for (size_t i = 0; i < a.named.size(); ++i)
    if (a.named[i].group != b.named[i].group || a.named[i].id != b.named[i].id ||
        a.named[i].perms != b.named[i].perms)
      return false;
  return true;
}

TEST(UnixSecurity, AccessListCarriesModeAndNamedEntries) {
  // The cases cover no named entries, a mode of 0, users mixed with groups, and the id 4294967294,
  // the highest below 4294967295, which ParseUnixSid refuses in SidTexts.
  const UnixSecurity cases[] = {
      {0, 0, 0644, {}},
      {1234, 5678, 0750, {}},
      {1000, 1000, 0, {}},
      {1000, 100, 0640, {{false, 1001, 6}, {false, 1002, 1}, {true, 2002, 4}}},
      {4294967294u, 4294967294u, 0777, {{true, 7, 7}}},
  };
  for (const UnixSecurity& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string dacl = fbb::BuildDacl(c);
    const auto* p = reinterpret_cast<const uint8_t*>(dacl.data());
    // The length read from the list's own bytes has to match what BuildDacl produced, with nothing
    // left over.
    ASSERT_EQ(dacl.size(), fbb::DaclSize(p, dacl.size()));
    UnixSecurity back;
    // Owner and group go in before the parse, because ParseDacl compares the entries with them to
    // tell mode bits from named entries.
    back.uid = c.uid;
    back.gid = c.gid;
    ASSERT_TRUE(fbb::ParseDacl(p, dacl.size(), &back));
    EXPECT_TRUE(Same(c, back));
    // The same list read for another owner: its entries become named ones.
    UnixSecurity other;
    other.uid = 999999;  // in no entry of any case
    other.gid = c.gid;
    ASSERT_TRUE(fbb::ParseDacl(p, dacl.size(), &other));
    // With no entry for 999999 the owner bits stay empty, while group and other bits still come
    // from the list: 0750 reads back as 050.
    EXPECT_EQ(c.mode & 0077, other.mode);
  }
}

TEST(UnixSecurity, BrokenAccessListsAreRefused) {
  UnixSecurity sec{1, 2, 0640, {{false, 3, 4}}};
  const std::string good = fbb::BuildDacl(sec);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each broken list below is a copy of the good one with a single byte changed, so one check at a
  // time is put to the test.
  std::string count_beyond = good;
  count_beyond[fbb::kAclCountOffset] = 9;
  std::string size_beyond = good;
  size_beyond[fbb::kAclSizeOffset] = static_cast<char>(good.size() + 4);
  std::string ace_beyond = good;
  ace_beyond[fbb::kAclHeaderSize + fbb::kAceSizeOffset] = static_cast<char>(0xF0);
  std::string ace_short = good;
  ace_short[fbb::kAclHeaderSize + fbb::kAceSizeOffset] = 4;
  const Case cases[] = {{"empty", ""},
                        {"header cut", good.substr(0, 7)},
                        {"cut", good.substr(0, good.size() - 1)},
                        {"more entries than bytes", count_beyond},
                        {"size beyond the bytes", size_beyond},
                        {"entry beyond the list", ace_beyond},
                        {"entry shorter than its header", ace_short}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnixSecurity out;
    EXPECT_FALSE(
        fbb::ParseDacl(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &out));
  }
}

TEST(UnixSecurity, SidTexts) {
  EXPECT_EQ("S-1-22-1-1234", fbb::UnixUserSid(1234));
  EXPECT_EQ("S-1-22-2-0", fbb::UnixGroupSid(0));
  // A well-formed SID of the other kind is refused too: the group SID ending in 5678 fails when a
  // user is asked for. 4294967295 fits 32 bits but is the reserved "no id" value, and 99999999999
  // does not fit at all.
  const struct {
    const char* text;
    bool group;
    bool ok;
    uint32_t id;
  } cases[] = {{"S-1-22-1-1234", false, true, 1234},      {"S-1-22-2-5678", true, true, 5678},
               {"S-1-22-2-5678", false, false, 0},        {"S-1-22-1-", false, false, 0},
               {"S-1-22-1-12x", false, false, 0},         {"S-1-22-1-4294967295", false, false, 0},
               {"S-1-22-1-99999999999", false, false, 0}, {"S-1-5-21-1-2-3-500", false, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t id = 0;
    EXPECT_EQ(c.ok, fbb::ParseUnixSid(c.text, c.group, &id));
    // The id is compared on success only; nothing is expected of it after a refusal.
    if (c.ok) {
      EXPECT_EQ(c.id, id);
    }
  }
}

// The kernel's list as setfacl writes it: user::rw-, user:1001:rw-, group::r--, group:2002:r--,
// mask::rw-, other::---.
const uint8_t kKernelAcl[] = {2,    0, 0, 0,                          //
                              0x01, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,  //
                              0x02, 0, 6, 0, 0xE9, 0x03, 0,    0,     //
                              0x04, 0, 4, 0, 0xFF, 0xFF, 0xFF, 0xFF,  //
                              0x08, 0, 4, 0, 0xD2, 0x07, 0,    0,     //
                              0x10, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,  //
                              0x20, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};

TEST(UnixSecurity, KernelAccessListRoundTrip) {
  // The length is passed explicitly because the list contains zero bytes: 4 for the version, then
  // six entries of 8, so 52. Ids are little-endian, 0xE9 0x03 being 1001.
  const std::string xattr(reinterpret_cast<const char*>(kKernelAcl), sizeof kKernelAcl);
  UnixSecurity sec;
  sec.mode = 0660;  // the group bits of an item with a list are its mask
  ASSERT_TRUE(fbb::DecodePosixAcl(xattr, &sec));
  // The group bits now come from the group:: entry (4), not from the mask (6), which turns 0660
  // into 0640.
  EXPECT_EQ(0640u, sec.mode);
  ASSERT_EQ(2u, sec.named.size());
  // The mask has to come back as well: 6 is the union of the group entry's 4 and the named
  // entries' 6 and 4.
  EXPECT_EQ(xattr, fbb::EncodePosixAcl(sec));
  // Without named entries the mode says it all.
  EXPECT_EQ("", fbb::EncodePosixAcl(UnixSecurity{0, 0, 0644, {}}));
  // In turn: less than the 4-byte header, a first entry cut after 6 of its 8 bytes, and version 1
  // instead of 2. The last needs its length given, or the string would end at the first zero.
  for (const std::string& bad :
       {xattr.substr(0, 3), xattr.substr(0, 10), std::string("\x01\0\0\0", 4)}) {
    UnixSecurity out;
    EXPECT_FALSE(fbb::DecodePosixAcl(bad, &out));
  }
}

}  // namespace
