// Journal records: wire vectors, classification, and records written to a file that read
// back and decode with protoc.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "JournalProtocol.pb.h"
#include "journal_records.h"
#include "roundtrip.h"

namespace {

using roundtrip::Hex;
using roundtrip::Serialize;
using roundtrip::Unhex;

// Pins the exact bytes of both record kinds and which empty arguments are left out. Files already
// written depend on these field numbers, so a changed vector means a changed format.
TEST(JournalRecords, Vectors) {
  JournalProtocol::JournalEntry target;
  // An empty device is omitted instead of being written as an empty string. With "d" the entry
  // gains 1a 01 64, field 3, and the outer length grows from 3 to 6.
  MakeTargetJournalEntry("t", "", &target);
  EXPECT_EQ(Hex(Serialize(target)), "0a 03 0a 01 74");
  MakeTargetJournalEntry("t", "d", &target);
  EXPECT_EQ(Hex(Serialize(target)), "0a 06 0a 01 74 1a 01 64");

  JournalProtocol::JournalEntry volume;
  MakePartitionJournalEntry("iqn.t", "c:", "", 0, "", &volume);
  // Size is the exception to leaving out empty values: 0 is still written, as 18 00, while an
  // empty file system or mount is not.
  EXPECT_TRUE(volume.partition().has_size());
  EXPECT_FALSE(volume.partition().has_file_system());
  EXPECT_FALSE(volume.partition().has_mount());
  EXPECT_EQ(Hex(Serialize(volume)), "12 0d 0a 02 63 3a 18 00 2a 05 69 71 6e 2e 74");
  // The size 300 becomes the varint ac 02: 0x2c is 44, plus 2 times 128. The record's length byte
  // 17 is hexadecimal for 23 bytes.
  MakePartitionJournalEntry("iqn.t", "c:", "NTFS", 300, "m", &volume);
  EXPECT_EQ(Hex(Serialize(volume)),
            "12 17 0a 02 63 3a 12 04 4e 54 46 53 18 ac 02 22 01 6d 2a 05 69 71 6e 2e 74");
  EXPECT_FALSE(volume.has_target_record());  // rebuilding clears the earlier record

  JournalProtocol::JournalEntry parsed;
  ASSERT_TRUE(roundtrip::Parse(&parsed, Unhex("0a 03 0a 01 74")));
  EXPECT_EQ(parsed.target_record().iqn(), "t");
  // An absent portal reads as an empty string, so only has_portal can tell it from one that was
  // stored empty.
  EXPECT_FALSE(parsed.target_record().has_portal());
  EXPECT_EQ(parsed.target_record().portal(), "");
}

// Classification looks at which record is present, not at whether it is complete: a target without
// its iqn is still a target. When both are present the target wins, even though the partition
// comes first on the wire.
TEST(JournalRecords, ClassifyAndRequiredFields) {
  struct Case {
    const char* what;
    const char* hex;
    JournalRecordKind kind;
    bool initialized;
  };
  const Case cases[] = {
      {"target", "0a 03 0a 01 74", JournalRecordKind::kTarget, true},
      {"volume", "12 04 0a 02 63 3a", JournalRecordKind::kPartition, true},
      {"both: a target", "12 04 0a 02 63 3a 0a 03 0a 01 74", JournalRecordKind::kTarget, true},
      {"neither", "", JournalRecordKind::kNone, true},
      {"target without iqn", "0a 02 12 00", JournalRecordKind::kTarget, false},
      {"volume without device", "12 02 18 00", JournalRecordKind::kPartition, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JournalProtocol::JournalEntry entry;
    // Parsing has to succeed for incomplete entries as well, since completeness is checked
    // separately below.
    ASSERT_TRUE(roundtrip::Parse(&entry, Unhex(c.hex)));
    EXPECT_EQ(ClassifyJournalEntry(entry), c.kind);
    EXPECT_EQ(entry.IsInitialized(), c.initialized);
  }
}

TEST(JournalRecords, FileReadsBackAndDecodesWithProtoc) {
  std::vector<JournalProtocol::JournalEntry> entries(3);
  MakeTargetJournalEntry(std::string("iqn.2024-01.org.example:vm1-disk0"), "\\\\.\\PhysicalDrive3",
                         &entries[0]);
  MakePartitionJournalEntry("iqn.2024-01.org.example:vm1-disk0", "\\\\?\\Volume{1}", "NTFS",
                            1073741824, "C:\\qm-mount\\x", &entries[1]);
  // With no file system, no mount and a zero size, this entry checks in a file what the vectors
  // check in memory: the expected text shows size: 0 and neither of the other two.
  MakePartitionJournalEntry("iqn.2024-01.org.example:vm1-disk0", "d", "", 0, "", &entries[2]);
  // Same order as the entries. Protoc escapes backslashes when it prints, and the C++ literal
  // escapes them once more, hence four for each one in the path.
  const char* expected_text[] = {
      "target_record {\n  iqn: \"iqn.2024-01.org.example:vm1-disk0\"\n  device: "
      "\"\\\\\\\\.\\\\PhysicalDrive3\"\n}\n",
      "partition {\n  device: \"\\\\\\\\?\\\\Volume{1}\"\n  file_system: \"NTFS\"\n  size: "
      "1073741824\n  mount: \"C:\\\\qm-mount\\\\x\"\n  target: "
      "\"iqn.2024-01.org.example:vm1-disk0\"\n}\n",
      "partition {\n  device: \"d\"\n  size: 0\n  target: "
      "\"iqn.2024-01.org.example:vm1-disk0\"\n}\n",
  };

  const std::string dir = roundtrip::MakeTempDir("msg1-journal");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/recovery.flr";
  {
    std::string file;
    google::protobuf::io::StringOutputStream zero_copy(&file);
    google::protobuf::io::CodedOutputStream out(&zero_copy);
    for (const auto& e : entries) {
      // Every record is preceded by its length as a varint, because protobuf messages do not mark
      // their own end. ByteSizeLong must run before SerializeWithCachedSizes, which reuses the
      // sizes it stores.
      out.WriteVarint32(static_cast<uint32_t>(e.ByteSizeLong()));
      e.SerializeWithCachedSizes(&out);
    }
    // The coded stream works in a buffer larger than what it has written. Trim returns the unused
    // part, without which the string would carry extra bytes into the file.
    out.Trim();
    ASSERT_FALSE(out.HadError());
    ASSERT_TRUE(roundtrip::WriteFile(path, file));
  }

  const std::string file = roundtrip::ReadFile(path);
  // The reader points into the string's memory without copying it, so the string has to stay alive
  // and unchanged until the loop is done.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(file.data()),
                                            static_cast<int>(file.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    uint32_t length = 0;
    ASSERT_TRUE(in.ReadVarint32(&length));
    std::string record;
    ASSERT_TRUE(in.ReadString(&record, static_cast<int>(length)));
    JournalProtocol::JournalEntry back;
    ASSERT_TRUE(roundtrip::Merge(&back, record));
    EXPECT_EQ(Serialize(back), Serialize(entries[i]));
    EXPECT_EQ(
        roundtrip::ProtocDecode("JournalProtocol.JournalEntry", "JournalProtocol.proto", record),
        expected_text[i]);
  }
  // Nothing may follow the third record; leftover bytes would mean that a length and its record
  // disagree.
  EXPECT_TRUE(in.ExpectAtEnd());
  roundtrip::RemoveTree(dir);
}

}  // namespace
