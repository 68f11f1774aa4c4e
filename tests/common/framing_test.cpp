// Length-prefixed framing against a second protobuf runtime (python) over
// loopback, and the buffered streams over files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/buffered_stream.h"
#include "common/file_ops.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "fbb/storage_fs.h"
#include "frame_sample.pb.h"
#include "platform/env.h"
#include "platform/net.h"
#include "support/test_util.h"

namespace {

// Peer side of the tests, driven by commands on stdin. `frame` and `raw` only append to `out`;
// `flush` sends its first n bytes, or all of it, and keeps the rest, so a test can cut the stream
// at an exact byte. `read` parses one frame from the socket and answers with its fields instead of
// `ok`, with `-` for an empty one so the reply keeps five columns. "frame 1 10 5" queues an
// 11-byte body (08 01 10 0a 1a 05 and five t) behind the length byte 0b.
const char* kPeerScript = R"PY(
import socket, sys, time
sys.path.insert(0, sys.argv[2])
import frame_sample_pb2 as fs
from google.protobuf.internal.encoder import _VarintBytes
from google.protobuf.internal.decoder import _DecodeVarint32

s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
out = b''
def reply(t):
    sys.stdout.write(t + '\n'); sys.stdout.flush()
def recv_exact(n):
    b = b''
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c: raise EOFError
        b += c
    return b
for line in sys.stdin:
    w = line.split()
    if not w: continue
    c = w[0]
    if c == 'frame':
        m = fs.Sample(id=int(w[1]), type=int(w[2]), text='t' * int(w[3]))
        body = m.SerializeToString()
        out += _VarintBytes(len(body)) + body
    elif c == 'raw':
        out += bytes.fromhex(w[1])
    elif c == 'flush':
        n = len(out) if len(w) < 2 else int(w[1])
        s.sendall(out[:n]); out = out[n:]
    elif c == 'slow':
        for i in range(len(out)):
            s.sendall(out[i:i + 1]); time.sleep(int(w[1]) / 1000.0)
        out = b''
    elif c == 'close':
        s.close()
    elif c == 'read':
        hdr = b''
        while True:
            hdr += recv_exact(1)
            if hdr[-1] < 0x80: break
        n, _ = _DecodeVarint32(hdr, 0)
        m = fs.Sample(); m.ParseFromString(recv_exact(n))
        reply('%d %d %s %s %s' % (m.id, m.type, m.text or '-', m.data.hex() or '-',
                                  ','.join(map(str, m.numbers)) or '-'))
        continue
    reply('ok')
)PY";

std::string MakeTempDir() {
  // mkdtemp rewrites the X's in place, so the template has to be a writable array rather than a
  // pointer to a literal.
  char tmpl[] = "/tmp/framing_test.XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// Runs a program with the given stdin; returns its exit status and stdout.
int RunTool(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // The child must drop its own copy of the write end of stdin, or the tool would never see end
    // of file after the parent closes its copy.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // Closing the parent's copy of the output's write end lets the read loop see end of file once
  // the tool is done writing.
  close(in[0]);
  close(out[1]);
  // The input goes out in one write before any output is read, so it is meant for inputs that fit
  // in the pipe; the largest one here is a single small message body.
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  char buf[4096];
  ssize_t n = 0;
  short rev = 0;
  // A tool that stops writing without exiting is killed below instead of hanging the test.
  while (net::PollOne(out[0], POLLIN, 60000, &rev) > 0 &&
         (n = read(out[0], buf, sizeof(buf))) > 0) {
    output->append(buf, n);
  }
  close(out[0]);
  int status = 0;
  if (!testutil::WaitChild(pid, &status, 10000)) return -1;
  // An exit status of 127 means execv failed in the child. Death by a signal gives -1, the same as
  // a failed pipe or a child not reaped in time.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Encodes seven bits per byte, lowest group first, with the top bit set on each byte but the last.
// 300 becomes ac 02. Zero still yields one byte, 00, which the length-0 case depends on.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // The loop variable is unsigned so that bytes from 0x80 up shift to an index of 8 to 15, not a
  // negative one. 0xfe gives "fe", two digits per byte as the peer's `bytes.fromhex` expects.
  for (unsigned char c : bytes) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

std::string Frame(const google::protobuf::MessageLite& m) {
  // Partial serialization lets a message with a required field unset be framed, which
  // MissingRequiredFieldStillReads needs.
  std::string body = m.SerializePartialAsString();
  return Varint(body.size()) + body;
}

// The python peer: commands on its stdin, one reply line per command.
class PyPeer {
 public:
  ~PyPeer() { Stop(); }

  // Starts the peer and accepts its connection into a channel.
  SocketChannel* Start(const std::string& module_dir) {
    int lfd = -1;
    // Port 0 lets the kernel pick a free port; it is read back and passed to the peer on its
    // command line.
    if (net::ListenTcp("127.0.0.1", 0, 1, &lfd) != 0) return nullptr;
    std::string port = std::to_string(net::LocalPort(lfd));
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the python process, while the dup2 copies
    // on 0 and 1 survive the exec. If the peer inherited `in[1]`, closing `to_` in Stop would not
    // end its command loop.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return nullptr;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", "-c", kPeerScript, port.c_str(), module_dir.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Stored before the accept can fail, so that Stop can still close the pipes and reap the child
    // when Start returns nullptr.
    to_ = in[1];
    from_ = out[0];
    short rev = 0;
    int fd = -1;
    // The wait is bounded: a peer that dies before connecting makes Start return nullptr instead
    // of blocking in accept.
    if (net::PollOne(lfd, POLLIN, 20000, &rev) > 0) fd = net::AcceptOne(lfd);
    net::CloseSocket(lfd);
    if (fd < 0) return nullptr;
    // The caller owns the channel and deletes it; Stop does not touch it.
    auto* ch = new SocketChannel(fd);
    ch->SetDrainLimit(1);
    return ch;
  }

  // Sends one command and waits for its reply line.
  std::string Cmd(const std::string& line) {
    Post(line);
    return Reply();
  }
  // Sends a command without waiting. The peer still answers it, so the caller must collect that
  // line with Reply before the next Cmd, or the replies fall out of step.
  void Post(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(static_cast<ssize_t>(l.size()), write(to_, l.data(), l.size()));
  }
  // Reads byte by byte so that nothing beyond the newline is taken from the pipe. On a timeout or
  // end of file it returns what it has so far, often an empty string, which then fails the
  // caller's comparison with "ok".
  std::string Reply() {
    std::string r;
    char c;
    for (;;) {
      short rev = 0;
      if (net::PollOne(from_, POLLIN, 20000, &rev) <= 0) break;
      if (read(from_, &c, 1) != 1 || c == '\n') break;
      r.push_back(c);
    }
    return r;
  }

  void Stop() {
    // Makes a second call harmless: TearDown stops the peer and the destructor calls Stop again.
    // Resetting `pid_` to -1 below also lets the same object be started anew.
    if (pid_ <= 0) return;
    close(to_);  // ends the command loop
    close(from_);
    int status = 0;
    // Gives the peer about two seconds to exit by itself (100 polls of 20 ms) before it is killed.
    // The waitpid after the kill keeps it from staying a zombie.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// The python module is generated once for the suite, whereas each test gets its own peer process
// and connection, so bytes left unread by one test cannot reach the next.
class Framing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a closed peer must come back as an error code; with the default SIGPIPE action it
    // would end the test process.
    net::IgnoreSigpipe();
    module_dir_ = MakeTempDir();
    std::string out;
    // protoc writes the generated module into the temporary directory, which Start hands to the
    // script for its import path.
    ASSERT_EQ(0, RunTool({"/usr/bin/protoc", "--python_out=" + module_dir_,
                          "-I" FERRO_SOURCE_DIR "/tests/common", "frame_sample.proto"},
                         "", &out));
  }
  static void TearDownTestSuite() {
    std::string out;
    RunTool({"/bin/rm", "-rf", module_dir_}, "", &out);
  }
  void SetUp() override {
    channel_ = peer_.Start(module_dir_);
    ASSERT_NE(nullptr, channel_);
  }
  void TearDown() override {
    peer_.Stop();
    delete channel_;
  }

  static std::string module_dir_;
  PyPeer peer_;
  SocketChannel* channel_ = nullptr;
};
std::string Framing::module_dir_;

using framesample::Sample;
using framesample::Strict;

TEST_F(Framing, TwoFramesInOneSegment) {
  MessageReader reader(channel_);
  ASSERT_EQ("ok", peer_.Cmd("frame 1 10 5"));
  ASSERT_EQ("ok", peer_.Cmd("frame 2 20 3000"));
  // Both frames leave in a single send: 12 bytes for the first and 3009 for the second, 3021 in
  // all, which fits the reader's own 4096-byte buffer.
  ASSERT_EQ("ok", peer_.Cmd("flush"));
  Sample a;
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &a));
  EXPECT_EQ(1u, a.id());
  EXPECT_EQ(10u, a.type());
  EXPECT_EQ(std::string(5, 't'), a.text());
  EXPECT_TRUE(reader.HasBufferedData());
  // The second frame is already buffered: no wait is allowed for it.
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(0, 0);
  // Reset marks the start of a new frame and leaves the buffered bytes in place; the second read
  // below is served from them.
  reader.Reset();
  Sample b;
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &b));
  EXPECT_EQ(2u, b.id());
  EXPECT_EQ(3000u, b.text().size());
  EXPECT_FALSE(reader.HasBufferedData());
}

TEST_F(Framing, FrameArrivingOneByteAtATime) {
  MessageReader reader(channel_);
  ASSERT_EQ("ok", peer_.Cmd("frame 7 8 40"));
  // Posted rather than sent with Cmd because the peer answers only after its last byte. The
  // 47-byte frame takes roughly 235 ms at 5 ms a byte, and the read has to run meanwhile.
  peer_.Post("slow 5");
  Sample m;
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &m));
  EXPECT_EQ(7u, m.id());
  EXPECT_EQ(8u, m.type());
  EXPECT_EQ(std::string(40, 't'), m.text());
  EXPECT_EQ("ok", peer_.Reply());
}

TEST_F(Framing, MessagesLargerThanTheBuffer) {
  struct Case {
    const char* name;
    size_t buffer;  // 0: the reader's own 4096 bytes
    int text;
  } cases[] = {{"own buffer, 100000 bytes", 0, 100000}, {"16-byte work buffer", 16, 300}};
  int id = 1;
  MessageReader* reader = nullptr;
  // Declared outside the loop because the second reader works in this array until it is deleted
  // after the loop. Its frame is 309 bytes, so the 16 bytes have to be refilled many times.
  uint8_t work[16];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    delete reader;
    reader = c.buffer ? new MessageReader(channel_, work, c.buffer) : new MessageReader(channel_);
    ASSERT_EQ("ok", peer_.Cmd("frame " + std::to_string(id) + " 1 " + std::to_string(c.text)));
    ASSERT_EQ("ok", peer_.Cmd("flush"));
    Sample m;
    ASSERT_EQ(0u, ReadDelimitedMessage(reader, &m));
    EXPECT_EQ(static_cast<uint32_t>(id), m.id());
    EXPECT_EQ(static_cast<size_t>(c.text), m.text().size());
    ++id;
  }
  delete reader;
}

TEST_F(Framing, ResumedReadAfterWouldBlockYieldsExactlyTheMessage) {
  // Frame A: text of 300 bytes, so its length takes two varint bytes.
  // Layout: [2 length][08 id][10 type][1a 02ac text...]
  struct Case {
    const char* name;
    // Bytes of frame A sent before the first read. The whole frame is 309 bytes: 2 of length, 4
    // for id and type, 3 for the text's tag and length, and 300 of text. A cut of 12 therefore
    // stops three bytes into the text, and 308 leaves out just the last one.
    int cut;
  } cases[] = {
      {"inside the length", 1}, {"after the length", 2}, {"between two fields", 6},
      {"inside a field", 12},   {"one byte short", 308},
  };
  int id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader(channel_);
    // Short waits make the first read give up with kChannelWouldBlock soon after it runs out of
    // bytes.
    static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(2, 50);
    // Five cases use ids 1 to 10, each a one-byte varint, so the cut positions mean the same thing
    // in every case.
    int a_id = id++, b_id = id++;
    ASSERT_EQ("ok", peer_.Cmd("frame " + std::to_string(a_id) + " 3 300"));
    ASSERT_EQ("ok", peer_.Cmd("frame " + std::to_string(b_id) + " 4 2"));
    ASSERT_EQ("ok", peer_.Cmd("flush " + std::to_string(c.cut)));
    Sample a;
    ASSERT_EQ(kChannelWouldBlock, ReadDelimitedMessage(&reader, &a));
    // Nothing is merged from a frame that is not whole.
    EXPECT_FALSE(a.has_id());
    ASSERT_EQ("ok", peer_.Cmd("flush"));
    // There is no Reset between the two reads: the reader has to carry on from where the first one
    // stopped, even in the middle of the length. Reset comes only once A is complete, before B.
    ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &a));
    EXPECT_EQ(static_cast<uint32_t>(a_id), a.id());
    EXPECT_EQ(3u, a.type());
    EXPECT_EQ(std::string(300, 't'), a.text());
    reader.Reset();
    Sample b;
    ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &b));
    EXPECT_EQ(static_cast<uint32_t>(b_id), b.id());
    EXPECT_EQ("tt", b.text());
    EXPECT_FALSE(reader.HasBufferedData());
  }
}

TEST_F(Framing, BadAndTruncatedFramesAreErrors) {
  // One case per connection: each ends its stream.
  struct Case {
    const char* name;
    // Strings containing a zero byte are given an explicit size, since construction from a plain
    // literal would stop at the zero.
    std::string bytes;
    bool close;
    uint32_t cap;
    // EINVAL stands for bytes that cannot form a valid frame, EPIPE for a stream that ends too
    // early. The EINVAL cases leave the connection open, so the error must come from the bytes
    // themselves. In "string longer than the frame", 1a 05 announces five bytes of text but the
    // 3-byte body holds only one.
    uint32_t code;
  } cases[] = {
      {"length 0", Varint(0), false, kFrameMaxLength, EINVAL},
      {"length above 64 MiB", Varint(67108865), false, kFrameMaxLength, EINVAL},
      {"length 64 MiB is taken, body missing", Varint(67108864), true, kFrameMaxLength, EPIPE},
      {"above the caller's cap", Varint(262145), false, kFramePreAuthMaxLength, EINVAL},
      {"at the caller's cap, body missing", Varint(262144), true, kFramePreAuthMaxLength, EPIPE},
      {"cap above 64 MiB is held to 64 MiB", Varint(67108865), false, 0xFFFFFFFF, EINVAL},
      {"six-byte length", std::string("\xff\xff\xff\xff\xff\x01", 6), false, kFrameMaxLength,
       EINVAL},
      {"truncated body", Varint(10) + "\x08\x01\x10\x02", true, kFrameMaxLength, EPIPE},
      {"truncated length", "\x80", true, kFrameMaxLength, EPIPE},
      {"closed before a frame", "", true, kFrameMaxLength, EPIPE},
      {"unterminated field", Varint(2) + "\xff\xff", false, kFrameMaxLength, EINVAL},
      {"field number 0", Varint(2) + std::string("\x00\x00", 2), false, kFrameMaxLength, EINVAL},
      {"string longer than the frame", Varint(3) + "\x1a\x05t", false, kFrameMaxLength, EINVAL},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case uses the connection made by SetUp; later ones replace both the peer and the
    // channel.
    if (!first) {
      peer_.Stop();
      delete channel_;
      channel_ = peer_.Start(module_dir_);
      ASSERT_NE(nullptr, channel_);
    }
    first = false;
    MessageReader reader(channel_);
    static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(20, 100);
    // The peer's `raw` needs an argument, so the case with no bytes goes straight to closing.
    if (!c.bytes.empty()) {
      ASSERT_EQ("ok", peer_.Cmd("raw " + Hex(c.bytes)));
      ASSERT_EQ("ok", peer_.Cmd("flush"));
    }
    if (c.close) {
      ASSERT_EQ("ok", peer_.Cmd("close"));
    }
    Sample m;
    EXPECT_EQ(c.code, ReadDelimitedMessage(&reader, &m, c.cap));
  }
}

TEST_F(Framing, MissingRequiredFieldStillReads) {
  MessageReader reader(channel_);
  Strict s;
  s.set_count(5);  // name (required) left out
  ASSERT_EQ("ok", peer_.Cmd("raw " + Hex(Frame(s))));
  ASSERT_EQ("ok", peer_.Cmd("flush"));
  Strict got;
  // The read succeeds without `name`: checking required fields is left to the caller.
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &got));
  EXPECT_FALSE(got.has_name());
  EXPECT_EQ(5u, got.count());
}

TEST_F(Framing, WrittenFramesDecodeInTheOtherRuntime) {
  Sample m;
  m.set_id(5);
  m.set_type(6);
  m.set_text("hi");
  m.set_data(std::string("\x00\xfe", 2));
  m.add_numbers(1);
  m.add_numbers(300);
  uint8_t work[64];
  struct Case {
    const char* name;
    size_t capacity;  // 0: WriteDelimitedMessage
  } cases[] = {{"allocated", 0}, {"caller's buffer", sizeof(work)}, {"buffer too small", 4}};
  // An empty message would make a length-0 frame, which every reader refuses:
  // it is not sent at all (the peer's next frame below is the real one).
  EXPECT_EQ(static_cast<uint32_t>(EINVAL), WriteDelimitedMessage(channel_, Sample()));
  EXPECT_EQ(static_cast<uint32_t>(EINVAL),
            WriteDelimitedStatus(channel_, Sample(), work, sizeof(work)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capacity of 4 cannot hold the frame, as id, type and text alone take 8 bytes. The call
    // must still send the whole frame, and the peer's reply below confirms it.
    uint32_t rc = c.capacity ? WriteDelimitedStatus(channel_, m, work, c.capacity)
                             : WriteDelimitedMessage(channel_, m);
    ASSERT_EQ(0u, rc);
    EXPECT_EQ("5 6 hi 00fe 1,300", peer_.Cmd("read"));
  }
  // The frame was built in the caller's buffer when it fit.
  std::string frame = Frame(m);
  EXPECT_EQ(0, std::memcmp(work, frame.data(), frame.size()));
}

TEST_F(Framing, WriterReportsAClosedPeer) {
  ASSERT_EQ("ok", peer_.Cmd("close"));
  Sample m;
  m.set_text(std::string(100000, 'x'));
  uint32_t rc = 0;
  // The first writes after the peer has closed may succeed, because the kernel accepts the data
  // before the reset arrives. The loop therefore repeats until an error shows up.
  for (int i = 0; i < 50 && rc == 0; ++i) rc = WriteDelimitedMessage(channel_, m);
  EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
}

TEST_F(Framing, PeekLooksAtTheNextRequestWithoutConsumingIt) {
  MessageReader reader(channel_);
  Sample m;
  // Nothing has been sent yet, so an idle connection reports would-block and not an error.
  EXPECT_EQ(kChannelWouldBlock, PeekDelimitedRequest(channel_, &m));

  Sample only_id;
  only_id.set_id(9);
  Sample full;
  full.set_id(10);
  full.set_type(2);
  full.set_text(std::string(2000, 'p'));  // longer than the peek window
  ASSERT_EQ("ok", peer_.Cmd("raw " + Hex(Frame(full))));
  ASSERT_EQ("ok", peer_.Cmd("flush"));
  short rev = 0;
  // The peek does not wait for data, as the call on the idle socket showed, so the test first
  // waits until the socket is readable.
  ASSERT_GT(net::PollOne(channel_->NativeSocket(), POLLIN, 5000, &rev), 0);
  ASSERT_EQ(0u, PeekDelimitedRequest(channel_, &m));
  EXPECT_EQ(10u, m.id());
  EXPECT_EQ(2u, m.type());
  Sample got;
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &got));  // still all there
  EXPECT_EQ(2000u, got.text().size());

  ASSERT_EQ("ok", peer_.Cmd("raw " + Hex(Frame(only_id))));
  ASSERT_EQ("ok", peer_.Cmd("flush"));
  ASSERT_GT(net::PollOne(channel_->NativeSocket(), POLLIN, 5000, &rev), 0);
  // The frame is complete but has no type, and the peek wants both id and type. EIO tells this
  // apart from would-block, where more bytes may still come.
  EXPECT_EQ(EIO, PeekDelimitedRequest(channel_, &m));

  reader.Reset();
  // Consumes the id-only frame, so that the next peek meets the closed connection instead of the
  // same bytes.
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &got));
  ASSERT_EQ("ok", peer_.Cmd("close"));
  ASSERT_GT(net::PollOne(channel_->NativeSocket(), POLLIN, 5000, &rev), 0);
  EXPECT_EQ(EPIPE, PeekDelimitedRequest(channel_, &m));
}

TEST_F(Framing, PeekCountsOnlyFieldsOfTheirOwnWireType) {
  struct Case {
    const char* name;
    // Length byte, then the fields. A tag is the field number times 8 plus the wire type: 08 is
    // field 1 as a varint, 0a the same field as length-delimited bytes, 0d as a fixed32, and 11 is
    // field 2 as a fixed64.
    const char* frame;  // hex
    uint32_t code;
  } cases[] = {
      {"id and type", "0408011002", 0},
      {"their tags as length-delimited bytes", "060a0161120100", EIO},
      {"id as a fixed32", "070d010000001002", EIO},
      {"type as a fixed64", "0b0801110200000000000000", EIO},
      {"type alone", "021002", EIO},
  };
  MessageReader reader(channel_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ("ok", peer_.Cmd(std::string("raw ") + c.frame));
    ASSERT_EQ("ok", peer_.Cmd("flush"));
    short rev = 0;
    ASSERT_GT(net::PollOne(channel_->NativeSocket(), POLLIN, 5000, &rev), 0);
    Sample m;
    EXPECT_EQ(c.code, PeekDelimitedRequest(channel_, &m));
    Sample got;
    reader.Reset();
    // A known field number with another wire type is kept as an unknown field by protobuf, so
    // these frames parse even where the peek refused them. Reading also empties the socket for the
    // next case.
    ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &got));  // the frame is still there, whole
  }
}

// Frames written by us, checked by protoc's raw decoder; and a writer facing
// a peer that never reads gives up instead of hanging.
TEST(FramingWire, ProtocDecodesWrittenFrames) {
  int lfd = -1, peer = -1;
  ASSERT_EQ(0, net::ListenTcp("127.0.0.1", 0, 1, &lfd));
  // The kernel completes the connection from the listen backlog, so one thread can connect first
  // and accept afterwards.
  ASSERT_EQ(0, net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &peer));
  SocketChannel ch(testutil::AcceptWithin(lfd, 10000));
  ch.SetDrainLimit(0);
  net::CloseSocket(lfd);

  Sample m;
  m.set_id(42);
  m.set_type(17);
  m.set_text("frame");
  m.add_numbers(7);
  ASSERT_EQ(0u, WriteDelimitedMessage(&ch, m));
  std::string wire(256, '\0');
  int64_t n = testutil::ReadWithin(peer, &wire[0], wire.size(), 10000);
  ASSERT_GT(n, 1);
  wire.resize(n);
  ASSERT_EQ(static_cast<char>(n - 1), wire[0]);  // one-byte length, then the body
  std::string decoded;
  // The raw decoder expects a bare message, so the length byte is cut off. It works without the
  // schema, which is why the expected text shows field numbers instead of names.
  ASSERT_EQ(0, RunTool({"/usr/bin/protoc", "--decode_raw"}, wire.substr(1), &decoded));
  EXPECT_EQ("1: 42\n2: 17\n3: \"frame\"\n5: 7\n", decoded);
  net::CloseSocket(peer);
}

TEST(FramingWire, WriterGivesUpOnAPeerThatNeverReads) {
  // This test does not use the Framing fixture, so it cannot count on that suite having ignored
  // SIGPIPE.
  net::IgnoreSigpipe();
  int lfd = -1, peer = -1;
  ASSERT_EQ(0, net::ListenTcp("127.0.0.1", 0, 1, &lfd));
  ASSERT_EQ(0, net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &peer));
  SocketChannel ch(testutil::AcceptWithin(lfd, 10000));
  ch.SetDrainLimit(0);
  net::CloseSocket(lfd);
  Sample m;
  m.set_data(std::string(16 << 20, 'd'));  // far beyond both socket buffers
  // The peer socket stays open but unread, so the result is would-block and not the broken-pipe
  // error of a closed peer.
  EXPECT_EQ(kChannelWouldBlock, WriteDelimitedMessage(&ch, m, 200));
  net::CloseSocket(peer);
}

// ---- streams over files ----

// Fails the first `failures` reads with `err`.
class FailingReads : public EnvWrapper {
 public:
  FailingReads(int err, int failures) : EnvWrapper(Env::Default()), err_(err), left_(failures) {}
  ssize_t Read(int fd, void* b, size_t n) override {
    // Counts every attempt, failed or passed through, so a test can check the exact number of
    // retries.
    ++calls;
    if (left_ > 0) {
      --left_;
      SetErrno(err_);
      return -1;
    }
    return EnvWrapper::Read(fd, b, n);
  }
  // Sleeps are skipped so that long runs of retries take no real time.
  void SleepMillis(uint32_t) override {}
  int calls = 0;

 private:
  int err_;
  int left_;
};

class FileStreams : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override {
    // Uninstalls whatever Env a test has set; FailingReads objects live on a test's stack and must
    // not stay current after it.
    Env::SetCurrent(nullptr);
    std::string out;
    RunTool({"/bin/rm", "-rf", dir_}, "", &out);
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  std::string dir_;
  StorageFS storage_;
};

TEST_F(FileStreams, FramesFromAFileThenEndOfFile) {
  Sample a, b;
  a.set_id(1);
  b.set_id(2);
  b.set_text(std::string(9000, 'b'));
  std::string path = WriteFile("journal", Frame(a) + Frame(b));
  // The raw pointer is kept only for the checks at the end; the stream is handed to the reader and
  // not deleted here.
  auto* stream = new BufferBackedFileStream(&storage_, path);
  MessageReader reader(stream);
  Sample m;
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &m));
  EXPECT_EQ(1u, m.id());
  reader.Reset();
  // Clears the fields of the first frame, so that what is checked next comes from the second.
  m.Clear();
  ASSERT_EQ(0u, ReadDelimitedMessage(&reader, &m));
  EXPECT_EQ(9000u, m.text().size());
  reader.Reset();
  // A file that ends exactly between two frames gives the same EPIPE as a socket closed before a
  // frame.
  EXPECT_EQ(EPIPE, ReadDelimitedMessage(&reader, &m));
  EXPECT_FALSE(stream->IsFileOpen());
  const void* data;
  int size;
  // After the end the stream stays ended: another Next fails and the error remains EPIPE.
  EXPECT_FALSE(stream->Next(&data, &size));
  EXPECT_EQ(EPIPE, stream->LastError());
}

TEST_F(FileStreams, OpenAndReadFailures) {
  Sample a;
  a.set_id(3);
  std::string good = WriteFile("good", Frame(a));
  // The whole frame is 02 08 03. The first two bytes promise a body of two bytes but supply only
  // one.
  std::string cut = WriteFile("cut", Frame(a).substr(0, 2));
  struct Case {
    const char* name;
    std::string path;
    int err;       // injected read error, 0 for none
    int failures;  // how many reads fail
    // Temporary errors disappear if the reads recover in time, and 50 interruptions are tolerated.
    // An endless EBUSY ends as EIO, while EPERM comes through as its own number, 1.
    uint32_t code;
  } cases[] = {
      {"missing file", dir_ + "/none", 0, 0, ENOENT},
      {"file ends inside the frame", cut, 0, 0, EPIPE},
      {"busy reads retried", good, EAGAIN, 3, 0},
      {"interrupted reads retried", good, EINTR, 50, 0},
      {"busy for good", good, EBUSY, 1000000, EIO},
      {"I/O error", good, EIO, 1, EIO},
      {"operation not permitted", good, EPERM, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the reader so that it is destroyed after it.
    FailingReads env(c.err, c.failures);
    Env::SetCurrent(&env);
    MessageReader reader(new BufferBackedFileStream(&storage_, c.path));
    Sample m;
    EXPECT_EQ(c.code, ReadDelimitedMessage(&reader, &m));
    if (c.code == 0) {
      EXPECT_EQ(3u, m.id());
    }
    // Two layers of retries multiply: the stream tries kReadRetries times, and each try makes
    // kFileRetryAttempts calls to Read.
    if (c.err == EBUSY) {
      // Each storage read rides out its own run of busy answers first.
      EXPECT_EQ(BufferBackedFileStream::kReadRetries * kFileRetryAttempts, env.calls);
    }
    Env::SetCurrent(nullptr);
  }
}

TEST_F(FileStreams, BackUpSkipPeekAndByteCount) {
  std::string bytes;
  // 251 does not divide the 4096-byte buffer size, so a byte's value gives away its position:
  // offset 4000 holds 235 and offset 4096 holds 80, where a wrongly repeated first buffer would
  // show 0.
  for (int i = 0; i < 10000; ++i) bytes.push_back(static_cast<char>(i % 251));
  BufferBackedFileStream s(&storage_, WriteFile("pattern", bytes));
  const void* data;
  int size;
  ASSERT_TRUE(s.Next(&data, &size));
  ASSERT_EQ(4096, size);
  EXPECT_TRUE(s.IsConsumed());
  s.BackUp(5000);  // more than handed out: ignored
  EXPECT_EQ(4096, s.ByteCount());
  // The byte count tracks what the caller has kept, so returning 96 of 4096 bytes lowers it to
  // 4000.
  s.BackUp(96);
  EXPECT_EQ(4000, s.ByteCount());
  EXPECT_FALSE(s.IsConsumed());
  const void* peek;
  int peek_size;
  ASSERT_TRUE(s.PeekBuffered(&peek, &peek_size));
  EXPECT_EQ(96, peek_size);
  EXPECT_EQ(static_cast<char>(4000 % 251), *static_cast<const char*>(peek));
  EXPECT_EQ(4000, s.ByteCount());  // peeking hands nothing out

  ASSERT_TRUE(s.Skip(10));  // within the buffer
  EXPECT_EQ(4010, s.ByteCount());
  // After the skip of 10, 86 of the 96 returned bytes remain. 87 is thus the smallest skip that
  // fails and 86 the largest that works.
  EXPECT_FALSE(s.Skip(87));  // past the buffer: nothing is read, nothing changes
  EXPECT_EQ(4010, s.ByteCount());
  ASSERT_TRUE(s.Skip(86));  // up to its end
  EXPECT_EQ(4096, s.ByteCount());
  ASSERT_TRUE(s.Next(&data, &size));
  EXPECT_EQ(static_cast<char>(4096 % 251), *static_cast<const char*>(data));
  EXPECT_EQ(8192, s.ByteCount());
  // Returns the whole second buffer, so the count drops from 8192 to 4096. Even with 4096 bytes
  // available again, a skip of 5000 is refused as a whole rather than done in part.
  s.BackUp(size);
  EXPECT_FALSE(s.Skip(5000));  // more than the buffer holds
  EXPECT_EQ(4096, s.ByteCount());
}

}  // namespace
