// Endpoint requests end to end: the real qmsvc starts a long-lived endpoint
// worker (a stub in place of the repository worker) and relays requests to it
// through its manager relay.
#include "e2e_service.h"

namespace {

using namespace e2e;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

class ManagerE2E : public JobRoadE2E {
 protected:
  void InstallWorker() override {
    const std::string gen = dir_ + "/gen";
    fs::create_directories(gen);
    const std::string protos = std::string(FERRO_SOURCE_DIR) + "/protocol";
    std::vector<std::string> argv = {"/usr/bin/protoc", "-I" + protos, "--python_out=" + gen};
    for (const auto& e : fs::directory_iterator(protos))
      if (e.path().extension() == ".proto") argv.push_back(e.path().string());
    SpawnedTool protoc(argv, true);
    ASSERT_EQ(protoc.Finish(60000), 0) << protoc.Output();
    fs::copy_file(std::string(FERRO_SOURCE_DIR) + "/tests/e2e/endpoint_stub.py",
                  prog_ + "/endpoint_stub.py");
    std::ofstream(prog_ + "/endpoint_stub.conf")
        << "gen=" << gen << "\nidle=2\nattach_delay=0.5\nrename=renamed-repo\n";
    fs::copy_file(kBin + "/src/qm", prog_ + "/qm.real");
    // Repository workers are the stub; every other mode is the real worker.
    std::ofstream(prog_ + "/qm") << "#!/bin/sh\n"
                                 << "case \"$1\" in -b|-B) exec /usr/bin/python3 -I "
                                    "\"${0%/*}/endpoint_stub.py\" \"$@\";; esac\n"
                                 << "exec \"${0%/*}/qm.real\" \"$@\"\n";
    chmod((prog_ + "/qm").c_str(), 0755);
  }
  std::string WorkerExe() const override { return prog_ + "/qm.real"; }

  void TearDown() override {
    // Stubs still running end when the service closes their connection.
    JobRoadE2E::TearDown();
  }

  std::vector<std::string> Report() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(prog_ + "/endpoint_stub.report"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : Report())
      if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
  }

  Request RepoRequest(const std::string& id, uint32_t type, const std::string& repo,
                      bool asTarget) {
    Request r = mgmt::MakeRequest(id, type, key_.get());
    auto* endpoint = asTarget ? r.mutable_target() : r.mutable_source();
    endpoint->mutable_repository()->set_repository_id(repo);
    endpoint->mutable_repository()->set_text_3("store");
    return r;
  }
};

TEST_F(ManagerE2E, FramedTunnelledRenamedAndIdle) {
  // Two requests for one endpoint at once: one process, both relayed as frames.
  mgmt::Client a, b;
  ASSERT_TRUE(Open(&a));
  ASSERT_TRUE(Open(&b));
  ASSERT_EQ(a.Send(RepoRequest("m-1", kInitEndpointCommand, "repo-1", true)), 0u);
  ASSERT_EQ(b.Send(RepoRequest("m-2", kInitEndpointCommand, "repo-1", true)), 0u);
  for (mgmt::Client* c : {&a, &b}) {
    std::vector<Timed> got = Statuses(c, 20);
    ASSERT_EQ(got.size(), 2u) << Log();
    EXPECT_EQ(got[0].status.state(), PrimaryProtocol::STATE_IN_PROGRESS);
    EXPECT_EQ(got[0].status.repository_content().repository_id(), "renamed-repo");
    EXPECT_EQ(got[1].status.state(), PrimaryProtocol::STATE_DONE);
  }
  EXPECT_EQ(Count("start"), 1u);

  // The endpoint is found under the name it reported; a listing is tunnelled,
  // with the bytes sent behind the request first and in order.
  int fd = -1;
  ASSERT_EQ(net::ConnectTcp("127.0.0.1", port_, 2000, &fd), 0);
  std::string first =
      mgmt::Frame(RepoRequest("m-3", kListRepositoryCommand, "renamed-repo", false)) + "LEFT";
  ASSERT_EQ(net::Send(fd, first.data(), first.size()), static_cast<int64_t>(first.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(net::Send(fd, "MORE", 4), 4);
  std::string raw;
  const std::string want = "TUNNEL:m-3:LEFTMORE";
  WaitFor(
      [&] {
        char buf[256];
        short rev = 0;
        if (net::PollOne(fd, POLLIN, 50, &rev) > 0) {
          int64_t n = net::Recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) raw.append(buf, static_cast<size_t>(n));
        }
        return raw.size() >= want.size();
      },
      10000);
  EXPECT_EQ(raw, want) << Log();
  net::CloseSocket(fd);
  EXPECT_EQ(Count("start"), 1u);

  // Quiet for a while: the process says it is idle, its manager ends, and the
  // next request for the endpoint starts a new process.
  ASSERT_TRUE(WaitFor([&] { return Count("service closed") == 1; }, 15000)) << Log();
  mgmt::Client c;
  ASSERT_TRUE(Open(&c));
  ASSERT_EQ(c.Send(RepoRequest("m-4", kInitEndpointCommand, "repo-1", true)), 0u);
  std::vector<Timed> got = Statuses(&c, 20);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().status.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Count("start"), 2u);
}

// Two jobs on one repository before its process has attached: the first starts a manager and
// waits for it; the second finds that manager still starting, starts one more for the same
// endpoint and waits too. Both are delivered to the first manager once its process attaches.
TEST_F(ManagerE2E, JobsForAStartingEndpointWaitForItsFirstManager) {
  std::ofstream(prog_ + "/endpoint_stub.conf", std::ios::app) << "jobs=progress\n";
  auto job = [&](const std::string& id) {
    Request r = RepoRequest(id, kJobCommand18, "repo-1", false);
    r.set_flags(kBackupModeDigestOnly);  // one side only: no second job on this service
    r.add_disks()->set_disk_id(1);
    mgmt::SignRequest(*key_, &r);
    return r;
  };
  mgmt::Client a, b;
  ASSERT_TRUE(Open(&a));
  ASSERT_TRUE(Open(&b));
  ASSERT_EQ(a.Send(job("p-1")), 0u);
  ASSERT_EQ(b.Send(job("p-2")), 0u);
  for (mgmt::Client* c : {&a, &b}) {
    std::vector<Timed> got = Statuses(c, 20);
    ASSERT_FALSE(got.empty()) << Log();
    EXPECT_EQ(got.back().status.state(), PrimaryProtocol::STATE_DONE) << Log();
  }
  const std::string log = Log();
  for (const char* id : {"p-1", "p-2"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(log.find("Delivering postponed request \"" + std::string(id) + "\"..."),
              std::string::npos)
        << log;
    EXPECT_EQ(Count("tunnel 18 " + std::string(id)), 1u);
  }
  EXPECT_EQ(Count("start"), 2u);
}

TEST_F(ManagerE2E, DetachWithoutProcessAndCancelHeldByAManager) {
  // Detaching an endpoint nothing runs for is done at once, and starts nothing.
  Status detach;
  mgmt::ClientOptions options;
  options.port = port_;
  ASSERT_EQ(
      mgmt::RoundTrip(options, RepoRequest("m-d", kDetachEndpointCommand, "repo-x", true), &detach),
      0u);
  EXPECT_EQ(detach.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Count("start"), 0u);

  // A manager with its process attached, and a running job.
  mgmt::Client m;
  ASSERT_TRUE(Open(&m));
  ASSERT_EQ(m.Send(RepoRequest("m-5", kInitEndpointCommand, "repo-1", true)), 0u);
  ASSERT_EQ(Statuses(&m, 20).size(), 2u) << Log();
  std::string src, dst;
  MakeImages(16, 4, &src, &dst);
  mgmt::Client job;
  ASSERT_TRUE(Open(&job));
  ASSERT_EQ(job.Send(DiskJob("m-job", src, dst, false, 500000)), 0u);
  ASSERT_TRUE(WaitFor([&] { return !Workers().empty(); }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The cancel reaches both; it is answered once the job ended and the
  // manager's process has answered the cancel for that id.
  mgmt::Client cancel;
  ASSERT_TRUE(Open(&cancel));
  ASSERT_EQ(cancel.Send(mgmt::MakeRequest("m-job", kCancelCommand, key_.get())), 0u);
  Status answer;
  ASSERT_TRUE(WaitFor([&] { return cancel.ReadStatus(&answer) == 0; }, 20000)) << Log();
  EXPECT_EQ(answer.state(), PrimaryProtocol::STATE_CANCELED);
  EXPECT_EQ(Count("request 1 m-job"), 1u);
  std::vector<Timed> rest = Statuses(&job, 20);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().status.state(), PrimaryProtocol::STATE_CANCELED);
}

// A cancel whose answer waits for a manager's process (which never answers
// it) does not hold up the service's stop: the stop ends the wait, the cancel
// gets its answer and the service exits well before the wait's own limit.
TEST_F(ManagerE2E, StopWhileACancelWaitsForAManager) {
  std::ofstream(prog_ + "/endpoint_stub.conf", std::ios::app) << "cancels=ignore\n";
  mgmt::Client m;
  ASSERT_TRUE(Open(&m));
  ASSERT_EQ(m.Send(RepoRequest("s-1", kInitEndpointCommand, "repo-1", true)), 0u);
  ASSERT_EQ(Statuses(&m, 20).size(), 2u) << Log();
  std::string src, dst;
  MakeImages(16, 5, &src, &dst);
  mgmt::Client job;
  ASSERT_TRUE(Open(&job));
  ASSERT_EQ(job.Send(DiskJob("s-job", src, dst, false, 500000)), 0u);
  ASSERT_TRUE(WaitFor([&] { return WorkerAttached("s-job"); }, 30000)) << Log();
  mgmt::Client cancel;
  ASSERT_TRUE(Open(&cancel));
  ASSERT_EQ(cancel.Send(mgmt::MakeRequest("s-job", kCancelCommand, key_.get())), 0u);
  ASSERT_TRUE(WaitFor([&] { return Count("request 1 s-job") == 1; }, 10000)) << Log();
  std::vector<Timed> rest = Statuses(&job, 20);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().status.state(), PrimaryProtocol::STATE_CANCELED);
  Status answer;
  EXPECT_NE(cancel.ReadStatus(&answer), 0u) << "answered before the manager dropped the id";

  auto t0 = Clock::now();
  ASSERT_EQ(kill(service_->Pid(), SIGTERM), 0);
  EXPECT_EQ(service_->Finish(30000), 0);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(25)) << Log();
  ASSERT_TRUE(WaitFor([&] { return cancel.ReadStatus(&answer) == 0; }, 2000));
  EXPECT_EQ(answer.id(), "s-job");
  EXPECT_EQ(answer.state(), PrimaryProtocol::STATE_CANCELED);
}

}  // namespace
