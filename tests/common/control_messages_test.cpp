// Framed control messages over real loopback sockets: exact frames, relaying with unknown
// fields kept, frames split across pauses, and the read failures.
#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "protocol/roundtrip.h"
#include "support/test_util.h"

using roundtrip::Hex;
using roundtrip::Unhex;
namespace pp = PrimaryProtocol;

namespace {

// Two connected channels on 127.0.0.1.
struct Pair {
  // The connecting side is a and the accepted side is b; each channel owns its descriptor.
  std::unique_ptr<SocketChannel> a, b;
};

Pair Connect() {
  net::IgnoreSigpipe();
  Pair p;
  int lfd = -1;
  EXPECT_EQ(net::ListenTcp("127.0.0.1", 0, 4, &lfd), 0);
  // Connecting before accepting does not block, because the kernel completes the connection from
  // the listen backlog.
  int cfd = -1;
  EXPECT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &cfd), 0);
  int sfd = testutil::AcceptWithin(lfd, 10000);
  EXPECT_GE(sfd, 0);
  net::CloseSocket(lfd);
  p.a.reset(new SocketChannel(cfd));
  p.b.reset(new SocketChannel(sfd));
  p.a->SetDrainLimit(0);
  p.b->SetDrainLimit(0);
  return p;
}

// Reads exactly n bytes (waits at most 5 s per step).
std::string ReadExactly(DataChannel* ch, size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // Asks for no more than is still missing, so the bytes of a following frame stay in the socket
    // for the next call.
    int64_t got = ch->Read(buf, std::min(sizeof(buf), n - out.size()));
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
      continue;
    }
    // End of stream, an error or a timeout returns the short string, and the caller's comparison
    // then fails and shows what did arrive.
    if (got == 0) break;
    if (ch->LastError(got) != kChannelWouldBlock) break;
    short rev = 0;
    if (net::PollOne(ch->NativeSocket(), POLLIN, 5000, &rev) <= 0) break;
  }
  return out;
}

void WriteAll(DataChannel* ch, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int64_t n = ch->Write(bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // An assertion here returns from this helper alone; the calling test runs on with the bytes
    // partly written.
    ASSERT_EQ(ch->LastError(n), kChannelWouldBlock);
    short rev = 0;
    ASSERT_GT(net::PollOne(ch->NativeSocket(), POLLOUT, 5000, &rev), 0);
  }
}

// Puts the body's length in front as a base-128 varint, low seven bits first, with the high bit
// set while more follows. A length of 2000 gives 0x50 | 0x80 = D0, then 2000 >> 7 = 0F.
std::string Frame(const std::string& body) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(body.size());
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + body;
}

TEST(ControlMessagesTest, StatusReportFrames) {
  struct Case {
    const char* name;
    pp::StatusState state;
    uint32_t code;
    const char* frame;
  };
  // In the first frame 09 is the body length, 0a 03 6a 6f 62 is field 1 with "job", 10 04 is the
  // state and 18 01 the code. A code of 0 is left out, which shortens the body to 7 bytes, while
  // the state is written even when it is the accepted one.
  const Case cases[] = {
      {"failed with code", pp::STATE_FAILED, 1, "09 0a 03 6a 6f 62 10 04 18 01"},
      {"done without code", pp::STATE_DONE, 0, "07 0a 03 6a 6f 62 10 03"},
      {"accepted written explicitly", pp::STATE_ACCEPTED, 0, "07 0a 03 6a 6f 62 10 01"},
  };
  Pair p = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SendStatusReport(p.a.get(), "job", c.state, c.code), 0u);
    std::string want = Unhex(c.frame);
    EXPECT_EQ(Hex(ReadExactly(p.b.get(), want.size())), Hex(want));
  }
}

TEST(ControlMessagesTest, StatusThroughCallerBufferMatchesPlainWrite) {
  Pair p = Connect();
  pp::Status s;
  s.set_id("x");
  s.set_state(pp::STATE_IN_PROGRESS);
  s.set_payload(std::string(1000, 'z'));
  uint8_t small[64], big[4096];
  std::string body = roundtrip::Serialize(s);
  // The body is over 1000 bytes, so it fits the big buffer but not the small one, and the last
  // case passes no buffer. The bytes on the wire must be the same each time.
  for (auto buf : {std::make_pair(small, sizeof(small)), std::make_pair(big, sizeof(big)),
                   std::make_pair(static_cast<uint8_t*>(nullptr), size_t{0})}) {
    ASSERT_EQ(SendStatus(p.a.get(), s, buf.first, buf.second), 0u);
    // The 2 is the length prefix: a body of 128 to 16383 bytes needs two varint bytes.
    EXPECT_EQ(ReadExactly(p.b.get(), body.size() + 2), Frame(body));
  }
}

// A relay reads requests and writes them on, then reads statuses back and writes them on, as
// the service does between its master and a worker. What the relay does not know survives.
TEST(ControlMessagesTest, RelayLoopKeepsUnknownFields) {
  // The test thread plays both the master, on up.a, and the worker, on down.b; the relay thread
  // holds the two inner ends.
  Pair up = Connect();    // master <-> relay
  Pair down = Connect();  // relay <-> worker
  const std::vector<std::string> requests = {
      // id "j1", type 17, field 8 (unknown), a file hint with an unknown field 7
      Unhex("0a 02 6a 31 10 11 40 05 5a 05 0a 01 66 38 01"),
      // type 0xFFFFFFFF, a volume hint without its required id, unknown field 99 (bytes)
      Unhex("0a 01 6b 10 ff ff ff ff 0f 8a 01 03 12 01 63 9a 06 02 ab cd"),
      // only an unknown field: no id, no type
      Unhex("a0 06 07"),
  };
  const std::vector<std::string> statuses = {
      Unhex("0a 02 6a 31 10 08 18 07"),  // state 8 is not accepted
      Unhex("0a 02 6a 31 10 02 8a 01 00 90 01 17 90 01 22 ba 01 03 78 79 7a"),
      Unhex("0a 02 6a 31 10 03"),
  };

  testutil::JoiningThread relay([&] {
    MessageReader from_master(up.b.get());
    MessageReader from_worker(down.a.get());
    pp::Request request;
    pp::Status status;
    for (size_t i = 0; i < requests.size(); ++i) {
      // A failed assertion in this thread leaves only the lambda, so the relay stops and the test
      // thread's reads run into their time limit.
      ASSERT_EQ(ReceiveRequest(&from_master, &request), 0u);
      ASSERT_EQ(SendRequest(down.a.get(), request), 0u);
    }
    for (;;) {
      ASSERT_EQ(ReceiveStatus(&from_worker, &status), 0u);
      ASSERT_EQ(SendStatus(up.b.get(), status), 0u);
      // State 8 in the first status is kept as an unknown field, so has_state() is false and the
      // loop goes on. The third status, with state 3, ends it.
      if (status.has_state() && IsFinalState(status.state())) break;
    }
  });
  // A check that fails early leaves the relay waiting: end both streams it reads.
  relay.OnUnwind([&] {
    net::Shutdown(up.b->NativeSocket(), SHUT_RDWR);
    net::Shutdown(down.a->NativeSocket(), SHUT_RDWR);
  });

  for (const auto& r : requests) WriteAll(up.a.get(), Frame(r));
  // The expected bytes come from parsing and serializing again, because unknown fields move behind
  // the known ones and the frame need not equal the one sent.
  std::vector<std::string> expect_requests;
  for (const auto& r : requests) {
    pp::Request m;
    ASSERT_TRUE(roundtrip::Parse(&m, r));
    expect_requests.push_back(Frame(roundtrip::Serialize(m)));
  }
  for (const auto& e : expect_requests) EXPECT_EQ(Hex(ReadExactly(down.b.get(), e.size())), Hex(e));

  for (const auto& s : statuses) WriteAll(down.b.get(), Frame(s));
  // The relay can finish before anything is read from up.a, since the three short statuses fit in
  // the socket buffer.
  relay.join();
  // Known fields first, then what was not known, byte for byte.
  const char* expect_statuses[] = {
      "0a 02 6a 31 18 07 10 08",
      "0a 02 6a 31 10 02 8a 01 00 90 01 22 ba 01 03 78 79 7a 90 01 17",
      "0a 02 6a 31 10 03",
  };
  for (const char* e : expect_statuses) {
    std::string want = Frame(Unhex(e));
    EXPECT_EQ(Hex(ReadExactly(up.a.get(), want.size())), Hex(want));
  }
  // The unknown field 99 of the second request travelled with it.
  EXPECT_NE(Hex(expect_requests[1]).find("9a 06 02 ab cd"), std::string::npos);
}

TEST(ControlMessagesTest, FrameSplitAcrossAPauseGivesOnlyThatMessage) {
  Pair p = Connect();
  auto* stream = new BufferBackedSocketStream(p.b.get());
  stream->SetWaitLimits(1, 50);
  MessageReader reader(stream);
  pp::Request request;
  // Leftovers from an earlier use: a successful receive must replace the message, not merge into
  // it, so the flags have to be gone afterwards.
  request.set_id("stale");
  request.set_flags(0x8000);

  pp::Request sent;
  sent.set_id("fresh");
  sent.set_type(0xFFFFFFFFu);
  const std::string frame = Frame(roundtrip::Serialize(sent));
  // Four bytes cover the length, the tag and length of the id, and its first letter, so the pause
  // falls inside a field.
  WriteAll(p.a.get(), frame.substr(0, 4));
  // 11 is EAGAIN. The reader has to keep the partial frame, because the next write sends only the
  // remaining bytes.
  EXPECT_EQ(ReceiveRequest(&reader, &request), 11u);
  WriteAll(p.a.get(), frame.substr(4));
  ASSERT_EQ(ReceiveRequest(&reader, &request), 0u);
  EXPECT_EQ(request.id(), "fresh");
  EXPECT_FALSE(request.has_flags());
  EXPECT_EQ(roundtrip::Serialize(request), roundtrip::Serialize(sent));
}

TEST(ControlMessagesTest, ReadFailures) {
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t max_length;
    uint32_t code;
  };
  // The first case announces 0x10 = 16 bytes, delivers two and closes, which gives 32 (EPIPE). The
  // others give 22 (EINVAL): 2000 bytes against a cap of 1024, an empty frame, and an id that
  // claims five bytes but has one.
  const Case cases[] = {
      {"peer closes inside a frame", Unhex("10 0a 01"), kFrameMaxLength, 32},
      {"frame longer than the cap", Frame(std::string(2000, '\0')), 1024, 22},
      {"zero length", Unhex("00"), kFrameMaxLength, 22},
      {"body that does not parse", Frame(Unhex("0a 05 61")), kFrameMaxLength, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = Connect();
    WriteAll(p.a.get(), c.bytes);
    p.a->Close();
    MessageReader reader(p.b.get());
    pp::Status status;
    EXPECT_EQ(ReceiveStatus(&reader, &status, c.max_length), c.code);
  }
}

TEST(ControlMessagesTest, FinalStates) {
  const std::pair<pp::StatusState, bool> cases[] = {
      {pp::STATE_ACCEPTED, false}, {pp::STATE_IN_PROGRESS, false}, {pp::STATE_DONE, true},
      {pp::STATE_FAILED, true},    {pp::STATE_CANCELED, true},     {pp::STATE_READY, false},
      {pp::STATE_IDLE, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFinalState(c.first), c.second) << c.first;
}

}  // namespace
