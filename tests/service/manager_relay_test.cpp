// The manager relay against real loopback peers: the test plays the
// management server's connections, the endpoint process's connection back and
// the process's own port that tunnels reach.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "job_test_peers.h"
#include "primary_constants.h"
#include "service/manager_relay.h"
#include "service/pump_channel.h"
#include "support/mgmt_client.h"
#include "support/test_util.h"

using peers::Peer;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

namespace {

ManagerTimings Fast() {
  ManagerTimings t;
  t.attachSeconds = 3;
  t.pollMs = 100;
  t.busyPollMs = 20;
  t.connectMs = 2000;
  return t;
}

Request RepoRequest(const std::string& id, uint32_t type) {
  Request r;
  r.set_id(id);
  r.set_type(type);
  r.mutable_source()->mutable_repository()->set_repository_id("repo-a");
  r.mutable_source()->mutable_repository()->set_text_3("store");
  return r;
}

using testutil::WaitFor;

// A started manager with its process played by the test; `port` is the
// process's listening port for tunnels.
struct Relay {
  Peer process;
  int listenFd = -1;
  std::unique_ptr<Manager> manager;
  ManagerTimings timings = Fast();

  bool Start(bool listen = true) {
    manager.reset(new Manager(nullptr, "repo-a", "store", true, timings));
    if (!manager->Start()) return false;
    uint16_t port = 1;  // nothing listens there
    if (listen) {
      if (net::ListenTcp("127.0.0.1", 0, 4, &listenFd) != 0) return false;
      port = net::LocalPort(listenFd);
    }
    DataChannel* ch = process.Open();
    return ch != nullptr && manager->AttachProcess(ch, port);
  }
  ~Relay() {
    if (manager) manager->Join(true);
    net::CloseSocket(listenFd);
  }
  // Hands the relay a request that the listener read whole, with the bytes
  // the master sent right behind it.
  bool Forward(Peer* master, const Request& request, const std::string& behind = std::string()) {
    DataChannel* relaySide = master->Open();
    if (relaySide == nullptr) return false;
    std::string frame = mgmt::Frame(request);
    frame += behind;
    if (!master->SendBytes(frame.data(), frame.size())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::unique_ptr<MessageReader> reader(new MessageReader(relaySide, 512));
    Request read;
    if (ReceiveRequest(reader.get(), &read) != 0) return false;
    reader->Reset();
    if (manager->ForwardRequest(relaySide, read, &reader)) return true;
    delete relaySide;
    return false;
  }
};

TEST(ManagerRelay, ForwardsFramesAndRoutesStatusesById) {
  Relay relay;
  ASSERT_TRUE(relay.Start());
  Peer a, b;
  ASSERT_TRUE(relay.Forward(&a, RepoRequest("req-a", kInitEndpointCommand)));
  ASSERT_TRUE(relay.Forward(&b, RepoRequest("req-b", kInitEndpointCommand)));
  // Same id while the first is relayed: refused, the first undisturbed.
  Peer dup;
  EXPECT_FALSE(relay.Forward(&dup, RepoRequest("req-a", kInitEndpointCommand)));
  Request got;
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(relay.process.ReadRequest(&got, 3000), 0u);
    ids.insert(got.id());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"req-a", "req-b"}));
  // Statuses go to the master of their id; a final one ends that request only.
  Status s;
  s.set_id("req-b");
  s.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  ASSERT_TRUE(relay.process.SendStatusMsg(s));
  s.set_id("req-a");
  s.set_state(PrimaryProtocol::STATE_DONE);
  ASSERT_TRUE(relay.process.SendStatusMsg(s));
  Status atA, atB;
  ASSERT_EQ(a.ReadStatus(&atA, 3000), 0u);
  EXPECT_EQ(atA.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_TRUE(a.ClosedWithin(3000));
  ASSERT_EQ(b.ReadStatus(&atB, 3000), 0u);
  EXPECT_EQ(atB.state(), PrimaryProtocol::STATE_IN_PROGRESS);
  EXPECT_EQ(relay.manager->EntryCount(), 1u);
  // A master that hangs up before its final status drops only its own entry.
  b.Channel()->Close();
  EXPECT_TRUE(WaitFor([&] { return relay.manager->EntryCount() == 0; }, 3000));
  EXPECT_TRUE(relay.manager->Runs());
}

TEST(ManagerRelay, TunnelCarriesLeftoversFirstThenBothWays) {
  Relay relay;
  ASSERT_TRUE(relay.Start());
  Peer master;
  ASSERT_TRUE(relay.Forward(&master, RepoRequest("req-t", kListRepositoryCommand), "LEFT"));
  short rev = 0;
  ASSERT_GT(net::PollOne(relay.listenFd, POLLIN, 3000, &rev), 0);
  int fd = net::AcceptOne(relay.listenFd);
  ASSERT_GE(fd, 0);
  SocketChannel tunnel(fd);
  tunnel.SetDrainLimit(0);
  MessageReader reader(&tunnel);
  Request inTunnel;
  ASSERT_EQ(ReceiveRequest(&reader, &inTunnel), 0u);
  EXPECT_EQ(inTunnel.id(), "req-t");
  EXPECT_EQ(inTunnel.type(), kListRepositoryCommand);
  reader.Reset();
  ASSERT_TRUE(master.SendBytes("MORE", 4));
  // Leftovers come before anything sent later.
  std::string raw;
  const void* data;
  int size;
  if (reader.PeekBuffered(&data, &size)) raw.assign(static_cast<const char*>(data), size);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  char buf[64];
  while (raw.size() < 8 && std::chrono::steady_clock::now() < until) {
    if (net::PollOne(fd, POLLIN, 50, &rev) <= 0) continue;
    int64_t n = net::Recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) raw.append(buf, n);
  }
  EXPECT_EQ(raw, "LEFTMORE");
  ASSERT_EQ(WriteAllBytes(&tunnel, reinterpret_cast<const uint8_t*>("REPLY"), 5), 0u);
  EXPECT_EQ(master.ReadBytes(5, 3000), "REPLY");
  tunnel.Close();
  EXPECT_TRUE(master.ClosedWithin(3000));
}

TEST(ManagerRelay, DroppedFramedRequestIsAnswered) {
  Relay relay;
  ASSERT_TRUE(relay.Start(false));  // tunnels cannot connect
  Peer master;
  ASSERT_TRUE(relay.Forward(&master, RepoRequest("req-d", kListRepositoryCommand)));
  Status s;
  ASSERT_EQ(master.ReadStatus(&s, 5000), 0u);
  EXPECT_EQ(s.id(), "req-d");
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(s.code(), 1u);
  EXPECT_TRUE(master.ClosedWithin(3000));
}

// A frame to the process that stalls halfway is never sent again from its
// start: the process channel is no longer framed, so the manager ends and the
// open request is answered.
TEST(ManagerRelay, StalledForwardNeverResendsHalfAFrame) {
  Relay relay;
  relay.timings.forwardStallMs = 300;
  ASSERT_TRUE(relay.Start());
  Peer master;
  DataChannel* m = master.Open();
  ASSERT_NE(m, nullptr);
  Request big = RepoRequest("req-big", kInitEndpointCommand);
  big.set_token(std::string(32 << 20, 'x'));  // far more than the socket buffers hold
  const std::string frame = mgmt::Frame(big);
  ASSERT_TRUE(relay.manager->ForwardRequest(m, big, nullptr));
  // The process takes nothing for a while.
  Status s;
  ASSERT_EQ(master.ReadStatus(&s, 5000), 0u);
  EXPECT_EQ(s.id(), "req-big");
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(s.code(), 1u);
  EXPECT_TRUE(WaitFor([&] { return !relay.manager->Runs(); }, 3000));
  // What reaches it is the start of the one frame, never a second copy.
  std::string got = relay.process.ReadBytes(frame.size() + 1, 5000);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), frame.size());
  EXPECT_TRUE(got == frame.substr(0, got.size()));
}

TEST(ManagerRelay, RenamesByContentAndStopsWhenIdle) {
  Relay relay;
  ASSERT_TRUE(relay.Start());
  Peer master;
  ASSERT_TRUE(relay.Forward(&master, RepoRequest("req-r", kInitEndpointCommand)));
  Request got;
  ASSERT_EQ(relay.process.ReadRequest(&got, 3000), 0u);
  Status idle;
  idle.set_id("any");
  idle.set_state(PrimaryProtocol::STATE_IDLE);
  // Idle while a request is open: ignored.
  ASSERT_TRUE(relay.process.SendStatusMsg(idle));
  Status content;
  content.set_id("req-r");
  content.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  content.mutable_repository_content()->set_repository_id("repo-b");
  ASSERT_TRUE(relay.process.SendStatusMsg(content));
  Status s;
  ASSERT_EQ(master.ReadStatus(&s, 3000), 0u);
  EXPECT_EQ(relay.manager->Key(), "repo-b");
  EXPECT_TRUE(relay.manager->Runs());
  // A cancel queued twice is sent once and stays pending until its final status.
  EXPECT_TRUE(relay.manager->QueueCancel("req-r"));
  EXPECT_TRUE(relay.manager->QueueCancel("req-r"));
  ASSERT_EQ(relay.process.ReadRequest(&got, 3000), 0u);
  EXPECT_EQ(got.type(), kCancelCommand);
  EXPECT_EQ(got.id(), "req-r");
  EXPECT_NE(relay.process.ReadRequest(&got, 300), 0u);
  EXPECT_TRUE(relay.manager->HasPendingCancel("req-r"));
  Status final;
  final.set_id("req-r");
  final.set_state(PrimaryProtocol::STATE_CANCELED);
  ASSERT_TRUE(relay.process.SendStatusMsg(final));
  ASSERT_EQ(master.ReadStatus(&s, 3000), 0u);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_CANCELED);
  EXPECT_TRUE(WaitFor([&] { return !relay.manager->HasPendingCancel("req-r"); }, 3000));
  // Nothing open any more: the next idle notice ends the manager.
  ASSERT_TRUE(relay.process.SendStatusMsg(idle));
  EXPECT_TRUE(WaitFor([&] { return !relay.manager->Runs(); }, 3000));
  EXPECT_TRUE(relay.process.ClosedWithin(3000));
}

TEST(ManagerRelay, NoProcessEndsTheManager) {
  ManagerTimings t = Fast();
  t.attachSeconds = 1;
  Manager manager(nullptr, "k", "s", false, t);
  ASSERT_TRUE(manager.Start());
  Peer master;
  DataChannel* m = master.Open();
  Request r = RepoRequest("req-n", kInitEndpointCommand);
  ASSERT_TRUE(manager.ForwardRequest(m, r, nullptr));
  // Nobody will answer: the open request learns it instead of a silent close.
  Status s;
  ASSERT_EQ(master.ReadStatus(&s, 4000), 0u);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_TRUE(WaitFor([&] { return manager.IsFinished(); }, 3000));
  EXPECT_FALSE(manager.QueueCancel("req-n"));
}

}  // namespace
