// The FLR relay and the journal cleanup against real loopback peers: the test plays the
// management server's connections, the FLR worker's connection back and its engine port.
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.h"
#include "job_test_peers.h"
#include "service/flr_cleanup.h"
#include "service/flr_manager.h"
#include "service/flr_road.h"
#include "support/test_util.h"

using enginetest::RunningEngine;
using enginetest::TempFolder;
using peers::Peer;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;
using testutil::WaitFor;

namespace {

FlrRelayTimings Fast() {
  FlrRelayTimings t;
  t.attachSeconds = 2;
  t.pollMs = 100;
  t.busyPollMs = 20;
  t.connectMs = 2000;
  t.reaperPollMs = 100;
  t.removeRetryMs = 10;
  return t;
}

Request FlrRequest(const std::string& id) {
  Request r;
  r.set_id(id);
  r.set_type(89);
  r.mutable_flr_request()->mutable_list()->set_portal("127.0.0.1:3260");
  r.mutable_flr_request()->mutable_list()->set_iqn("iqn.x");
  return r;
}

Status Idle() {
  Status s;
  s.set_id("fake-id");
  s.set_state(PrimaryProtocol::STATE_IDLE);
  return s;
}

// A started manager, its worker played by the test with a listening engine port.
struct Relay {
  Peer worker;
  int listenFd = -1;
  std::unique_ptr<FlrManager> manager;

  bool Start(bool listen = true) {
    manager.reset(new FlrManager(nullptr, "flr-1", Fast()));
    if (!manager->Start()) return false;
    uint16_t port = 1;  // nothing listens there
    if (listen) {
      if (net::ListenTcp("127.0.0.1", 0, 4, &listenFd) != 0) return false;
      port = net::LocalPort(listenFd);
    }
    DataChannel* ch = worker.Open();
    return ch != nullptr && manager->AttachWorker(ch, port);
  }
  ~Relay() {
    manager.reset();
    if (listenFd >= 0) net::CloseSocket(listenFd);
  }
};

TEST(FlrManager, RelaysThroughTunnelsAndEndsOnIdle) {
  Relay relay;
  ASSERT_TRUE(relay.Start());
  Peer master;
  DataChannel* ch = master.Open();
  ASSERT_NE(ch, nullptr);
  ASSERT_TRUE(relay.manager->ForwardRequest(ch, FlrRequest("r1"), nullptr));
  // A second request with the same id is refused while the first is open.
  Peer twin;
  std::unique_ptr<DataChannel> twinChannel(twin.Open());
  EXPECT_FALSE(relay.manager->ForwardRequest(twinChannel.get(), FlrRequest("r1"), nullptr));

  int fd = testutil::AcceptWithin(relay.listenFd, 5000);
  ASSERT_GE(fd, 0);
  Peer engineSide;
  std::unique_ptr<SocketChannel> tunnel(new SocketChannel(fd));
  MessageReader reader(tunnel.get());
  Request got;
  ASSERT_TRUE(WaitFor([&] { return ReadDelimitedMessage(&reader, &got) == 0; }, 5000));
  EXPECT_EQ(got.id(), "r1");
  EXPECT_EQ(got.flr_request().list().iqn(), "iqn.x");

  // The idle notice is ignored while a request is open.
  ASSERT_TRUE(relay.worker.SendStatusMsg(Idle()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(relay.manager->Runs());

  Status answer;
  answer.set_id("r1");
  answer.set_state(PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(SendStatus(tunnel.get(), answer), 0u);
  tunnel->SetDrainLimit(0);
  tunnel.reset();  // the engine closes after its answer
  Status back;
  ASSERT_EQ(master.ReadStatus(&back, 5000), 0u);
  EXPECT_EQ(back.id(), "r1");
  EXPECT_EQ(back.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_TRUE(master.ClosedWithin(5000));

  // With nothing open the idle notice ends the manager, which closes the worker channel.
  ASSERT_TRUE(relay.worker.SendStatusMsg(Idle()));
  EXPECT_TRUE(WaitFor([&] { return !relay.manager->Runs(); }, 5000));
  EXPECT_EQ(relay.manager->Result(), 0u);
  EXPECT_TRUE(relay.worker.ClosedWithin(5000));
}

TEST(FlrManager, UnreachableEngineClosesOnlyThatRequest) {
  Relay relay;
  ASSERT_TRUE(relay.Start(false));
  Peer master;
  ASSERT_TRUE(relay.manager->ForwardRequest(master.Open(), FlrRequest("r1"), nullptr));
  // Closed without a status.
  Status s;
  EXPECT_NE(master.ReadStatus(&s, 5000), 0u);
  EXPECT_TRUE(master.ClosedWithin(5000));
  EXPECT_TRUE(relay.manager->Runs());
}

TEST(FlrManager, UnexpectedStatusOrNoWorkerEndsIt) {
  {
    Relay relay;
    ASSERT_TRUE(relay.Start());
    Status s;
    s.set_id("x");
    s.set_state(PrimaryProtocol::STATE_DONE);
    ASSERT_TRUE(relay.worker.SendStatusMsg(s));
    EXPECT_TRUE(WaitFor([&] { return !relay.manager->Runs(); }, 5000));
    EXPECT_EQ(relay.manager->Result(), 22u);
  }
  FlrManager manager(nullptr, "flr-2", Fast());
  ASSERT_TRUE(manager.Start());
  Peer master;
  ASSERT_TRUE(manager.ForwardRequest(master.Open(), FlrRequest("r1"), nullptr));
  EXPECT_TRUE(WaitFor([&] { return !manager.Runs(); }, 8000));
  EXPECT_EQ(manager.Result(), 14u);
  EXPECT_TRUE(master.ClosedWithin(5000));
}

TEST(FlrJournals, ListingDeletesEmptyOnesAndRemovalTakesOnlyJournals) {
  TempFolder dir;
  const std::string folder = dir.Path() + "/qm-base";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(FlrJournalsPending(folder));
  std::ofstream(folder + "/empty.flr").close();
  std::ofstream(folder + "/a.flr") << "x";
  std::ofstream(folder + "/other.txt") << "x";
  EXPECT_TRUE(FlrJournalsPending(folder));
  std::deque<std::string> list;
  ListFlrJournals(folder, nullptr, &list);
  EXPECT_EQ(list, std::deque<std::string>{"a.flr"});
  EXPECT_NE(access((folder + "/empty.flr").c_str(), F_OK), 0);
  EXPECT_FALSE(RemoveFlrJournal(folder, "other.txt", true, Fast()));
  EXPECT_FALSE(RemoveFlrJournal(folder, "../a.flr", true, Fast()));
  EXPECT_TRUE(RemoveFlrJournal(folder, "a.flr", true, Fast()));
  EXPECT_FALSE(RemoveFlrJournal(folder, "a.flr", true, Fast()));
}

// A replay worker that never attaches is tried three times, after the other journals,
// and its journal is deleted then; FLR requests wait for the cleanup meanwhile.
TEST(FlrCleanupTest, UnreachableReaperIsRetriedThenItsJournalGoes) {
  TempFolder dir;
  ASSERT_EQ(mkdir("qm-base", 0700), 0);
  std::ofstream("qm-base/j1.flr") << "x";
  RunningEngine svc(enginetest::FixedKey(8), true, [](ServiceEngine& e) {
    FlrRelayTimings t = Fast();
    t.attachSeconds = 1;
    t.heldSeconds = 60;
    e.Flr()->SetTimings(t);
  });
  ASSERT_EQ(svc.InitResult(), 0u);
  // No worker program in the folder: no reaper ever attaches.
  Status st;
  mgmt::Client client;
  ASSERT_EQ(client.Connect(svc.Plain(15000)), 0u);
  Request r = FlrRequest("r1");
  mgmt::SignRequest(*svc.Key(), &r);
  ASSERT_EQ(client.Send(r), 0u);
  EXPECT_TRUE(WaitFor([&] { return access("qm-base/j1.flr", F_OK) != 0; }, 12000));
  // Held until then, the request now goes to a worker that never attaches either: its
  // connection is closed without an answer.
  EXPECT_EQ(client.ReadStatus(&st), mgmt::kClosedWithoutAnswer);
}

}  // namespace
