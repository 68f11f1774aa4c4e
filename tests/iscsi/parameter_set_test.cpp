// Login and text key negotiation: each offer against the answer the portal gives, and what
// one connection remembers between requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iscsi/parameter_set.h"
#include "iscsi_fixture.h"

namespace {

using iscsitest::SplitItems;
using iscsitest::TextItems;
using Items = std::vector<std::string>;

// The tag's value is the text passed to the ParameterSet constructor, so it changes together with
// the "3260" used in the tests. It leads the first answer of a connection and is not repeated in
// later ones.
constexpr char kTag[] = "TargetPortalGroupTag=3260";
constexpr int64_t kRefused = -1;

// Cuts the pending answer into key=value items, using AnswerLength as the bound, so a test
// compares whole items in order.
Items Answer(const ISCSI::ParameterSet& set) {
  return SplitItems(reinterpret_cast<const uint8_t*>(set.AnswerText()), set.AnswerLength());
}

// One offer made to a fresh ParameterSet. When refused is true the answer list is not looked at.
struct Case {
  const char* name;
  Items offer;
  uint32_t stage;
  bool refused;
  Items answer;  // after the portal group tag
};

TEST(ParameterSetTest, OffersAreAnsweredByTheKeyRules) {
  // Numbers are answered with the portal's own value and not with the smaller of the two: an offer
  // of 65536, or 0x10000, gets 131072 back. 4294967296 is 2^32, one past the largest 32-bit value,
  // and is refused. Booleans are combined instead, so InitialR2T=No gives Yes and
  // ImmediateData=Yes gives No.
  const std::vector<Case> cases = {
      {"number answered with own value",
       {"MaxBurstLength=65536"},
       0,
       false,
       {"MaxBurstLength=131072"}},
      {"hexadecimal number", {"MaxBurstLength=0x10000"}, 0, false, {"MaxBurstLength=131072"}},
      {"upper-case hex prefix", {"MaxConnections=0X1"}, 0, false, {"MaxConnections=1"}},
      {"trailing letters", {"MaxBurstLength=12abc"}, 0, true, {}},
      {"above 32 bits", {"MaxBurstLength=4294967296"}, 0, true, {}},
      {"negative", {"MaxBurstLength=-1"}, 0, true, {}},
      {"bare hex prefix", {"MaxBurstLength=0x"}, 0, true, {}},
      {"irrelevant is not answered", {"MaxBurstLength=Irrelevant"}, 0, false, {}},
      {"above 16 bits", {"ErrorRecoveryLevel=65536"}, 0, true, {}},
      {"short own value", {"DefaultTime2Retain=0"}, 0, false, {"DefaultTime2Retain=20"}},
      {"OR rule", {"InitialR2T=No"}, 0, false, {"InitialR2T=Yes"}},
      {"AND rule", {"ImmediateData=Yes"}, 0, false, {"ImmediateData=No"}},
      {"lower-case boolean", {"InitialR2T=yes"}, 0, true, {}},
      {"list with None", {"HeaderDigest=CRC32C,None"}, 0, false, {"HeaderDigest=None"}},
      {"list without None", {"HeaderDigest=CRC32C"}, 0, true, {}},
      {"auth list", {"AuthMethod=CHAP,None"}, 0, false, {"AuthMethod=None"}},
      {"marker declined at the end",
       {"OFMarker=Yes", "OFMarkInt=2048~8192", "MaxConnections=4"},
       0,
       false,
       {"MaxConnections=1", "OFMarker=No", "OFMarkInt=Irrelevant"}},
      {"marker offered No alone", {"OFMarker=No"}, 0, false, {}},
      {"interval alone rejected", {"IFMarkInt=2048"}, 0, false, {"IFMarkInt=Reject"}},
      {"empty SendTargets", {"SendTargets="}, 3, false, {"SendTargets=NotUnderstood"}},
      {"unknown key", {"X-org.example.Key=1"}, 0, false, {"X-org.example.Key=NotUnderstood"}},
      {"no equals sign", {"NoEqualsSign"}, 0, true, {}},
      {"strings are stored silently",
       {"InitiatorName=iqn.1994-05.org.example:a", "SessionType=Discovery", "TargetName=x"},
       0,
       false,
       {}},
      {"stage 1 declares the lengths",
       {"InitiatorName=iqn.1994-05.org.example:a"},
       1,
       false,
       {"MaxRecvDataSegmentLength=131072", "FirstBurstLength=131072", "MaxBurstLength=131072"}},
      {"an answered length is not declared again",
       {"MaxBurstLength=512"},
       1,
       false,
       {"MaxBurstLength=131072", "MaxRecvDataSegmentLength=131072", "FirstBurstLength=131072"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case keeps remembered answers from leaking into the next one, and makes
    // each accepted answer start with the tag.
    ISCSI::ParameterSet set("3260");
    const iscsitest::Bytes data = TextItems(c.offer);
    const int64_t rc = set.Respond(data.data(), data.size(), c.stage);
    if (c.refused) {
      EXPECT_EQ(rc, kRefused);
      continue;
    }
    // Success returns the length of the answer. It is above zero even for keys that get no reply,
    // since the tag is there.
    ASSERT_EQ(rc, int64_t(set.AnswerLength()));
    Items expected = {kTag};
    expected.insert(expected.end(), c.answer.begin(), c.answer.end());
    // Order counts: the marker offers come before MaxConnections in their case, yet their answers
    // are expected after it.
    EXPECT_EQ(Answer(set), expected);
  }
}

TEST(ParameterSetTest, MalformedRequestTextIsRefused) {
  struct Bad {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"last item without NUL", std::string("MaxConnections=1\0InitiatorName=x", 32)},
      {"empty item", std::string("\0", 1)},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    ISCSI::ParameterSet set("3260");
    EXPECT_EQ(set.Respond(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 0),
              kRefused);
  }
  // Answers that would pass the answer buffer are refused, not cut.
  Items many;
  // Six-digit suffixes keep the keys equally long. Each 25-character offer would draw a
  // 37-character NotUnderstood reply, 14800 characters for all 400, so the answers outgrow the
  // request that caused them.
  for (int i = 0; i < 400; ++i)
    many.push_back("X-org.example.Key" + std::to_string(100000 + i) + "=1");
  const iscsitest::Bytes data = TextItems(many);
  ISCSI::ParameterSet set("3260");
  EXPECT_EQ(set.Respond(data.data(), data.size(), 0), kRefused);
  // The length must stay within the buffer after a refusal too.
  EXPECT_LE(set.AnswerLength(), ISCSI::kAnswerBufferSize);
}

// Four requests go through one set, as on one connection. ResetAnswer drops the answer text but
// not the stored strings, the negotiated values or the record of what was already declared.
TEST(ParameterSetTest, OneConnectionRemembersWhatItAnswered) {
  ISCSI::ParameterSet set("3260");
  iscsitest::Bytes first =
      TextItems({"SessionType=Normal", "TargetName=iqn.2024-01.org.ferrovan:d0", "InitialR2T=No",
                 "ImmediateData=Yes"});
  ASSERT_GT(set.Respond(first.data(), first.size(), 0), 0);
  EXPECT_EQ(set.SessionType(), "Normal");
  EXPECT_EQ(set.TargetName(), "iqn.2024-01.org.ferrovan:d0");
  EXPECT_FALSE(set.SendTargetsAsked());
  set.ResetAnswer();

  // Stage 1 declares the lengths once; a bool keeps its combined result.
  iscsitest::Bytes second = TextItems({"InitialR2T=No"});
  ASSERT_GT(set.Respond(second.data(), second.size(), 1), 0);
  // The tag is missing here because the first answer carried it. InitialR2T is answered again
  // since it was offered again.
  EXPECT_EQ(Answer(set), (Items{"InitialR2T=Yes", "MaxRecvDataSegmentLength=131072",
                                "FirstBurstLength=131072", "MaxBurstLength=131072"}));
  set.ResetAnswer();

  iscsitest::Bytes third = TextItems({"SendTargets=All"});
  // Zero is a success with nothing to say, unlike kRefused: the lengths were declared in the
  // request before, and SendTargets=All adds no item of its own.
  EXPECT_EQ(set.Respond(third.data(), third.size(), 1), 0);
  EXPECT_TRUE(set.SendTargetsAsked());
  EXPECT_EQ(set.SendTargets(), "All");
  iscsitest::Bytes fourth = TextItems({"MaxConnections=1"});
  ASSERT_GT(set.Respond(fourth.data(), fourth.size(), 3), 0);
  // The flag covers the latest request alone, so a request without SendTargets turns it off.
  EXPECT_FALSE(set.SendTargetsAsked());
  EXPECT_EQ(Answer(set), (Items{"MaxConnections=1"}));
}

}  // namespace
