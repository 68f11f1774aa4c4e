// ServiceEngine::AuthorizeRequest on its own: the decision table without a network.
#include <gtest/gtest.h>

#include "engine_fixture.h"

using enginetest::TempFolder;

namespace {

struct Engines {
  Engines() : keyed(nullptr, "id", ""), keyless(nullptr, "id", ""), open(nullptr, "id", "") {
    key = enginetest::FixedKey(21);
    EXPECT_EQ(keyed.Init(0, enginetest::FixedKey(21)), 0u);
    EXPECT_EQ(keyless.Init(0, nullptr), 0u);
    open.SetAllowUnauthenticated(true);
    EXPECT_EQ(open.Init(0, nullptr), 0u);
  }
  std::unique_ptr<KeyBind> key;
  ServiceEngine keyed, keyless, open;
};

TEST(AuthorizeTest, DecisionTable) {
  TempFolder dir;
  Engines e;
  std::unique_ptr<KeyBind> wrongKey = enginetest::FixedKey(99);
  enum Token { kNone, kShort31, kLong32Wrong, kWrong, kRight };
  struct Case {
    uint32_t type;
    Token token;
    uint32_t keyed, keyless, open;
  } cases[] = {
      {0, kNone, kAuthRefused, kAuthRefused, kAuthOk},
      {0, kRight, kAuthOk, kAuthRefused, kAuthRefused},
      {16, kNone, kAuthRefused, kAuthRefused, kAuthOk},
      {16, kShort31, kAuthRefused, kAuthRefused, kAuthRefused},
      {16, kLong32Wrong, kAuthRefused, kAuthRefused, kAuthRefused},
      {16, kWrong, kAuthRefused, kAuthRefused, kAuthRefused},
      {16, kRight, kAuthOk, kAuthRefused, kAuthRefused},
      {10, kNone, kAuthRefused, kAuthRefused, kAuthRefused},
      {11, kNone, kAuthRefused, kAuthRefused, kAuthRefused},
      {2, kNone, kAuthRefused, kAuthRefused, kAuthRefused},
      {2, kRight, kAuthOk, kAuthRefused, kAuthRefused},
      {2, kWrong, kAuthRefused, kAuthRefused, kAuthRefused},
      {14, kNone, kAuthRefused, kAuthRefused, kAuthRefused},
      {14, kRight, kAuthOk, kAuthRefused, kAuthRefused},
      {79, kRight, kAuthOk, kAuthRefused, kAuthRefused},
      {0xFFFFFFFFu, kRight, kAuthOk, kAuthRefused, kAuthRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " token " << c.token);
    PrimaryProtocol::Request r = mgmt::MakeRequest("r-1", c.type);
    if (c.type == 2 || c.type == 14) r.mutable_execute_request()->set_command("/bin/echo");
    if (c.token == kShort31) r.set_token(std::string(31, 'a'));
    if (c.token == kLong32Wrong) r.set_token(std::string(32, 'a'));
    if (c.token == kWrong) mgmt::SignRequest(*wrongKey, &r);
    if (c.token == kRight) mgmt::SignRequest(*e.key, &r);
    EXPECT_EQ(e.keyed.AuthorizeRequest(r, false), c.keyed);
    EXPECT_EQ(e.keyless.AuthorizeRequest(r, false), c.keyless);
    EXPECT_EQ(e.open.AuthorizeRequest(r, false), c.open);
  }
}

TEST(AuthorizeTest, IncompleteAndOversizeRequests) {
  TempFolder dir;
  Engines e;
  PrimaryProtocol::Request noType;
  noType.set_id("x");
  PrimaryProtocol::Request noId;
  noId.set_type(16);
  EXPECT_EQ(e.keyed.AuthorizeRequest(noType, true), kAuthIncomplete);
  EXPECT_EQ(e.keyed.AuthorizeRequest(noId, true), kAuthIncomplete);
  EXPECT_EQ(e.open.AuthorizeRequest(noId, true), kAuthIncomplete);
  // A type-2 request too big to sign is incomplete, whatever its token.
  PrimaryProtocol::Request big = mgmt::MakeRequest("big", 2);
  big.mutable_execute_request()->set_script(std::string(kMaxSignedRequestSize, 's'));
  mgmt::SignRequest(*e.key, &big);
  EXPECT_EQ(e.keyed.AuthorizeRequest(big, false), kAuthIncomplete);
}

TEST(AuthorizeTest, SignedFieldsOfTypeTwoAndUnsignedFieldsOfOtherTypes) {
  TempFolder dir;
  Engines e;
  PrimaryProtocol::Request cmd = mgmt::MakeRequest("c", 2);
  cmd.mutable_execute_request()->set_command("/bin/echo");
  cmd.mutable_execute_request()->add_arguments("hello");
  mgmt::SignRequest(*e.key, &cmd);
  ASSERT_EQ(e.keyed.AuthorizeRequest(cmd, false), kAuthOk);
  PrimaryProtocol::Request changed = cmd;
  changed.mutable_execute_request()->set_arguments(0, "HELLO");
  EXPECT_EQ(e.keyed.AuthorizeRequest(changed, false), kAuthRefused);
  // The Linux build's action request carries commands too: signed whole as well.
  PrimaryProtocol::Request linuxCmd = cmd;
  linuxCmd.set_type(14);
  mgmt::SignRequest(*e.key, &linuxCmd);
  ASSERT_EQ(e.keyed.AuthorizeRequest(linuxCmd, false), kAuthOk);
  changed = linuxCmd;
  changed.mutable_execute_request()->set_command("/bin/rm");
  EXPECT_EQ(e.keyed.AuthorizeRequest(changed, false), kAuthRefused);
  changed = cmd;
  changed.set_flags(1);
  EXPECT_EQ(e.keyed.AuthorizeRequest(changed, false), kAuthRefused);

  PrimaryProtocol::Request job = mgmt::MakeRequest("j", 16, e.key.get());
  job.set_flags(0x8000);
  job.mutable_source()->mutable_repository()->set_repository_id("anything");
  EXPECT_EQ(e.keyed.AuthorizeRequest(job, false), kAuthOk) << "only id and type are signed";
  job.set_id("j2");
  EXPECT_EQ(e.keyed.AuthorizeRequest(job, false), kAuthRefused);
}

}  // namespace
