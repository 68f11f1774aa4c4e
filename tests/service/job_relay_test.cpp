// The job relay against real loopback peers: the test plays the management
// server on the master channel and the worker on the worker connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/secure_channel.h"
#include "job_test_peers.h"
#include "primary_constants.h"
#include "service/job_normal.h"
#include "service/job_reverse.h"
#include "support/mgmt_client.h"
#include "support/test_certs.h"

using peers::Pack;
using peers::Peer;
using peers::Record;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

namespace {

// Short limits, so that a job which gives up does so inside a test's own read limit: the 3 seconds
// for a worker to connect back end well before the 5000 ms most final reads allow. Tests that need
// another limit change one field of the copy they get.
JobTimings Fast() {
  JobTimings t;
  t.connectBackSeconds = 3;
  t.progressSeconds = 1;
  t.pollMs = 100;
  t.proxySeconds = 5;
  t.partialWaitMs = 20;
  return t;
}

// Both ends are raw endpoints and disk ids count from 1, so a record for disk 1 belongs to the
// first disk. A test that needs another kind of endpoint has to clear the raw one first.
Request JobRequest(const std::string& id, uint32_t flags, int disks) {
  Request r;
  r.set_id(id);
  r.set_type(kJobCommand16);
  r.set_flags(flags);
  r.mutable_source()->mutable_raw()->set_type(1);
  r.mutable_target()->mutable_raw()->set_type(1);
  for (int i = 0; i < disks; ++i) {
    auto* d = r.add_disks();
    d->set_disk_id(static_cast<uint32_t>(i + 1));
    d->set_name("disk" + std::to_string(i + 1));
    d->set_source_device("/dev/null");
  }
  return r;
}

// A started job with its master and worker played by the test.
struct Running {
  // The peers stand before the job because members are destroyed in reverse order: the job goes
  // first, while both test ends still exist.
  Peer master;
  Peer worker;
  std::unique_ptr<NormalJob> job;
  // Has to be set before Start, which reads it once, ahead of handing over the request.
  bool ownWorker = false;  // the service spawned the worker: it ends its jobs with the end record

  // With attach false the job is left waiting for a worker, for tests that end before one is
  // needed. A false return can come from any step, so callers assert on it.
  bool Start(const Request& request, const JobTimings& timings = Fast(), bool attach = true) {
    job.reset(new NormalJob(nullptr, request.id(), 9446, timings));
    if (ownWorker) job->ExpectEndRecord();
    DataChannel* m = master.Open();
    if (m == nullptr) return false;
    job->SetRequest(request, nullptr);
    if (!job->StartWithMaster(m)) return false;
    if (!attach) return true;
    DataChannel* w = worker.Open();
    return w != nullptr && job->AttachWorker(w);
  }
  // Reads statuses until a final one (or none for ms); returns all read.
  std::vector<Status> Statuses(int ms) {
    // The limit counts for each status, not for the whole call: with 3000 ms and a status every
    // second it would go on reading until a final one came. The master is closed on the way out,
    // so this is the last read a test makes on it.
    std::vector<Status> out;
    Status s;
    while (master.ReadStatus(&s, ms) == 0) {
      out.push_back(s);
      // Relies on the final states lying next to each other in the enum, from done to canceled.
      if (s.state() >= PrimaryProtocol::STATE_DONE && s.state() <= PrimaryProtocol::STATE_CANCELED)
        break;
    }
    // As the server would: done with the job, it closes its end.
    master.Channel()->Close();
    return out;
  }
};

TEST(JobRelay, FinalStatusFollowsTheDisks) {
  struct Case {
    const char* name;
    uint32_t flags;
    // Fields in order: disk, total, done, transferred, wire, position, port, status, state. {1,
    // 100, 40, 40, 0, 40, 0, 11, 6} is disk 1 with 40 of 100 done and its own status 11.
    std::vector<Record> records;
    PrimaryProtocol::StatusState state;
    uint32_t code;                                             // 0: no code field
    enum { kPeerWorker, kEnded, kDied } worker = kPeerWorker;  // kEnded: the end record follows
  };
  // The cases pair up to show what decides the result. 40 of 100 fails with code 6 under flags
  // 0x10 but is done under 0x18. A disk with its own status 11 also fails the job, yet the job's
  // code field stays empty. A worker of the service's own needs the end record: the same two disks
  // with equal counts are done with it and fail with code 6 without it.
  const std::vector<Case> cases = {
      {"complete",
       0x10,
       {{1, 100, 100, 90, 5, 100, 0, 0, 6}, {2, 50, 50, 50, 0, 50, 0, 0, 6}},
       PrimaryProtocol::STATE_DONE,
       0},
      {"incomplete", 0x10, {{1, 100, 40, 40, 0, 40, 0, 0, 6}}, PrimaryProtocol::STATE_FAILED, 6},
      {"incomplete ignored",
       0x18,
       {{1, 100, 40, 40, 0, 40, 0, 0, 6}},
       PrimaryProtocol::STATE_DONE,
       0},
      {"own code", 0x10, {{1, 100, 40, 40, 0, 40, 0, 11, 6}}, PrimaryProtocol::STATE_FAILED, 0},
      {"no records", 0x10, {}, PrimaryProtocol::STATE_FAILED, 0},
      {"cleanup with nothing to report", 0x70, {}, PrimaryProtocol::STATE_DONE, 0},
      {"cleanup with failed disk",
       0x70,
       {{1, 0, 0, 0, 0, 0, 0, 12, 0}},
       PrimaryProtocol::STATE_FAILED,
       0},
      {"cleanup done", 0x70, {{1, 0, 0, 0, 0, 0, 0, 0, 0}}, PrimaryProtocol::STATE_DONE, 0},
      // A worker of the service's own ends every job it ran to its end with the end record.
      {"own worker ended",
       0x10,
       {{1, 100, 100, 90, 5, 100, 0, 0, 6}, {2, 0, 0, 0, 0, 0, 0, 0, 6}},
       PrimaryProtocol::STATE_DONE,
       0,
       Case::kEnded},
      {"own worker died, counts equal",
       0x10,
       {{1, 100, 100, 90, 5, 100, 0, 0, 6}, {2, 0, 0, 0, 0, 0, 0, 0, 6}},
       PrimaryProtocol::STATE_FAILED,
       6,
       Case::kDied},
      {"own worker died, counts unequal",
       0x10,
       {{1, 100, 40, 40, 0, 40, 0, 0, 6}},
       PrimaryProtocol::STATE_FAILED,
       6,
       Case::kDied},
      {"own worker ended without records",
       0x10,
       {},
       PrimaryProtocol::STATE_FAILED,
       0,
       Case::kEnded},
      {"own worker died without records", 0x10, {}, PrimaryProtocol::STATE_FAILED, 6, Case::kDied},
      {"own worker cleanup ended", 0x70, {}, PrimaryProtocol::STATE_DONE, 0, Case::kEnded},
      {"own worker cleanup died", 0x70, {}, PrimaryProtocol::STATE_FAILED, 6, Case::kDied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running run;
    // Both kEnded and kDied are workers the service started itself; they differ in whether the end
    // record is sent before the close.
    run.ownWorker = c.worker != Case::kPeerWorker;
    // Two disks are requested in every case, even where the worker reports one or none, so the
    // final statistics can be told apart from the request's disk list.
    Request request = JobRequest("job-final", c.flags, 2);
    ASSERT_TRUE(run.Start(request));
    Request forwarded;
    ASSERT_EQ(run.worker.ReadRequest(&forwarded, 3000), 0u);
    // A direct job goes to the worker unchanged, so the serialized bytes have to match. Jobs
    // through a proxy are rewritten first.
    EXPECT_EQ(forwarded.SerializePartialAsString(), request.SerializePartialAsString());
    std::string bytes;
    for (const Record& r : c.records) bytes += Pack(r);
    // The end record is as long as a progress record, with every byte 0xff, and follows directly
    // behind the last real one.
    if (c.worker == Case::kEnded) bytes += std::string(progress_record::kSize, '\xff');
    // A record in two pieces updates its disk once it is whole.
    if (bytes.size() >= 57) {
      // The fields Pack writes add up to 57 bytes, so a cut after 30 falls inside the first
      // record. The pause gives the relay a chance to read the first piece by itself. With no
      // records and no end record there is nothing to send, and the block is skipped.
      ASSERT_TRUE(run.worker.SendBytes(bytes.data(), 30));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(run.worker.SendBytes(bytes.data() + 30, bytes.size() - 30));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Closing the worker connection is what makes the job decide its final status.
    run.worker.Channel()->Close();
    std::vector<Status> got = run.Statuses(5000);
    // At least the accepted and the final status; a progress status may come between them, so the
    // count isn't fixed.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front().state(), PrimaryProtocol::STATE_ACCEPTED);
    const Status& last = got.back();
    EXPECT_EQ(last.id(), "job-final");
    EXPECT_EQ(last.state(), c.state);
    // Tests presence and not just the value: a code field that was sent holding 0 would be wrong
    // here.
    EXPECT_EQ(last.has_code(), c.code != 0);
    if (c.code) {
      EXPECT_EQ(last.code(), c.code);
    }
    // The statistics list the disks that reported, not those requested: one record gives one entry
    // although the request names two disks.
    ASSERT_EQ(last.execution_stats().disks_size(), static_cast<int>(c.records.size()));
    for (int i = 0; i < last.execution_stats().disks_size(); ++i) {
      const auto& d = last.execution_stats().disks(i);
      EXPECT_EQ(d.disk_id(), c.records[i].disk);
      EXPECT_EQ(d.total(), c.records[i].total);
      EXPECT_EQ(d.done(), c.records[i].done);
      // Processed is the transferred figure, not the done one: the first record of the complete
      // case has 100 done but 90 processed.
      EXPECT_EQ(d.processed(), c.records[i].transferred);
      // Performance figures appear when wire bytes were counted: disk 1 of the complete case has 5
      // and gets them, disk 2 has 0 and does not.
      EXPECT_EQ(d.has_performance(), c.records[i].wire != 0);
      EXPECT_EQ(d.has_code(), c.records[i].status != 0);
    }
    run.job->Join(false);
  }
}

TEST(JobRelay, CancelOnMasterReachesTheWorker) {
  struct Case {
    const char* name;
    std::string cancelId;
    PrimaryProtocol::StatusState final;
  };
  for (const Case& c : {Case{"own id", "job-c", PrimaryProtocol::STATE_CANCELED},
                        Case{"other id ignored", "someone-else", PrimaryProtocol::STATE_DONE}}) {
    SCOPED_TRACE(c.name);
    Running run;
    ASSERT_TRUE(run.Start(JobRequest("job-c", 0x10, 1)));
    Request forwarded;
    ASSERT_EQ(run.worker.ReadRequest(&forwarded, 3000), 0u);
    // The disk is complete, 10 of 10, so without a cancel the job ends done. The first case thus
    // shows that a cancel outweighs complete disks, the second that a foreign cancel changes
    // nothing.
    std::string rec = Pack({1, 10, 10, 10, 0, 10, 0, 0, 6});
    ASSERT_TRUE(run.worker.SendBytes(rec.data(), rec.size()));
    Request cancel;
    cancel.set_id(c.cancelId);
    cancel.set_type(kCancelCommand);
    ASSERT_TRUE(run.master.Send(cancel));
    Request atWorker;
    // For the foreign id this waits out the full second, since a cancel that must not arrive can
    // be shown only by its absence.
    uint32_t rc = run.worker.ReadRequest(&atWorker, 1000);
    if (c.final == PrimaryProtocol::STATE_CANCELED) {
      ASSERT_EQ(rc, 0u);
      EXPECT_EQ(atWorker.type(), kCancelCommand);
      EXPECT_EQ(atWorker.id(), "job-c");
    } else {
      EXPECT_NE(rc, 0u);
    }
    run.worker.Channel()->Close();
    std::vector<Status> got = run.Statuses(5000);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().state(), c.final);
    run.job->Join(false);
  }
}

TEST(JobRelay, NoWorkerNeverReportsSuccess) {
  // Never attached: code 2. Cancelled while waiting: code 3.
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "timed out");
    JobTimings t = Fast();
    // Shorter than the 4000 ms read limit below, so the timeout status is seen, and longer than
    // the 100 ms before the cancel, so the cancel finds the job still waiting.
    t.connectBackSeconds = 1;
    Running run;
    ASSERT_TRUE(run.Start(JobRequest("job-w", 0x10, 1), t, false));
    if (cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Cancels through the job object and not by a message on the master. With no worker to
      // cancel, the job ends as failed with code 3, not as canceled.
      run.job->Cancel();
    }
    std::vector<Status> got = run.Statuses(4000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(got[1].code(), cancel ? 3u : 2u);
    run.job->Join(false);
    EXPECT_TRUE(run.job->IsStopped());
  }
}

TEST(JobRelay, SecondConnectBackIsRefused) {
  Running run;
  ASSERT_TRUE(run.Start(JobRequest("job-2", 0x10, 1)));
  Peer late;
  DataChannel* second = late.Open();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(run.job->AttachWorker(second));
  // A refused channel stays the caller's, so the test frees it; the first worker keeps its place.
  delete second;
  run.worker.Channel()->Close();
  run.Statuses(3000);
  run.job->Join(false);
}

// A new master is taken only before the job decides its final status: a job that has
// sent it refuses the channel, which stays the caller's and open.
TEST(JobRelay, EndedJobRefusesANewMaster) {
  Running run;
  ASSERT_TRUE(run.Start(JobRequest("job-end", 0x10, 1)));
  Request forwarded;
  ASSERT_EQ(run.worker.ReadRequest(&forwarded, 3000), 0u);
  // The worker leaves without having sent a record, so the job ends as failed.
  run.worker.Channel()->Close();
  std::vector<Status> got = run.Statuses(3000);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_FAILED);
  Peer late;
  DataChannel* channel = late.Open();
  ASSERT_NE(channel, nullptr);
  Status figures;
  figures.set_id("job-end");
  figures.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  EXPECT_FALSE(run.job->ReplaceMaster(channel, nullptr, figures, 1000));
  Status none;
  // The figures passed to the refused call must not have been sent. This read has to come before
  // the close check, because ClosedWithin also returns false when bytes are waiting and would hide
  // a status that was sent.
  EXPECT_NE(late.ReadStatus(&none, 300), 0u);
  EXPECT_FALSE(late.ClosedWithin(300));
  delete channel;
  run.job->Join(false);
}

TEST(JobRelay, PeriodicProgressNoMoreOftenThanAllowed) {
  Running run;
  ASSERT_TRUE(run.Start(JobRequest("job-p", 0x10, 1)));
  Request forwarded;
  ASSERT_EQ(run.worker.ReadRequest(&forwarded, 3000), 0u);
  std::vector<std::chrono::steady_clock::time_point> seen;
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(4500)) {
    done += 1;
    // Each record raises the done count by one, so the figures change every time, about 45 times
    // in 4.5 seconds. That stays far below the total of 1000, so the disk never looks complete.
    std::string rec = Pack({1, 1000, done, done, 0, done, 0, 0, 6});
    ASSERT_TRUE(run.worker.SendBytes(rec.data(), rec.size()));
    Status s;
    // The read also paces the loop, waiting up to 100 ms when no status is due. The accepted
    // status comes through here too and is left out by its state.
    if (run.master.ReadStatus(&s, 100) == 0 && s.state() == PrimaryProtocol::STATE_IN_PROGRESS) {
      EXPECT_EQ(s.execution_stats().disks_size(), 1);
      EXPECT_GT(s.execution_stats().disks(0).done(), 0u);
      seen.push_back(std::chrono::steady_clock::now());
    }
  }
  run.worker.Channel()->Close();
  run.Statuses(3000);
  run.job->Join(false);
  // Many records changed the map; only "more than 1 whole second" apart went out.
  ASSERT_GE(seen.size(), 1u);
  // A status in every second would give about four in this time. The lower bound on the gap is
  // 1000 ms because times two whole seconds apart can be closer than they look: 1.9 and 3.0 count
  // as 1 and 3 but lie 1.1 seconds apart.
  EXPECT_LE(seen.size(), 3u);
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(seen[i] - seen[i - 1]).count(),
              1000);
}

TEST(JobRelay, ProxySideSendsHintsOnceEveryDiskListens) {
  Running run;
  ASSERT_TRUE(run.Start(JobRequest("job-h", kFlagProxySide | 0x10, 2)));
  Request forwarded;
  ASSERT_EQ(run.worker.ReadRequest(&forwarded, 3000), 0u);
  // The seventh field is the data port the disk listens on, here 41001; the ready status has to
  // wait until both disks have one.
  std::string one = Pack({1, 100, 0, 0, 0, 0, 41001, 0, 0});
  ASSERT_TRUE(run.worker.SendBytes(one.data(), one.size()));
  Status s;
  EXPECT_EQ(run.master.ReadStatus(&s, 300), 0u);  // state 1
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_ACCEPTED);
  EXPECT_NE(run.master.ReadStatus(&s, 300), 0u);  // one disk listens: nothing yet
  std::string two = Pack({2, 100, 0, 0, 0, 0, 41002, 0, 0});
  ASSERT_TRUE(run.worker.SendBytes(two.data(), two.size()));
  ASSERT_EQ(run.master.ReadStatus(&s, 2000), 0u);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_READY);
  ASSERT_EQ(s.proxy_hints().disks_size(), 2);
  EXPECT_EQ(s.proxy_hints().disks(0).port(), 41001u);
  EXPECT_EQ(s.proxy_hints().disks(1).port(), 41002u);
  // Without the reverse bit the server's part ends here: the master is closed.
  EXPECT_TRUE(run.master.ClosedWithin(2000));
  // The job goes on without its master, because the worker still serves the disks; closing the
  // worker is what lets it end.
  EXPECT_FALSE(run.job->IsStopped());
  run.worker.Channel()->Close();
  run.job->Join(false);
}

// A proxy side whose worker ends before every disk listens served nothing:
// that is a failure, however complete its disks look.
TEST(JobRelay, ProxySideWithoutPortsDoesNotSucceed) {
  Running run;
  // The reverse bit keeps the master open, so the final status can be read at all.
  ASSERT_TRUE(run.Start(JobRequest("job-np", kFlagProxySide | kFlagReversed | 0x10, 1)));
  Request forwarded;
  ASSERT_EQ(run.worker.ReadRequest(&forwarded, 3000), 0u);
  // 0 of 0 counts as complete, but the port is 0, so no ready status ever went out and the job
  // fails with code 1.
  std::string done = Pack({1, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(run.worker.SendBytes(done.data(), done.size()));
  run.worker.Channel()->Close();
  std::vector<Status> got = run.Statuses(3000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(got[1].code(), 1u);
  run.job->Join(false);
}

TEST(JobRelay, ProxyListMustHoldOneOrTwo) {
  Running run;
  Request request = JobRequest("job-3p", 0x10, 1);
  // Three entries are one more than allowed. The job fails with code 4 before it needs a worker,
  // so none is attached.
  for (int i = 0; i < 3; ++i) {
    auto* p = request.add_proxies();
    p->set_host("127.0.0.1");
    p->set_port(1);
  }
  ASSERT_TRUE(run.Start(request, Fast(), false));
  std::vector<Status> got = run.Statuses(3000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(got[1].code(), 4u);
  run.job->Join(false);
}

// The target side is set up first through the proxy (here: the test as the
// other service); its hints become the ports of the job's own disks.
TEST(JobRelay, ThroughProxyTakesTheHints) {
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  const uint16_t port = net::LocalPort(lfd);
  struct Outcome {
    Request seen;
    bool ok = false;
  } outcome;
  // The thread writes to outcome and uses lfd by reference. Both are declared before it, so its
  // destructor joins it before they go away, even when an assertion leaves the test early.
  peers::PeerThread other([&] {
    short rev = 0;
    if (net::PollOne(lfd, POLLIN, 5000, &rev) <= 0) return;
    int fd = net::AcceptOne(lfd);
    SocketChannel ch(fd);
    ch.SetDrainLimit(0);
    MessageReader reader(&ch);
    if (ReceiveRequest(&reader, &outcome.seen) != 0) return;
    SendStatusReport(&ch, outcome.seen.id(), PrimaryProtocol::STATE_ACCEPTED);
    Status ready;
    ready.set_id(outcome.seen.id());
    ready.set_state(PrimaryProtocol::STATE_READY);
    auto* hint = ready.mutable_proxy_hints()->add_disks();
    hint->set_disk_id(1);
    hint->set_port(45678);
    outcome.ok = SendStatus(&ch, ready) == 0;
    char b;
    // Keeps the connection open until the job sends something or closes its end, at most 5
    // seconds, so the proxy doesn't vanish right after its hints.
    net::PollOne(fd, POLLIN, 5000, &rev);
    net::Recv(fd, &b, 1, MSG_DONTWAIT);
  });
  Running run;
  Request request = JobRequest("job-x", 0x10, 1);
  // The job and its proxy get different tokens, so passing on the wrong one shows.
  request.set_token(std::string(64, 'T'));
  auto* proxy = request.add_proxies();
  proxy->set_host("127.0.0.1");
  proxy->set_port(port);
  proxy->set_token(std::string(64, 'P'));
  proxy->mutable_data_ports()->set_first_port(45000);
  proxy->mutable_data_ports()->set_last_port(45100);
  ASSERT_TRUE(run.Start(request));
  Request forwarded;
  // The worker was attached at once, but its request is held back until the hints are in, since
  // the disks need the ports from them.
  ASSERT_EQ(run.worker.ReadRequest(&forwarded, 5000), 0u);
  // The join comes before outcome is read, as the thread fills it.
  other.Join();
  net::CloseSocket(lfd);
  ASSERT_TRUE(outcome.ok);
  // The other side: proxy bit, no source, its own token and data ports, no proxies.
  EXPECT_EQ(outcome.seen.flags() & kFlagProxySide, kFlagProxySide);
  EXPECT_FALSE(outcome.seen.has_source());
  EXPECT_TRUE(outcome.seen.has_target());
  EXPECT_EQ(outcome.seen.token(), std::string(64, 'P'));
  EXPECT_EQ(outcome.seen.data_ports().first_port(), 45000u);
  EXPECT_EQ(outcome.seen.proxies_size(), 0);
  // This side: no target, the hinted port in the disk pair.
  EXPECT_FALSE(forwarded.has_target());
  // The low 16 bits of the disk's flags carry the port. 45678 lies outside the proxy's data port
  // range of 45000 to 45100, so it can have come only from the hint.
  EXPECT_EQ(forwarded.disks(0).flags() & 0xFFFF, 45678u);
  run.worker.Channel()->Close();
  run.Statuses(3000);
  run.job->Join(false);
}

// The other side may take longer than the onward connect's time limit to get ready:
// as long as it reports, the job waits for it.
TEST(JobRelay, SlowProxySetUpIsNotCutShort) {
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  const uint16_t port = net::LocalPort(lfd);
  peers::PeerThread other([&] {
    short rev = 0;
    if (net::PollOne(lfd, POLLIN, 5000, &rev) <= 0) return;
    SocketChannel ch(net::AcceptOne(lfd));
    ch.SetDrainLimit(0);
    MessageReader reader(&ch);
    Request seen;
    if (ReceiveRequest(&reader, &seen) != 0) return;
    SendStatusReport(&ch, seen.id(), PrimaryProtocol::STATE_ACCEPTED);
    // Twice the time limit of the test's timings, in progress.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      SendStatusReport(&ch, seen.id(), PrimaryProtocol::STATE_IN_PROGRESS);
    }
    Status ready;
    ready.set_id(seen.id());
    ready.set_state(PrimaryProtocol::STATE_READY);
    auto* hint = ready.mutable_proxy_hints()->add_disks();
    hint->set_disk_id(1);
    hint->set_port(45679);
    SendStatus(&ch, ready);
    char b;
    net::PollOne(ch.NativeSocket(), POLLIN, 5000, &rev);
    net::Recv(ch.NativeSocket(), &b, 1, MSG_DONTWAIT);
  });
  JobTimings t = Fast();
  t.proxySeconds = 1;
  Running run;
  Request request = JobRequest("job-slow", 0x10, 1);
  auto* proxy = request.add_proxies();
  proxy->set_host("127.0.0.1");
  proxy->set_port(port);
  ASSERT_TRUE(run.Start(request, t));
  Request forwarded;
  ASSERT_EQ(run.worker.ReadRequest(&forwarded, 8000), 0u) << "the job gave up on its proxy";
  EXPECT_EQ(forwarded.disks(0).flags() & 0xFFFF, 45679u);
  other.Join();
  net::CloseSocket(lfd);
  run.worker.Channel()->Close();
  std::vector<Status> got = run.Statuses(3000);
  for (const Status& s : got) EXPECT_NE(s.code(), JobCode::kProxyTimeout);
  run.job->Join(false);
}

// The reverse side: the frontend is set up first; its statuses then reach the
// server unchanged, and its final one ends the job without another.
// A frontend Ferrovan on 127.0.0.1, always reached over TLS: a self-signed server, pinned.
// `serve` plays it once the job's request was read into `seen`.
class TlsFrontend {
 public:
  using Serve = std::function<void(SecureChannel& channel, MessageReader& reader)>;

  // Each instance gets a folder of its own, so frontends of different tests don't share a
  // certificate file.
  TlsFrontend() {
    char tmpl[] = "/tmp/jobrelay.XXXXXX";
    dir_ = mkdtemp(tmpl);
    pem_ = dir_ + "/frontend.pem";
  }
  ~TlsFrontend() {
    // The join has to come first, since the thread still uses the listening socket and the
    // certificate file removed below.
    Join();
    if (lfd_ >= 0) net::CloseSocket(lfd_);
    std::filesystem::remove_all(dir_);
  }

  // Makes the certificate, listens and starts the frontend's thread; false on failure.
  bool Start(Serve serve) {
    std::string output;
    if (testcerts::MakeSelfSigned(dir_, "frontend", pem_, &output) != 0) {
      ADD_FAILURE() << output;
      return false;
    }
    // Taken from the certificate just made; the job gets it through AddTo.
    pin_ = testcerts::Sha256Pin(pem_);
    if (pin_.empty() || net::ListenTcp("127.0.0.1", 0, 1, &lfd_) != 0) return false;
    port_ = net::LocalPort(lfd_);
    // The callback is copied into the thread, because the parameter ends with this call. The
    // object itself is captured by pointer and must stay where it is until the join.
    thread_.reset(new peers::PeerThread([this, serve] {
      short rev = 0;
      if (net::PollOne(lfd_, POLLIN, 5000, &rev) <= 0) return;
      SecureChannel ch(net::AcceptOne(lfd_), pem_.c_str());
      if (!ch.Accept()) return;
      ch.SetDrainLimit(0);
      MessageReader reader(&ch);
      if (ReceiveRequest(&reader, &seen) != 0) return;
      // Readies the reader for a further message; without it a callback that reads again would go
      // on from the finished request.
      reader.Reset();
      serve(ch, reader);
    }));
    return true;
  }
  // The job's way to this frontend.
  void AddTo(Request* request) const {
    // Call after a successful Start: before that the port is 0 and the pin is empty.
    auto* proxy = request->add_proxies();
    proxy->set_host("127.0.0.1");
    proxy->set_port(port_);
    proxy->set_pin(pin_);
  }
  void Join() {
    // May be called more than once, so a test can join early to read what arrived and leave the
    // rest to the destructor.
    if (thread_) thread_->Join();
  }

  // Filled on the frontend's thread. The callback may read it at once, the test itself after Join.
  Request seen;

 private:
  std::string dir_;
  std::string pem_;
  std::string pin_;
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<peers::PeerThread> thread_;
};

TEST(JobRelay, ReverseJobPassesTheFrontendStatuses) {
  TlsFrontend frontend;
  ASSERT_TRUE(frontend.Start([&frontend](SecureChannel& ch, MessageReader&) {
    const std::string& id = frontend.seen.id();
    SendStatusReport(&ch, id, PrimaryProtocol::STATE_ACCEPTED);
    SendStatusReport(&ch, id, PrimaryProtocol::STATE_READY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SendStatusReport(&ch, id, PrimaryProtocol::STATE_IN_PROGRESS);
    SendStatusReport(&ch, id, PrimaryProtocol::STATE_DONE);
    // Holds the connection open after the final status, so the job meets that status before the
    // close.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }));
  Request request = JobRequest("job-r", kFlagReversed | 0x10, 1);
  // Set so that the check further down can prove these parameters are left out of what the
  // frontend receives.
  request.mutable_source()->mutable_cipher_params()->set_master_key("k");
  request.mutable_source()->mutable_cipher_params()->set_backup_token("t");
  frontend.AddTo(&request);
  Peer master, worker;
  ReverseJob job(nullptr, "job-r", 9446, Fast());
  job.SetRequest(request, nullptr);
  ASSERT_TRUE(job.StartWithMaster(master.Open()));
  ASSERT_TRUE(job.AttachWorker(worker.Open()));
  Request forwarded;
  ASSERT_EQ(worker.ReadRequest(&forwarded, 5000), 0u);
  // The job is split in two: the worker here gets the target without the source, the frontend the
  // source without the target.
  EXPECT_FALSE(forwarded.has_source());
  EXPECT_TRUE(forwarded.has_target());
  ASSERT_TRUE(worker.SendBytes("records", 7));  // read and dropped
  std::vector<PrimaryProtocol::StatusState> states;
  Status s;
  // Reads on past the final status until the master closes or 3 seconds pass, so a second final
  // status would show up in the list.
  while (master.ReadStatus(&s, 3000) == 0) {
    states.push_back(s.state());
    EXPECT_FALSE(s.has_code()) << s.code();
  }
  frontend.Join();
  const Request& seen = frontend.seen;
  EXPECT_EQ(seen.flags() & kFlagProxySide, kFlagProxySide);
  EXPECT_FALSE(seen.has_target());
  EXPECT_FALSE(seen.source().has_cipher_params());
  // The frontend sent four statuses and the server sees three: accepted arrives once, and ready is
  // used by the job and not passed on.
  EXPECT_EQ(states, (std::vector<PrimaryProtocol::StatusState>{PrimaryProtocol::STATE_ACCEPTED,
                                                               PrimaryProtocol::STATE_IN_PROGRESS,
                                                               PrimaryProtocol::STATE_DONE}));
  job.Join(false);
}

// The server's cancel of a reverse job goes on to the frontend, and the job ends cancelled
// even when the frontend closes without a final word; another job's cancel is not passed on.
TEST(JobRelay, ReverseJobPassesTheCancelToTheFrontend) {
  struct Case {
    const char* name;
    std::string cancelId;
    bool passedOn;
    PrimaryProtocol::StatusState final;
  };
  for (const Case& c :
       {Case{"own id", "job-rc", true, PrimaryProtocol::STATE_CANCELED},
        Case{"other id ignored", "someone-else", false, PrimaryProtocol::STATE_FAILED}}) {
    SCOPED_TRACE(c.name);
    Request atFrontend;
    // Starts as a failure, so a frontend that receives nothing counts as not having been passed
    // the cancel.
    uint32_t frontendRc = 1;
    TlsFrontend frontend;
    ASSERT_TRUE(frontend.Start([&](SecureChannel& ch, MessageReader& reader) {
      SendStatusReport(&ch, frontend.seen.id(), PrimaryProtocol::STATE_ACCEPTED);
      SendStatusReport(&ch, frontend.seen.id(), PrimaryProtocol::STATE_READY);
      // What the job passes on within a second; then the frontend goes away without a word.
      short rev = 0;
      // With the foreign id nothing arrives, the wait runs out after a second and the connection
      // closes. The job then ends as failed, not as canceled.
      if (net::PollOne(ch.NativeSocket(), POLLIN, 1000, &rev) > 0)
        frontendRc = ReceiveRequest(&reader, &atFrontend);
    }));
    Request request = JobRequest("job-rc", kFlagReversed | 0x10, 1);
    frontend.AddTo(&request);
    Peer master, worker;
    ReverseJob job(nullptr, "job-rc", 9446, Fast());
    job.SetRequest(request, nullptr);
    ASSERT_TRUE(job.StartWithMaster(master.Open()));
    ASSERT_TRUE(job.AttachWorker(worker.Open()));
    Request forwarded;
    ASSERT_EQ(worker.ReadRequest(&forwarded, 5000), 0u);
    Status s;
    ASSERT_EQ(master.ReadStatus(&s, 3000), 0u);
    EXPECT_EQ(s.state(), PrimaryProtocol::STATE_ACCEPTED);
    Request cancel;
    cancel.set_id(c.cancelId);
    cancel.set_type(kCancelCommand);
    ASSERT_TRUE(master.Send(cancel));
    // Returns once the frontend has gone, so its part is over before the worker closes, and the
    // values the thread wrote can be read.
    frontend.Join();
    worker.Channel()->Close();
    // Skips statuses that aren't final. A failed read ends the loop too, and the check below then
    // judges the last status that arrived.
    while (master.ReadStatus(&s, 3000) == 0 && !IsFinalState(s.state())) {
    }
    EXPECT_EQ(s.state(), c.final);
    EXPECT_EQ(frontendRc == 0, c.passedOn);
    if (c.passedOn) {
      EXPECT_EQ(atFrontend.type(), kCancelCommand);
      EXPECT_EQ(atFrontend.id(), "job-rc");
    }
    job.Join(false);
  }
}

// A cancel that came in one piece with the job request waits in the reader
// the listener hands over; it is served without further bytes on the socket.
TEST(JobRelay, CancelBehindTheRequestIsServed) {
  Peer master, worker;
  DataChannel* relaySide = master.Open();
  ASSERT_NE(relaySide, nullptr);
  Request request = JobRequest("job-b", 0x10, 1);
  Request cancel;
  cancel.set_id("job-b");
  cancel.set_type(kCancelCommand);
  std::string bytes = mgmt::Frame(request) + mgmt::Frame(cancel);
  ASSERT_TRUE(master.SendBytes(bytes.data(), bytes.size()));
  // Lets both frames arrive before the first read, so that the reader can take in the cancel
  // together with the request.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::unique_ptr<MessageReader> reader(new MessageReader(relaySide));
  Request read;
  ASSERT_EQ(ReceiveRequest(reader.get(), &read), 0u);
  reader->Reset();
  NormalJob job(nullptr, "job-b", 9446, Fast());
  // The reader moves to the job along with whatever it has already buffered. A new reader on the
  // same socket would miss those bytes, and the cancel with them.
  job.SetRequest(read, std::move(reader));
  ASSERT_TRUE(job.StartWithMaster(relaySide));
  ASSERT_TRUE(job.AttachWorker(worker.Open()));
  Request got;
  // The order counts: the worker gets the job first and the cancel after it, although both were
  // there before the job started.
  ASSERT_EQ(worker.ReadRequest(&got, 3000), 0u);
  EXPECT_EQ(got.type(), kJobCommand16);
  ASSERT_EQ(worker.ReadRequest(&got, 3000), 0u);
  EXPECT_EQ(got.type(), kCancelCommand);
  worker.Channel()->Close();
  Status s;
  while (master.ReadStatus(&s, 3000) == 0 && s.state() == PrimaryProtocol::STATE_ACCEPTED) {
  }
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_CANCELED);
  job.Join(false);
}

TEST(JobRelay, UnresolvableVmwareHostsFailBeforeAnyWorker) {
  // One end at a time is made a VMware endpoint while the other stays raw, so the code shows which
  // host could not be resolved.
  for (bool source : {true, false}) {
    SCOPED_TRACE(source ? "source" : "target");
    Request request = JobRequest("job-v", 0x10, 1);
    auto* endpoint = source ? request.mutable_source() : request.mutable_target();
    endpoint->clear_raw();
    // Names under .invalid are reserved never to resolve, so the lookup fails on every network.
    endpoint->mutable_vmware()->set_text_1("no-such-host.invalid");
    Running run;
    ASSERT_TRUE(run.Start(request, Fast(), false));
    std::vector<Status> got = run.Statuses(3000);
    // A single status: the job fails without having reported accepted, unlike the failures with
    // codes 1 to 4 above, where accepted comes first.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state(), PrimaryProtocol::STATE_FAILED);
    // The target's code is the source's plus 4096: 34 + 4096 = 4130.
    EXPECT_EQ(got[0].code(), source ? 34u : 4130u);
    run.job->Join(false);
  }
}

}  // namespace
