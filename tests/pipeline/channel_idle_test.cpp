// The block channel's idle time-out over real loopback connections: a connection that the chain
// at one end holds back for longer than the limit stays open on the replies and keepalives it
// carries, whichever end waits and whatever limit the other end keeps; a reader that says nothing
// still ends the writer's connection by the limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixtures.h"
#include "pipeline/channel_client_connector.h"
#include "pipeline/channel_reader.h"
#include "pipeline/channel_server_connector.h"
#include "pipeline/channel_writer.h"

namespace {

using namespace channeltest;

// Pushes `count` blocks (payload: byte index + k) once `go` is set, one every `gap_ms`.
class HeldSource : public IOWorker {
 public:
  HeldSource(std::shared_ptr<IOContext> ctx, uint64_t count)
      : IOWorker(std::move(ctx)), count_(count) {
    for (int i = 0; i < 4; ++i) {
      queue_.push_back(IOBlock::Create(context_->sectors_per_block, context_->sector_size, this));
      ++pool_size_;
    }
  }
  ~HeldSource() override { StopThread(); }
  int Run() override {
    std::unique_lock<std::mutex> lk(lock_);
    uint64_t i = 0;
    while (context_->IsRunning() && i < count_) {
      if (!go.load() || queue_.empty()) {
        wake_.wait_for(lk, std::chrono::milliseconds(10));
        continue;
      }
      IOBlock* b = PopFront();
      b->index = i++ * kSectorsPerBlock;
      b->flags = 0;
      b->length = b->uncompressed_length = b->capacity;
      for (uint64_t k = 0; k < b->length; ++k) b->data[k] = uint8_t(b->index + k);
      lk.unlock();
      next_->Push(b);
      if (gap_ms) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      lk.lock();
    }
    lk.unlock();
    FinishRun(true);
    return 0;
  }
  std::atomic<bool> go{true};
  int gap_ms = 0;

 private:
  uint64_t count_;
};

// Takes no block until `open` is set; then counts the intact ones and releases them.
class HeldSink : public IOWorker {
 public:
  explicit HeldSink(std::shared_ptr<IOContext> ctx) : IOWorker(std::move(ctx)) {}
  ~HeldSink() override { StopThread(); }
  int Run() override {
    while (!open.load() && context_->IsRunning())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return RunStageLoop();
  }
  BlockAction ProcessBlock(IOBlock* b) override {
    bool intact = b->length == kBlockBytes;
    for (uint64_t k = 0; intact && k < b->length; ++k) intact = b->data[k] == uint8_t(b->index + k);
    if (intact) ++intact_blocks;
    return BlockAction::kRelease;
  }
  std::atomic<bool> open{true};
  std::atomic<uint64_t> intact_blocks{0};
};

class ChannelIdleTest : public ChannelFixture {};

TEST_F(ChannelIdleTest, AConnectionHeldBackByItsOwnChainOutlastsTheIdleTimeOut) {
  struct Case {
    const char* name;
    bool hold_receiver;  // else the sender's source waits (or trickles)
    int gap_ms;          // the sender's pause between blocks
    uint64_t writer_idle_s, reader_idle_s;
    uint64_t writer_wait_ms;  // the writer's longest single wait
  };
  const std::vector<Case> cases = {
      {"receiving chain takes no block", true, 0, 1, 1, 50},
      {"sending chain has no block yet", false, 0, 1, 1, 50},
      {"sending chain wakes only at its longest wait", false, 0, 1, 1, 500},
      {"sending chain trickles to a reader of the usual limit", false, 300, 1, 300, 50},
  };
  constexpr uint64_t kBlocks = 600;
  constexpr int kHoldMs = 3000;  // three idle time-outs of the shorter end
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = Log().size();  // this case's lines
    DiskProgress sent_progress, received_progress;
    RunFlag send_run{1}, receive_run{1};
    auto send_ctx = Context(&sent_progress, &send_run);
    auto receive_ctx = Context(&received_progress, &receive_run);
    send_ctx->idle_timeout_s = c.writer_idle_s;
    send_ctx->wait_timeout_ms = c.writer_wait_ms;
    receive_ctx->idle_timeout_s = c.reader_idle_s;

    auto* listener = new ServerConnector(receive_ctx, "", 0, 0, 1, kBufferModeLeave);
    listener->SetToken(kToken.data(), kToken.size());
    auto* reader = new ChannelReader(receive_ctx, listener, 0, 1);
    auto* sink = new HeldSink(receive_ctx);
    sink->open = !c.hold_receiver;
    reader->SetNext(sink);
    std::unique_ptr<IOWorker> receive_head(reader);
    ASSERT_EQ(reader->Start(), 0);

    auto* source = new HeldSource(send_ctx, c.gap_ms ? kHoldMs / c.gap_ms + 2 : kBlocks);
    source->go = c.hold_receiver || c.gap_ms != 0;
    source->gap_ms = c.gap_ms;
    auto* client = new ClientConnector(send_ctx, nullptr, kBufferModeLeave, "127.0.0.1",
                                       listener->Port(), false, std::string());
    client->SetToken(kToken.data(), kToken.size());
    auto* writer = new ChannelWriter(send_ctx, client, 0, 1);
    source->SetNext(writer);
    std::unique_ptr<IOWorker> send_head(source);
    ASSERT_EQ(source->Start(), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldMs));
    sink->open = true;
    source->go = true;
    ASSERT_TRUE(WaitResult(*send_ctx));
    ASSERT_TRUE(WaitResult(*receive_ctx));
    EXPECT_EQ(send_ctx->ChainResult(), kChainOk) << FirstStatus(sent_progress) << Log();
    EXPECT_EQ(receive_ctx->ChainResult(), kChainOk) << FirstStatus(received_progress);
    send_head->Stop(false);
    receive_head->Stop(false);
    EXPECT_EQ(writer->Acknowledged(), writer->Sequence());
    EXPECT_EQ(sink->intact_blocks.load(), writer->Sequence());
    // One connection carried it all: none was dropped as idle and replaced.
    const std::string log = Log().substr(from);
    EXPECT_EQ(log.find("Channel i/o timeout"), std::string::npos) << log;
    EXPECT_EQ(log.find("[00:2]"), std::string::npos) << log;
  }
}

TEST_F(ChannelIdleTest, AWriterEndsAConnectionWhoseReaderSaysNothing) {
  struct Case {
    const char* name;
    bool blocks;  // the writer sends its one block (and waits for the final reply)
  };
  for (const Case& c : {Case{"nothing to send", false}, Case{"last block sent", true}}) {
    SCOPED_TRACE(c.name);
    const size_t from = Log().size();  // this case's lines
    RawReaderPeer peer;
    DiskProgress progress;
    RunFlag run{1};
    auto ctx = Context(&progress, &run);
    ctx->idle_timeout_s = 1;
    auto* source = new HeldSource(ctx, 1);
    source->go = c.blocks;
    auto* client = new ClientConnector(ctx, nullptr, kBufferModeLeave, "127.0.0.1", peer.Port(),
                                       false, std::string());
    client->SetToken(kToken.data(), kToken.size());
    auto* writer = new ChannelWriter(ctx, client, 7, 1);
    source->SetNext(writer);
    std::unique_ptr<IOWorker> head(source);
    ASSERT_EQ(head->Start(), 0);
    ASSERT_TRUE(peer.AcceptAndAnswer());
    net::CloseSocket(peer.listen_fd);  // no second connection
    peer.listen_fd = -1;
    // Keepalives (or the block) come, then the writer gives the connection up.
    const Bytes got = peer.Read(c.blocks ? 26 + kBlockBytes : 26);
    EXPECT_EQ(got.size(), c.blocks ? 26 + kBlockBytes : 26u);
    EXPECT_TRUE(testutil::WaitFor(
        [&] {
          return Log().find("[07:1] Channel i/o timeout (ack)...", from) != std::string::npos;
        },
        10000))
        << Log().substr(from);
    net::Shutdown(peer.fd, SHUT_WR);  // the writer's close drains until this side is done
    run.store(0);                     // the job stops while the writer looks for another connection
    head->Stop(true);
  }
}

}  // namespace
