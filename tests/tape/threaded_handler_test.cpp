// The handler base: one start, joins, its own log file named by the request.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "common/logger.h"
#include "common/socket_channel.h"
#include "tape/threaded_handler.h"
#include "tape_fixture.h"

namespace {

class Probe : public ThreadedHandler {
 public:
  explicit Probe(Logger* logger, const std::string& folder = "") : ThreadedHandler(logger) { logFolder_ = folder; }
  ~Probe() override { Stop(true); }
  std::atomic<bool> sawChannel{false};
  std::atomic<bool> release{false};

 protected:
  int Run(Logger* logger) override {
    sawChannel = channel_ != nullptr;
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
  ASSERT_EQ(p.Start(new SocketChannel(kInvalidSocket), Req("a", 0)), 0u);
  // A refused start leaves the channel with the caller.
  std::unique_ptr<SocketChannel> second(new SocketChannel(kInvalidSocket));
  EXPECT_EQ(p.Start(second.get(), Req("b", 0)), 22u);
  EXPECT_FALSE(p.IsDone());
  p.Signal();
  p.Stop(false);
  EXPECT_TRUE(p.IsDone());
  EXPECT_TRUE(p.sawChannel);
}

TEST(ThreadedHandler, OwnLogIsNamedByAPlainRequestIdOnly) {
  std::string dir = tapetest::TempDir("handler") + "/";
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("job-1", 0x8000)), dir + "job-1-proxy.log");
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("job-1", 0)), dir + "job-1.log");
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("../job-1", 0)), "");
  EXPECT_EQ(ThreadedHandler::LogPathFor(dir, Req("a/b", 0)), "");
  {
    Probe p(nullptr, dir);
    p.release = true;
    ASSERT_EQ(p.Start(nullptr, Req("job-2", 0x8000)), 0u);
    p.Stop(false);
  }
  EXPECT_NE(tapetest::ReadText(dir + "job-2-proxy.log").find("handler job-2"), std::string::npos);
  EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}
