// The proxied connector against a TLS stand-in proxy on 127.0.0.1 that speaks the control
// protocol: the proxy's answers decide whether a tunnel comes up.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "channel_fixtures.h"
#include "common/control_messages.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "pipeline/channel_proxy_connector.h"
#include "platform/net.h"
#include "support/test_certs.h"
#include "support/test_util.h"

namespace {

using channeltest::ConnectorTest;

// The proxy's side: a TLS server that reads one framed request, answers with the given
// statuses and, when told, then answers the block-channel handshake through the tunnel.
class ConnectorProxyTest : public ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    const std::string d = dir_ + "/";
    std::string output;
    ASSERT_EQ(testcerts::MakeSelfSigned(dir_, "proxy", d + "server.pem", &output), 0) << output;
    pin_ = testcerts::Sha256Pin(d + "cert.pem");
    ASSERT_FALSE(pin_.empty());
  }
  std::string pin_;
};

TEST_F(ConnectorProxyTest, ProxyStatesDecideTheTunnel) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, uint32_t>> statuses;  // state, code
    bool connected;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"accepted, then done", {{1, 0}, {3, 0}}, true, "Proxy connection \"127.0.0.1:"},
      {"failed with 5", {{4, 5}}, false, "\" -> \"10.9.8.7:4711\" failed (5)..."},
      {"unexpected state", {{6, 0}}, false, "unexpected state (6) ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int lfd = -1;
    ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
    // The target is never contacted: the stand-in proxy answers for it.
    ClientProxyConnector proxy(ctx_, nullptr, kBufferModeLeave, "127.0.0.1", net::LocalPort(lfd),
                               pin_, "disk0", "relay-token", "10.9.8.7", 4711, false, "", true);
    proxy.SetToken("data-token", 10);
    ASSERT_EQ(proxy.Prepare(), 0u);
    DataChannel* channel = nullptr;
    testutil::JoiningThread t([&] { channel = proxy.Connect(&run_); });
    t.OnUnwind([&] { run_.store(0); });

    int s = testutil::AcceptWithin(lfd, 10000);
    ASSERT_GE(s, 0);
    SecureChannel server(s, (dir_ + "/server.pem").c_str());
    server.SetDrainLimit(0);
    ASSERT_TRUE(server.Accept());
    MessageReader reader(&server);
    PrimaryProtocol::Request request;
    uint32_t rc;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      rc = ReceiveRequest(&reader, &request);
    } while ((rc == 11 || rc == 4) && std::chrono::steady_clock::now() < give_up);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(request.type(), 11u);
    EXPECT_EQ(request.id(), "disk0");
    EXPECT_EQ(request.token(), "relay-token");
    EXPECT_EQ(request.flags(), 0x10000u);
    ASSERT_EQ(request.proxies_size(), 1);
    EXPECT_EQ(request.proxies(0).host(), "10.9.8.7");
    EXPECT_EQ(request.proxies(0).port(), 4711u);
    for (const auto& st : c.statuses) {
      PrimaryProtocol::Status status;
      status.set_id("disk0");
      status.set_state(static_cast<PrimaryProtocol::StatusState>(st.first));
      if (st.second) status.set_code(st.second);
      ASSERT_EQ(SendStatus(&server, status), 0u);
    }
    if (c.connected) {
      // The block-channel handshake arrives through the tunnel.
      uint8_t hs[36];
      size_t got = 0;
      for (int i = 0; i < 200 && got < sizeof hs; ++i) {
        int64_t n = server.Read(hs + got, sizeof hs - got);
        if (n > 0) {
          got += size_t(n);
        } else if (n == 0) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      ASSERT_EQ(got, sizeof hs);
      EXPECT_EQ(hs[3], 36);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(hs) + 26, 10), "data-token");
      uint8_t answer[28] = {0xE0, 0, 0, 0x1C};
      ASSERT_EQ(server.Write(answer, sizeof answer), 28);
    }
    // This side closes first, without waiting long for the other's goodbye: the connector's
    // end (or the channel it returned) then closes at once.
    server.SetWaitLimits(200, 200);
    server.Close();
    t.join();
    EXPECT_EQ(channel != nullptr, c.connected);
    delete channel;
    net::CloseSocket(lfd);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }
}

}  // namespace
