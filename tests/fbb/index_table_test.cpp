// The object index table: records round trip, absent paths, prefix walks and
// stored values of the wrong length.
#include <gtest/gtest.h>

#include <leveldb/db.h>

#include <map>

#include "common/logger.h"
#include "fbb/fbb_test_util.h"
#include "fbb/index_table.h"
#include "fbb/storage_fs.h"
#include "support/test_util.h"

namespace {

using fbbtest::TempDir;

// Pins the fixed byte form of an index record and the LevelDB table that keeps such records under
// path keys. The first test settles the layout and the one length the decoder takes. The second
// fills a table through Put and reads it back with Get and ForEach, then plants a bad value
// through db(), behind Put's back, to see both readers report it.
TEST(IndexRecords, DecodeTakesExactlyOneRecord) {
  fbb::IndexRecord in;
  in.kind = 0x102;  // only the low byte is kept
  in.size = 0x1122334455667788ull;
  in.modified = 1580608922;
  // The spare byte keeps the one-too-long length inside the array.
  uint8_t bytes[fbb::kIndexRecordSize + 1] = {};
  fbb::EncodeIndexRecord(in, bytes);
  fbb::IndexRecord out;
  ASSERT_TRUE(fbb::DecodeIndexRecord(bytes, fbb::kIndexRecordSize, &out));
  EXPECT_EQ(out.kind, 2u);
  EXPECT_EQ(out.size, in.size);
  EXPECT_EQ(out.modified, in.modified);
  // Byte 8 holds the lowest byte of size, so that field starts at offset 8.
  EXPECT_EQ(bytes[8], 0x88) << "little-endian";
  for (size_t n : {size_t(0), size_t(23), size_t(25)})
    EXPECT_FALSE(fbb::DecodeIndexRecord(bytes, n, &out)) << n;
}

TEST(IndexTables, PutGetWalkAndCorruption) {
  TempDir dir;
  TempDir logs;
  Logger log((logs / "t.log").c_str(), true, 0);
  StorageFS fs("_index", dir.path());
  fbb::IndexTable t(&log, &fs);
  ASSERT_EQ(0, t.Open("idx", fbb::kTableCreate));
  // "sub" and "subway" share letters with the prefix "sub/" but must stay out of its walk.
  for (const char* path : {"a", "sub", "sub/x", "sub/y", "subway"}) {
    fbb::IndexRecord r;
    r.kind = 1;
    r.size = strlen(path);
    ASSERT_EQ(0, t.Put(path, r));
  }
  fbb::IndexRecord r;
  EXPECT_EQ(0, t.Get("sub/x", &r));
  EXPECT_EQ(r.size, 5u);
  EXPECT_EQ(fbb::kTableNotFound, t.Get("none", &r));
  std::vector<std::string> under;
  EXPECT_EQ(0, t.ForEach(
                   [&](const std::string& p, const fbb::IndexRecord&) {
                     under.push_back(p);
                     return 0;
                   },
                   "sub/"));
  EXPECT_EQ(under, (std::vector<std::string>{"sub/x", "sub/y"}));
  EXPECT_EQ(7, t.ForEach([](const std::string&, const fbb::IndexRecord&) { return 7; }))
      << "a visitor's result ends the walk";

  ASSERT_TRUE(t.db()->Put(leveldb::WriteOptions(), "sub/z", std::string(23, 'c')).ok());
  EXPECT_EQ(fbb::kIndexCorrupted, t.Get("sub/z", &r));
  // The visitor returns 0 throughout, so this code comes from the walk itself.
  EXPECT_EQ(fbb::kIndexCorrupted,
            t.ForEach([](const std::string&, const fbb::IndexRecord&) { return 0; }));
  EXPECT_NE(ReadWholeFile(logs / "t.log").find("Corrupted record \"sub/z\" in LevelDB index-table"),
            std::string::npos);
}

}  // namespace
