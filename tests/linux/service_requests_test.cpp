// Requests to the real service: the install key counts only in an IDs file of
// exactly 101 bytes, which shows in what the running service accepts.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "linux/service_program.h"
#include "support/mgmt_client.h"

namespace {

using namespace qmsvc_test;

class QmsvcRequests : public QmsvcProgram {
 protected:
  // Starts the service in the foreground on a free port; null when it does not listen.
  std::unique_ptr<SpawnedTool> Start(uint16_t* port) {
    *port = FreePort();
    std::unique_ptr<SpawnedTool> service(
        new SpawnedTool({program_, "-r", "-d", std::to_string(*port)}, true));
    if (!WaitFor([&] { return Listening(*port); }, 20000)) return nullptr;
    return service;
  }

  // Result of one ping: 0 with a status, or the client's failure code.
  static uint32_t Ping(uint16_t port, const KeyBind* key, PrimaryProtocol::Status* status) {
    mgmt::ClientOptions options;
    options.port = port;
    return mgmt::RoundTrip(options, mgmt::MakeRequest("ping-1", 0, key), status);
  }
};

TEST_F(QmsvcRequests, KeyCountsOnlyInAFileOf101Bytes) {
  std::string out;
  ASSERT_EQ(Run({"-r", "-d", "-b", "pass"}, &out), 0) << out;
  std::string ids = ReadFile(dir_ + "/qmsvc.id");
  ASSERT_EQ(ids.size(), 101u);
  std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile(dir_ + "/qmsvc.id");
  ASSERT_TRUE(key);
  uint8_t other[kKeyBindLength] = {1};
  KeyBind wrong(other, sizeof other);

  struct Case {
    const char* name;
    size_t fileBytes;
    const KeyBind* pingKey;
    uint32_t want;  // 0: answered
  } cases[] = {
      {"keyed, right token", 101, key.get(), 0},
      {"keyed, wrong token", 101, &wrong, mgmt::kClosedWithoutAnswer},
      {"keyed, bare ping", 101, nullptr, 0},
      {"100 bytes: no key, token refused", 100, key.get(), mgmt::kClosedWithoutAnswer},
      {"100 bytes: bare ping", 100, nullptr, 0},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ + "/qmsvc.id", std::ios::binary | std::ios::trunc)
        << ids.substr(0, c.fileBytes);
    uint16_t port = 0;
    std::unique_ptr<SpawnedTool> service = Start(&port);
    ASSERT_TRUE(service) << c.name;
    PrimaryProtocol::Status status;
    EXPECT_EQ(Ping(port, c.pingKey, &status), c.want) << c.name;
    if (c.want == 0) {
      EXPECT_EQ(status.id(), "ping-1");
      EXPECT_EQ(status.state(), 3u) << c.name;
    }
    kill(service->Pid(), SIGTERM);
    EXPECT_EQ(service->Finish(20000), 0) << c.name;
    // The service never rewrites the IDs file.
    EXPECT_EQ(ReadFile(dir_ + "/qmsvc.id").size(), c.fileBytes) << c.name;
  }
}

// A job request makes the real service start a worker (a stub here) with exactly its
// command line, folder and environment; the token it gets attaches it, once.
TEST_F(QmsvcRequests, SpawnedWorkerGetsItsCommandLineAndAnAttachToken) {
  std::string out;
  ASSERT_EQ(Run({"-r", "-d", "-b", "pass"}, &out), 0) << out;
  std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile(dir_ + "/qmsvc.id");
  ASSERT_TRUE(key);
  const std::string ids = ReadFile(dir_ + "/qmsvc.id");
  const std::string stub = WriteStub(dir_ + "/qm");

  struct Case {
    const char* name;
    bool keyed;
    uint32_t flags;
    const char* option;
  } cases[] = {
      {"keyed", true, 0, "-r"},
      {"keyed, debug flag", true, 0x10000, "-R"},
      {"keyless, opened by the settings", false, 0, "-r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink((stub + ".report").c_str());
    std::ofstream(dir_ + "/qmsvc.id", std::ios::binary | std::ios::trunc)
        << ids.substr(0, c.keyed ? 101 : 36);
    std::filesystem::create_directories(dir_ + "/qm-cfg");
    std::ofstream(dir_ + "/qm-cfg/qmsvc.cfg", std::ios::trunc)
        << (c.keyed ? "" : "[security]\nallow_unauthenticated=1\n");
    uint16_t port = 0;
    std::unique_ptr<SpawnedTool> service = Start(&port);
    ASSERT_TRUE(service);

    const std::string id = std::string("job-") + (c.flags ? "upper" : c.keyed ? "keyed" : "open");
    PrimaryProtocol::Request job = mgmt::MakeRequest(id, 16, c.keyed ? key.get() : nullptr);
    job.set_flags(c.flags);
    mgmt::ClientOptions options;
    options.port = port;
    mgmt::Client master;
    ASSERT_EQ(master.Connect(options), 0u);
    ASSERT_EQ(master.Send(job), 0u);

    Report r;
    ASSERT_TRUE(ReadReport(stub, &r));
    EXPECT_EQ(r.argv,
              (std::vector<std::string>{stub, c.option, "127.0.0.1", std::to_string(port), id}));
    EXPECT_EQ(r.cwd, dir_);
    ASSERT_EQ(r.env.size(), 2u);
    EXPECT_EQ(r.env[0], "LD_LIBRARY_PATH=" + dir_);
    const std::string prefix = "QM_HANDLER_TOKEN=";
    ASSERT_EQ(r.env[1].rfind(prefix, 0), 0u) << r.env[1];
    const std::string token = r.env[1].substr(prefix.size());
    if (c.keyed) {
      HandlerToken want;
      ASSERT_TRUE(ComputeHandlerToken(*key, id, &want));
      EXPECT_EQ(token, want);
    }
    EXPECT_EQ(r.euid, 0);
    EXPECT_NE(r.sid, getsid(service->Pid()));
    for (const std::string& fd : r.fds) {
      if (std::stoi(fd) <= 2) {
        EXPECT_EQ(fd.substr(fd.find(':') + 1), "/dev/null") << fd;
      }
    }

    // The token attaches the worker of this id over loopback, and only once.
    uint8_t mac[kRequestMacLength];
    ASSERT_TRUE(ParseHandlerToken(token, mac));
    PrimaryProtocol::Request attach = mgmt::MakeRequest(id, 15);
    attach.set_token(std::string(reinterpret_cast<const char*>(mac), sizeof mac));
    PrimaryProtocol::Request otherId(attach);
    otherId.set_id(id + "-proxy");
    // A refusal shows as a close, which a loaded machine may deliver late: its wait is
    // generous. The wait that shows nothing comes stays short.
    mgmt::ClientOptions refused = options;
    refused.timeoutMs = 10000;
    mgmt::ClientOptions taken = options;
    taken.timeoutMs = 1500;
    mgmt::Client wrong, first, second;
    ASSERT_EQ(wrong.Connect(refused), 0u);
    ASSERT_EQ(wrong.Send(otherId), 0u);
    EXPECT_TRUE(wrong.ClosedWithoutAnswer()) << "a token is bound to its id";
    const auto wrongClosed = std::chrono::steady_clock::now();
    ASSERT_EQ(first.Connect(taken), 0u);
    ASSERT_EQ(first.Send(attach), 0u);
    EXPECT_FALSE(first.ClosedWithoutAnswer()) << "the job takes its worker";
    ASSERT_EQ(second.Connect(refused), 0u);
    ASSERT_EQ(second.Send(attach), 0u);
    // The refused attach before it is still held open by its peer: it must not delay this close.
    // The service lingers on a refused connection for up to 5 s; a close queued behind that one
    // would come no sooner than 5 s after it.
    EXPECT_TRUE(second.ClosedWithoutAnswer()) << "a second attach is refused";
    EXPECT_LT(std::chrono::steady_clock::now() - wrongClosed, std::chrono::milliseconds(4000))
        << "a second attach is refused without waiting for the first refusal's close";

    first.Close();
    master.Close();
    kill(service->Pid(), SIGTERM);
    EXPECT_EQ(service->Finish(20000), 0) << c.name;
  }
}

// Descriptors the process holds.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// CPU time the process has used so far, in clock ticks.
long CpuTicks(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

// The soft limit moves below a hard limit that stays put (raising a hard limit needs a
// capability a test may lack).
bool SetDescriptorLimit(pid_t pid, rlim_t soft, rlim_t hard) {
  struct rlimit lim = {soft, hard};
  return prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

// Far more idle connections than the service has descriptors: it keeps its waiting
// connections below the limit by closing the oldest of the busiest address, serves a signed ping
// from a fresh connection meanwhile, rests instead of spinning when accept finds no descriptor, and
// serves again afterwards.
TEST_F(QmsvcRequests, KeepsServingAtTheDescriptorLimit) {
  std::string out;
  ASSERT_EQ(Run({"-r", "-d", "-b", "pass"}, &out), 0) << out;
  std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile(dir_ + "/qmsvc.id");
  ASSERT_TRUE(key);
  uint16_t port = 0;
  std::unique_ptr<SpawnedTool> service = Start(&port);
  ASSERT_TRUE(service);
  const pid_t pid = service->Pid();
  constexpr rlim_t kLimit = 128;
  ASSERT_TRUE(SetDescriptorLimit(pid, kLimit, kLimit));

  // Together far beyond the limit (and each far beyond its address's share).
  std::vector<int> plain = mgmt::OpenIdleConnectionsFrom(port, 2 * kLimit, "", 2000);
  std::vector<int> silentTls = mgmt::OpenIdleConnectionsFrom(port, kLimit / 2, "127.0.0.3", 2000);
  EXPECT_EQ(plain.size(), 2 * kLimit) << "connections beyond the caps are taken, not left queued";
  EXPECT_EQ(silentTls.size(), kLimit / 2);
  ASSERT_FALSE(Gone(pid));
  EXPECT_LT(OpenDescriptors(pid), kLimit);

  mgmt::ClientOptions tls;
  tls.port = port;
  tls.tls = true;
  tls.certificateFile = dir_ + "/certificate.pem";
  PrimaryProtocol::Status status;
  ASSERT_EQ(mgmt::RoundTrip(tls, mgmt::MakeRequest("during", 0, key.get()), &status), 0u)
      << ReadFile(dir_ + "/qm-logs/qmsvc.log");
  EXPECT_EQ(status.id(), "during");

  // No descriptor left for an accept: queued connections wait, the loop does not spin.
  ASSERT_TRUE(SetDescriptorLimit(pid, OpenDescriptors(pid), kLimit));
  std::vector<int> queued = mgmt::OpenIdleConnectionsFrom(port, 5, "127.0.0.4", 2000);
  const long before = CpuTicks(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const long used = CpuTicks(pid) - before;
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks in 2 s while out of descriptors";
  ASSERT_FALSE(Gone(pid));

  ASSERT_TRUE(SetDescriptorLimit(pid, kLimit, kLimit));
  mgmt::CloseAll(&plain);
  mgmt::CloseAll(&silentTls);
  mgmt::CloseAll(&queued);
  EXPECT_TRUE(WaitFor(
      [&] { return Ping(port, key.get(), &status) == 0 && status.id() == "ping-1"; }, 15000));
  kill(pid, SIGTERM);
  EXPECT_EQ(service->Finish(20000), 0);
}

}  // namespace
