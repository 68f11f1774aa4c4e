// Jobs end to end: the real qmsvc in a temporary program folder with an
// install key, real qm workers, and the test client as the management server.
#include "e2e_service.h"

namespace {

using namespace e2e;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

TEST_F(JobRoadE2E, LocalCopyJob) {
  std::string src, dst;
  MakeImages(24, 1, &src, &dst);
  mgmt::Client client;
  ASSERT_TRUE(Open(&client));
  ASSERT_EQ(client.Send(DiskJob("e2e-local", src, dst, false, 0)), 0u);
  std::vector<Timed> got = Statuses(&client, 60);
  ASSERT_GE(got.size(), 2u) << Log();
  EXPECT_EQ(got.front().status.state(), PrimaryProtocol::STATE_ACCEPTED);
  const Status& last = got.back().status;
  ASSERT_EQ(last.state(), PrimaryProtocol::STATE_DONE) << last.code() << "\n" << Log();
  ASSERT_EQ(last.execution_stats().disks_size(), 1);
  EXPECT_EQ(last.execution_stats().disks(0).done(), last.execution_stats().disks(0).total());
  EXPECT_EQ(last.execution_stats().disks(0).total(), (24u << 20) / 512);
  EXPECT_EQ(ReadFile(src), ReadFile(dst));
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 10000));
}

// The job the main job runs: the target side is a second job of the same
// service ("-proxy"), which reports its data port as a proxy hint (state 6);
// the two workers move the blocks over the block channel. Sent slowly, the
// job shows periodic progress, never more often than every 15 s.
TEST_F(JobRoadE2E, TwoWorkersThroughTheServiceWithProgress) {
  std::string src, dst;
  MakeImages(24, 2, &src, &dst);
  mgmt::Client client;
  ASSERT_TRUE(Open(&client));
  // About 16 MiB of data at 900 kB/s: some 18 s.
  ASSERT_EQ(client.Send(DiskJob("e2e-two", src, dst, true, 900000)), 0u);
  std::vector<Timed> got = Statuses(&client, 120);
  ASSERT_GE(got.size(), 2u) << Log();
  EXPECT_EQ(got.front().status.state(), PrimaryProtocol::STATE_ACCEPTED);
  const Status& last = got.back().status;
  ASSERT_EQ(last.state(), PrimaryProtocol::STATE_DONE) << last.code() << "\n" << Log();
  EXPECT_EQ(ReadFile(src), ReadFile(dst));
  std::vector<double> progress;
  for (const Timed& t : got) {
    if (t.status.state() != PrimaryProtocol::STATE_IN_PROGRESS) continue;
    ASSERT_EQ(t.status.execution_stats().disks_size(), 1);
    EXPECT_LT(t.status.execution_stats().disks(0).done(),
              t.status.execution_stats().disks(0).total());
    progress.push_back(t.at);
  }
  ASSERT_GE(progress.size(), 1u) << "the job ended before its first periodic status";
  EXPECT_GT(progress[0], 15.0);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i] - progress[i - 1], 15.0);
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 10000));
}

// The worker of a two-worker job that serves `id` itself (not its "-proxy" side); 0 when none.
pid_t SourceWorker(const std::vector<pid_t>& workers, const std::string& id) {
  for (pid_t pid : workers) {
    std::string args = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& ch : args)
      if (ch == '\0') ch = ' ';
    if (args.find(" " + id + " ") != std::string::npos) return pid;
  }
  return 0;
}

// The source worker of a two-worker job dies: the job fails, the target side that
// the service runs for it ends too instead of waiting for connections, and a retry
// under the same id runs on fresh workers to the end.
TEST_F(JobRoadE2E, OneSideFailingEndsTheOtherAndARetryStartsAfresh) {
  std::string src, dst;
  MakeImages(24, 7, &src, &dst);
  {
    mgmt::Client client;
    ASSERT_TRUE(Open(&client));
    ASSERT_EQ(client.Send(DiskJob("e2e-half", src, dst, true, 200000)), 0u);
    pid_t source = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::vector<pid_t> w = Workers();
          source = w.size() == 2 ? SourceWorker(w, "e2e-half") : 0;
          return source != 0;
        },
        30000))
        << Log();
    // Both run and the blocks flow.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(kill(source, SIGKILL), 0);
    std::vector<Timed> got = Statuses(&client, 30);
    ASSERT_FALSE(got.empty()) << Log();
    EXPECT_EQ(got.back().status.state(), PrimaryProtocol::STATE_FAILED) << Log();
    EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 15000))
        << "the target side's worker stays\n"
        << Log();
  }
  mgmt::Client again;
  ASSERT_TRUE(Open(&again));
  ASSERT_EQ(again.Send(DiskJob("e2e-half", src, dst, true, 0)), 0u);
  std::vector<Timed> got = Statuses(&again, 90);
  ASSERT_FALSE(got.empty()) << Log();
  EXPECT_EQ(got.back().status.state(), PrimaryProtocol::STATE_DONE)
      << got.back().status.code() << "\n"
      << Log();
  EXPECT_EQ(ReadFile(src), ReadFile(dst));
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 10000));
}

// A job whose frontend accepts the connection and then never answers the TLS
// handshake: a cancel is answered, and a stop signal ends the service, at once
// instead of after the handshake's own time limit.
TEST_F(JobRoadE2E, CancelAndStopDoNotWaitForASilentPeer) {
  std::string src, dst;
  MakeImages(4, 8, &src, &dst);
  int silent = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 8, &silent), 0);
  struct CloseAtEnd {
    int fd;
    ~CloseAtEnd() { net::CloseSocket(fd); }
  } closeAtEnd{silent};
  auto reverseJob = [&](const std::string& id) {
    Request job = DiskJob(id, src, dst, false, 0);
    job.set_flags(job.flags() | kFlagReversed);
    job.clear_proxies();
    auto* frontend = job.add_proxies();
    frontend->set_host("127.0.0.1");
    frontend->set_port(net::LocalPort(silent));
    return job;
  };
  // The listener's queue holds each connection, which nobody ever answers.
  mgmt::Client first;
  ASSERT_TRUE(Open(&first));
  ASSERT_EQ(first.Send(reverseJob("e2e-silent-1")), 0u);
  Status s;
  ASSERT_TRUE(WaitFor([&] { return first.ReadStatus(&s) == 0; }, 10000)) << Log();
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_ACCEPTED);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  {
    mgmt::Client cancel;
    ASSERT_TRUE(Open(&cancel));
    auto t0 = Clock::now();
    ASSERT_EQ(cancel.Send(mgmt::MakeRequest("e2e-silent-1", kCancelCommand, key_.get())), 0u);
    Status answer;
    ASSERT_TRUE(WaitFor([&] { return cancel.ReadStatus(&answer) == 0; }, 70000)) << Log();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_LT(took, 2000) << Log();
    EXPECT_EQ(answer.state(), PrimaryProtocol::STATE_CANCELED);
  }
  std::vector<Timed> rest = Statuses(&first, 5);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().status.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(rest.back().status.code(), 3u);

  mgmt::Client second;
  ASSERT_TRUE(Open(&second));
  ASSERT_EQ(second.Send(reverseJob("e2e-silent-2")), 0u);
  ASSERT_TRUE(WaitFor([&] { return second.ReadStatus(&s) == 0; }, 10000)) << Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t service = service_->Pid();
  auto t0 = Clock::now();
  ASSERT_EQ(kill(service, SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return Exited(service); }, 70000));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_LT(took, 2000) << Log();
}

TEST_F(JobRoadE2E, CancelRunningAndMissingJobs) {
  std::string src, dst;
  MakeImages(16, 3, &src, &dst);
  mgmt::Client job;
  ASSERT_TRUE(Open(&job));
  ASSERT_EQ(job.Send(DiskJob("e2e-cancel", src, dst, false, 500000)), 0u);
  Status s;
  ASSERT_TRUE(WaitFor([&] { return job.ReadStatus(&s) == 0; }, 10000));
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_ACCEPTED);
  ASSERT_TRUE(WaitFor([&] { return WorkerAttached("e2e-cancel"); }, 30000)) << Log();

  struct Case {
    std::string id;
    PrimaryProtocol::StatusState state;
    uint32_t code;
  };
  for (const Case& c : {Case{"no-such-job", PrimaryProtocol::STATE_FAILED, 1},
                        Case{"e2e-cancel", PrimaryProtocol::STATE_CANCELED, 0}}) {
    SCOPED_TRACE(c.id);
    mgmt::Client cancel;
    ASSERT_TRUE(Open(&cancel));
    auto t0 = Clock::now();
    ASSERT_EQ(cancel.Send(mgmt::MakeRequest(c.id, kCancelCommand, key_.get())), 0u);
    Status answer;
    ASSERT_TRUE(WaitFor([&] { return cancel.ReadStatus(&answer) == 0; }, 15000)) << Log();
    EXPECT_EQ(answer.state(), c.state);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  }
  // The job's own connection ends with the cancelled state, and its worker stops.
  std::vector<Timed> rest = Statuses(&job, 20);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().status.state(), PrimaryProtocol::STATE_CANCELED);
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 15000));
  // The listener kept serving meanwhile: a ping is answered.
  Status ping;
  mgmt::ClientOptions options;
  options.port = port_;
  EXPECT_EQ(
      mgmt::RoundTrip(options, mgmt::MakeRequest("ping-after", kPingCommand, key_.get()), &ping),
      0u);
}

// An id or endpoint name that would become part of a worker's command line
// or log name must be one plain name: anything else is a bad request (code
// 4), and nothing is started for it.
TEST_F(JobRoadE2E, NamesThatAreNotPlainAreRefused) {
  std::string src, dst;
  MakeImages(4, 6, &src, &dst);
  Request job = DiskJob("../job", src, dst, false, 0);
  Request action = mgmt::MakeRequest("a/b", kProxyConnectCommand, key_.get());
  Request proxy = mgmt::MakeRequest("..", 84, key_.get());
  Request endpoint = mgmt::MakeRequest("m-bad", kInitEndpointCommand, key_.get());
  endpoint.mutable_target()->mutable_repository()->set_repository_id("repo/../x");
  Request tape = DiskJob("t-bad", src, dst, false, 0);
  tape.set_type(kJobCommand18);
  tape.mutable_source()->clear_raw();
  tape.mutable_source()->mutable_tape()->set_endpoint_id("tape 1");
  mgmt::SignRequest(*key_, &tape);
  struct Case {
    const char* name;
    Request request;
  };
  for (const Case& c : {Case{"job id", job}, Case{"action id", action}, Case{"proxy id", proxy},
                        Case{"repository id", endpoint}, Case{"tape id", tape}}) {
    SCOPED_TRACE(c.name);
    Status answer;
    mgmt::ClientOptions options;
    options.port = port_;
    ASSERT_EQ(mgmt::RoundTrip(options, c.request, &answer), 0u) << Log();
    EXPECT_EQ(answer.id(), c.request.id());
    EXPECT_EQ(answer.state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(answer.code(), 4u);
  }
  EXPECT_TRUE(Workers().empty());
  EXPECT_EQ(Log().find("spawn"), std::string::npos) << Log();
}

}  // namespace
