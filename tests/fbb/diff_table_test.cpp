// The digest table's record bytes, its refusals of malformed values and Cut.
#include <gtest/gtest.h>

#include <leveldb/db.h>

#include "fbb/diff_table.h"
#include "fbb/fbb_test_util.h"
#include "fbb/storage_fs.h"

namespace {

using fbbtest::TempDir;

// Checks digest records at two levels: the bytes that encoding gives and decoding accepts, and a
// DiffTable over a real LevelDB in a temporary folder. A value is a 24-byte header with change
// stamp, ordinal and entry count, followed by 68 bytes for each entry. Malformed values are put in
// through db(), past the table's own encoding, and the LevelDB log is parsed to see how many
// operations went into one batch.
fbb::DigestEntry Entry(uint32_t length, uint8_t fill) {
  fbb::DigestEntry e;
  e.length = length;
  // The bytes count up from the fill value and wrap at 256: Entry(4, 0xa0) holds a0 a1 a2 a3. The
  // length must not pass 64, the digest room of an entry.
  for (uint32_t i = 0; i < length; ++i) e.digest[i] = static_cast<uint8_t>(fill + i);
  return e;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would give a negative index after the shift.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The ordinal is the first argument but the change stamp is stored first. Numbers are
// little-endian, so the stamp 0x102 begins with 02 01.
TEST(DigestRecord, GoldenBytes) {
  // No blocks: the 24-byte header only.
  EXPECT_EQ(
      "0201000000000000"
      "efcdab8967452301"
      "00000000"
      "00000000",
      Hex(fbb::EncodeDigestRecord(0x0123456789abcdefull, 0x102, {})));
  // One 4-byte digest: length, digest, then 60 meaningless (zero) bytes.
  const std::string one = fbb::EncodeDigestRecord(7, 9, {Entry(4, 0xa0)});
  // An entry takes 68 bytes, 4 for the length and 64 for the digest, however short the digest is.
  // So entry i starts at 24 + 68 * i.
  ASSERT_EQ(24u + 68u, one.size());
  EXPECT_EQ(
      "0900000000000000"
      "0700000000000000"
      "01000000"
      "00000000"
      "04000000"
      "a0a1a2a3" +
          std::string(120, '0'),
      Hex(one));
  // Two entries follow one another.
  const std::string two = fbb::EncodeDigestRecord(1, 2, {Entry(64, 0), Entry(64, 0x40)});
  ASSERT_EQ(24u + 2 * 68u, two.size());
  EXPECT_EQ("40000000", Hex(two.substr(24 + 68, 4)));
  EXPECT_EQ(0x40, static_cast<uint8_t>(two[24 + 68 + 4]));
}

TEST(DigestRecord, DecodeRefusesWrongLengths) {
  std::string good = fbb::EncodeDigestRecord(5, 6, {Entry(64, 1), Entry(3, 2)});
  std::string too_long_digest = fbb::EncodeDigestRecord(5, 6, {Entry(3, 2)});
  // Byte 24 is the lowest byte of the first entry's length, so the claim rises from 3 to 65 while
  // the size of the value still fits its count.
  too_long_digest[24] = 65;
  std::string huge_count = fbb::EncodeDigestRecord(5, 6, {});
  // The count is in bytes 16 to 19. 2^32 - 1 entries would need about 292 GB, more than 32-bit
  // arithmetic can hold, and the value has just 24 bytes.
  huge_count[16] = huge_count[17] = huge_count[18] = huge_count[19] = '\xff';
  // With two entries the value must have exactly 24 + 2 * 68 = 160 bytes, so both 161 and 92 are
  // refused. Below 24 bytes there is no whole header, which has a result of its own.
  struct Case {
    const char* name;
    std::string value;
    int result;
  } cases[] = {
      {"whole", good, fbb::kDigestDecodeOk},
      {"23 bytes", good.substr(0, 23), fbb::kDigestDecodeShort},
      {"one byte more", good + "x", fbb::kDigestDecodeBadLength},
      {"one entry short", good.substr(0, 24 + 68), fbb::kDigestDecodeBadLength},
      {"count near 2^32", huge_count, fbb::kDigestDecodeBadLength},
      {"digest over 64 bytes", too_long_digest, fbb::kDigestDecodeBadDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fbb::DigestRecordHeader h;
    std::vector<fbb::DigestEntry> entries;
    EXPECT_EQ(c.result, fbb::DecodeDigestRecord(reinterpret_cast<const uint8_t*>(c.value.data()),
                                                c.value.size(), &h, &entries));
    if (c.result == fbb::kDigestDecodeOk) {
      EXPECT_EQ(6u, h.change_stamp);
      EXPECT_EQ(5u, h.ordinal);
      ASSERT_EQ(2u, entries.size());
      EXPECT_EQ(3u, entries[1].length);
      EXPECT_EQ(4, entries[1].digest[2]);
    } else {
      // A refusal hands out no entries, not even those decoded before the fault.
      EXPECT_TRUE(entries.empty());
    }
  }
}

class DigestTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, table_.Open("t", fbb::kTableCreate)); }
  // Takes the table as an argument for tests that open one of their own.
  static void PutRawInto(fbb::DiffTable& table, const std::string& key, const std::string& value) {
    ASSERT_TRUE(table.db()->Put(leveldb::WriteOptions(), key, value).ok());
  }
  void PutRaw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(table_.db()->Put(leveldb::WriteOptions(), key, value).ok());
  }
  // Operation counts of the write batches in the table's log, in order.
  std::vector<uint32_t> LogBatchCounts() {
    std::vector<uint32_t> counts;
    for (const std::string& n : fbbtest::Listing(dir_ / "t")) {
      if (n.size() < 4 || n.substr(n.size() - 4) != ".log") continue;
      const std::string log = ReadWholeFile(dir_ / "t/" + n);
      size_t pos = 0;
      // Small batches are whole records: 7-byte header, then sequence and count.
      while (pos + 7 + 12 <= log.size()) {
        // A LevelDB log record starts with a 4-byte checksum, a 2-byte length and a type byte. The
        // batch behind it opens with an 8-byte sequence number, so its count is at pos + 15.
        const size_t len = uint8_t(log[pos + 4]) | uint8_t(log[pos + 5]) << 8;
        if (len == 0) break;
        const size_t c = pos + 7 + 8;
        counts.push_back(uint8_t(log[c]) | uint8_t(log[c + 1]) << 8 | uint8_t(log[c + 2]) << 16 |
                         uint32_t(uint8_t(log[c + 3])) << 24);
        pos += 7 + len;
        // Log blocks have 32768 bytes, and a record header never starts in the last 6. At pos
        // 32763 five bytes are left, so the next record is at 32768.
        if (32768 - pos % 32768 < 7) pos += 32768 - pos % 32768;
      }
    }
    return counts;
  }
  TempDir dir_;
  StorageFS fs_{"t", dir_.path()};
  // Declared last and so destroyed first: the table closes before its StorageFS and the folder go.
  fbb::DiffTable table_{nullptr, &fs_};
};

TEST_F(DigestTable, PutGetReplaceAndRemove) {
  std::vector<fbb::DigestEntry> got;
  EXPECT_EQ(fbb::kTableNotFound, table_.Get("a", &got));
  ASSERT_EQ(0, table_.Put(1, "a", 100, {Entry(64, 1)}));
  ASSERT_EQ(0, table_.Put(2, "a", 200, {Entry(64, 9), Entry(64, 10)}));  // replaced in one batch
  // The first Put is one operation. The replacement is two in one batch, which LevelDB applies
  // whole or not at all, so the key is never without a record in between.
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), LogBatchCounts());
  ASSERT_EQ(0, table_.Get("a", &got));
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(9, got[0].digest[0]);
  ASSERT_EQ(0, table_.Put(3, "empty", 0, {}));
  got.clear();
  // A record without blocks is found, unlike a missing key, which gives kTableNotFound.
  EXPECT_EQ(0, table_.Get("empty", &got));
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(0, table_.RemoveRecord("a"));
  EXPECT_EQ(fbb::kTableNotFound, table_.Get("a", &got));
  // Removing a key that is already gone is success.
  EXPECT_EQ(0, table_.RemoveRecord("a"));
  EXPECT_EQ("\"k\" : {HASH}\n", table_.Describe("k"));
}

TEST_F(DigestTable, MalformedValuesAreRefused) {
  std::string good = fbb::EncodeDigestRecord(1, 1, {Entry(64, 1), Entry(64, 2)});
  PutRaw("short", good.substr(0, 23));
  PutRaw("long", good + "x");
  std::string wide = fbb::EncodeDigestRecord(1, 1, {Entry(3, 2)});
  wide[24] = '\x41';  // 65 digest bytes claimed
  PutRaw("wide", wide);
  for (const char* key : {"short", "long", "wide"}) {
    SCOPED_TRACE(key);
    std::vector<fbb::DigestEntry> got;
    EXPECT_EQ(fbb::kDigestCorrupted, table_.Get(key, &got));
    EXPECT_TRUE(got.empty());
  }
  // LevelDB walks keys in byte order, so "long" comes before "short". It still has a whole header,
  // and the walk gets past it.
  EXPECT_EQ(fbb::kTableCorrupted, table_.Cut(0));  // stops at the 23-byte value
}

TEST_F(DigestTable, CutDeletesAboveTheLimitInBatchesOf101) {
  // Ordinals 1001 to 1250 lie above the limit of 1000. The 250 deletions are written as 101 + 101
  // + 48, the last three batches of the log. The record at exactly 1000 stays.
  for (uint64_t i = 1; i <= 250; ++i) {
    ASSERT_EQ(0, table_.Put(1000 + i, "above" + std::to_string(i), 0, {}));
  }
  ASSERT_EQ(0, table_.Put(1000, "at", 0, {}));
  ASSERT_EQ(0, table_.Put(3, "below", 0, {}));
  ASSERT_EQ(0, table_.Cut(1000));
  const std::vector<uint32_t> counts = LogBatchCounts();
  ASSERT_GE(counts.size(), 3u);
  EXPECT_EQ((std::vector<uint32_t>{101, 101, 48}),
            std::vector<uint32_t>(counts.end() - 3, counts.end()));
  int left = 0;
  EXPECT_EQ(0, table_.ForEach([&](const fbb::DiffTable::RecordView& r) {
    EXPECT_TRUE(r.key == "at" || r.key == "below") << r.key;
    EXPECT_EQ(24u, r.length);
    ++left;
    return 0;
  }));
  EXPECT_EQ(2, left);
  // The callback's result comes back without its upper bits: 0x10007 gives 7.
  EXPECT_EQ(7, table_.ForEach([](const fbb::DiffTable::RecordView&) { return 0x10007; }));
  fbb::DiffTable empty(nullptr, &fs_);
  ASSERT_EQ(0, empty.Open("e", fbb::kTableCreate));
  EXPECT_EQ(0, empty.Cut(0));
}

TEST_F(DigestTable, ForEachReportsATableItCannotReadToTheEnd) {
  constexpr int kRecords = 3000;
  {
    fbb::DiffTable big(nullptr, &fs_);
    ASSERT_EQ(0, big.Open("big", fbb::kTableCreate));
    // Pseudo-random bytes do not compress, so the table file stays large enough for the damage
    // below. The start value must not be 0, since shifts and XORs would keep it there.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < kRecords; ++i) {
      std::string value(1000, '\0');
      for (char& ch : value) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ch = static_cast<char>(x);
      }
      PutRawInto(big, "key" + std::to_string(100000 + i), value);
    }
    // Records still in the log would not be in the file that gets damaged. The block then closes
    // the table, as LevelDB locks an open one.
    big.db()->CompactRange(nullptr, nullptr);  // into table files
  }
  // Damage the middle of the table file.
  std::string file;
  for (const std::string& n : fbbtest::Listing(dir_ / "big"))
    if (n.size() > 4 && n.substr(n.size() - 4) == ".ldb") file = dir_ / ("big/" + n);
  ASSERT_FALSE(file.empty());
  std::string bytes = ReadWholeFile(file);
  ASSERT_GT(bytes.size(), 2000000u);
  for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 200000; ++i) bytes[i] = '\xff';
  WriteWholeFile(file, bytes);

  fbb::DiffTable big(nullptr, &fs_);
  ASSERT_EQ(0, big.Open("big", fbb::kTableOpenExisting));
  int seen = 0;
  // A LevelDB iterator that meets a bad block may just stop or skip ahead, and only its status
  // tells. ForEach must pass that on and not report a complete walk.
  EXPECT_EQ(fbb::kTableCorrupted, big.ForEach([&](const fbb::DiffTable::RecordView&) {
    ++seen;
    return 0;
  }));
  EXPECT_GT(seen, 0);
  EXPECT_LT(seen, kRecords);
}

TEST_F(DigestTable, StatRecordsAndCopies) {
  uint8_t rec[32];
  for (int i = 0; i < 32; ++i) rec[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(0, table_.PutStat("a", rec));
  // A 24-byte value between two stat records, which have 40 bytes: the 8-byte number 1 and the 32
  // bytes given.
  PutRaw("b", std::string(24, '\0'));
  ASSERT_EQ(0, table_.PutStat("c", rec));
  std::string value;
  ASSERT_TRUE(table_.db()->Get(leveldb::ReadOptions(), "a", &value).ok());
  ASSERT_EQ(40u, value.size());
  EXPECT_EQ("0100000000000000", Hex(value.substr(0, 8)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), 32), value.substr(8));

  leveldb::Iterator* it = table_.db()->NewIterator(leveldb::ReadOptions());
  it->SeekToFirst();
  table_.SetIterator(it);
  std::string key;
  uint8_t out[32] = {};
  ASSERT_TRUE(table_.NextStat(&key, out));
  EXPECT_EQ("a", key);
  EXPECT_EQ(31, out[31]);
  EXPECT_FALSE(table_.NextStat(&key, out));  // the 24-byte value: no step past it
  EXPECT_FALSE(table_.NextStat(&key, out));
  // The refused value stays the current one, so "c" is never reached and repeated calls fail the
  // same way.
  EXPECT_EQ("b", it->key().ToString());

  const std::string copied = fbb::EncodeDigestRecord(4, 4, {Entry(2, 7)});
  ASSERT_EQ(
      0, table_.CopyRecord("copy", reinterpret_cast<const uint8_t*>(copied.data()), copied.size()));
  ASSERT_TRUE(table_.db()->Get(leveldb::ReadOptions(), "copy", &value).ok());
  EXPECT_EQ(copied, value);
}

}  // namespace
