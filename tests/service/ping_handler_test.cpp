// The ping handler through the real service: host round trips over ICMP to 127.0.0.1,
// limited and full replies, and a ping answered while another engine is busy.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "engine_fixture.h"
#include "service/file_engine.h"
#include "service/icmp_echo.h"
#include "service/icmp_format.h"
#include "service/ping_handler.h"

namespace {

using enginetest::RunningEngine;
using enginetest::TempFolder;

// Sends pings through a running engine and checks the replies, then checks the ICMP builder and
// parser on bytes made by hand. Ping adds the hosts before it signs, and with sign false the
// request goes out without a token. The engine tests also read the engine's own counters, which
// show how many echoes came back and whether a job was still queued when the ping was answered.
// The IcmpEcho tests need neither an engine nor a socket.
PrimaryProtocol::Status Ping(RunningEngine& svc, const std::vector<std::string>& hosts,
                             bool sign = true) {
  PrimaryProtocol::Request r = mgmt::MakeRequest("ping-1", 0, nullptr);
  for (const std::string& h : hosts) r.add_hosts(h);
  if (sign) mgmt::SignRequest(*svc.Key(), &r);
  PrimaryProtocol::Status st;
  EXPECT_EQ(mgmt::RoundTrip(svc.Plain(20000), r, &st), 0u);
  return st;
}

TEST(PingHandlerTest, MeasuresLoopbackHosts) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(11));
  ASSERT_EQ(svc.InitResult(), 0u);
  // Two texts of one address: one host entry pinged five times, a figure for each text.
  PrimaryProtocol::Status st = Ping(svc, {"127.0.0.1", "localhost", "::1", ""});
  EXPECT_EQ(st.id(), "ping-1");
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(st.source_id(), "0A1B2C3D-0000-1111-2222-333344445555");
  EXPECT_FALSE(st.version().empty());
  ASSERT_TRUE(st.has_ping_stats());
  // Four texts were sent, but "::1" and the empty one do not resolve to IPv4 and get no entry, not
  // even one marked as failed.
  ASSERT_EQ(st.ping_stats().hosts_size(), 2);
  EXPECT_EQ(st.ping_stats().hosts(0).host(), "127.0.0.1");
  EXPECT_EQ(st.ping_stats().hosts(1).host(), "localhost");
  EXPECT_LT(st.ping_stats().hosts(0).rtt(), 1000000u);
  EXPECT_FALSE(st.has_address());
  // The count shows that the address was shared: pinging each text on its own would have given 10.
  EXPECT_EQ(svc.Engine().Ping()->EchoRepliesSeen(), 5u);
}

TEST(PingHandlerTest, FullAndLimitedReplies) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(12));
  ASSERT_EQ(svc.InitResult(), 0u);
  // No host, or none that resolves to IPv4: the full reply.
  for (const auto& hosts : {std::vector<std::string>{}, std::vector<std::string>{"::1", ""}}) {
    PrimaryProtocol::Status st = Ping(svc, hosts);
    EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_FALSE(st.has_ping_stats());
    // The address field begins with the service's port, up to the first semicolon. Without a
    // semicolon, find gives npos and the whole field is compared.
    EXPECT_EQ(st.address().substr(0, st.address().find(';')), std::to_string(svc.Port()));
    EXPECT_GT(st.kinds_size(), 10);
  }
  // A bare ping without a token on a keyed installation: the limited reply.
  PrimaryProtocol::Status st = Ping(svc, {}, false);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_FALSE(st.version().empty());
  EXPECT_FALSE(st.source_id().empty());
  EXPECT_FALSE(st.has_address());
  EXPECT_EQ(st.kinds_size(), 0);
  // Covers all three pings above: none had a host to measure, so no echo reply may have been
  // counted.
  EXPECT_EQ(svc.Engine().Ping()->EchoRepliesSeen(), 0u);
}

TEST(PingHandlerTest, AnsweredWhileTheFileEngineIsBusy) {
  TempFolder dir;
  mkdir("qm-base", 0770);
  RunningEngine svc(enginetest::FixedKey(13));
  ASSERT_EQ(svc.InitResult(), 0u);
  // An upload that announces bytes it never sends keeps the file engine waiting.
  mgmt::Client upload;
  ASSERT_EQ(upload.Connect(svc.Plain(20000)), 0u);
  PrimaryProtocol::Request first = mgmt::MakeRequest("slow", kFileWriteBase, svc.Key());
  first.add_files()->set_path("slow-base");
  first.mutable_files(0)->set_size(1000);
  ASSERT_EQ(upload.Send(first), 0u);
  // A check queued behind it waits too.
  mgmt::Client check;
  ASSERT_EQ(check.Connect(svc.Plain(20000)), 0u);
  ASSERT_EQ(check.Send(mgmt::MakeRequest("check", kFileCheckBases, svc.Key())), 0u);
  // Two jobs were sent but the count is 1, because the upload being worked on is no longer in the
  // queue. Waiting for this makes sure that the engine is busy and the check is queued before the
  // ping goes out.
  ASSERT_TRUE(enginetest::WaitFor([&] { return svc.Engine().Files()->QueuedCount() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  PrimaryProtocol::Status st = Ping(svc, {"127.0.0.1"});
  EXPECT_EQ(st.ping_stats().hosts_size(), 1);
  // Still 1, so the ping was answered while the check was waiting and did not have to take its
  // turn behind it.
  EXPECT_EQ(svc.Engine().Files()->QueuedCount(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));

  // The broken upload ends and the queued check is served.
  upload.Close();
  PrimaryProtocol::Status done;
  ASSERT_EQ(check.ReadStatus(&done), 0u);
  EXPECT_EQ(done.id(), "check");
  EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE);
}

// The low half of the first byte gives the header length in words of four bytes: 20 becomes 0x45,
// 24 becomes 0x46 and 60 becomes 0x4F, the longest possible. So ihl must be a multiple of 4 and no
// more than 60.
std::vector<uint8_t> IpHeader(size_t ihl, uint8_t protocol) {
  std::vector<uint8_t> d(ihl, 0);
  d[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  d[kIpProtocolOffset] = protocol;
  return d;
}

TEST(IcmpEcho, RequestBytesAndChecksum) {
  uint8_t echo[kIcmpEchoLength];
  BuildEchoRequest(kIcmpIdentifier, 0x0102, echo);
  // Bytes 2 and 3 hold the checksum and are left at 0 here, which is why the comparison starts at
  // byte 4. The words 0x0800, 0x9446 and 0x0102 add up to 0x9D48, so the checksum is the
  // complement, 0x62B7. With it in place the sum is 0xFFFF, whose complement is 0.
  const uint8_t want[] = {8, 0, 0, 0, 0x94, 0x46, 0x01, 0x02};
  EXPECT_EQ(std::memcmp(echo + 4, want + 4, 4), 0);
  EXPECT_EQ(echo[0], 8);
  // A message with its checksum in place sums to zero.
  EXPECT_EQ(InternetChecksum(echo, sizeof(echo)), 0);
}

TEST(IcmpEcho, RepliesAreReadOnlyWithinTheirLength) {
  const uint32_t sender = 0x0100007F;
  std::vector<uint8_t> echo = IpHeader(20, 1);
  echo.insert(echo.end(), {0, 0, 0, 0, 0x94, 0x46, 0x00, 0x03});
  // The ICMP part starts at byte 24 here. A parser that assumed 20 would read sequence 0 instead
  // of 4.
  std::vector<uint8_t> withOptions = IpHeader(24, 1);
  withOptions.insert(withOptions.end(), {0, 0, 0, 0, 0x94, 0x46, 0x00, 0x04});
  std::vector<uint8_t> unreachable = IpHeader(20, 1);
  unreachable.insert(unreachable.end(), {3, 1, 0, 0, 0, 0, 0, 0});
  std::vector<uint8_t> quoted = IpHeader(20, 1);
  // An unreachable message quotes the IP header of the datagram that failed. Its destination, in
  // bytes 16 to 19, is the address to report, not the sender of the message.
  quoted[16] = 127, quoted[17] = 0, quoted[18] = 0, quoted[19] = 9;
  unreachable.insert(unreachable.end(), quoted.begin(), quoted.end());
  // The whole message is 20 + 8 + 20 = 48 bytes. At 47 the quoted destination lacks its last byte.
  std::vector<uint8_t> cutUnreachable(unreachable.begin(), unreachable.end() - 1);
  std::vector<uint8_t> shortEcho = IpHeader(20, 1);
  shortEcho.insert(shortEcho.end(), {0, 0, 0, 0});
  std::vector<uint8_t> longHeader = IpHeader(60, 1);  // header as long as the datagram
  std::vector<uint8_t> tinyIhl = echo;
  // Version 4 with a length of one word, so 4 bytes: less than the 20 that an IPv4 header needs.
  tinyIhl[0] = 0x41;
  std::vector<uint8_t> notIcmp = echo;
  notIcmp[kIpProtocolOffset] = 6;
  // A datagram ICMP socket delivers no IP header. The identifier is 0x1234 instead of 0x9446 and
  // the reply still counts, since on such sockets the kernel picks the identifier.
  std::vector<uint8_t> bare = {0, 0, 0, 0, 0x12, 0x34, 0x00, 0x02};
  std::vector<uint8_t> other = {13, 0, 0, 0};

  struct Case {
    const char* what;
    const std::vector<uint8_t>* bytes;
    bool raw;
    IcmpParse want;
    uint32_t address;
    uint16_t sequence;
  } cases[] = {
      {"echo reply", &echo, true, IcmpParse::kEchoReply, sender, 3},
      {"header with options", &withOptions, true, IcmpParse::kEchoReply, sender, 4},
      {"unreachable", &unreachable, true, IcmpParse::kUnreachable, 0x0900007F, 0},
      {"unreachable cut short", &cutUnreachable, true, IcmpParse::kBad, 0, 0},
      {"echo too short", &shortEcho, true, IcmpParse::kBad, 0, 0},
      {"header fills it", &longHeader, true, IcmpParse::kBad, 0, 0},
      {"header length below 20", &tinyIhl, true, IcmpParse::kBad, 0, 0},
      {"not ICMP", &notIcmp, true, IcmpParse::kBad, 0, 0},
      {"datagram socket reply", &bare, false, IcmpParse::kEchoReply, sender, 2},
      {"datagram socket, raw expected", &bare, true, IcmpParse::kBad, 0, 0},
      {"other type", &other, false, IcmpParse::kUnexpected, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IcmpMessage m;
    ASSERT_EQ(ParseIcmpDatagram(c.bytes->data(), c.bytes->size(), c.raw, sender, &m), c.want);
    // The address is compared for these two results only, and the sequence for echo replies only;
    // the zeros in the other rows are not checked.
    if (c.want == IcmpParse::kEchoReply || c.want == IcmpParse::kUnreachable) {
      EXPECT_EQ(m.address, c.address);
    }
    if (c.want == IcmpParse::kEchoReply) {
      EXPECT_EQ(m.sequence, c.sequence);
    }
  }
  // Every cut of a valid reply is refused or read within its bytes.
  for (size_t n = 0; n < unreachable.size(); ++n) {
    IcmpMessage m;
    // Each cut is a vector of exactly n bytes, so the parser gets no spare bytes behind it. The
    // first one is empty and its data() may be null, so the length has to be tested before
    // anything is read.
    std::vector<uint8_t> cut(unreachable.begin(), unreachable.begin() + static_cast<long>(n));
    EXPECT_EQ(ParseIcmpDatagram(cut.data(), cut.size(), true, sender, &m), IcmpParse::kBad) << n;
  }
}

}  // namespace
