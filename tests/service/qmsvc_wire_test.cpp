// The real qmsvc in a temporary program folder, driven by the management-server client.
#include <gtest/gtest.h>

#include "linux/service_program.h"
#include "support/mgmt_client.h"

namespace {

using namespace qmsvc_test;

// Starts the real program as a child process and talks to it through its port, with and without
// TLS. StartKeyed has to come first in each test: it sets the key, the port and the running child
// that signing, Options and TearDown then use.
class QmsvcWire : public QmsvcProgram {
 protected:
  void StartKeyed() {
    std::string out;
    ASSERT_EQ(Run({"-r", "-d", "-b", "wire-test"}, &out), 0) << out;
    // The key is read from the file only after the first run has ended with 0. The second run is
    // the one that stays up and serves the tests.
    key_ = mgmt::KeyFromIdsFile(dir_ + "/qmsvc.id");
    ASSERT_TRUE(key_);
    port_ = FreePort();
    service_.reset(new SpawnedTool({program_, "-r", "-d", std::to_string(port_)}, true));
    ASSERT_TRUE(WaitFor([&] { return Listening(port_); }, 20000));
  }
  void TearDown() override {
    // Empty if StartKeyed gave up early. Otherwise the child must end with exit code 0 within 20
    // seconds of SIGTERM, before the base class does its own teardown.
    if (service_) {
      kill(service_->Pid(), SIGTERM);
      EXPECT_EQ(service_->Finish(20000), 0) << service_->Output();
      service_.reset();
    }
    QmsvcProgram::TearDown();
  }
  mgmt::ClientOptions Options(bool tls) {
    mgmt::ClientOptions o;
    o.port = port_;
    o.tls = tls;
    o.certificateFile = dir_ + "/certificate.pem";
    return o;
  }

  std::unique_ptr<KeyBind> key_;
  uint16_t port_ = 0;
  std::unique_ptr<SpawnedTool> service_;
};

TEST_F(QmsvcWire, PingsAuthorisationAndDispatch) {
  StartKeyed();
  struct Case {
    const char* name;
    bool tls;
    uint32_t type;
    bool sign;
    uint32_t want;  // 0 answered, else the client's code
    int state;
    uint32_t code;
    bool full;
  } cases[] = {
      {"plain ping", false, 0, true, 0, 3, 0, true},
      {"tls ping from 127.0.0.2", true, 0, true, 0, 3, 0, true},
      {"bare ping is limited", false, 0, false, 0, 3, 0, false},
      {"bare ping over tls is limited", true, 0, false, 0, 3, 0, false},
      {"unknown type", false, 7, true, 0, 4, 1, false},
      {"unsigned job refused", true, 16, false, mgmt::kClosedWithoutAnswer, 0, 0, false},
      {"signed type 2 answered", false, 2, true, 0, 4, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrimaryProtocol::Request r = mgmt::MakeRequest("w-1", c.type);
    // Set before signing, because the token of a type 2 request covers its command, as the end of
    // this test shows.
    if (c.type == 2) r.mutable_execute_request()->set_command("/bin/true");
    if (c.sign) mgmt::SignRequest(*key_, &r);
    PrimaryProtocol::Status st;
    ASSERT_EQ(mgmt::RoundTrip(Options(c.tls), r, &st), c.want);
    // A refused request brings no status, so there is nothing more to compare.
    if (c.want != 0) continue;
    EXPECT_EQ(st.id(), "w-1");
    EXPECT_EQ(static_cast<int>(st.state()), c.state);
    EXPECT_EQ(st.code(), c.code);
    EXPECT_EQ(st.has_address(), c.full);
  }
  // A type-2 request changed after signing is refused.
  PrimaryProtocol::Request cmd = mgmt::MakeRequest("w-2", 2);
  cmd.mutable_execute_request()->set_command("/bin/true");
  mgmt::SignRequest(*key_, &cmd);
  // The token still belongs to /bin/true. The service closes the connection without a word instead
  // of sending a failed status.
  cmd.mutable_execute_request()->set_command("/bin/false");
  PrimaryProtocol::Status st;
  EXPECT_EQ(mgmt::RoundTrip(Options(false), cmd, &st), mgmt::kClosedWithoutAnswer);
}

TEST_F(QmsvcWire, AnswersWith129IdleConnectionsOpen) {
  StartKeyed();
  std::vector<int> idle = mgmt::OpenIdleConnections(port_, 129);
  // All of them must be open, or the ping could still fit into the first 128 slots.
  ASSERT_EQ(idle.size(), 129u);
  // The answer needs a poll slot beyond the first 128: the set has grown.
  PrimaryProtocol::Status st;
  mgmt::ClientOptions o = Options(false);
  o.timeoutMs = 15000;
  EXPECT_EQ(mgmt::RoundTrip(o, mgmt::MakeRequest("after-idle", 0, key_.get()), &st), 0u);
  EXPECT_EQ(st.id(), "after-idle");
  mgmt::CloseAll(&idle);
}

}  // namespace
