// The real service under connections that hold its waiting slots: whatever shape the
// crowd takes, a spawned worker still attaches and a TLS client from a fresh address
// is still answered, at once.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>

#include "linux/service_program.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "service/key_bind.h"
#include "support/mgmt_client.h"

namespace {

using namespace qmsvc_test;

constexpr int kServedWithinMs = 2000;

// Connections a test holds open against the service; closed with the object.
struct Crowd {
  std::vector<int> sockets;
  std::vector<std::unique_ptr<mgmt::Client>> tls;
  ~Crowd() { mgmt::CloseAll(&sockets); }
};

std::string Address(int last) { return "127.0.0." + std::to_string(last); }

// `n` connections from each of the addresses, each sending `bytes` (may be empty) at once.
void OpenFrom(uint16_t port, const std::vector<std::string>& sources, size_t n,
              const std::string& bytes, Crowd* crowd) {
  for (size_t i = 0; i < n; ++i) {
    for (const std::string& source : sources) {
      int fd = -1;
      if (net::ConnectTcp(mgmt::kServiceAddress, port, 2000, &fd,
                          source == mgmt::kServiceAddress ? "" : source) != 0)
        continue;
      if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
        net::CloseSocket(fd);
        continue;
      }
      crowd->sockets.push_back(fd);
    }
  }
}

// Reads one frame (varint length and body) within ms; false when it does not come whole.
bool ReadFrameWithin(int fd, std::string* body, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string got;
  for (;;) {
    uint64_t length = 0;
    size_t header = 0;
    for (size_t i = 0; i < got.size() && i < 5; ++i) {
      length |= static_cast<uint64_t>(static_cast<uint8_t>(got[i]) & 0x7f) << (7 * i);
      if (!(static_cast<uint8_t>(got[i]) & 0x80)) {
        header = i + 1;
        break;
      }
    }
    if (header != 0 && got.size() >= header + length) {
      *body = got.substr(header, length);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    char buf[4096];
    ssize_t r = testutil::ReadWithin(fd, buf, sizeof buf, static_cast<int>(left.count()));
    if (r <= 0) return false;
    got.append(buf, static_cast<size_t>(r));
  }
}

// Soft and hard limit of the service's descriptors.
bool SetDescriptorLimit(pid_t pid, rlim_t limit) {
  struct rlimit lim = {limit, limit};
  return prlimit(pid, RLIMIT_NOFILE, &lim, nullptr) == 0;
}

class QmsvcLockout : public QmsvcProgram {
 protected:
  std::string LogTail() const {
    const std::string log = ReadFile(dir_ + "/qm-logs/qmsvc.log");
    return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
};

TEST_F(QmsvcLockout, WorkerAttachAndFreshTlsPingAreServedUnderEveryCrowd) {
  std::string out;
  ASSERT_EQ(Run({"-r", "-d", "-b", "pass"}, &out), 0) << out;
  std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile(dir_ + "/qmsvc.id");
  ASSERT_TRUE(key);
  const std::string stub = WriteStub(dir_ + "/qm");
  // Long limits: the crowd keeps its slots for the whole case, nothing times out for us.
  std::filesystem::create_directories(dir_ + "/qm-cfg");
  std::ofstream(dir_ + "/qm-cfg/qmsvc.cfg")
      << "[listener]\nfirst_request_ms=120000\nhandshake_ms=120000\nfirst_byte_ms=120000\n";

  std::vector<std::string> three, ten, many;
  for (int i = 0; i < 3; ++i) three.push_back(Address(11 + i));
  for (int i = 0; i < 10; ++i) ten.push_back(Address(21 + i));
  many.push_back(mgmt::kServiceAddress);
  for (int i = 0; i < 37; ++i) many.push_back(Address(41 + i));

  struct Case {
    const char* name;
    std::function<void(uint16_t port, Crowd*)> crowd;
  } cases[] = {
      {"three addresses finish TLS and send one length byte",
       [&](uint16_t port, Crowd* c) {
         for (int i = 0; i < 130; ++i) {
           for (const std::string& source : three) {
             std::unique_ptr<mgmt::Client> client(new mgmt::Client());
             mgmt::ClientOptions o;
             o.port = port;
             o.tls = true;
             o.source = source;
             o.timeoutMs = 1500;
             o.certificateFile = dir_ + "/certificate.pem";
             if (client->Connect(o) != 0 || client->SendRaw("\x85") != 0) continue;
             c->tls.push_back(std::move(client));
           }
         }
       }},
      {"300 idle loopback sockets",
       [&](uint16_t port, Crowd* c) { OpenFrom(port, {mgmt::kServiceAddress}, 300, "", c); }},
      {"one byte of a ClientHello from ten addresses",
       [&](uint16_t port, Crowd* c) { OpenFrom(port, ten, 8, "\x16", c); }},
      {"600 idle connections from 38 addresses",
       [&](uint16_t port, Crowd* c) { OpenFrom(port, many, 16, "", c); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    unlink((stub + ".report").c_str());
    const uint16_t port = FreePort();
    std::unique_ptr<SpawnedTool> service(
        new SpawnedTool({program_, "-r", "-d", std::to_string(port)}, true));
    ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 20000));
    ASSERT_TRUE(SetDescriptorLimit(service->Pid(), 512));

    // A job whose worker (the stub) is spawned and must attach.
    const std::string id = "job-crowd-" + std::to_string(round);
    mgmt::ClientOptions plain;
    plain.port = port;
    mgmt::Client master;
    ASSERT_EQ(master.Connect(plain), 0u);
    ASSERT_EQ(master.Send(mgmt::MakeRequest(id, 16, key.get())), 0u);
    Report report;
    ASSERT_TRUE(ReadReport(stub, &report));
    const std::string prefix = "QM_HANDLER_TOKEN=";
    ASSERT_EQ(report.env.size(), 2u);
    uint8_t mac[kRequestMacLength];
    ASSERT_TRUE(ParseHandlerToken(report.env[1].substr(prefix.size()), mac));

    {
      Crowd crowd;
      c.crowd(port, &crowd);
      EXPECT_GT(crowd.sockets.size() + crowd.tls.size(), 60u);
      ASSERT_FALSE(Gone(service->Pid()));

      // The worker attaches over 127.0.0.1: the job sends it the request at once.
      PrimaryProtocol::Request attach = mgmt::MakeRequest(id, kAttachCommand);
      attach.set_token(std::string(reinterpret_cast<const char*>(mac), sizeof mac));
      int worker = -1;
      ASSERT_EQ(net::ConnectTcp(mgmt::kServiceAddress, port, kServedWithinMs, &worker), 0);
      const std::string frame = mgmt::Frame(attach);
      ASSERT_EQ(::send(worker, frame.data(), frame.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(frame.size()));
      std::string body;
      EXPECT_TRUE(ReadFrameWithin(worker, &body, kServedWithinMs))
          << "the worker's attach was not served";
      PrimaryProtocol::Request forwarded;
      EXPECT_TRUE(forwarded.ParsePartialFromString(body));
      EXPECT_EQ(forwarded.id(), id);
      EXPECT_EQ(forwarded.type(), 16u);
      net::CloseSocket(worker);

      // A TLS client from an address the crowd does not use.
      mgmt::ClientOptions tls = plain;
      tls.tls = true;
      tls.source = Address(250);
      tls.timeoutMs = kServedWithinMs;
      tls.certificateFile = dir_ + "/certificate.pem";
      PrimaryProtocol::Status status;
      EXPECT_EQ(mgmt::RoundTrip(tls, mgmt::MakeRequest("fresh-ping", 0, key.get()), &status), 0u)
          << LogTail();
      EXPECT_EQ(status.id(), "fresh-ping");

      // The crowd's TLS clients close fast once the service is gone.
      master.Close();
      kill(service->Pid(), SIGTERM);
      EXPECT_EQ(service->Finish(20000), 0);
    }
  }
}

}  // namespace
