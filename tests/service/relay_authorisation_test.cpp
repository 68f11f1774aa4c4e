// Requests that follow the first one on a relayed master channel, through the real
// listener: the test plays the management server and the endpoint process that
// attaches with its handler token.
#include <gtest/gtest.h>

#include <memory>

#include "attach_peer.h"
#include "primary_constants.h"

using attachpeer::AttachAs;
using attachpeer::Connection;
using enginetest::RunningEngine;
using enginetest::TempFolder;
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

struct Case {
  const char* name;
  Token token;
  const char* laterId;  // id of the later request
  uint32_t laterType;
};

// A manager relay passes a later request only with its own token for its own id and
// type; the first refusal drops the channel.
TEST(RelayAuthorisation, ManagerChannelChecksEveryRequest) {
  TempFolder dir;
  const Case cases[] = {
      {"no token, other id and type", kNone, "anything", kDeleteRepositoryCommand},
      {"the first request's token", kFirsts, "second", kInitEndpointCommand},
      {"its own token", kOwn, "second", kInitEndpointCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine svc(enginetest::FixedKey(31));
    ASSERT_EQ(svc.InitResult(), 0u);
    Connection master, process;
    ASSERT_TRUE(master.Open(svc.Port()));
    ASSERT_TRUE(master.Send(RepositoryRequest("first", svc.Key())));
    ASSERT_TRUE(AttachAs(svc, "repo-auth", &process));
    Request got;
    ASSERT_EQ(process.ReadRequest(&got, 5000), 0u);
    EXPECT_EQ(got.id(), "first");

    Request later = RepositoryRequest(c.laterId, nullptr);
    later.set_type(c.laterType);
    if (c.token == kOwn) mgmt::SignRequest(*svc.Key(), &later);
    if (c.token == kFirsts) later.set_token(RepositoryRequest("first", svc.Key()).token());
    ASSERT_TRUE(master.Send(later));
    if (c.token == kOwn) {
      ASSERT_EQ(process.ReadRequest(&got, 5000), 0u);
      EXPECT_EQ(got.id(), c.laterId);
    } else {
      EXPECT_EQ(process.ReadRequest(&got, 1000), 11u) << "reached the process: " << got.id();
      EXPECT_TRUE(master.ClosedWithin(5000));
    }
    // The test's ends close first (they go before the engine), so no close waits on them.
  }
}

// An action relay does the same; a type-2 request is signed over its whole content.
TEST(RelayAuthorisation, ActionChannelChecksEveryRequest) {
  TempFolder dir;
  const Case cases[] = {
      {"no token", kNone, "act-1", kProxyConnectCommand},
      {"type 2 changed after signing", kFirsts, "act-1", kExecuteCommand},
      {"its own token", kOwn, "act-1", kProxyConnectCommand},
      {"type 2 signed whole", kOwn, "act-1", kExecuteCommand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningEngine svc(enginetest::FixedKey(32));
    ASSERT_EQ(svc.InitResult(), 0u);
    Connection master, worker;
    ASSERT_TRUE(master.Open(svc.Port()));
    ASSERT_TRUE(master.Send(mgmt::MakeRequest("act-1", kProxyConnectCommand, svc.Key())));
    ASSERT_TRUE(AttachAs(svc, "act-1", &worker));
    Request got;
    ASSERT_EQ(worker.ReadRequest(&got, 5000), 0u);
    EXPECT_EQ(got.type(), kProxyConnectCommand);

    Request later = mgmt::MakeRequest(c.laterId, c.laterType);
    if (c.laterType == kExecuteCommand) later.mutable_execute_request()->set_command("/bin/true");
    if (c.token != kNone) mgmt::SignRequest(*svc.Key(), &later);
    if (c.token == kFirsts) later.mutable_execute_request()->set_command("/bin/false");
    ASSERT_TRUE(master.Send(later));
    if (c.token == kOwn) {
      ASSERT_EQ(worker.ReadRequest(&got, 5000), 0u);
      EXPECT_EQ(got.type(), c.laterType);
    } else {
      EXPECT_NE(worker.ReadRequest(&got, 1000), 0u) << "reached the worker";
      EXPECT_TRUE(master.ClosedWithin(5000));
    }
    // The test's ends close first (they go before the engine), so no close waits on them.
  }
}

}  // namespace
