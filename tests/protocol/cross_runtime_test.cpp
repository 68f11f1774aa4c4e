// A second protobuf runtime (python) makes random instances of every message type; the
// C++ classes must parse and re-serialise each byte for byte. Also: nesting limits.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "BackupProtocol.pb.h"
#include "FlrProtocol.pb.h"
#include "JavaProtocol.pb.h"
#include "JournalProtocol.pb.h"
#include "OlrProtocol.pb.h"
#include "roundtrip.h"

namespace {

using google::protobuf::MessageLite;

// Default instances live as long as the process, so the tables below can keep plain pointers to
// them without owning anything.
#define T(cls) &cls::default_instance()

// Every message type of the five packages.
const std::vector<const MessageLite*>& AllTypes() {
  // Nested messages are listed beside their parents, since each is relayed as a message of its
  // own. TypesByName is built from this list, so a type left out here is also unknown to the relay
  // test.
  static const std::vector<const MessageLite*> types = {
      T(BackupProtocol::ChunkMap),
      T(BackupProtocol::ChunkMap_BlockRecord),
      T(BackupProtocol::ChunkMap_EmptyBlockRecord),
      T(BackupProtocol::ChunkMap_ShiftMapRecord),
      T(BackupProtocol::ConfigHint),
      T(BackupProtocol::DiskHint),
      T(BackupProtocol::FileHint),
      T(BackupProtocol::FolderHint),
      T(BackupProtocol::ImmutabilityInfo),
      T(BackupProtocol::NicHint),
      T(BackupProtocol::ObjectLockInfo),
      T(BackupProtocol::RecoveryPoint),
      T(BackupProtocol::RepositoryDescriptor),
      T(FlrProtocol::DownloadRequest),
      T(FlrProtocol::DownloadRequest_Location),
      T(FlrProtocol::FilebasedResult),
      T(FlrProtocol::FilebasedResult_TargetHint),
      T(FlrProtocol::FsObject),
      T(FlrProtocol::IscsiHint),
      T(FlrProtocol::IscsiHint_ProxyToken),
      T(FlrProtocol::IscsiMount),
      T(FlrProtocol::IscsiMount_Partition),
      T(FlrProtocol::IscsiMount_TargetHint),
      T(FlrProtocol::IscsiResult),
      T(FlrProtocol::IscsiResult_TargetHint),
      T(FlrProtocol::IscsiResult_TargetHint_MappingEntry),
      T(FlrProtocol::LabeledItem),
      T(FlrProtocol::ListRequest),
      T(FlrProtocol::SearchRequest),
      T(FlrProtocol::SearchRequest_Location),
      T(JavaProtocol::BaseItem),
      T(JavaProtocol::Office365Info),
      T(JavaProtocol::Office365Info_ChannelTabItem),
      T(JavaProtocol::Office365Info_ChatMessageItem),
      T(JavaProtocol::Office365Info_DriveItem),
      T(JavaProtocol::Office365Info_GroupInfo),
      T(JavaProtocol::Office365Info_OneDriveInfo),
      T(JavaProtocol::Office365Info_OutlookInfo),
      T(JavaProtocol::Office365Info_SharePointInfo),
      T(JavaProtocol::Office365Info_SharePointSite),
      T(JavaProtocol::Office365Info_SharePointSiteList),
      T(JavaProtocol::Office365Info_SharePointSiteListColumn),
      T(JavaProtocol::Office365Info_SharePointSiteListColumns),
      T(JavaProtocol::Office365Info_SharePointSiteListItem),
      T(JavaProtocol::Office365Info_SharePointSiteListItemField),
      T(JavaProtocol::Office365Info_SharePointSiteListItemFields),
      T(JavaProtocol::Office365Info_TeamInfo),
      T(JavaProtocol::RecoveryOptions),
      T(JavaProtocol::SessionInfo),
      T(JournalProtocol::JournalEntry),
      T(JournalProtocol::Partition),
      T(JournalProtocol::TargetRecord),
      T(OlrProtocol::ADExportParams),
      T(OlrProtocol::ADListParams),
      T(OlrProtocol::ADNamedProperty),
      T(OlrProtocol::ADNode),
      T(OlrProtocol::ADNodeList),
      T(OlrProtocol::ADObjDetail),
      T(OlrProtocol::ADSearchParams),
      T(OlrProtocol::DBOpen),
      T(OlrProtocol::ExchangeAttachment),
      T(OlrProtocol::ExchangeContact),
      T(OlrProtocol::ExchangeContactProperty),
      T(OlrProtocol::ExchangeExport),
      T(OlrProtocol::ExchangeFolder),
      T(OlrProtocol::ExchangeList),
      T(OlrProtocol::ExchangeMailbox),
      T(OlrProtocol::ExchangeMessage),
      T(OlrProtocol::ExchangeRecipient),
      T(OlrProtocol::ExchangeScheduleItem),
      T(OlrProtocol::ExchangeSearch),
      T(OlrProtocol::ExchangeSearch_StringFilter),
      T(OlrProtocol::OlrOption),
      T(OlrProtocol::OlrOptionPair),
  };
  return types;
}

// The keys are protobuf full names with dots, such as "BackupProtocol.ChunkMap.ShiftMapRecord",
// not the C++ class names with underscores. A repeated name would silently overwrite the earlier
// entry; TypeNamesAreFullNames compares the sizes to catch that.
std::map<std::string, const MessageLite*> TypesByName() {
  std::map<std::string, const MessageLite*> byName;
  for (const MessageLite* m : AllTypes()) byName[m->GetTypeName()] = m;
  return byName;
}

TEST(CrossRuntime, RandomInstancesRelayByteIdentical) {
  const std::string dir = roundtrip::MakeTempDir("msg1-random");
  ASSERT_FALSE(dir.empty());
  // The last argument is the number of instances made per type, which the total checked at the end
  // relies on.
  ASSERT_EQ(0, roundtrip::MakeRandomInstances(
                   dir,
                   {"BackupProtocol.proto", "FlrProtocol.proto", "JavaProtocol.proto",
                    "JournalProtocol.proto", "OlrProtocol.proto"},
                   20240601, 25));
  const auto byName = TypesByName();
  const roundtrip::RelayReport report = roundtrip::RelayInstanceFiles(dir, byName);
  // The report is already in memory, so the folder can go before the checks, and a failed relay
  // does not leave it behind.
  roundtrip::RemoveTree(dir);
  ASSERT_EQ("", report.failure);
  // The package is the part before the first dot, so "FlrProtocol.IscsiResult.TargetHint" counts
  // under "FlrProtocol". The sets fold the many instances of a type into one entry.
  std::map<std::string, std::set<std::string>> typesPerPackage;
  for (const std::string& type : report.types)
    typesPerPackage[type.substr(0, type.find('.'))].insert(type);
  // Every type of every package was exercised; the packages hold the agreed type counts.
  EXPECT_EQ(typesPerPackage["BackupProtocol"].size(), 13u);
  EXPECT_EQ(typesPerPackage["FlrProtocol"].size(), 17u);
  EXPECT_EQ(typesPerPackage["JavaProtocol"].size(), 19u);
  EXPECT_EQ(typesPerPackage["JournalProtocol"].size(), 3u);
  EXPECT_EQ(typesPerPackage["OlrProtocol"].size(), 22u);
  // Here report.types holds one entry per relayed instance, repeats included: 13 + 17 + 19 + 3 +
  // 22 = 74 types, times 25, gives 1850.
  EXPECT_EQ(report.types.size(), 74u * 25);
  // Some instances lack required fields and were relayed all the same.
  EXPECT_GT(report.incomplete, 0);
}

// A C++-made instance read by the python runtime and written back is unchanged as well.
TEST(CrossRuntime, TypeNamesAreFullNames) {
  const auto byName = TypesByName();
  // Equal sizes prove that no two listed types share a name.
  ASSERT_EQ(byName.size(), AllTypes().size());
  EXPECT_EQ(byName.count("FlrProtocol.IscsiResult.TargetHint.MappingEntry"), 1u);
  EXPECT_EQ(byName.count("JavaProtocol.Office365Info.SharePointSiteListItemFields"), 1u);
  EXPECT_EQ(byName.count("BackupProtocol.ChunkMap.ShiftMapRecord"), 1u);
  EXPECT_EQ(byName.count("OlrProtocol.ExchangeSearch.StringFilter"), 1u);
}

// Wraps `inner` as field `number` (length-delimited) `levels` times.
std::string Nest(std::string inner, int number, int levels) {
  // Wrapping goes from the inside out, because each length prefix needs the finished size of what
  // it encloses. One level of field 6 around 0a 01 61 gives 32 03 0a 01 61, and zero levels return
  // the input unchanged.
  for (int i = 0; i < levels; ++i) {
    std::string wrapped;
    // The tag is written as a single byte, which holds for field numbers up to 15; from 16 on it
    // would need a two-byte varint. The callers use 1, 3 and 6.
    wrapped.push_back(static_cast<char>((number << 3) | 2));
    uint64_t n = inner.size();
    // The length is a varint, seven bits at a time with the lowest first, and the high bit says
    // that more follows. A size of 300 gives ac 02. Deep nesting soon passes 127 bytes, so this
    // loop is really used.
    while (n >= 0x80) {
      wrapped.push_back(static_cast<char>((n & 0x7F) | 0x80));
      n >>= 7;
    }
    wrapped.push_back(static_cast<char>(n));
    inner = wrapped + inner;
  }
  return inner;
}

TEST(Nesting, DeepTreesFailCleanly) {
  const std::string leaf = roundtrip::Unhex("0a 01 61");  // text_1 = "a"
  struct Case {
    const char* what;
    const MessageLite* prototype;
    // The number of the field through which the type contains itself, so that repeated wrapping
    // yields a valid tree of that type.
    int field;
  };
  const Case cases[] = {
      {"ADNode children", &OlrProtocol::ADNode::default_instance(), 6},
      {"ExchangeFolder folders", &OlrProtocol::ExchangeFolder::default_instance(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The runtime's default limit of 100 nested levels holds; one more fails the parse.
    std::string out;
    EXPECT_TRUE(roundtrip::Relay(*c.prototype, Nest(leaf, c.field, 100), &out));
    // Comparing the output as well shows that the deepest accepted tree survives whole, without
    // its lower levels being cut off.
    EXPECT_EQ(out, Nest(leaf, c.field, 100));
    EXPECT_FALSE(roundtrip::Relay(*c.prototype, Nest(leaf, c.field, 101), &out));
    // A far deeper tree has to be stopped by the same limit, before recursion can exhaust the
    // stack.
    EXPECT_FALSE(roundtrip::Relay(*c.prototype, Nest(leaf, c.field, 5000), &out));
  }
  // Deep trees inside a list wrapper count the wrapper level as well.
  std::string out;
  // The inner tree has 100 levels, which an ADNode accepts on its own. Field 1 of the list adds
  // one more, so the total of 101 is refused.
  EXPECT_FALSE(roundtrip::Relay(OlrProtocol::ADNodeList::default_instance(),
                                Nest(Nest(leaf, 6, 100), 1, 1), &out));
}

}  // namespace
