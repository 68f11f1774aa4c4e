// The portal between real peers: libiscsi's tools as the initiator and tgtd with a
// file-backed LUN as the backend, reached directly or through a proxy Ferrovan over TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/secure_channel.h"
#include "iscsi/portal.h"
#include "iscsi_fixture.h"
#include "support/test_certs.h"

namespace {

using namespace iscsitest;

// tgtd and the portal are given the same name, because the initiator's login names the target and
// is relayed to tgtd.
const std::string kTarget = std::string(kPrefix) + "backup-disk0";
// 16 << 20 is 16777216 bytes, the number the tools must print as the total size.
constexpr uint64_t kLunBytes = 16 << 20;

// Plays the remote Ferrovan of a proxied binding: takes TLS connections, reads the
// proxy-connect request, answers accepted then connected, and relays bytes to the backend it
// names, one connection after the other until stopped.
class ProxyStandIn {
 public:
  // The socket listens before the thread starts, so Port() is usable once the constructor returns
  // and early connections wait in the backlog. Serve ends only when stop_ is set, so the unwind
  // hook sets it; a join without that would not return.
  explicit ProxyStandIn(const std::string& certificate) : certificate_(certificate) {
    net::ListenTcp("127.0.0.1", 0, 4, &listen_);
    thread_ = testutil::JoiningThread([this] { Serve(); });
    thread_.OnUnwind([this] { stop_ = true; });
  }
  // The socket is closed after the join, as the thread may be accepting on it until then.
  ~ProxyStandIn() {
    stop_ = true;
    thread_.join();
    net::CloseSocket(listen_);
  }
  uint16_t Port() const { return net::LocalPort(listen_); }
  // Returns a copy made under the lock, since Serve appends from its own thread.
  std::vector<PrimaryProtocol::Request> Requests() {
    std::lock_guard<std::mutex> hold(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      const int s = testutil::AcceptWithin(listen_, 100);
      // No connection within this wait leads back to the loop condition, which is how a stop is
      // noticed while idle.
      if (s < 0) continue;
      PrimaryProtocol::Request request;
      std::unique_ptr<SecureChannel> tls = AcceptProxyConnect(s, certificate_, &request);
      // A failed handshake, or a request that does not name exactly one backend, leaves no record.
      // The tests rely on this when they count requests, and proxies(0) below needs the one entry.
      if (!tls || request.proxies_size() != 1) continue;
      {
        // The inner block frees the lock before the relay; otherwise Requests() would block for
        // the whole session. The record is made before any status goes out, so it exists by the
        // time the peer sees an answer.
        std::lock_guard<std::mutex> hold(mu_);
        requests_.push_back(request);
      }
      int backend = -1;
      if (net::ConnectTcp(request.proxies(0).host(), uint16_t(request.proxies(0).port()), 5000,
                          &backend) != 0) {
        SendStatusReport(tls.get(), request.id(), PrimaryProtocol::STATE_FAILED, 71);
        continue;
      }
      SendStatusReport(tls.get(), request.id(), PrimaryProtocol::STATE_ACCEPTED);
      // This must be the last status message, because from here on the channel carries the
      // session's raw bytes.
      SendStatusReport(tls.get(), request.id(), PrimaryProtocol::STATE_DONE);
      Relay(tls.get(), backend);
      net::CloseSocket(backend);
    }
  }
  // Copies both ways on one thread until either side closes, an error occurs or a stop is asked
  // for.
  void Relay(SecureChannel* tls, int backend) {
    uint8_t buf[65536];
    while (!stop_) {
      // Rebuilt each round so that revents starts at zero. When the poll is skipped, the backend
      // branch then sees no stale flags and does not block in read.
      pollfd fds[2] = {{tls->NativeSocket(), POLLIN, 0}, {backend, POLLIN, 0}};
      // Bytes already decrypted inside the TLS channel do not make the socket readable, so waiting
      // in poll could stall them. The 100 ms limit lets stop_ be checked.
      if (!tls->HasPending() && poll(fds, 2, 100) <= 0) continue;
      if (tls->HasPending() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        const int64_t n = tls->Read(buf, sizeof buf);
        if (n == 0) return;
        if (n < 0) {
          const uint32_t e = tls->LastError(n);
          // These two errors mean no data yet, so the loop goes on; other errors end the relay.
          if (e != kChannelWouldBlock && e != kChannelInterrupted) return;
        } else if (!testutil::SendAll(backend, Bytes(buf, buf + n))) {
          return;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = read(backend, buf, sizeof buf);
        if (n <= 0) return;
        // A write may take only part of the buffer. done moves by the accepted count, and a write
        // that would block is repeated from the same offset.
        for (ssize_t done = 0; done < n;) {
          const int64_t w = tls->Write(buf + done, size_t(n - done));
          if (w > 0) {
            done += w;
          } else if (w == 0 || (tls->LastError(w) != kChannelWouldBlock &&
                                tls->LastError(w) != kChannelInterrupted)) {
            return;
          }
        }
      }
    }
  }

  std::string certificate_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<PrimaryProtocol::Request> requests_;
  // Declared last so that it is destroyed first, ahead of the mutex, the flag and the list its
  // function uses.
  testutil::JoiningThread thread_;
};

class PortalPeersTest : public LoggedTest {
 protected:
  // The base class goes first because the logger and the directory used below come from it. Port 0
  // lets the system choose, so the tests read the real port from PortText().
  void SetUp() override {
    LoggedTest::SetUp();
    tgtd_.reset(new Tgtd(dir_, kTarget, kLunBytes));
    ASSERT_TRUE(tgtd_->Ok()) << "tgtd did not start: " << tgtd_->Output();
    ISCSI::PortalConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.pollMs = 100;
    config.proxyAnswerMs = 10000;
    config.backendConnectMs = 5000;
    portal_.reset(new ISCSI::Portal(logger_.get(), true, config));
    ASSERT_EQ(portal_->Start(), ISCSI::kPortalStarted);
    ASSERT_EQ(portal_->Addresses(), (std::vector<std::string>{"127.0.0.1:" + portal_->PortText()}));
  }
  // The portal goes before tgtd, so no tunnel outlives its user, and both go before the base
  // class, whose logger the portal was given.
  void TearDown() override {
    portal_.reset();
    tgtd_.reset();
    LoggedTest::TearDown();
  }
  std::string Url(const std::string& lun = "/1") const {
    return "iscsi://127.0.0.1:" + portal_->PortText() + "/" + kTarget + lun;
  }

  std::unique_ptr<Tgtd> tgtd_;
  std::unique_ptr<ISCSI::Portal> portal_;
};

TEST_F(PortalPeersTest, LibiscsiToolsWorkThroughThePortal) {
  ASSERT_TRUE(portal_->AddTarget(kTarget, "127.0.0.1", tgtd_->Port()));
  std::string out;
  // Discovery is answered by the portal; the LUN listing logs in through the tunnel.
  ASSERT_EQ(RunTool({"/usr/bin/iscsi-ls", "-s", "iscsi://127.0.0.1:" + portal_->PortText()}, &out),
            0)
      << out;
  EXPECT_NE(out.find("Target:" + kTarget + " Portal:127.0.0.1:" + portal_->PortText() + "," +
                     portal_->PortText()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Lun:1    Type:DIRECT_ACCESS"), std::string::npos) << out;

  ASSERT_EQ(RunTool({"/usr/bin/iscsi-inq", Url()}, &out), 0) << out;
  EXPECT_NE(out.find("Peripheral Device Type:DIRECT_ACCESS"), std::string::npos) << out;
  ASSERT_EQ(RunTool({"/usr/bin/iscsi-readcapacity16", Url()}, &out), 0) << out;
  EXPECT_NE(out.find("Total size:" + std::to_string(kLunBytes)), std::string::npos) << out;
  ASSERT_EQ(RunTool({"/usr/bin/iscsi-test-cu", "-t", "SCSI.Read10", Url()}, &out, 240000), 0)
      << out;
  EXPECT_NE(out.find("Tests completed with return value: 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAILED"), std::string::npos) << out;
}

TEST_F(PortalPeersTest, RelayedSessionToARemoteFerrovanOverPinnedTls) {
  std::string output;
  ASSERT_EQ(testcerts::MakeSelfSigned(dir_, "remote", dir_ + "/server.pem", &output), 0) << output;
  const std::string pin = testcerts::Sha256Pin(dir_ + "/cert.pem");
  // A SHA-256 digest is 32 raw bytes. An empty or hexadecimal result would fail here and not later
  // as a confusing TLS error.
  ASSERT_EQ(pin.size(), 32u);
  ProxyStandIn remote(dir_ + "/server.pem");
  ASSERT_TRUE(portal_->AddProxyTarget(kTarget, "127.0.0.1", remote.Port(), pin, "connect-7",
                                      "token-bytes", "127.0.0.1", tgtd_->Port()));
  std::string out;
  ASSERT_EQ(RunTool({"/usr/bin/iscsi-inq", Url()}, &out), 0) << out << Log();
  EXPECT_NE(out.find("Vendor:IET"), std::string::npos) << out;
  ASSERT_EQ(RunTool({"/usr/bin/iscsi-readcapacity16", Url()}, &out), 0) << out;
  EXPECT_NE(out.find("Total size:" + std::to_string(kLunBytes)), std::string::npos) << out;

  const std::vector<PrimaryProtocol::Request> requests = remote.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].type(), 11u);
  EXPECT_EQ(requests[0].id(), "connect-7");
  EXPECT_EQ(requests[0].token(), "token-bytes");
  EXPECT_EQ(requests[0].proxies(0).host(), "127.0.0.1");
  EXPECT_EQ(requests[0].proxies(0).port(), tgtd_->Port());

  // A proxy whose certificate is not the pinned one is never asked anything.
  const std::string other = std::string(32, '\x5a');
  const std::string name = std::string(kPrefix) + "wrong-pin";
  ASSERT_TRUE(portal_->AddProxyTarget(name, "127.0.0.1", remote.Port(), other, "connect-8", "t",
                                      "127.0.0.1", tgtd_->Port()));
  EXPECT_NE(RunTool({"/usr/bin/iscsi-inq",
                     "iscsi://127.0.0.1:" + portal_->PortText() + "/" + name + "/1"},
                    &out),
            0);
  // The count is still two: the portal gave up during the handshake and sent no request, so no
  // token reached the peer.
  EXPECT_EQ(remote.Requests().size(), 2u);
  EXPECT_NE(Log().find("Failed to establish secure connection to proxy \"127.0.0.1:"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("Failed to connect to iSCSI backend for target: " + name + "..."),
            std::string::npos);
}

}  // namespace
