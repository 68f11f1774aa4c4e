// Requests that follow the first one on a relayed master channel, through the real
// listener: the test plays the management server and the endpoint process that
// attaches with its handler token.
#include <gtest/gtest.h>

#include <memory>

#include "attach_peer.h"
#include "primary_constants.h"

using attachpeer::AttachAs;
using enginetest::RunningEngine;
using enginetest::TempFolder;
using peers::Peer;
using PrimaryProtocol::Request;

namespace {

Request RepositoryRequest(const std::string& id, const KeyBind* key) {
  Request r = mgmt::MakeRequest(id, kInitEndpointCommand);
  r.mutable_source()->mutable_repository()->set_repository_id("repo-auth");
  r.mutable_source()->mutable_repository()->set_text_3("store");
  if (key) mgmt::SignRequest(*key, &r);
  return r;
}

// The token a later request carries.
enum Token { kNone, kFirsts, kOwn };

// Requests on a relayed channel after the first pass only with their own token for
// their own id and type (type 2: over the whole request); the first refusal drops the
// channel, and nothing of it reaches the endpoint process.
TEST(RelayAuthorisation, EveryRequestOnARelayedChannelIsChecked) {
  TempFolder dir;
  struct Case {
    const char* name;
    bool manager;  // a repository's manager relay, else an action relay
    Token token;
    const char* laterId;
    uint32_t laterType;
  } cases[] = {
      {"manager: no token, other id and type", true, kNone, "anything", kDeleteRepositoryCommand},
      {"manager: the first request's token", true, kFirsts, "second", kInitEndpointCommand},
      {"manager: its own token", true, kOwn, "second", kInitEndpointCommand},
      {"action: no token", false, kNone, "act-1", kProxyConnectCommand},
      {"action: type 2 changed after signing", false, kFirsts, "act-1", kExecuteCommand},
      {"action: its own token", false, kOwn, "act-1", kProxyConnectCommand},
      {"action: type 2 signed whole", false, kOwn, "act-1", kExecuteCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine svc(enginetest::FixedKey(31));
    ASSERT_EQ(svc.InitResult(), 0u);
    const Request first = c.manager ? RepositoryRequest("first", svc.Key())
                                    : mgmt::MakeRequest("act-1", kProxyConnectCommand, svc.Key());
    Peer master, process;
    ASSERT_TRUE(master.Connect(svc.Port()));
    ASSERT_TRUE(master.Send(first));
    ASSERT_TRUE(AttachAs(svc, c.manager ? "repo-auth" : "act-1", &process));
    Request got;
    ASSERT_EQ(process.ReadRequest(&got, 5000), 0u);
    EXPECT_EQ(got.id(), first.id());

    Request later =
        c.manager ? RepositoryRequest(c.laterId, nullptr) : mgmt::MakeRequest(c.laterId, 0);
    later.set_type(c.laterType);
    if (c.laterType == kExecuteCommand) later.mutable_execute_request()->set_command("/bin/true");
    if (c.token == kOwn) mgmt::SignRequest(*svc.Key(), &later);
    if (c.token == kFirsts && c.laterType == kExecuteCommand) {
      mgmt::SignRequest(*svc.Key(), &later);
      later.mutable_execute_request()->set_command("/bin/false");
    } else if (c.token == kFirsts) {
      later.set_token(first.token());
    }
    ASSERT_TRUE(master.Send(later));
    if (c.token == kOwn) {
      ASSERT_EQ(process.ReadRequest(&got, 5000), 0u);
      EXPECT_EQ(got.id(), c.laterId);
      EXPECT_EQ(got.type(), c.laterType);
    } else {
      EXPECT_NE(process.ReadRequest(&got, 1000), 0u) << "reached the process: " << got.id();
      EXPECT_TRUE(master.ClosedWithin(5000));
    }
    // The test's ends close first (they go before the engine), so no close waits on them.
  }
}

}  // namespace
