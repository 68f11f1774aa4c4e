// File-level recovery messages and their value rules: portals, target names, browse paths,
// result entries and download item names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "FlrProtocol.pb.h"
#include "flr_rules.h"
#include "roundtrip.h"

namespace {

using roundtrip::Hex;
using roundtrip::Serialize;
using roundtrip::Unhex;

TEST(FlrRules, Portal) {
  struct Case {
    const char* portal;
    bool valid;
    const char* address;  // nullptr: SplitPortal refuses
    // Text without a colon gets port 9447. The split falls at the last colon, so "1.2:3:4" gives
    // address "1.2:3" and port 4; the address is not parsed as a real IPv4 address.
    uint16_t port;
  };
  const Case cases[] = {
      {"10.0.0.1:3260", true, "10.0.0.1", 3260},
      {"10.0.0.1", true, "10.0.0.1", 9447},
      {"123.123.123.123:6553", true, "123.123.123.123", 6553},    // 20 characters
      {"123.123.123.123:65535", true, "123.123.123.123", 65535},  // 21 characters
      {"123.123.123.123:655350", false, nullptr, 0},              // 22 characters
      {"", false, nullptr, 0},
      {"10.0.0.a:3260", false, nullptr, 0},
      {"host:3260", false, nullptr, 0},
      {"10.0.0.1 :3260", false, nullptr, 0},
      // Ports that do not fit 16 bits, or none at all, are refused rather than cut.
      {"10.0.0.1:70000", true, nullptr, 0},
      {"10.0.0.1:0", true, nullptr, 0},
      {"10.0.0.1:", true, nullptr, 0},
      {"1.2:3:4", true, "1.2:3", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portal);
    EXPECT_EQ(IsValidPortal(c.portal), c.valid);
    // Both outputs start with values that no accepted row expects, so a call that returned true
    // without writing them would fail the comparisons below.
    std::string address = "untouched";
    uint16_t port = 1;
    EXPECT_EQ(SplitPortal(c.portal, &address, &port), c.address != nullptr);
    // Outputs are compared only after an accepted split. What a refusal leaves in them is not
    // pinned here, so callers should not rely on it.
    if (c.address) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    }
  }
}

// A target name must start with the full prefix, final colon included, and may be at most 222
// characters long in total. The prefix alone is already a valid name.
TEST(FlrRules, TargetName) {
  const std::string prefix = kTargetNamePrefix;
  // These are fatal checks because the table is built from the prefix: the row that cuts off its
  // last character is meant to lose the colon, and the length rows subtract the prefix size from
  // 222 and 223.
  ASSERT_EQ(prefix.compare(0, 4, "iqn."), 0);
  ASSERT_EQ(prefix.back(), ':');
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {prefix, true},
      {prefix + "disk0", true},
      {prefix + std::string(222 - prefix.size(), 'a'), true},
      {prefix + std::string(223 - prefix.size(), 'a'), false},
      {"x" + prefix, false},
      {prefix.substr(0, prefix.size() - 1), false},
      {"", false},
      {DynamicGroupTargetName("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidTargetName(c.name), c.valid);
  }
  // The group name puts "ldm:" between the prefix and the identifier, and the last table row shows
  // that the result passes the same validity rule as other target names.
  EXPECT_EQ(DynamicGroupTargetName("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
            prefix + "ldm:0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
}

// The ".." check works on whole components and treats both slashes as separators. "a..b/..c/d.."
// passes because no component equals "..", while "Users\\.." fails on its last one. An empty path
// is valid, but a leading separator of either kind is not.
TEST(FlrRules, BrowsePath) {
  struct Case {
    // Held as std::string so that the row with an embedded zero byte keeps its full length of 3.
    // As a plain C string it would end after "a" and the byte would never reach the check.
    std::string path;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"Users/x.txt", true},
      {"Users\\x.txt", true},
      {"a..b/..c/d..", true},
      {"/Users", false},
      {"\\Users", false},
      {"..", false},
      {"Users/../Windows", false},
      {"Users\\..\\Windows", false},
      {"Users/..", false},
      {"Users\\..", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsValidBrowsePath(c.path), c.valid);
  }
}

// Covers the time conversion, the optional fields of a listing entry and the joining of search
// result paths. Whether a field is absent or present with zero matters here, since the two differ
// on the wire.
TEST(FlrRules, FsObjectEntries) {
  constexpr uint64_t kEpoch = 116444736000000000ULL;  // 1970-01-01 as a Windows file time
  EXPECT_EQ(WindowsTimeToUnix(kEpoch), 0u);
  // File times count 100-nanosecond ticks, 10000000 to the second, and the division rounds down:
  // 9999999 ticks past the epoch is still second 0.
  EXPECT_EQ(WindowsTimeToUnix(kEpoch + 9999999), 0u);
  EXPECT_EQ(WindowsTimeToUnix(kEpoch + 10000000), 1u);
  // Worked through: 133000000000000000 - 116444736000000000 = 16555264000000000 ticks, and divided
  // by 10000000 that is 1655526400 seconds.
  EXPECT_EQ(WindowsTimeToUnix(133000000000000000ULL), 1655526400u);
  // Before 1970 there is no unsigned answer: 0, not a wrapped huge time.
  EXPECT_EQ(WindowsTimeToUnix(0), 0u);
  EXPECT_EQ(WindowsTimeToUnix(kEpoch - 10000000), 0u);

  FlrProtocol::FsObject folder, file;
  // Bit 0x10 marks a folder even with another attribute bit set beside it. The size passed in,
  // 4096, is dropped for folders.
  FillFsObject(&folder, "Users", 0x10 | 0x1, 4096, kEpoch);
  EXPECT_EQ(folder.type(), kFsObjectFolder);
  EXPECT_FALSE(folder.has_size());
  EXPECT_TRUE(folder.has_mtime());
  // The trailing 20 00 is field 4 with value 0: a time of exactly 1970 is still written, so a
  // reader can tell it from a missing time. No field 3 appears because folders carry no size.
  EXPECT_EQ(Hex(Serialize(folder)), "0a 05 55 73 65 72 73 10 01 20 00");
  // A plain file leaves the type unset instead of writing a default. The size is one more than 32
  // bits can hold, so a narrowing anywhere on the way would turn it into 0.
  FillFsObject(&file, "x", 0x20, 0x100000000ULL, kEpoch + 10000000);
  EXPECT_FALSE(file.has_type());
  EXPECT_EQ(file.size(), 0x100000000ULL);
  // The size is the varint 80 80 80 80 10: four empty groups of 7 bits, then 0x10 shifted left by
  // 28, which is 2 to the power 32.
  EXPECT_EQ(Hex(Serialize(file)), "0a 01 78 18 80 80 80 80 10 20 01");

  EXPECT_EQ(SearchResultPath("vm1", "data", "Users", "docs/x.txt"), "/vm1/data/Users/docs/x.txt");
  // An empty browse folder must add no component, otherwise the result would contain a double
  // slash.
  EXPECT_EQ(SearchResultPath("vm1", "data", "", "x.txt"), "/vm1/data/x.txt");
}

// The full name is target/partition/path. Strip level 1 drops the target and level 2 the partition
// too; each level above 2 removes one leading path component. "a/b/c" with level 4 loses two
// components and becomes "c". When the path has too few components, or nothing would remain, the
// whole path is used instead.
TEST(FlrRules, DownloadItemNames) {
  struct Case {
    const char* target;
    const char* partition;
    const char* path;
    // The level also decides which labels are checked: with 2 a bad target or partition label does
    // no harm because neither gets into the name, while with 1 a bad partition label still refuses
    // the item.
    uint32_t strip;
    const char* name;  // nullptr: refused
  };
  const Case cases[] = {
      {"vm1", "data", "Users/x.txt", 0, "vm1/data/Users/x.txt"},
      {"vm1", "data", "Users/x.txt", 1, "data/Users/x.txt"},
      {"vm1", "data", "Users/x.txt", 2, "Users/x.txt"},
      {"vm1", "data", "Users/x.txt", 3, "x.txt"},
      {"vm1", "data", "Users/x.txt", 4, "Users/x.txt"},  // too few separators
      {"vm1", "data", "a/b/c", 4, "c"},
      {"vm1", "data", "a/", 3, "a/"},      // nothing after the separator: whole text
      {"vm1", "data", "", 0, "vm1/data"},  // the whole partition
      {"vm1", "data", "", 1, "data"},
      {"vm1", "data", "", 2, ""},
      // Labels become folder names of entries: only plain names.
      {"../etc", "data", "x", 0, nullptr},
      {"vm 1", "data", "x", 0, nullptr},
      {"", "data", "x", 0, nullptr},
      {"vm1", "..", "x", 1, nullptr},
      {"vm1", "a/b", "", 1, nullptr},
      {"../etc", "..", "x", 2, "x"},  // labels not used
      // Paths follow the browse path rule, and names never start with a separator.
      {"vm1", "data", "/etc/passwd", 2, nullptr},
      {"vm1", "data", "a/../../b", 2, nullptr},
      {"vm1", "data", "a//b", 3, "b"},
      {"vm1", "data", "a/\\b", 3, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + "|" + c.partition + "|" + c.path + "|" +
                 std::to_string(c.strip));
    // An empty name is a legal result, for a whole partition with both labels stripped. The preset
    // text shows that the function really wrote the empty string.
    std::string name = "untouched";
    EXPECT_EQ(DownloadItemName(c.target, c.partition, c.path, c.strip, &name), c.name != nullptr);
    if (c.name) {
      EXPECT_EQ(name, c.name);
    }
  }
}

// Index 0 maps to "c:" and letters follow in order, so 23 is the last usable index ('c' + 23 =
// 'z'). Index 24 has no letter left and is refused.
TEST(FlrRules, PartitionDeviceNames) {
  std::string name;
  ASSERT_TRUE(PartitionDeviceName(0, &name));
  EXPECT_EQ(name, "c:");
  ASSERT_TRUE(PartitionDeviceName(1, &name));
  EXPECT_EQ(name, "d:");
  ASSERT_TRUE(PartitionDeviceName(23, &name));
  EXPECT_EQ(name, "z:");
  EXPECT_FALSE(PartitionDeviceName(24, &name));
}

// IsInitialized must descend into nested and repeated messages. The nested rows fill in the outer
// required fields, so that just the inner gap can make the answer false.
TEST(FlrMessages, RequiredFields) {
  struct Case {
    const char* what;
    // A function per row lets the loop build the message under its own trace, so a failure names
    // the case.
    std::function<bool()> initialized;
    bool expected;
  };
  const Case cases[] = {
      {"IscsiHint without portal", [] { return FlrProtocol::IscsiHint().IsInitialized(); }, false},
      {"IscsiHint proxy token without token",
       [] {
         FlrProtocol::IscsiHint h;
         h.set_portal("1.2.3.4");
         h.add_proxy_tokens()->set_id("p");
         return h.IsInitialized();
       },
       false},
      {"IscsiResult mapping entry without text_2",
       [] {
         FlrProtocol::IscsiResult r;
         r.set_portal("p");
         auto* t = r.add_target_hints();
         t->set_iqn("i");
         t->add_mapping_entries()->set_text_1("a");
         return r.IsInitialized();
       },
       false},
      {"empty IscsiMount", [] { return FlrProtocol::IscsiMount().IsInitialized(); }, true},
      {"IscsiMount partition without device",
       [] {
         FlrProtocol::IscsiMount m;
         auto* t = m.add_target_hints();
         t->set_iqn("i");
         t->add_partitions()->set_file_system("unknown");
         return m.IsInitialized();
       },
       false},
      {"FilebasedResult target hint without text_1",
       [] {
         FlrProtocol::FilebasedResult r;
         r.set_text_1("x");
         // An element counts as soon as it is added: text_2 is set, but the missing text_1 makes
         // the whole result uninitialized.
         r.add_target_hints()->set_text_2("y");
         return r.IsInitialized();
       },
       false},
      {"ListRequest needs portal and iqn",
       [] {
         FlrProtocol::ListRequest l;
         l.set_portal("1.2.3.4");
         return l.IsInitialized();
       },
       false},
      {"SearchRequest location without labeled_item",
       [] {
         FlrProtocol::SearchRequest s;
         s.set_portal("1.2.3.4");
         s.add_locations()->add_partitions()->set_id("c:");
         return s.IsInitialized();
       },
       false},
      {"DownloadRequest location with partition lacking id",
       [] {
         FlrProtocol::DownloadRequest d;
         d.set_portal("1.2.3.4");
         auto* l = d.add_locations();
         l->mutable_labeled_item()->set_id("i");
         // A label does not stand in for the id. The next row differs in setting the id instead,
         // and is complete.
         l->mutable_partition()->set_label("data");
         return d.IsInitialized();
       },
       false},
      {"DownloadRequest complete",
       [] {
         FlrProtocol::DownloadRequest d;
         d.set_portal("1.2.3.4");
         auto* l = d.add_locations();
         l->mutable_labeled_item()->set_id("i");
         l->mutable_partition()->set_id("c:");
         return d.IsInitialized();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.initialized(), c.expected);
  }
}

// Messages made by protoc from text are read by the C++ classes and written back byte for
// byte; C++-built messages decode with protoc to the same text.
TEST(FlrMessages, ProtocAgreesBothWays) {
  struct Case {
    const char* type;
    // Must be exactly the text protoc prints, with fields in number order and its own indentation
    // and escaping, because the decoded output is compared to it as a string.
    const char* text;
  };
  const Case cases[] = {
      {"FlrProtocol.DownloadRequest",
       "portal: \"10.0.0.1:3260\"\ncomment: \"c\"\nlocations {\n  labeled_item {\n    id: "
       "\"iqn.x\"\n    label: \"vm1\"\n  }\n  partition {\n    id: \"c:\"\n    label: \"data\"\n  "
       "}\n  paths: \"Users/x.txt\"\n  paths: \"Windows\"\n  strip_levels: 2\n}\nraw: true\n"},
      {"FlrProtocol.IscsiResult",
       "portal: \"10.0.0.2:9447\"\ntarget_hints {\n  iqn: \"iqn.a\"\n  number_2: "
       "18446744073709551615\n  text_3: \"t3\"\n  text_4: \"t4\"\n  mapping_entries {\n    "
       "text_1: \"k\"\n    text_2: \"v\"\n  }\n}\nportals: \"10.0.0.2:9447\"\nportals: "
       "\"10.0.0.3:9447\"\n"},
      {"FlrProtocol.IscsiMount",
       "target_hints {\n  iqn: \"iqn.a\"\n  device: \"\\\\\\\\.\\\\PhysicalDrive2\"\n  "
       "partitions {\n    device: \"c:\"\n    file_system: \"NTFS\"\n    size: 1073741824\n    "
       "mount: \"\\\\\\\\?\\\\Volume{0}\"\n  }\n  partitions {\n    device: \"\"\n    "
       "file_system: \"unknown\"\n    size: 0\n  }\n}\n"},
      {"FlrProtocol.FilebasedResult",
       "text_1: \"f\"\ntarget_hints {\n  text_1: \"a\"\n  text_2: \"b\"\n}\n"},
  };
  // Keyed by the same full type name that is handed to protoc. A new row in the table needs an
  // entry here too, or at() throws.
  const std::map<std::string, const google::protobuf::MessageLite*> prototypes = {
      {"FlrProtocol.DownloadRequest", &FlrProtocol::DownloadRequest::default_instance()},
      {"FlrProtocol.IscsiResult", &FlrProtocol::IscsiResult::default_instance()},
      {"FlrProtocol.IscsiMount", &FlrProtocol::IscsiMount::default_instance()},
      {"FlrProtocol.FilebasedResult", &FlrProtocol::FilebasedResult::default_instance()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string bytes = roundtrip::ProtocEncode(c.type, "FlrProtocol.proto", c.text);
    // Each row sets at least one field, so an empty encoding means that protoc produced nothing
    // and the later comparisons would be pointless.
    ASSERT_FALSE(bytes.empty());
    std::string out;
    ASSERT_TRUE(roundtrip::Relay(*prototypes.at(c.type), bytes, &out));
    EXPECT_EQ(Hex(out), Hex(bytes));
    EXPECT_EQ(roundtrip::ProtocDecode(c.type, "FlrProtocol.proto", out), c.text);
  }

  // Equal bytes alone do not prove that the fields were understood, since unknown fields are also
  // kept and written back. Reading values through the accessors shows that they landed in the
  // declared fields. This relies on cases[0] staying the DownloadRequest row.
  FlrProtocol::DownloadRequest parsed;
  ASSERT_TRUE(roundtrip::Parse(
      &parsed,
      roundtrip::ProtocEncode("FlrProtocol.DownloadRequest", "FlrProtocol.proto", cases[0].text)));
  ASSERT_EQ(parsed.locations_size(), 1);
  EXPECT_EQ(parsed.locations(0).partition().label(), "data");
  EXPECT_EQ(parsed.locations(0).paths(1), "Windows");
  EXPECT_EQ(parsed.locations(0).strip_levels(), 2u);
  EXPECT_TRUE(parsed.raw());
}

}  // namespace
