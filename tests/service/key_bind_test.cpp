// The IDs file, the install key and the request MACs, checked against the openssl tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "common/spawned_tool.h"
#include "engine_fixture.h"
#include "service/auth_constants.h"

using enginetest::TempFolder;

namespace {

// Checks how the service stores and uses its install key by comparing its results with fixed file
// layouts and with the openssl command line tool as an independent second implementation. The
// first group of tests writes or removes the IDs file, calls ReadIdsFile or GenerateKeyBind, and
// then reads the file back as raw bytes. The second group computes request MACs and handler tokens
// from a fixed key and feeds the same input to openssl through a file named data. File names are
// relative, so a test that touches files first opens a TempFolder.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Upper case with optional colons matches the two output styles of openssl: kdf prints pairs
// joined by colons, mac prints them run together. Bytes 0x0A 0xFF give "0A:FF" or "0AFF".
std::string Hex(const uint8_t* p, size_t n, bool colons) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (colons && i) out.push_back(':');
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// The tool ends its output with a newline, which would break an exact comparison. The cast is
// needed because isspace is undefined for negative char values.
std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A failed stat gives 0, which matches neither 0600 nor 0644, so a missing file fails the mode
// checks.
mode_t ModeOf(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? (st.st_mode & 0777) : 0;
}

// 36 characters; with one separator byte and a 64-byte key this makes the 101 bytes of a keyed
// file.
const char kUuid[] = "11111111-2222-3333-4444-555555555555";

// The sizes in the table are 36, 100, 101, 101, 102 and 35 bytes. A wrong length after a full uuid
// is no error: the uuid is still returned, just without a key.
TEST(IdsFileTest, KeyCountsOnlyInAFileOfExactly101Bytes) {
  TempFolder dir;
  const std::string key(64, '\x5a');
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    bool keyed;
  } cases[] = {
      {"uuid only", kUuid, true, false},
      {"uuid and 63 key bytes", std::string(kUuid) + "\n" + key.substr(1), true, false},
      {"uuid and key", std::string(kUuid) + "\n" + key, true, true},
      {"any byte as line end", std::string(kUuid) + "\r" + key, true, true},
      {"one byte too many", std::string(kUuid) + "\n" + key + "x", true, false},
      {"short", std::string(kUuid).substr(0, 35), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    enginetest::WriteFile(kIdsFileName, c.content);
    std::string uuid;
    std::unique_ptr<KeyBind> kb;
    ASSERT_EQ(ReadIdsFile(&uuid, &kb), c.ok);
    // After a refused file the outputs are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(uuid, kUuid);
    ASSERT_EQ(kb != nullptr, c.keyed);
    if (kb) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(kb->Data()), 64), key);
    }
  }
}

TEST(IdsFileTest, MissingFileIsCreatedWithAFreshUpperCaseUuidOwnerOnly) {
  TempFolder dir;
  std::string uuid;
  std::unique_ptr<KeyBind> kb;
  ASSERT_TRUE(ReadIdsFile(&uuid, &kb));
  EXPECT_EQ(kb, nullptr);
  // The new file holds the bare uuid, with no line end and no key.
  EXPECT_EQ(ReadAll(kIdsFileName), uuid);
  ASSERT_EQ(uuid.size(), 36u);
  for (size_t i = 0; i < uuid.size(); ++i) {
    // The hyphens of the 8-4-4-4-12 grouping: 8, then 8+1+4=13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uuid[i])) ||
                  (uuid[i] >= 'A' && uuid[i] <= 'F'))
          << uuid;
    }
  }
  EXPECT_EQ(ModeOf(kIdsFileName), 0600u);
  std::string again;
  // A second read must return the stored uuid; making a fresh one each time would pass the checks
  // above.
  ASSERT_TRUE(ReadIdsFile(&again, &kb));
  EXPECT_EQ(again, uuid);
}

TEST(IdsFileTest, GenerateKeyBindMatchesOpensslPbkdf2AndKeepsTheUuid) {
  TempFolder dir;
  // Starts with wide permissions, so the 0600 check below shows that adding a key narrows them.
  enginetest::WriteFile(kIdsFileName, kUuid, 0644);
  const std::string password = "correct horse";
  std::string uuid;
  std::unique_ptr<KeyBind> kb =
      GenerateKeyBind(&uuid, reinterpret_cast<const uint8_t*>(password.data()), password.size());
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(uuid, kUuid);
  const std::string file = ReadAll(kIdsFileName);
  ASSERT_EQ(file.size(), 101u);
  // Offset 37 is where the key starts: 36 uuid characters and the newline.
  EXPECT_EQ(file.substr(0, 37), std::string(kUuid) + "\n");
  EXPECT_EQ(file.substr(37), std::string(reinterpret_cast<const char*>(kb->Data()), 64));
  EXPECT_EQ(ModeOf(kIdsFileName), 0600u) << "the file holds the key";

  // The salt is the uuid as text, not its 16 binary bytes, so the same password gives different
  // keys under different uuids.
  SpawnedTool kdf({"/usr/bin/openssl", "kdf", "-keylen", "64", "-kdfopt", "digest:SHA512",
                   "-kdfopt", "pass:" + password, "-kdfopt", std::string("salt:") + kUuid,
                   "-kdfopt", "iter:" + std::to_string(kKeyBindIterations), "PBKDF2"});
  ASSERT_EQ(kdf.Finish(30000), 0);
  EXPECT_EQ(Trim(kdf.Output()), Hex(kb->Data(), 64, true));

  // Without a password: random, different each time, the uuid stays.
  std::unique_ptr<KeyBind> r1 = GenerateKeyBind(&uuid, nullptr, 0);
  ASSERT_NE(r1, nullptr);
  // Must be read before the next call replaces the file.
  const std::string first = ReadAll(kIdsFileName);
  std::unique_ptr<KeyBind> r2 = GenerateKeyBind(&uuid, nullptr, 0);
  ASSERT_NE(r2, nullptr);
  const std::string second = ReadAll(kIdsFileName);
  EXPECT_EQ(second.size(), 101u);
  EXPECT_EQ(second.substr(0, 36), kUuid);
  EXPECT_NE(first.substr(37), second.substr(37));
  // The file must hold the key returned last, r2, and not r1.
  std::unique_ptr<KeyBind> back;
  ASSERT_TRUE(ReadIdsFile(&uuid, &back));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(0, memcmp(back->Data(), r2->Data(), 64));
}

TEST(IdsFileTest, GenerateKeyBindWithoutAnIdsFileCreatesOne) {
  TempFolder dir;
  std::string uuid;
  std::unique_ptr<KeyBind> kb = GenerateKeyBind(&uuid, nullptr, 0);
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(ReadAll(kIdsFileName).size(), 101u);
}

// Links left under the names the secret files are written through never
// receive a secret: they are replaced, not followed.
TEST(IdsFileTest, PlantedLinksAreReplacedNotFollowed) {
  TempFolder dir;
  struct Case {
    const char* name;
    const char* link;  // planted entry
    bool keyBind;      // GenerateKeyBind, else ReadIdsFile of a missing file
  } cases[] = {
      {"dangling link as the IDs file", kIdsFileName, false},
      {"link as the temporary file of a new IDs file", "qmsvc.id.tmp", false},
      {"link as the temporary file of a key", "qmsvc.id.tmp", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // unlink removes a link itself, not its target. Leftovers of the previous case would make
    // symlink fail, as it does not replace an existing name.
    unlink(kIdsFileName);
    unlink("qmsvc.id.tmp");
    unlink("victim");
    if (c.keyBind) enginetest::WriteFile(kIdsFileName, kUuid);
    // For the dangling link, victim stays missing, so its existence later would show a write
    // through the link. The other cases give it known content and mode to compare.
    if (std::string(c.link) != kIdsFileName) enginetest::WriteFile("victim", "untouched", 0644);
    ASSERT_EQ(symlink("victim", c.link), 0);

    std::string uuid;
    std::unique_ptr<KeyBind> kb;
    if (c.keyBind) {
      kb = GenerateKeyBind(&uuid, reinterpret_cast<const uint8_t*>("pw"), 2);
      ASSERT_NE(kb, nullptr);
      EXPECT_EQ(uuid, kUuid);
    } else {
      ASSERT_TRUE(ReadIdsFile(&uuid, &kb));
    }
    struct stat st;
    // lstat describes the entry itself; stat would follow a surviving link and report a regular
    // file.
    ASSERT_EQ(lstat(kIdsFileName, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the IDs file is a file of its own";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(kIdsFileName).size(), c.keyBind ? 101u : 36u);
    // access follows links, but where the temporary name was planted victim exists, so a leftover
    // link would be noticed.
    EXPECT_NE(access("qmsvc.id.tmp", F_OK), 0) << "no temporary entry is left";
    if (std::string(c.link) == kIdsFileName) {
      EXPECT_NE(access("victim", F_OK), 0) << "the link target was never created";
    } else {
      EXPECT_EQ(ReadAll("victim"), "untouched");
      EXPECT_EQ(ModeOf("victim"), 0644u);
    }
  }
}

TEST(RequestMacTest, MacsMatchOpensslHmacSha512) {
  TempFolder dir;
  std::unique_ptr<KeyBind> key = enginetest::FixedKey(42);
  const std::string keyHex = Hex(key->Data(), 64, false);
  struct Case {
    std::string id;
    uint32_t type;
  } cases[] = {{"job-1", 16}, {"", 0}, {"x", 0xFFFFFFFFu}, {"attach-me", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The type enters the MAC as four bytes, lowest first: 16 becomes 10 00 00 00.
    const uint8_t le[4] = {static_cast<uint8_t>(c.type), static_cast<uint8_t>(c.type >> 8),
                           static_cast<uint8_t>(c.type >> 16), static_cast<uint8_t>(c.type >> 24)};
    // The explicit length 4 keeps zero bytes; as a C string, type 0 would add nothing.
    enginetest::WriteFile("data", std::string(kRequestMacPrefix) + c.id +
                                      std::string(reinterpret_cast<const char*>(le), 4));
    SpawnedTool mac({"/usr/bin/openssl", "mac", "-digest", "SHA512", "-macopt", "hexkey:" + keyHex,
                     "-in", "data", "HMAC"});
    ASSERT_EQ(mac.Finish(10000), 0);
    uint8_t ours[kRequestMacLength];
    ASSERT_TRUE(ComputeRequestMac(*key, c.id, c.type, ours));
    EXPECT_EQ(Trim(mac.Output()), Hex(ours, 64, false));
    // A handler token is the MAC of the id under type 15, written as colon-separated hex: 64 * 2
    // digits + 63 colons = 191 characters.
    if (c.type == 15) {
      HandlerToken token;
      ASSERT_TRUE(ComputeHandlerToken(*key, c.id, &token));
      EXPECT_EQ(token, Hex(ours, 64, true));
      EXPECT_EQ(token.size(), kHandlerTokenTextLength);
      uint8_t back[kRequestMacLength];
      ASSERT_TRUE(ParseHandlerToken(token, back));
      EXPECT_EQ(0, memcmp(back, ours, 64));
    }
  }
  // The whole-request form: prefix then the bytes.
  const std::string bytes =
      "\x0a\x03"
      "abc"
      "\x10\x02";
  // Here neither id nor type is added separately; the MAC covers the prefix and the 7 bytes as
  // they are.
  enginetest::WriteFile("data", std::string(kRequestMacPrefix) + bytes);
  SpawnedTool mac({"/usr/bin/openssl", "mac", "-digest", "SHA512", "-macopt", "hexkey:" + keyHex,
                   "-in", "data", "HMAC"});
  ASSERT_EQ(mac.Finish(10000), 0);
  uint8_t whole[kRequestMacLength];
  ASSERT_TRUE(ComputeWholeRequestMac(*key, reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size(), whole));
  EXPECT_EQ(Trim(mac.Output()), Hex(whole, 64, false));
}

TEST(RequestMacTest, HandlerTokenTextIsParsedOnlyInItsExactForm) {
  std::unique_ptr<KeyBind> key = enginetest::FixedKey(1);
  HandlerToken good;
  ASSERT_TRUE(ComputeHandlerToken(*key, "id", &good));
  uint8_t mac[kRequestMacLength];
  std::string lower = good;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string badSep = good;
  // Index 2 is the first separator, right after the two digits of byte 0.
  badSep[2] = '-';
  // Empty, one character short, one too long, lower case, and a wrong separator. If the token
  // happened to contain no letters, lower casing would leave it valid, so a longer text takes its
  // place.
  const std::string cases[] = {"", good.substr(1), good + ":", lower == good ? good + "x" : lower,
                               badSep};
  for (const std::string& t : cases) EXPECT_FALSE(ParseHandlerToken(t, mac)) << t;
}

TEST(RequestMacTest, TokenComparisonNeedsTheWholeMac) {
  uint8_t mac[kRequestMacLength];
  // Byte 0 is zero, so a comparison that stops at a terminator would accept wrong tokens.
  for (size_t i = 0; i < sizeof(mac); ++i) mac[i] = static_cast<uint8_t>(i);
  const std::string exact(reinterpret_cast<const char*>(mac), 64);
  EXPECT_TRUE(TokenMatches(exact, mac));
  EXPECT_FALSE(TokenMatches(exact.substr(0, 63), mac));
  EXPECT_FALSE(TokenMatches(exact + "x", mac));
  std::string flipped = exact;
  // Only the lowest bit of the last byte differs, 63 becoming 62, so a comparison that ends early
  // would miss it.
  flipped[63] ^= 1;
  EXPECT_FALSE(TokenMatches(flipped, mac));
}

}  // namespace
