// Item-recovery (Exchange, Active Directory) and Microsoft 365 messages: wire vectors both
// ways, enum ranges, stray fields, required fields through nested trees.
#include <gtest/gtest.h>

#include <functional>

#include "JavaProtocol.pb.h"
#include "OlrProtocol.pb.h"
#include "roundtrip.h"

namespace {

using google::protobuf::MessageLite;
using roundtrip::Hex;
using roundtrip::Serialize;
using roundtrip::Unhex;

// Parse `in`, re-serialise: `out` comes back, and the required-field test says `initialized`.
struct RelayCase {
  const char* what;
  // Serves just as a factory for an empty message of the right type; the shared default instance
  // itself is never modified.
  const MessageLite* prototype;
  const char* in;
  const char* out;
  // Independent of parsing: rows with false here must still parse and be written back unchanged.
  bool initialized;
};

// Declared fields come back in field number order, whatever order they arrived in. Fields the
// class does not know, and enum values out of range, follow after them in arrival order. In the
// ExchangeContact row, 8a 01 is tag 138, or 17 times 8 plus 2, and fields 17 and 18 end up behind
// field 34 because they are not declared.
TEST(OlrJavaMessages, RelayVectors) {
  const RelayCase cases[] = {
      {"ADListParams kind 2 stored", &OlrProtocol::ADListParams::default_instance(),
       "0a 01 61 28 02", "0a 01 61 28 02", true},
      {"ADListParams kind 3 kept unrecognised", &OlrProtocol::ADListParams::default_instance(),
       "28 03 0a 01 61", "0a 01 61 28 03", true},
      {"ADListParams number 2 is undeclared", &OlrProtocol::ADListParams::default_instance(),
       "12 01 7a 0a 01 61", "0a 01 61 12 01 7a", true},
      {"ADNode kind 15 accepted", &OlrProtocol::ADNode::default_instance(), "28 0f 0a 01 61",
       "0a 01 61 28 0f", true},
      {"ADNode kind 16 refused", &OlrProtocol::ADNode::default_instance(), "28 10 0a 01 61",
       "0a 01 61 28 10", true},
      {"ADNamedProperty kind 3 accepted", &OlrProtocol::ADNamedProperty::default_instance(),
       "10 03 0a 00", "0a 00 10 03", true},
      {"ADNamedProperty kind 4 refused", &OlrProtocol::ADNamedProperty::default_instance(),
       "10 04 0a 00", "0a 00 10 04", true},
      {"ExchangeRecipient kind 5 behind fields 1 and 2",
       &OlrProtocol::ExchangeRecipient::default_instance(), "18 05 0a 01 61 12 01 62",
       "0a 01 61 12 01 62 18 05", true},
      {"empty ExchangeRecipient", &OlrProtocol::ExchangeRecipient::default_instance(), "", "",
       true},
      {"empty ExchangeContactProperty", &OlrProtocol::ExchangeContactProperty::default_instance(),
       "", "", true},
      {"empty ADExportParams", &OlrProtocol::ADExportParams::default_instance(), "", "", true},
      {"ExchangeExport kind 2 after fields 1 to 4",
       &OlrProtocol::ExchangeExport::default_instance(), "28 02 0a 01 61 12 00 1a 00 22 00",
       "0a 01 61 12 00 1a 00 22 00 28 02", true},
      {"ExchangeContact fields 17 and 18 after 34",
       &OlrProtocol::ExchangeContact::default_instance(), "8a 01 01 78 90 01 07 0a 00 92 02 01 79",
       "0a 00 92 02 01 79 8a 01 01 78 90 01 07", true},
      {"ExchangeScheduleItem field 14 after 19",
       &OlrProtocol::ExchangeScheduleItem::default_instance(), "72 01 78 98 01 09 0a 00",
       "0a 00 98 01 09 72 01 78", true},
      {"ExchangeContact two-byte tags", &OlrProtocol::ExchangeContact::default_instance(),
       "92 02 00 c0 01 2a 0a 01 61", "0a 01 61 c0 01 2a 92 02 00", true},
      {"ExchangeMessage recipients tag 0x82 0x01 after attachments",
       &OlrProtocol::ExchangeMessage::default_instance(), "82 01 00 7a 02 0a 00 0a 01 6d",
       "0a 01 6d 7a 02 0a 00 82 01 00", true},
      {"ExchangeMessage attachment without field 1",
       &OlrProtocol::ExchangeMessage::default_instance(), "0a 01 6d 7a 00", "0a 01 6d 7a 00",
       false},
      {"ExchangeSearch lists and flags interleave in number order",
       &OlrProtocol::ExchangeSearch::default_instance(),
       "48 01 42 04 0a 00 12 00 32 04 0a 00 12 00 28 00 22 04 0a 00 12 00 0a 00 12 00 38 01",
       "0a 00 12 00 22 04 0a 00 12 00 28 00 32 04 0a 00 12 00 38 01 42 04 0a 00 12 00 48 01", true},
      {"ExchangeSearch second filters_6 element without field 2",
       &OlrProtocol::ExchangeSearch::default_instance(),
       "0a 00 12 00 32 04 0a 00 12 00 32 02 0a 00", "0a 00 12 00 32 04 0a 00 12 00 32 02 0a 00",
       false},
      {"DBOpen without field 3", &OlrProtocol::DBOpen::default_instance(), "0a 00 12 00",
       "0a 00 12 00", false},
      {"texts_4 keeps empties, duplicates and order",
       &OlrProtocol::ExchangeExport::default_instance(), "0a 00 22 01 62 22 00 22 01 62 22 01 61",
       "0a 00 22 01 62 22 00 22 01 62 22 01 61", true},
      {"GroupInfo field 4 kept", &JavaProtocol::Office365Info_GroupInfo::default_instance(),
       "0a 00 22 02 0a 00 2a 00", "0a 00 2a 00 22 02 0a 00", true},
      {"BaseItem field 3 length-delimited kept", &JavaProtocol::BaseItem::default_instance(),
       "1a 01 33 0a 01 61", "0a 01 61 1a 01 33", true},
      {"RecoveryOptions with only field 1", &JavaProtocol::RecoveryOptions::default_instance(),
       "0a 01 61", "0a 01 61", false},
      {"SessionInfo empty", &JavaProtocol::SessionInfo::default_instance(), "", "", false},
  };
  for (const RelayCase& c : cases) {
    SCOPED_TRACE(c.what);
    // New() hands over a heap object that the caller owns, so the smart pointer frees it even when
    // the ASSERT below leaves the test early.
    std::unique_ptr<MessageLite> m(c.prototype->New());
    ASSERT_TRUE(roundtrip::Parse(m.get(), Unhex(c.in)));
    // The expected text also goes through Unhex and Hex, so both sides have the same spelling and
    // the comparison is about bytes.
    EXPECT_EQ(Hex(Serialize(*m)), Hex(Unhex(c.out)));
    EXPECT_EQ(m->IsInitialized(), c.initialized);
  }
}

// The relay vectors cannot tell a stored enum value from one carried along as unknown, as both
// give the same bytes. The has_ checks here make that difference visible.
TEST(OlrJavaMessages, RefusedEnumValuesLeaveFieldsAlone) {
  OlrProtocol::ADListParams params;
  ASSERT_TRUE(roundtrip::Parse(&params, Unhex("0a 01 61 28 03")));
  EXPECT_FALSE(params.has_kind_5());
  // The first value, 1, is in range and gets stored. The 3 after it is refused and does not
  // overwrite it, although normally the last value of a singular field wins.
  ASSERT_TRUE(roundtrip::Merge(&params, Unhex("28 01 28 03")));
  EXPECT_EQ(params.kind_5(), OlrProtocol::AD_LIST_PARAMS_KIND_1);
  // The stored 28 01 comes first, then two copies of 28 03, one from each parse: refused values
  // pile up instead of replacing each other.
  EXPECT_EQ(Hex(Serialize(params)), "0a 01 61 28 01 28 03 28 03");

  OlrProtocol::ExchangeRecipient recipient;
  ASSERT_TRUE(roundtrip::Parse(&recipient, Unhex("18 05")));
  EXPECT_FALSE(recipient.has_kind_3());
  // Reading an unset enum gives its default, so the value alone does not show that 5 was refused.
  EXPECT_EQ(recipient.kind_3(), OlrProtocol::EXCHANGE_RECIPIENT_KIND_0);
  // A negative value (ten-byte varint) is refused and carried as well.
  ASSERT_TRUE(roundtrip::Merge(&recipient, Unhex("18 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_FALSE(recipient.has_kind_3());
  EXPECT_EQ(Hex(Serialize(recipient)), "18 05 18 ff ff ff ff ff ff ff ff ff 01");
}

// Merge adds to what the message holds, unlike a parse that starts afresh. In the first half field
// 1 survives, field 2 is added, and the later 08 replaces 07 in field 3.
TEST(OlrJavaMessages, MergingParseKeepsEarlierFieldsAndStopsAtTagZero) {
  OlrProtocol::ExchangeAttachment a;
  ASSERT_TRUE(roundtrip::Parse(&a, Unhex("0a 01 61 18 07")));
  ASSERT_TRUE(roundtrip::Merge(&a, Unhex("12 01 62 18 08")));
  EXPECT_EQ(Hex(Serialize(a)), "0a 01 61 12 01 62 18 08");
  // Tag 0 ends the message; what follows is not read.
  OlrProtocol::ExchangeAttachment b;
  EXPECT_TRUE(roundtrip::Merge(&b, Unhex("0a 01 61 00 12 01 62")));
  EXPECT_EQ(b.text_1(), "a");
  EXPECT_FALSE(b.has_text_2());
}

// Messages built through setters must give the same bytes as the wire vectors. The recurring point
// is presence: a field set to an empty, false or zero value is still written.
TEST(OlrJavaMessages, BuildVectors) {
  OlrProtocol::ADListParams params;
  params.set_text_1("a");
  params.set_kind_5(OlrProtocol::AD_LIST_PARAMS_KIND_2);
  EXPECT_EQ(Hex(Serialize(params)), "0a 01 61 28 02");

  OlrProtocol::ExchangeAttachment attachment;
  // Setting an empty string satisfies a required field. It is written as 0a 00, a tag with length
  // 0.
  attachment.set_text_1("");
  attachment.set_data_4(std::string());
  EXPECT_TRUE(attachment.IsInitialized());
  EXPECT_EQ(Hex(Serialize(attachment)), "0a 00 22 00");
  // The explicit length is needed because the data starts with a zero byte; built from the bare
  // literal, the string would be empty.
  attachment.set_data_4(std::string("\0\xff", 2));
  EXPECT_EQ(Hex(Serialize(attachment)), "0a 00 22 02 00 ff");

  OlrProtocol::ExchangeSearch search;
  search.set_text_1("");
  search.set_text_2("");
  EXPECT_TRUE(search.IsInitialized());
  search.set_flag_5(false);
  EXPECT_EQ(Hex(Serialize(search)), "0a 00 12 00 28 00");

  OlrProtocol::ExchangeScheduleItem item;
  // Fields are set in the order 1, 19, 18, 10, but written as 1, 10, 18, 19. Repeated values keep
  // their insertion order, and the duplicate "x" is not merged away.
  item.set_text_1("s");
  item.set_number_19(1);
  item.add_texts_18("y");
  item.add_texts_10("x");
  item.add_texts_10("x");
  EXPECT_EQ(Hex(Serialize(item)), "0a 01 73 52 01 78 52 01 78 92 01 01 79 98 01 01");

  JavaProtocol::Office365Info info;
  EXPECT_FALSE(info.has_team_info());
  // Reading an unset submessage returns the shared default instance and does not create one. That
  // is why the bytes below contain text_1 alone.
  EXPECT_EQ(&info.team_info(), &JavaProtocol::Office365Info_TeamInfo::default_instance());
  info.set_text_1("t");
  EXPECT_EQ(Hex(Serialize(info)), "0a 01 74");

  JavaProtocol::Office365Info_OutlookInfo outlook;
  outlook.add_texts_1("a");
  outlook.add_texts_1("b");
  outlook.add_texts_1("c");
  EXPECT_EQ(Hex(Serialize(outlook)), "0a 01 61 0a 01 62 0a 01 63");
}

// The check for required fields has to reach every depth of recursive types. The rows pair types
// that have a required field with types that have none, so an empty child is sometimes fine and
// sometimes not.
TEST(OlrJavaMessages, RequiredFieldsThroughTrees) {
  struct Case {
    const char* what;
    std::function<bool()> initialized;
    bool expected;
  };
  const Case cases[] = {
      {"ADNode grandchild without text_1",
       [] {
         OlrProtocol::ADNodeList list;
         auto* node = list.add_nodes();
         node->set_text_1("root");
         node->add_children()->set_text_1("child");
         // The new grandchild stays without its required text_1, two levels below the node.
         node->mutable_children(0)->add_children();
         // Joined with "or" so that the row yields false only if the node and the list around it
         // both report the gap.
         return node->IsInitialized() || list.IsInitialized();
       },
       false},
      {"ADNode tree complete",
       [] {
         OlrProtocol::ADNode node;
         node.set_text_1("root");
         node.add_children()->set_text_1("child");
         node.mutable_children(0)->add_children()->set_text_1("grandchild");
         return node.IsInitialized();
       },
       true},
      {"OlrOption pair without text_2",
       [] {
         OlrProtocol::OlrOption option;
         option.add_pairs()->set_text_1("k");
         return option.IsInitialized();
       },
       false},
      {"ADObjDetail property without text_1",
       [] {
         OlrProtocol::ADObjDetail detail;
         detail.add_properties()->set_text_3("v");
         return detail.IsInitialized();
       },
       false},
      {"ADSearchParams needs both texts",
       [] {
         OlrProtocol::ADSearchParams p;
         p.set_text_1("a");
         return p.IsInitialized();
       },
       false},
      {"ExchangeMessage with an empty recipient",
       [] {
         OlrProtocol::ExchangeMessage m;
         m.set_text_1("m");
         // An empty recipient has no required field and leaves the message complete. An empty
         // attachment, in the folder row further down, does not.
         m.add_recipients();
         return m.IsInitialized();
       },
       true},
      {"ExchangeContact with field 1 whatever its lists hold",
       [] {
         OlrProtocol::ExchangeContact c;
         c.set_text_1("c");
         c.add_recipients();
         c.add_properties_15();
         c.add_properties_33();
         return c.IsInitialized();
       },
       true},
      {"schedule item without field 1 three folders down",
       [] {
         OlrProtocol::ExchangeMailbox box;
         box.set_text_1("box");
         auto* f = box.add_folders();
         f->set_text_1("1");
         // The pointer steps down one folder at a time. Each folder is owned by its parent, so the
         // box holds the whole chain and checking it must reach the item in the innermost folder.
         f = f->add_folders();
         f->set_text_1("2");
         f = f->add_folders();
         f->set_text_1("3");
         f->add_schedule_items();
         return box.IsInitialized();
       },
       false},
      {"folder message with attachment lacking field 1",
       [] {
         OlrProtocol::ExchangeFolder f;
         f.set_text_1("f");
         auto* m = f.add_messages();
         m->set_text_1("m");
         m->add_attachments();
         return f.IsInitialized();
       },
       false},
      {"ExchangeList needs fields 1 and 2",
       [] {
         OlrProtocol::ExchangeList l;
         // Field 1 is the one left out, so having the later required field is not enough.
         l.set_text_2("b");
         return l.IsInitialized();
       },
       false},
      {"RecoveryOptions with both fields",
       [] {
         JavaProtocol::RecoveryOptions o;
         o.set_text_1("a");
         o.set_text_2("b");
         return o.IsInitialized();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.initialized(), c.expected);
  }
}

// Merging follows presence, not value: set singular fields overwrite, unset ones leave the target
// alone, repeated fields are appended and submessages are merged field by field.
TEST(OlrJavaMessages, MergeAppendsAndOverwrites) {
  OlrProtocol::ExchangeSearch into, from;
  into.set_text_1("a");
  into.set_flag_5(true);
  into.add_filters_4()->set_text_1("x");
  // An explicit false must replace the earlier true, and the explicit 0 below must arrive as a set
  // field. Code that skipped default values would lose both.
  from.set_flag_5(false);
  from.set_number_3(0);
  from.add_filters_4()->set_text_1("y");
  from.add_filters_4()->set_text_1("z");
  into.MergeFrom(from);
  // One element was there and two are appended, in order: x, y, z.
  ASSERT_EQ(into.filters_4_size(), 3);
  EXPECT_EQ(into.filters_4(0).text_1(), "x");
  EXPECT_EQ(into.filters_4(2).text_1(), "z");
  EXPECT_TRUE(into.has_flag_5());
  EXPECT_FALSE(into.flag_5());
  EXPECT_TRUE(into.has_number_3());
  // The source never set text_1, so the earlier value stays.
  EXPECT_EQ(into.text_1(), "a");

  JavaProtocol::Office365Info a, b;
  a.mutable_sharepoint_info()->add_sites_1()->set_text_1("s1");
  b.mutable_sharepoint_info()->add_sites_1()->set_text_1("s2");
  b.mutable_team_info()->add_items_1();
  a.MergeFrom(b);
  // Both sides hold this submessage, and its lists are joined, 1 + 1 = 2, not replaced by the
  // source's copy.
  EXPECT_EQ(a.sharepoint_info().sites_1_size(), 2);
  // The target had no team info before; merging creates it.
  EXPECT_TRUE(a.has_team_info());
}

}  // namespace
