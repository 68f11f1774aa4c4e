// How a job ends: a cancel ends whatever the job waits for at once (a connect
// that is never accepted, a TLS peer that never answers, the relay's poll),
// and a master that fails while a returning server replaces it loses nothing.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/message_framing.h"
#include "job_test_peers.h"
#include "primary_constants.h"
#include "service/job_normal.h"
#include "service/job_reverse.h"
#include "support/test_util.h"

using peers::Peer;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;
using Clock = std::chrono::steady_clock;

namespace {

Request JobRequest(const std::string& id, uint32_t flags) {
  Request r;
  r.set_id(id);
  r.set_type(kJobCommand16);
  r.set_flags(flags);
  r.mutable_source()->mutable_raw()->set_type(1);
  r.mutable_target()->mutable_raw()->set_type(1);
  auto* d = r.add_disks();
  d->set_disk_id(1);
  d->set_name("disk1");
  return r;
}

// A listener on 127.0.0.1 that the test drives; closed with the object.
struct Listener {
  int fd = -1;
  std::vector<int> held;  // connections that fill its queue
  uint16_t port = 0;
  explicit Listener(int backlog) {
    if (net::ListenTcp("127.0.0.1", 0, backlog, &fd) == 0) port = net::LocalPort(fd);
  }
  ~Listener() {
    for (int c : held) net::CloseSocket(c);
    net::CloseSocket(fd);
  }
  // Fills the accept queue so that the next connect is never answered.
  bool Fill() {
    for (int i = 0; i < 8; ++i) {
      int c = -1;
      if (net::ConnectTcp("127.0.0.1", port, 300, &c) != 0) return !held.empty();
      held.push_back(c);
    }
    return false;
  }
};

enum class Shape { kConnect, kHandshake, kOnwardHandshake, kRelay };

// The job waits in each of these when the cancel comes; it must end, and the server hear of it,
// well before any of the waits would end by itself (30 s connect, 60 s handshake, 2 s poll,
// 2 s for a peer to close).
TEST(JobEnd, CancelEndsEveryWaitAtOnce) {
  struct Case {
    const char* name;
    Shape shape;
    bool reverse;
  } cases[] = {
      {"connect never accepted", Shape::kConnect, false},
      {"frontend silent in the TLS handshake", Shape::kHandshake, true},
      {"second proxy silent in the TLS handshake", Shape::kOnwardHandshake, false},
      {"relay loop between polls", Shape::kRelay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener proxy(c.shape == Shape::kConnect ? 0 : 4);
    ASSERT_NE(proxy.port, 0);
    if (c.shape == Shape::kConnect) {
      ASSERT_TRUE(proxy.Fill());
    }
    std::atomic<bool> inHandshake{false};
    std::atomic<bool> done{false};
    // Accepts one connection; as the first of two proxies it confirms the onward connect,
    // then (like a TLS peer that hangs) it says nothing more until the job lets go.
    peers::PeerThread server([&] {
      if (c.shape == Shape::kConnect || c.shape == Shape::kRelay) return;
      short rev = 0;
      if (net::PollOne(proxy.fd, POLLIN, 5000, &rev) <= 0) return;
      SocketChannel ch(net::AcceptOne(proxy.fd));
      ch.SetDrainLimit(0);
      if (c.shape == Shape::kOnwardHandshake) {
        MessageReader reader(&ch);
        Request connect;
        if (ReceiveRequest(&reader, &connect) != 0) return;
        SendStatusReport(&ch, connect.id(), PrimaryProtocol::STATE_ACCEPTED);
        SendStatusReport(&ch, connect.id(), PrimaryProtocol::STATE_DONE);
      }
      inHandshake = true;
      char b[512];
      while (!done && net::PollOne(ch.NativeSocket(), POLLIN, 100, &rev) >= 0) {
        if (rev & POLLIN) {
          int64_t n = net::Recv(ch.NativeSocket(), b, sizeof b, MSG_DONTWAIT);
          if (n == 0) break;
        }
      }
    });
    Request request = JobRequest("job-end", c.reverse ? kFlagReversed : 0);
    if (c.shape != Shape::kRelay) {
      auto* first = request.add_proxies();
      first->set_host("127.0.0.1");
      first->set_port(proxy.port);
      if (c.shape == Shape::kOnwardHandshake) {
        auto* second = request.add_proxies();
        second->set_host("127.0.0.2");
        second->set_port(9);
      }
    }
    JobTimings timings;  // the service's own limits: nothing here ends by itself soon
    std::unique_ptr<Job> job;
    if (c.reverse)
      job.reset(new ReverseJob(nullptr, "job-end", 9446, timings));
    else
      job.reset(new NormalJob(nullptr, "job-end", 9446, timings));
    Peer master, worker;
    DataChannel* m = master.Open();
    ASSERT_NE(m, nullptr);
    job->SetRequest(request, nullptr);
    ASSERT_TRUE(job->StartWithMaster(m));
    Status st;
    ASSERT_EQ(master.ReadStatus(&st, 5000), 0u);
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_ACCEPTED);
    if (c.shape == Shape::kRelay) {
      ASSERT_TRUE(job->AttachWorker(worker.Open()));
      Request forwarded;
      ASSERT_EQ(worker.ReadRequest(&forwarded, 5000), 0u);
    }
    if (c.shape == Shape::kHandshake || c.shape == Shape::kOnwardHandshake) {
      ASSERT_TRUE(testutil::WaitFor([&] { return inHandshake.load(); }, 5000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto t0 = Clock::now();
    job->Cancel();
    job->Join(false);
    auto took = Clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(2))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // The server hears how the job ended; it keeps its end open, as a server that waits may.
    ASSERT_EQ(master.ReadStatus(&st, 1000), 0u);
    if (c.shape == Shape::kRelay) {
      EXPECT_EQ(st.state(), PrimaryProtocol::STATE_CANCELED);
    } else {
      EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
      EXPECT_EQ(st.code(), JobCode::kCancelledEarly);
    }
    done = true;
  }
}

// A master channel whose reads fail on cue, after running `onRead` once.
class FailingMaster : public SocketChannel {
 public:
  FailingMaster(int fd, std::function<void()> onRead)
      : SocketChannel(fd), on_read_(std::move(onRead)) {
    SetDrainLimit(0);
  }
  int64_t Read(void*, size_t) override {
    if (on_read_) {
      auto once = std::move(on_read_);
      on_read_ = nullptr;
      once();
    }
    errno = ECONNRESET;
    return -1;
  }

 private:
  std::function<void()> on_read_;
};

// The server comes back on a new connection between a failed read of the old
// master and its close: the old channel is the one closed, and the final status
// reaches the new one.
TEST(JobEnd, FailedMasterReadClosesOnlyThatChannel) {
  Listener listener(1);
  Peer oldServer, newServer;
  ASSERT_TRUE(oldServer.Connect(listener.port));
  int oldFd = net::AcceptOne(listener.fd);
  ASSERT_GE(oldFd, 0);
  DataChannel* replacement = newServer.Open();
  ASSERT_NE(replacement, nullptr);
  NormalJob job(nullptr, "job-swap", 9446, JobTimings());
  bool replaced = false;
  std::atomic<bool> started{false};
  // The job reads its request from the old master; that read fails just after the server came back.
  FailingMaster* failing = new FailingMaster(oldFd, [&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Status figures;
    figures.set_id("job-swap");
    figures.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    replaced = job.ReplaceMaster(replacement, nullptr, figures, 1000);
  });
  ASSERT_TRUE(job.StartWithMaster(failing));
  started = true;
  Status st;
  ASSERT_EQ(newServer.ReadStatus(&st, 5000), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_IN_PROGRESS);
  ASSERT_EQ(newServer.ReadStatus(&st, 5000), 0u) << "the final status was lost with the new master";
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(st.code(), JobCode::kReadFailed);
  newServer.Channel()->Close();
  job.Join(false);
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(oldServer.ClosedWithin(2000)) << "the failed channel stays open";
}

}  // namespace
