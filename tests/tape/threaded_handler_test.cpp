// The handler base: one start, joins, its own log file named by the request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/background_progress.h"

#include "common/logger.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "tape/threaded_handler.h"
#include "tape_fixture.h"

namespace {

// Keeps the handler thread inside Run until the test sets release or signals a stop, so the test
// decides when the handler is done.
class Probe : public ThreadedHandler {
 public:
  explicit Probe(Logger* logger, const std::string& folder = "") : ThreadedHandler(logger) {
    log_folder_ = folder;
  }
  // The thread must end here, not in the base destructor: Run uses release and sawChannel, which
  // are destroyed before the base part is.
  ~Probe() override { Stop(true); }
  std::atomic<bool> sawChannel{false};
  std::atomic<bool> release{false};

 protected:
  int Run(Logger* logger) override {
    sawChannel = channel_ != nullptr;
    // The logger can be null, and the handler must still run then. The log test searches its file
    // for this text.
    if (logger) logger->Error(LogSource::Tape, "handler %s", request_.id().c_str());
    while (!release && WaitWhileRunning(10)) {
    }
    return 0;
  }
};

PrimaryProtocol::Request Req(const std::string& id, uint32_t flags) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(32);
  r.set_flags(flags);
  return r;
}

}  // namespace

TEST(ThreadedHandler, StartsOnceAndJoins) {
  Probe never(nullptr);
  never.Stop(true);
  never.Signal();
  EXPECT_FALSE(never.IsDone());

  Probe p(nullptr, "/nonexistent-folder/");
  // The folder does not exist, yet the start has to succeed. After a 0 the handler owns the
  // channel, so the test never deletes it.
  ASSERT_EQ(p.Start(new SocketChannel(kInvalidSocket), Req("a", 0)), 0u);
  // A refused start leaves the channel with the caller.
  std::unique_ptr<SocketChannel> second(new SocketChannel(kInvalidSocket));
  EXPECT_EQ(p.Start(second.get(), Req("b", 0)), 22u);
  EXPECT_FALSE(p.IsDone());
  // release was never set, so only this signal can end the wait in Run; without it the Stop below
  // would not return.
  p.Signal();
  p.Stop(false);
  EXPECT_TRUE(p.IsDone());
  EXPECT_TRUE(p.sawChannel);
}

TEST(ThreadedHandler, OwnLogIsNamedByAPlainRequestIdOnly) {
  std::string dir = tapetest::TempDir("handler") + "/";
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("job-1", 0x8000)), dir + "job-1-proxy.log");
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("job-1", 0)), dir + "job-1.log");
  // The id becomes a file name, so one holding path parts gives an empty path rather than a file
  // outside the folder.
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("../job-1", 0)), "");
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("a/b", 0)), "");
  {
    Probe p(nullptr, dir);
    // Set before the start, so Run logs its line and returns without waiting for a signal.
    p.release = true;
    ASSERT_EQ(p.Start(nullptr, Req("job-2", 0x8000)), 0u);
    p.Stop(false);
  }
  EXPECT_NE(tapetest::ReadText(dir + "job-2-proxy.log").find("handler job-2"), std::string::npos);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

namespace {

// 40 chunks of 64 KiB are 2.5 MiB, far more than the small send buffer holds, so writes must block
// and resume.
constexpr int kChunks = 40;
constexpr size_t kChunkBytes = 64 * 1024;

// Sends big chunk statuses while its keep-alive resends every millisecond.
class Chatter : public ThreadedHandler {
 public:
  Chatter() : ThreadedHandler(nullptr) { log_folder_ = "/nonexistent-folder/"; }
  ~Chatter() override { Stop(true); }

 protected:
  int Run(Logger*) override {
    PrimaryProtocol::Status alive;
    alive.set_id(request_.id());
    alive.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
    BackgroundProgress keepAlive(alive, &ThreadedHandler::SendKeepAlive,
                                 static_cast<ThreadedHandler*>(this), 1);
    for (int i = 0; i < kChunks; ++i) {
      PrimaryProtocol::Status chunk;
      chunk.set_id(request_.id());
      chunk.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
      // The letter encodes the position: chunk 0 is all 'a', chunk 25 all 'z', chunk 26 'a' again.
      // The reader uses it to detect lost or reordered chunks.
      chunk.set_payload(std::string(kChunkBytes, char('a' + i % 26)));
      if (WriteReply(chunk) != 0) return 1;
    }
    keepAlive.Stop(true);
    return 0;
  }
};

}  // namespace

// The keep-alive thread and the command write the same connection: every
// frame the peer receives is whole, and the chunks arrive in order.
TEST(ThreadedHandler, KeepAlivesNeverLandInsideAnotherFrame) {
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  int client = -1;
  // The connection completes in the listen backlog, so connecting before accepting does not
  // deadlock on one thread.
  ASSERT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &client), 0);
  const int server = net::AcceptOne(lfd);
  net::CloseSocket(lfd);
  ASSERT_GE(server, 0);
  // A small send buffer makes every chunk go out in many pieces.
  int small = 4096;
  setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto* channel = new SocketChannel(server);
  channel->SetDrainLimit(0);
  std::string received;
  {
    Chatter handler;
    ASSERT_EQ(handler.Start(channel, Req("chat", 0)), 0u);
    // A slow peer at first: the writers find the connection full.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char buffer[8192];
    // Ends only when the handler's side closes the connection or fails, so the handler must close
    // its channel once Run is over.
    for (;;) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
      if (received.size() < 4 * kChunkBytes)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handler.Stop(false);
  }
  close(client);
  int chunks = 0, keepAlives = 0;
  size_t at = 0;
  while (at < received.size()) {
    uint64_t length = 0;
    int shift = 0;
    // Each frame starts with a varint length, seven bits per byte, lowest first: 0x8A 0x80 0x04
    // gives 10 + 0 + (4 << 14) = 65546. The shift limit stops after five bytes.
    while (at < received.size() && shift < 35) {
      const uint8_t b = static_cast<uint8_t>(received[at++]);
      length |= uint64_t(b & 0x7F) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    // Bytes of another frame landing inside this one would shift what follows, and show up here as
    // an impossible length or below as a failed parse.
    ASSERT_LE(length, received.size() - at) << "frame " << chunks + keepAlives;
    PrimaryProtocol::Status status;
    ASSERT_TRUE(status.ParsePartialFromArray(received.data() + at, static_cast<int>(length)))
        << "frame " << chunks + keepAlives;
    at += length;
    ASSERT_EQ(status.id(), "chat");
    // Keep-alives carry no payload, which is what tells them from chunks.
    if (status.has_payload()) {
      ASSERT_EQ(status.payload(), std::string(kChunkBytes, char('a' + chunks % 26)))
          << "chunk " << chunks;
      ++chunks;
    } else {
      ++keepAlives;
    }
  }
  EXPECT_EQ(chunks, kChunks);
  // Without a single keep-alive among the chunks, the run would have proved nothing about
  // interleaving.
  EXPECT_GT(keepAlives, 0);
}
