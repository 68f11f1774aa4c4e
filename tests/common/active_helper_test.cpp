// The outward link's connection: pinned TLS against a real listener on
// 127.0.0.1, and the configuration file read from disk.
#include "common/active_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "support/farlink_peer.h"

namespace {

using farlinkpeer::Server;
using farlinkpeer::TestCert;

// The first three limits are milliseconds and cap a failing case at a few seconds. A drain limit
// of 0 lets the channel close without waiting for the peer.
ActiveConnectLimits Short() {
  ActiveConnectLimits l;
  l.connectMs = 3000;
  l.handshakeMs = 3000;
  l.ioMs = 1000;
  l.drainSeconds = 0;
  return l;
}

// The calling thread sets the result and the peer thread fills the other two fields, so they may
// be read together once that thread has been joined.
struct Outcome {
  int result = 0;
  bool serverHandshook = false;
  std::string echoed;
};

// Connects the helper to `server` while the server accepts one connection and
// echoes what arrives once.
Outcome ConnectTo(Server* server, const std::string& fingerprint, uint16_t port = 0) {
  Outcome out;
  std::atomic<bool> done{false};
  testutil::JoiningThread peer([&] {
    std::unique_ptr<farlinkpeer::Link> link = server->Accept(5000);
    if (!link) return;
    out.serverHandshook = true;
    out.echoed = link->ReadBytes(5, 3000);
  });
  ActiveHelper helper(nullptr);
  DataChannel* channel = nullptr;
  // A port of 0 stands for the port the server is listening on.
  out.result =
      helper.Connect("127.0.0.1", port ? port : server->Port(), fingerprint, &channel, Short());
  if (out.result == 0) {
    EXPECT_NE(channel, nullptr);
    EXPECT_EQ(channel->Write("hello", 5), 5);
  } else {
    EXPECT_EQ(channel, nullptr);
  }
  // The join comes before the channel is deleted, so the connection stays up while the peer reads
  // its five bytes, and before the return, so both threads' results are complete.
  peer.join();
  delete channel;
  return out;
}

TEST(ActiveHelper, OnlyThePinnedCertificateIsAcceptedAlsoOnLoopback) {
  const auto& mine = TestCert(0);
  const auto& other = TestCert(1);
  ASSERT_FALSE(mine.pin.empty());
  ASSERT_FALSE(other.pin.empty());
  {
    Server server(mine.combined);
    Outcome o = ConnectTo(&server, mine.pin);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.echoed, "hello");
  }
  {
    Server server(mine.combined);
    Outcome o = ConnectTo(&server, other.pin);  // another server's digest
    EXPECT_EQ(o.result, kActiveConnectRefusedPeer);
  }
  {
    // A loopback peer that speaks no TLS is refused, not served in plain.
    Server server(mine.combined, false);
    // The pin is the right one here, so the refusal can come only from the missing TLS.
    Outcome o = ConnectTo(&server, mine.pin);
    EXPECT_EQ(o.result, kActiveConnectRefusedPeer);
  }
}

TEST(ActiveHelper, MalformedFingerprintsConnectNowhere) {
  const auto& mine = TestCert(0);
  // Cuts three characters, as many as one ":AB" group takes. The long pin gains 33 such groups, or
  // 99 characters.
  const std::string shortPin = mine.pin.substr(3);
  std::string longPin = mine.pin;
  for (int i = 0; i < 33; ++i) longPin += ":AB";
  for (const std::string& pin :
       {std::string(), shortPin, longPin, mine.pin.substr(0, mine.pin.size() - 1)}) {
    Server server(mine.combined);
    ActiveHelper helper(nullptr);
    DataChannel* channel = nullptr;
    EXPECT_EQ(helper.Connect("127.0.0.1", server.Port(), pin, &channel, Short()),
              kActiveConnectRefusedPeer)
        << pin;
    EXPECT_EQ(channel, nullptr);
    // The refusal has to come before any socket is opened: the listener waits 200 ms and must find
    // no connection.
    EXPECT_FALSE(server.Accept(200)) << "a connection was opened for " << pin;
  }
}

TEST(ActiveHelper, RefusedPortIsANetworkFailure) {
  ActiveHelper helper(nullptr);
  DataChannel* channel = nullptr;
  int rc = helper.Connect("127.0.0.1", testutil::FreePort(), TestCert(0).pin, &channel, Short());
  EXPECT_EQ(rc, ECONNREFUSED);
  EXPECT_TRUE(IsNetworkFailure(rc));
  // These two codes belong to the helper and are no network errors, so a caller can tell a refused
  // peer from an unreachable one.
  EXPECT_FALSE(IsNetworkFailure(kActiveConnectRefusedPeer));
  EXPECT_FALSE(IsNetworkFailure(kActiveConnectNoMemory));
}

TEST(ActiveHelper, ReadsTheConfigurationFile) {
  char tmpl[] = "/tmp/ferro-activecfg-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/activefl.conf";
  ActiveHelper helper(nullptr);
  FarlinkConfig config;
  // A marker value: the file does not exist yet, and a failed read must leave the caller's
  // configuration as it was.
  config.host = "unchanged";
  EXPECT_EQ(helper.ReadConfig(path.c_str(), &config), kFarlinkConfigUnreadable);
  EXPECT_EQ(config.host, "unchanged");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << farlinkpeer::ConfigText(4443, TestCert(0).pin);
  EXPECT_EQ(helper.ReadConfig(path.c_str(), &config), kFarlinkConfigOk);
  EXPECT_EQ(config.host, "127.0.0.1");
  EXPECT_EQ(config.port, 4443);
  EXPECT_EQ(config.tenantuuid, "tenant-7");
  // A file far larger than any configuration is refused whole.
  std::ofstream(path, std::ios::app) << std::string(kFarlinkConfigMaxBytes + 1, 'x');
  EXPECT_EQ(helper.ReadConfig(path.c_str(), &config), kFarlinkConfigIncomplete);
  unlink(path.c_str());
  rmdir(tmpl);
}

}  // namespace
