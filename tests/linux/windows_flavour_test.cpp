// The real qmsvc started in the Windows flavour by its settings: the outward link
// end to end against a management server on loopback (hello, acceptance, a new
// channel served by a real worker, reconnection, a new pin, rejection and the
// rewritten configuration), and what else the flavour changes in the running
// service (ping capabilities, the long-paths switch).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "linux/service_program.h"
#include "primary_constants.h"
#include "support/farlink_peer.h"
#include "support/mgmt_client.h"

namespace {

using namespace qmsvc_test;
using farlinkpeer::Link;
using farlinkpeer::Server;
using farlinkpeer::TestCert;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

const std::string kQm = std::string(FERRO_BINARY_DIR) + "/src/qm";

class WindowsFlavour : public QmsvcProgram {
 protected:
  void TearDown() override {
    for (pid_t pid : WorkersHere()) kill(pid, SIGKILL);
    WaitFor([&] { return WorkersHere().empty(); }, 5000);
    QmsvcProgram::TearDown();
  }

  // Live workers started from this program folder.
  std::vector<pid_t> WorkersHere() const {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0 || Gone(pid)) continue;
      const std::string base = "/proc/" + std::string(e->d_name);
      std::error_code ec;
      auto cwd = std::filesystem::read_symlink(base + "/cwd", ec);
      if (ec || cwd != dir_) continue;
      auto exe = std::filesystem::read_symlink(base + "/exe", ec);
      if (!ec && exe == std::filesystem::canonical(kQm)) found.push_back(pid);
    }
    if (proc) closedir(proc);
    return found;
  }

  void Settings(const std::string& text) {
    std::filesystem::create_directories(dir_ + "/qm-cfg");
    std::ofstream(dir_ + "/qm-cfg/qmsvc.cfg", std::ios::trunc) << text;
  }

  // The service in the foreground on a free port; null when it does not listen.
  std::unique_ptr<SpawnedTool> Start(uint16_t* port) {
    *port = FreePort();
    std::unique_ptr<SpawnedTool> service(
        new SpawnedTool({program_, "-r", "-d", std::to_string(*port)}, true));
    if (!WaitFor([&] { return Listening(*port); }, 20000)) return nullptr;
    return service;
  }

  // Accepts the service's link and accepts its hello (after one "in progress").
  std::unique_ptr<Link> AcceptLink(Server* vaelor, Request* hello, int ms = 15000) {
    std::unique_ptr<Link> link = vaelor->Accept(ms);
    if (!link || link->Read(hello, 5000) != 0) return nullptr;
    Status s;
    s.set_id(hello->id());
    s.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    if (!link->Send(s)) return nullptr;
    s.set_state(PrimaryProtocol::STATE_ACCEPTED);
    if (!link->Send(s)) return nullptr;
    return link;
  }

  static Status Ask(Link* link, const Request& request) {
    Status s;
    EXPECT_TRUE(link->Send(request));
    EXPECT_EQ(link->Read(&s, 10000), 0u) << "no answer to type " << request.type();
    EXPECT_EQ(s.id(), request.id());
    return s;
  }

  std::string Config() const { return ReadFile(dir_ + "/activefl.conf"); }
};

TEST_F(WindowsFlavour, OutwardLinkEndToEnd) {
  std::string out;
  ASSERT_EQ(Run({"-r", "-d", "-b", "link-key"}, &out), 0) << out;
  std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile(dir_ + "/qmsvc.id");
  ASSERT_TRUE(key);
  const std::string uuid = ReadFile(dir_ + "/qmsvc.id").substr(0, 36);
  ASSERT_FALSE(TestCert(0).pin.empty());
  ASSERT_FALSE(TestCert(1).pin.empty());
  Server vaelor(TestCert(0).combined);
  ASSERT_TRUE(vaelor.Listening());
  std::ofstream(dir_ + "/activefl.conf") << farlinkpeer::ConfigText(vaelor.Port(), TestCert(0).pin);
  Settings(
      "[logging]\ndebug=1\n[service]\nflavour=windows\n[farlink]\nretry_seconds=1\nnetwork_retry_"
      "seconds=1\npin_switch_seconds=1\n");
  std::ofstream(dir_ + "/qm-cfg/registry.cfg")
      << "[SYSTEM\\CurrentControlSet\\Control\\FileSystem]\n";
  // The Windows command line names ".\qm.exe"; the Linux worker beside the service serves it.
  ASSERT_EQ(symlink(kQm.c_str(), (dir_ + "/qm").c_str()), 0);

  uint16_t port = 0;
  std::unique_ptr<SpawnedTool> service = Start(&port);
  ASSERT_TRUE(service) << ReadFile(dir_ + "/qm-logs/qmsvc.log");

  // Hello: the service's uuid and "address;port;tenant;password;version".
  Request hello;
  std::unique_ptr<Link> link = AcceptLink(&vaelor, &hello);
  ASSERT_TRUE(link) << ReadFile(dir_ + "/qm-logs/qmsvc.log");
  EXPECT_EQ(hello.type(), kFarlinkHelloCommand);
  EXPECT_EQ(hello.id(), uuid);
  EXPECT_EQ(hello.text_20(), "127.0.0.1;" + std::to_string(port) + ";tenant-7;link-password;1.0.0");

  // The requests on the link, each answered as its token allows.
  struct Case {
    const char* name;
    Request request;
    uint32_t state;
    uint32_t code;
  } cases[] = {
      {"bare ping", mgmt::MakeRequest("ping-1", kPingCommand), PrimaryProtocol::STATE_DONE, 0},
      {"acceptance", mgmt::MakeRequest("acc-1", kFarlinkAcceptCommand, key.get()),
       PrimaryProtocol::STATE_DONE, 0},
      {"unsigned acceptance", mgmt::MakeRequest("acc-2", kFarlinkAcceptCommand),
       PrimaryProtocol::STATE_FAILED, 31},
      {"unsigned new channel", mgmt::MakeRequest("chan-0", kFarlinkNewChannelCommand),
       PrimaryProtocol::STATE_FAILED, 31},
      {"pin without a fingerprint", mgmt::MakeRequest("pin-0", kFarlinkPinCommand, key.get()),
       PrimaryProtocol::STATE_FAILED, 12},
  };
  for (const Case& c : cases) {
    Status s = Ask(link.get(), c.request);
    EXPECT_EQ(s.state(), c.state) << c.name;
    EXPECT_EQ(s.code(), c.code) << c.name;
    if (c.request.type() == kPingCommand) {
      EXPECT_EQ(s.source_id(), uuid);
    }
  }

  // A new channel: a real worker of mode d opens its own pinned sub-connection.
  EXPECT_EQ(
      Ask(link.get(), mgmt::MakeRequest("chan-1", kFarlinkNewChannelCommand, key.get())).state(),
      PrimaryProtocol::STATE_DONE);
  std::unique_ptr<Link> sub = vaelor.Accept(20000);
  ASSERT_TRUE(sub) << ReadFile(dir_ + "/qm-logs/qmsvc.log");
  Request subHello;
  ASSERT_EQ(sub->Read(&subHello, 10000), 0u);
  EXPECT_EQ(subHello.id(), "chan-1");
  EXPECT_EQ(subHello.type(), kFarlinkNewChannelCommand);
  sub.reset();

  // A lost link is made again, with a new hello.
  link->Drop();
  link = AcceptLink(&vaelor, &hello);
  ASSERT_TRUE(link);
  EXPECT_EQ(hello.type(), kFarlinkHelloCommand);

  // A new pin is written to the file (0600) and used from the next connection on.
  Request pin = mgmt::MakeRequest("pin-1", kFarlinkPinCommand, key.get());
  pin.set_text_20(TestCert(1).pin);
  EXPECT_EQ(Ask(link.get(), pin).state(), PrimaryProtocol::STATE_DONE);
  EXPECT_NE(Config().find("fingerprint=" + TestCert(1).pin + "\r\n"), std::string::npos)
      << Config();
  EXPECT_NE(Config().find("enable=true\r\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/activefl.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(link->ClosedWithin(10000));
  link.reset();  // the service lets its link go once this end has closed too
  vaelor.SetCertificate(TestCert(1).combined);
  link = AcceptLink(&vaelor, &hello);
  ASSERT_TRUE(link) << "the link pins the new certificate";

  // A rejection, served without a token, disables the link for good.
  EXPECT_EQ(Ask(link.get(), mgmt::MakeRequest("rej-1", kFarlinkRejectCommand)).state(),
            PrimaryProtocol::STATE_DONE);
  EXPECT_NE(Config().find("enable=false\r\n"), std::string::npos) << Config();
  EXPECT_NE(Config().find("password=link-password\r\n"), std::string::npos);
  EXPECT_TRUE(link->ClosedWithin(10000));
  link.reset();
  EXPECT_FALSE(vaelor.Accept(3000));

  // What else the flavour changes in the running service.
  PrimaryProtocol::Status ping;
  mgmt::ClientOptions options;
  options.port = port;
  ASSERT_EQ(mgmt::RoundTrip(options, mgmt::MakeRequest("ping-2", kPingCommand, key.get()), &ping),
            0u);
  ASSERT_GT(ping.kinds_size(), 0);
  EXPECT_EQ(ping.kinds(0), 1) << "the Windows capability list";
  EXPECT_NE(ReadFile(dir_ + "/qm-cfg/registry.cfg").find("LongPathsEnabled=dword:00000001"),
            std::string::npos);

  kill(service->Pid(), SIGTERM);
  EXPECT_EQ(service->Finish(20000), 0);
  // Started again, the disabled configuration keeps the link down.
  service = Start(&port);
  ASSERT_TRUE(service);
  EXPECT_FALSE(vaelor.Accept(3000));
  kill(service->Pid(), SIGTERM);
  EXPECT_EQ(service->Finish(20000), 0);
}

TEST_F(WindowsFlavour, SettingsChooseTheFlavourOrStopTheStart) {
  Server vaelor(TestCert(0).combined);
  ASSERT_TRUE(vaelor.Listening());
  std::ofstream(dir_ + "/activefl.conf") << farlinkpeer::ConfigText(vaelor.Port(), TestCert(0).pin);
  struct Case {
    const char* settings;
    bool starts;
    bool link;
    int firstKind;
  } cases[] = {
      {"", true, false, 2},
      {"[service]\nflavour=linux\n", true, false, 2},
      {"[service]\nflavour=windows\n", true, true, 1},
      {"[service]\nflavour=solaris\n", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Keyless, opened by the settings: a bare ping gets the full reply with its capabilities.
    Settings(std::string(c.settings) + "[security]\nallow_unauthenticated=1\n");
    if (!c.starts) {
      std::string out;
      EXPECT_EQ(Run({"-r", "-d", std::to_string(FreePort())}, &out), 255);
      EXPECT_NE(out.find("Unknown build flavour \"solaris\"..."), std::string::npos) << out;
      continue;
    }
    uint16_t port = 0;
    std::unique_ptr<SpawnedTool> service = Start(&port);
    ASSERT_TRUE(service);
    std::unique_ptr<Link> link = vaelor.Accept(c.link ? 15000 : 2000);
    EXPECT_EQ(link != nullptr, c.link);
    PrimaryProtocol::Status ping;
    mgmt::ClientOptions options;
    options.port = port;
    ASSERT_EQ(mgmt::RoundTrip(options, mgmt::MakeRequest("ping", kPingCommand), &ping), 0u);
    ASSERT_GT(ping.kinds_size(), 0);
    EXPECT_EQ(ping.kinds(0), c.firstKind);
    link.reset();
    kill(service->Pid(), SIGTERM);
    EXPECT_EQ(service->Finish(20000), 0);
  }
}

}  // namespace
