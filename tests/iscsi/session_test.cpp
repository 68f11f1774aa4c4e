// One portal connection driven by a raw-socket initiator: the discovery session the portal
// serves itself, the session rules that end a connection, and the tunnel of a normal login.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iscsi/portal.h"
#include "iscsi_fixture.h"
#include "platform/coding.h"

namespace {

using namespace iscsitest;

const std::string kTargetA = std::string(kPrefix) + "disk-a";
const std::string kTargetB = std::string(kPrefix) + "disk-b";

// Gives each test its own portal and one raw connection to it, held in client_. A test that closes
// the connection must connect again or set client_ to -1, or TearDown closes the same descriptor
// twice.
class SessionTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    ISCSI::PortalConfig config;
    config.bindAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the tests ask the portal for the number after
    // Start.
    config.port = 0;
    config.advertised = {"127.0.0.1", "127.0.0.2"};
    config.pollMs = 100;
    config.backendConnectMs = 2000;
    portal_.reset(new ISCSI::Portal(logger_.get(), true, config));
    // A fatal failure here skips the test body but still runs TearDown, which is why client_
    // starts at -1 and is checked there.
    ASSERT_EQ(portal_->Start(), ISCSI::kPortalStarted);
    client_ = Connect(portal_->Port());
    ASSERT_GE(client_, 0);
  }
  // The portal was given a raw pointer to the logger, so it goes before the base class cleans up.
  void TearDown() override {
    if (client_ >= 0) net::CloseSocket(client_);
    portal_.reset();
    LoggedTest::TearDown();
  }
  bool Send(const Bytes& b) { return testutil::SendAll(client_, b); }
  std::string Port() const { return portal_->PortText(); }

  // Security stage straight to full feature of a discovery session; the login response.
  Bytes DiscoveryLogin() {
    PduSpec login;
    // Asks to pass from stage 1, operational negotiation, to stage 3, full feature, in one
    // request, so no second login exchange is needed.
    login.flags = LoginFlags(true, 1, 3);
    login.data = TextItems({"InitiatorName=iqn.1994-05.org.example:init", "SessionType=Discovery"});
    if (!Send(BuildPdu(login))) return {};
    return ReadPdu(client_);
  }

  std::unique_ptr<ISCSI::Portal> portal_;
  int client_ = -1;
};

TEST_F(SessionTest, DiscoveryLoginSendTargetsAndLogout) {
  // Added as B, then A, while the answer below must read A, then B: the listing does not follow
  // the order of adding.
  ASSERT_TRUE(portal_->AddTarget(kTargetB, "127.0.0.1", 9));
  ASSERT_TRUE(portal_->AddTarget(kTargetA, "127.0.0.1", 9));

  const Bytes login = DiscoveryLogin();
  ASSERT_FALSE(login.empty());
  EXPECT_EQ(login[0], ISCSI::kOpLoginResponse);
  EXPECT_EQ(login[1], LoginFlags(true, 1, 3));
  // Bytes 36 and 37 are the status class and detail; zero in both is success.
  EXPECT_EQ(LoadBe16(&login[36]), 0u);
  EXPECT_EQ(LoadBe32(&login[16]), 0x10u);
  EXPECT_EQ(LoadBe32(&login[24]), 0u);  // StatSN
  const std::vector<std::string> loginItems = DataItems(login);
  ASSERT_FALSE(loginItems.empty());
  // The port number also serves as the portal group tag, and stands after the comma in the
  // TargetAddress items below.
  EXPECT_EQ(loginItems[0], "TargetPortalGroupTag=" + Port());
  EXPECT_NE(std::find(loginItems.begin(), loginItems.end(), "MaxRecvDataSegmentLength=131072"),
            loginItems.end());

  PduSpec text;
  text.opcode = ISCSI::kOpText;
  text.flags = ISCSI::kFlagFinal;
  text.cmdSn = 1;
  text.taskTag = 0x11;
  text.data = TextItems({"SendTargets=All"});
  ASSERT_TRUE(Send(BuildPdu(text)));
  const Bytes targets = ReadPdu(client_);
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], ISCSI::kOpTextResponse);
  EXPECT_EQ(targets[1], ISCSI::kFlagFinal);
  EXPECT_EQ(LoadBe32(&targets[16]), 0x11u);
  // A target transfer tag of all ones says the answer is complete and no further request is needed
  // to fetch the rest.
  EXPECT_EQ(LoadBe32(&targets[20]), 0xffffffffu);
  // Each response takes one StatSN: 0 for the login, 1 here and 2 for the logout.
  EXPECT_EQ(LoadBe32(&targets[24]), 1u);
  EXPECT_EQ(LoadBe32(&targets[28]), 2u);  // a non-immediate final answer moves ExpCmdSN
  const std::string a1 = "TargetAddress=127.0.0.1:" + Port() + "," + Port();
  const std::string a2 = "TargetAddress=127.0.0.2:" + Port() + "," + Port();
  EXPECT_EQ(DataItems(targets), (std::vector<std::string>{"TargetName=" + kTargetA, a1, a2,
                                                          "TargetName=" + kTargetB, a1, a2}));

  PduSpec logout;
  logout.opcode = ISCSI::kOpLogout | ISCSI::kImmediateBit;
  logout.flags = ISCSI::kFlagFinal;
  logout.cmdSn = 2;
  logout.taskTag = 0x12;
  ASSERT_TRUE(Send(BuildPdu(logout)));
  const Bytes bye = ReadPdu(client_);
  ASSERT_FALSE(bye.empty());
  EXPECT_EQ(bye[0], ISCSI::kOpLogoutResponse);
  EXPECT_EQ(bye[2], 0);
  EXPECT_EQ(LoadBe32(&bye[24]), 2u);
  EXPECT_TRUE(ClosedWithoutAnswer(client_));
}

TEST_F(SessionTest, SendTargetsForOneNameListsOnlyThatName) {
  ASSERT_TRUE(portal_->AddTarget(kTargetA, "127.0.0.1", 9));
  ASSERT_TRUE(portal_->AddTarget(kTargetB, "127.0.0.1", 9));
  ASSERT_FALSE(DiscoveryLogin().empty());
  // Both rounds run in one session: the known name gives its own items, the unknown one an answer
  // with no items. The requests are immediate, so neither uses up a CmdSN.
  for (const std::string& wanted : {kTargetB, std::string(kPrefix) + "unknown"}) {
    PduSpec text;
    text.opcode = ISCSI::kOpText | ISCSI::kImmediateBit;
    text.flags = ISCSI::kFlagFinal;
    text.data = TextItems({"SendTargets=" + wanted});
    ASSERT_TRUE(Send(BuildPdu(text)));
    const Bytes answer = ReadPdu(client_);
    ASSERT_FALSE(answer.empty());
    const std::vector<std::string> items = DataItems(answer);
    if (wanted == kTargetB) {
      ASSERT_EQ(items.size(), 3u);
      EXPECT_EQ(items[0], "TargetName=" + kTargetB);
    } else {
      EXPECT_TRUE(items.empty());
    }
  }
}

// Every rule that ends a connection: what the initiator sends, what comes back, then the close.
TEST_F(SessionTest, SessionRulesEndTheConnection) {
  struct Case {
    const char* name;
    bool discoveryFirst;
    PduSpec pdu;
    uint8_t opcode;   // of the answer; 0: none expected
    uint32_t detail;  // reject reason, login status or logout response
  };
  PduSpec command;
  command.opcode = ISCSI::kOpScsiCommand;
  command.flags = ISCSI::kFlagFinal;
  PduSpec nop;
  nop.opcode = ISCSI::kOpNopOut | ISCSI::kImmediateBit;
  nop.flags = ISCSI::kFlagFinal;
  // No opcode is set here or in the other login cases, because PduSpec already describes a login
  // request. DiscoveryLogin has succeeded by the time this one arrives.
  PduSpec badCmdSn;
  badCmdSn.flags = LoginFlags(true, 1, 3);
  badCmdSn.cmdSn = 7;
  PduSpec otherCid;
  otherCid.opcode = ISCSI::kOpLogout | ISCSI::kImmediateBit;
  otherCid.flags = ISCSI::kFlagFinal;
  otherCid.cid = 9;
  PduSpec mixedFlags;
  // Transit announces the end of the stage, while continue says its text is still incomplete, so a
  // login cannot carry both.
  mixedFlags.flags = uint8_t(ISCSI::kFlagTransit | ISCSI::kFlagContinue | 1);
  PduSpec version;
  version.flags = LoginFlags(true, 1, 3);
  version.versionMin = 2;
  PduSpec tsih;
  tsih.flags = LoginFlags(true, 1, 3);
  // A non-zero TSIH asks to join a session that already exists; the login that opens a new one
  // must carry zero.
  tsih.tsih = 5;
  PduSpec badText;
  badText.opcode = ISCSI::kOpText;
  badText.flags = ISCSI::kFlagFinal;
  badText.data = TextItems({"InitialR2T=maybe"});
  PduSpec badKeys;
  badKeys.flags = LoginFlags(true, 1, 3);
  badKeys.data = TextItems({"HeaderDigest=CRC32C"});

  const std::vector<Case> cases = {
      {"command before login", false, command, ISCSI::kOpReject, ISCSI::kRejectProtocolError},
      {"NOP-Out in full feature phase", true, nop, ISCSI::kOpReject, ISCSI::kRejectNotSupported},
      {"second login with another CmdSN", true, badCmdSn, ISCSI::kOpLoginResponse,
       ISCSI::kLoginInitiatorError},
      {"logout of another connection", true, otherCid, ISCSI::kOpLogoutResponse,
       ISCSI::kLogoutCidNotFound},
      {"continue and transit together", false, mixedFlags, ISCSI::kOpLoginResponse,
       ISCSI::kLoginInitiatorError},
      {"unsupported version", false, version, ISCSI::kOpLoginResponse,
       ISCSI::kLoginUnsupportedVersion},
      {"non-zero TSIH", false, tsih, ISCSI::kOpLoginResponse, ISCSI::kLoginInitiatorError},
      {"text with a bad value", true, badText, ISCSI::kOpReject, ISCSI::kRejectProtocolError},
      {"login with a refused key", false, badKeys, ISCSI::kOpLoginResponse,
       ISCSI::kLoginInitiatorError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round uses the connection of SetUp; later rounds open their own, since every case
    // ends with its connection closed.
    if (client_ < 0) client_ = Connect(portal_->Port());
    ASSERT_GE(client_, 0);
    if (c.discoveryFirst) {
      ASSERT_FALSE(DiscoveryLogin().empty());
    }
    const Bytes sent = BuildPdu(c.pdu);
    ASSERT_TRUE(Send(sent));
    const Bytes answer = ReadPdu(client_);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], c.opcode);
    if (c.opcode == ISCSI::kOpReject) {
      // The detail sits in a different place in each answer: byte 2 for a reject and a logout
      // response, bytes 36 and 37 for a login response.
      EXPECT_EQ(answer[2], c.detail);
      // The rejected header comes back as the data.
      ASSERT_GE(answer.size(), 96u);
      // A 48-byte reject header followed by the 48 bytes of the refused one gives the 96 bytes
      // asked for above.
      EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 48, answer.begin() + 48));
    } else if (c.opcode == ISCSI::kOpLoginResponse) {
      EXPECT_EQ(LoadBe16(&answer[36]), c.detail);
    } else {
      EXPECT_EQ(answer[2], c.detail);
    }
    EXPECT_TRUE(ClosedWithoutAnswer(client_));
    net::CloseSocket(client_);
    client_ = -1;
  }
}

TEST_F(SessionTest, DataSegmentLengthIsBoundedByTheWorkBuffer) {
  // 0x20fd0 bytes of data make the PDU exactly as large as the work buffer: served.
  PduSpec largest;
  largest.flags = LoginFlags(true, 1, 3);
  Bytes items = TextItems({"SessionType=Discovery"});
  const std::string alias = "InitiatorAlias=";
  items.insert(items.end(), alias.begin(), alias.end());
  // 0x20fd0 is 135120, and the 48-byte header brings the PDU to 135168, the buffer size. One byte
  // is left free for the zero that must end the last item.
  items.resize(0x20fd0 - 1, 'a');
  items.push_back(0);
  largest.data = items;
  ASSERT_TRUE(Send(BuildPdu(largest)));
  const Bytes answer = ReadPdu(client_);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], ISCSI::kOpLoginResponse);
  EXPECT_EQ(LoadBe16(&answer[36]), 0u);
  net::CloseSocket(client_);

  // One byte more: the connection ends without an answer, before the data is read.
  client_ = Connect(portal_->Port());
  ASSERT_GE(client_, 0);
  PduSpec tooLong;
  tooLong.flags = LoginFlags(true, 1, 3);
  // Only the length field grows, so the portal has to decide from the header. 135121 is padded to
  // 135124, and 48 more give the 135172 in the log line.
  tooLong.announcedLength = 0x20fd1;
  ASSERT_TRUE(Send(BuildPdu(tooLong)));
  EXPECT_TRUE(ClosedWithoutAnswer(client_));
  EXPECT_NE(Log().find("Rejecting iSCSI PDU length (135172), buffer is 135168..."),
            std::string::npos)
      << Log();

  // Additional header segments count as well.
  net::CloseSocket(client_);
  client_ = Connect(portal_->Port());
  ASSERT_GE(client_, 0);
  PduSpec withAhs;
  withAhs.totalAhs = 255;
  // 255 words of additional header are 1020 bytes. With 134104 bytes of data and the 48-byte
  // header that makes 135172, 4 over the buffer, although header and data alone would fit.
  withAhs.announcedLength = 0x20fd0 - 1020 + 4;
  Bytes header = BuildPdu(withAhs);
  // Only the basic header is sent, so the close cannot depend on anything after it having arrived.
  header.resize(48);
  ASSERT_TRUE(Send(header));
  EXPECT_TRUE(ClosedWithoutAnswer(client_));
}

TEST_F(SessionTest, NormalLoginIsTunnelledToTheBoundBackend) {
  int backendListen = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &backendListen), 0);
  ASSERT_TRUE(portal_->AddTarget(kTargetA, "127.0.0.1", net::LocalPort(backendListen)));

  PduSpec login;
  login.flags = LoginFlags(true, 0, 1);
  login.data = TextItems({"InitiatorName=iqn.1994-05.org.example:init", "SessionType=Normal",
                          "TargetName=" + kTargetA, "AuthMethod=None"});
  Bytes sent = BuildPdu(login);
  // These bytes follow the login in the same send, so the portal may read them together with it;
  // they must still reach the backend, in order and right behind the login.
  const Bytes more = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes both = sent;
  both.insert(both.end(), more.begin(), more.end());
  ASSERT_TRUE(Send(both));

  const int backend = testutil::AcceptWithin(backendListen, 10000);
  ASSERT_GE(backend, 0);
  Bytes got(both.size());
  ASSERT_TRUE(ReadExactly(backend, got.data(), got.size(), 10000));
  EXPECT_EQ(got, both);
  // Nothing came from the portal itself; the backend's bytes reach the initiator unchanged.
  const Bytes reply = {9, 8, 7, 6};
  ASSERT_TRUE(testutil::SendAll(backend, reply));
  Bytes back(reply.size());
  ASSERT_TRUE(ReadExactly(client_, back.data(), back.size(), 10000));
  EXPECT_EQ(back, reply);
  // The backend closing ends the tunnel.
  net::CloseSocket(backend);
  EXPECT_TRUE(ClosedWithoutAnswer(client_));
  net::CloseSocket(backendListen);
}

TEST_F(SessionTest, NormalLoginWithoutAKnownTargetClosesWithoutAnswer) {
  // One round names an unregistered target and the other names none. Neither gets a login
  // response; the connection just ends.
  for (const std::vector<std::string>& keys :
       {std::vector<std::string>{"SessionType=Normal",
                                 "TargetName=" + std::string(kPrefix) + "nobody"},
        std::vector<std::string>{"SessionType=Normal"}}) {
    if (client_ < 0) client_ = Connect(portal_->Port());
    ASSERT_GE(client_, 0);
    PduSpec login;
    login.flags = LoginFlags(true, 0, 1);
    login.data = TextItems(keys);
    ASSERT_TRUE(Send(BuildPdu(login)));
    EXPECT_TRUE(ClosedWithoutAnswer(client_));
    net::CloseSocket(client_);
    client_ = -1;
  }
  EXPECT_NE(Log().find("Failed to connect to iSCSI backend for target: " + std::string(kPrefix) +
                       "nobody..."),
            std::string::npos);
}

}  // namespace
