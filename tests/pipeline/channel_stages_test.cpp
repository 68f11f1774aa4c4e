// ChannelWriter and ChannelReader over real loopback connections: with each other (one and
// several connections, metadata, flags), and each against a raw peer that checks the packet
// bytes or sends malformed packets and replies.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel_fixtures.h"
#include "common/logger.h"
#include "pipeline/channel_client_connector.h"
#include "pipeline/channel_reader.h"
#include "pipeline/channel_server_connector.h"
#include "pipeline/channel_writer.h"
#include "pipeline/raw_writer.h"
#include "platform/net.h"
#include "stage_fixtures.h"
#include "support/test_util.h"
#include "worker/fake_service.h"
#include "worker/progress_reporter.h"

namespace {

using namespace channeltest;

// Runs the channel's sending and receiving stages over loopback, first joined to each other, then
// each alone against a raw socket that plays the other end byte by byte. A scripted source feeds
// blocks whose payload follows from their index, and a collecting sink checks that pattern and
// keeps flags, lengths and tags for comparison. Tests set up a context, chain the stages, start
// the head, wait for the chain's result and stop the stages before reading what they collected.
// Two smaller tests cover the bookkeeping of sequence numbers and of sectors, and a seeded random
// test feeds damaged streams to a real reader.
struct Spec {
  uint64_t index;
  uint32_t flags;
  Bytes key;           // KEY_DATA tag value; empty: no tag
  bool empty = false;  // no payload (a zero block as the zero filter passes it on)
};

// Pushes the given blocks (payload: byte i + k) once `go` is set, then ends its input.
class ScriptedSource : public IOWorker {
 public:
  // The stage's own queue serves as its pool. Four blocks name this stage as their owner, so at
  // most four are under way at once and a longer script has to reuse the ones that come back.
  ScriptedSource(std::shared_ptr<IOContext> ctx, std::vector<Spec> specs)
      : IOWorker(std::move(ctx)), specs_(specs) {
    for (int i = 0; i < 4; ++i) {
      IOBlock* b = IOBlock::Create(context_->sectors_per_block, context_->sector_size, this);
      queue_.push_back(b);
      ++pool_size_;
    }
  }
  // The thread uses the script and the flag declared in this class, so it must have ended before
  // those members are destroyed.
  ~ScriptedSource() override { StopThread(); }
  int Run() override {
    std::unique_lock<std::mutex> lk(lock_);
    size_t i = 0;
    while (context_->IsRunning() && i < specs_.size()) {
      if (!go.load() || queue_.empty()) {
        // Setting the flag wakes nobody, so the wait is bounded and the flag is looked at again
        // every 10 ms.
        wake_.wait_for(lk, std::chrono::milliseconds(10));
        continue;
      }
      IOBlock* b = PopFront();
      const Spec& s = specs_[i++];
      b->index = s.index;
      b->flags = s.flags;
      // An empty block has no payload but still states a full uncompressed length, which the
      // receiving side must get unchanged.
      b->length = s.empty ? 0 : b->capacity;
      b->uncompressed_length = b->capacity;
      // The pattern starts at the low byte of the index, so content delivered under a neighbouring
      // block's index is noticed: a block at 0x10 begins 0x10, 0x11, 0x12.
      for (uint64_t k = 0; k < b->length; ++k) b->data[k] = uint8_t(s.index + k);
      if (!s.key.empty()) b->SetTag("KEY_DATA", s.key.data(), uint32_t(s.key.size()));
      // The lock is dropped for the push, so that blocks can return to the queue in the meantime.
      lk.unlock();
      next_->Push(b);
      lk.lock();
    }
    lk.unlock();
    // Also reached when the job stops before the script is used up; the rest of the script is then
    // never sent.
    FinishRun(true);
    return 0;
  }
  std::atomic<bool> go{true};

 private:
  std::vector<Spec> specs_;
};

// Keeps what it sees, counts sectors into the record like a writer, and releases the block.
class CollectSink : public IOWorker {
 public:
  explicit CollectSink(std::shared_ptr<IOContext> ctx) : IOWorker(std::move(ctx)) {}
  ~CollectSink() override { StopThread(); }
  int Run() override { return RunStageLoop(); }
  BlockAction ProcessBlock(IOBlock* b) override {
    // Only a full-sized block can count as intact, so a zero block without payload is recorded as
    // not intact; its test compares the lengths instead.
    bool intact = b->length == kBlockBytes;
    for (uint64_t k = 0; intact && k < b->length; ++k) intact = b->data[k] == uint8_t(b->index + k);
    uint32_t key_length = 0;
    const uint8_t* key = b->FindTag("KEY_DATA", &key_length);
    {
      std::lock_guard<std::mutex> g(seen_lock);
      // A second delivery of the same index raises the count and overwrites the other fields, so
      // tests compare the count with 1 to catch duplicates.
      Seen& s = seen[b->index];
      s.count += 1;
      s.intact = intact;
      s.flags = b->flags;
      s.length = b->length;
      s.uncompressed = b->uncompressed_length;
      // The key is copied because the block goes back to its pool when this method returns.
      s.key = key ? Bytes(key, key + key_length) : Bytes();
    }
    // These sectors and this position travel back in the reader's replies, and the joined test
    // expects them in the sending side's record. The position is the first sector after the block.
    if (context_->progress)
      context_->progress->AddWritten(b->uncompressed_length / 512, b->index + kSectorsPerBlock, 0);
    return BlockAction::kRelease;
  }
  struct Seen {
    int count = 0;
    bool intact = false;
    uint32_t flags = 0;
    uint64_t length = 0, uncompressed = 0;
    Bytes key;
  };
  // Guards the map while the stage runs. The tests read the map without it, which is sound only
  // after the chain was stopped.
  std::mutex seen_lock;
  std::map<uint64_t, Seen> seen;
};

class ChannelStagesTest : public ChannelFixture {};

TEST_F(ChannelStagesTest, WriterToReaderDeliversEveryBlockWithTagsAndFlags) {
  for (uint16_t connections : {uint16_t(1), uint16_t(3)}) {
    SCOPED_TRACE(connections);
    DiskProgress sent_progress, received_progress;
    RunFlag send_run{1}, receive_run{1};
    auto send_ctx = Context(&sent_progress, &send_run);
    auto receive_ctx = Context(&received_progress, &receive_run);

    ServerConnector* listener = new ServerConnector(receive_ctx, "", 0, 0, 1, kBufferModeReceive);
    listener->SetToken(kToken.data(), kToken.size());
    auto* reader = new ChannelReader(receive_ctx, listener, 0, connections);
    reader->AddMetadataSlot("KEY_DATA", 128);
    auto* sink = new CollectSink(receive_ctx);
    reader->SetNext(sink);
    std::unique_ptr<IOWorker> receive_head(reader);
    // The receiving side starts first: port 0 lets the system choose, and the sender needs the
    // port that results from it.
    ASSERT_EQ(reader->Start(), 0);
    const uint16_t port = listener->Port();
    ASSERT_NE(port, 0);

    std::vector<Spec> specs;
    // Flags repeat every four blocks and keys every three, so within twelve blocks each kind of
    // flag occurs with and without a key. The payload is not really compressed or encrypted; the
    // channel only has to carry the bits.
    const uint32_t kinds[] = {0, kBlockSnappy, kBlockDeflate2, kBlockDeflate6 | kBlockEncrypted};
    for (uint64_t i = 0; i < 60; ++i)
      specs.push_back(
          {i * kSectorsPerBlock, kinds[i % 4], i % 3 == 0 ? Bytes(64, uint8_t(i)) : Bytes()});
    auto* source = new ScriptedSource(send_ctx, specs);
    auto* client = new ClientConnector(send_ctx, nullptr, kBufferModeSend, "127.0.0.1", port, false,
                                       std::string());
    client->SetToken(kToken.data(), kToken.size());
    auto* writer = new ChannelWriter(send_ctx, client, 0, connections);
    writer->AddMetadataName("KEY_DATA");
    // As in a worker, the writer's input comes from a stage thread other than the pool's owner.
    auto* middle = new stagetest::TestStage(send_ctx);
    source->SetNext(middle);
    middle->SetNext(writer);
    std::unique_ptr<IOWorker> send_head(source);
    ASSERT_EQ(source->Start(), 0);

    ASSERT_TRUE(WaitResult(*send_ctx));
    ASSERT_TRUE(WaitResult(*receive_ctx));
    EXPECT_EQ(send_ctx->ChainResult(), kChainOk) << FirstStatus(sent_progress) << Log();
    EXPECT_EQ(receive_ctx->ChainResult(), kChainOk) << FirstStatus(received_progress);
    // Both chains are stopped before the counters and the sink's map are read, so no stage thread
    // can still change them.
    send_head->Stop(false);
    receive_head->Stop(false);
    // The sequence runs across the connections rather than per connection, so the total is 60 with
    // one and with three.
    EXPECT_EQ(writer->Sequence(), 60u);
    EXPECT_EQ(writer->Acknowledged(), 60u);
    ASSERT_EQ(sink->seen.size(), 60u);
    for (const Spec& s : specs) {
      const auto& seen = sink->seen[s.index];
      EXPECT_EQ(seen.count, 1) << s.index;
      EXPECT_TRUE(seen.intact) << s.index;
      EXPECT_EQ(seen.flags, s.flags) << s.index;
      EXPECT_EQ(seen.key, s.key) << s.index;
    }
    // The sending side's record carries the receiving side's written sectors and position.
    EXPECT_EQ(sent_progress.transferred, 60 * kSectorsPerBlock);
    EXPECT_EQ(received_progress.transferred, 60 * kSectorsPerBlock);
    EXPECT_EQ(sent_progress.position, 60 * kSectorsPerBlock);
    // Strictly more than the payload, since each block also costs a 26-byte header.
    EXPECT_GT(sent_progress.wire_bytes, 60ull * kBlockBytes);
    // A completed channel leaves the receiving job running; only a stop or a failure may end it.
    EXPECT_TRUE(receive_ctx->IsRunning());
  }
  EXPECT_NE(Log().find("Status degrade has been sent..."), std::string::npos);
}

// A zero block without payload crosses as one: zero flag, no payload, its stated length, and
// no complaint about its framing entry.
TEST_F(ChannelStagesTest, ZeroBlocksWithoutPayloadArriveAsZeroBlocks) {
  DiskProgress sent_progress, received_progress;
  RunFlag send_run{1}, receive_run{1};
  auto send_ctx = Context(&sent_progress, &send_run);
  auto receive_ctx = Context(&received_progress, &receive_run);
  ServerConnector* listener = new ServerConnector(receive_ctx, "", 0, 0, 1, kBufferModeReceive);
  listener->SetToken(kToken.data(), kToken.size());
  auto* reader = new ChannelReader(receive_ctx, listener, 0, 1);
  reader->AddMetadataSlot("KEY_DATA", 128);
  auto* sink = new CollectSink(receive_ctx);
  reader->SetNext(sink);
  std::unique_ptr<IOWorker> receive_head(reader);
  ASSERT_EQ(reader->Start(), 0);
  // An ordinary block, then zero blocks without a key, with a key, and again without. The last
  // place goes to an empty block so that the finish may have to ride on a packet without payload.
  const std::vector<Spec> specs = {{0, 0, {}},
                                   {kSectorsPerBlock, kBlockZero, {}, true},
                                   {2 * kSectorsPerBlock, kBlockZero, Bytes(64, 7), true},
                                   {3 * kSectorsPerBlock, kBlockZero, {}, true}};
  auto* source = new ScriptedSource(send_ctx, specs);
  auto* client = new ClientConnector(send_ctx, nullptr, kBufferModeSend, "127.0.0.1",
                                     listener->Port(), false, std::string());
  client->SetToken(kToken.data(), kToken.size());
  auto* writer = new ChannelWriter(send_ctx, client, 0, 1);
  writer->AddMetadataName("KEY_DATA");
  source->SetNext(writer);
  std::unique_ptr<IOWorker> send_head(source);
  ASSERT_EQ(source->Start(), 0);
  ASSERT_TRUE(WaitResult(*send_ctx));
  ASSERT_TRUE(WaitResult(*receive_ctx));
  EXPECT_EQ(send_ctx->ChainResult(), kChainOk) << FirstStatus(sent_progress) << Log();
  EXPECT_EQ(receive_ctx->ChainResult(), kChainOk) << FirstStatus(received_progress);
  send_head->Stop(false);
  receive_head->Stop(false);
  ASSERT_EQ(sink->seen.size(), 4u);
  for (const Spec& s : specs) {
    const auto& seen = sink->seen[s.index];
    EXPECT_EQ(seen.count, 1) << s.index;
    EXPECT_EQ(seen.flags, s.flags) << s.index;
    EXPECT_EQ(seen.length, s.empty ? 0 : kBlockBytes) << s.index;
    EXPECT_EQ(seen.uncompressed, kBlockBytes) << s.index;
    EXPECT_EQ(seen.key, s.key) << s.index;
  }
  // One data block and three headers: the zeros cost 33 bytes each, 101 with a key record (and
  // an empty finish follows when the last block left before the input ended).
  const uint64_t packets = 26 + kBlockBytes + 33 + (26 + 3 + 8 + 64) + 33;
  // With 4096-byte blocks the sum is 4122 + 33 + 101 + 33 = 4289, or 4315 with a separate finish.
  // The keyed zero block needs no "ZERO" entry, because its key record already makes it longer
  // than a bare header.
  EXPECT_TRUE(sent_progress.wire_bytes == packets || sent_progress.wire_bytes == packets + 26)
      << sent_progress.wire_bytes;
  EXPECT_EQ(Log().find("Ignoring metadata"), std::string::npos) << Log();
}

// The order of the members matters: they are destroyed from the last to the first, so the head and
// its stages go while the context, run flag and progress record they use still exist.
struct WriterUnderTest {
  DiskProgress progress;
  RunFlag run{1};
  std::shared_ptr<IOContext> ctx;
  ScriptedSource* source = nullptr;
  ChannelWriter* writer = nullptr;
  std::unique_ptr<IOWorker> head;
};

// Builds the chain without starting it, so a test can still change the context or hold the source
// back. The head owns the source, and the two plain pointers are valid only as long as it lives.
// Channel number 7 is what the log shows as "07".
void MakeWriter(WriterUnderTest* w, std::shared_ptr<IOContext> ctx, std::vector<Spec> specs,
                uint16_t port) {
  w->ctx = std::move(ctx);
  w->source = new ScriptedSource(w->ctx, std::move(specs));
  auto* client = new ClientConnector(w->ctx, nullptr, kBufferModeLeave, "127.0.0.1", port, false,
                                     std::string());
  client->SetToken(kToken.data(), kToken.size());
  w->writer = new ChannelWriter(w->ctx, client, 7, 1);
  w->writer->AddMetadataName("KEY_DATA");
  w->source->SetNext(w->writer);
  w->head.reset(w->source);
}

TEST_F(ChannelStagesTest, WriterPacketsHaveTheGoldenBytes) {
  RawReaderPeer peer;
  WriterUnderTest w;
  const Bytes key = {1, 2, 3, 4, 5};
  MakeWriter(&w, Context(&w.progress, &w.run),
             {{0x10, kBlockSnappy | kBlockEncrypted, key},
              {0x18, kBlockZero, {}},
              {0x20, kBlockZero, {}, true}},
             peer.Port());
  w.ctx->idle_timeout_s = 1;  // a keepalive after half a second of silence
  // With the source held the connection falls silent, so the first packet after the handshake is
  // certain to be a keepalive.
  w.source->go = false;
  ASSERT_EQ(w.head->Start(), 0);
  ASSERT_TRUE(peer.AcceptAndAnswer());

  Bytes keepalive(26, 0);
  Put32(keepalive.data(), 0x4000001A);
  EXPECT_EQ(peer.Read(26), keepalive);
  // The keepalive gets an ordinary reply, type 1 in the top four bits, before the blocks are let
  // go.
  ASSERT_TRUE(SendAll(peer.fd, Reply(0x1000001C)));
  w.source->go = true;

  // Block 1: metadata entry then payload; snappy (1) and encrypted flags.
  const Bytes entry = Entry("KEY_DATA", key);
  Bytes first = peer.Read(26 + entry.size() + kBlockBytes);
  ASSERT_EQ(first.size(), 26 + entry.size() + kBlockBytes);
  // The entry is 3 + 8 + 5 = 16 bytes: the two lengths, the name and the key. The packet is
  // therefore 26 + 16 + 4096 = 4138 bytes, or 0x102A.
  const uint32_t length1 = uint32_t(26 + entry.size() + kBlockBytes);
  // Bit 28 is the encrypted flag and the 1 at bit 26 is snappy, which makes the first word
  // 0x1400102A. The top three bits stay 0, the command of a plain data block.
  Bytes expected = Header(0x14000000 | length1, 1, 0x10, kBlockBytes, uint16_t(entry.size()));
  expected.insert(expected.end(), entry.begin(), entry.end());
  for (uint32_t k = 0; k < kBlockBytes; ++k) expected.push_back(uint8_t(0x10 + k));
  EXPECT_EQ(first, expected);

  // Block 2: zero flag with a payload of its own, no metadata.
  Bytes second = peer.Read(26 + kBlockBytes);
  ASSERT_EQ(second.size(), 26 + kBlockBytes);
  // The zero flag is bit 25. This block had a payload, so the writer must send it although the
  // flag says the content is zero: 26 + 4096 = 0x101A.
  EXPECT_EQ(Get32(second.data()), 0x02000000u | (26 + kBlockBytes));
  // The sequence number sits at offset 4 and the sector index at offset 12, both eight bytes wide.
  EXPECT_EQ(Get64(second.data() + 4), 2u);
  EXPECT_EQ(Get64(second.data() + 12), 0x18u);

  // Block 3: a zero block without payload is never a 26-byte (command) packet: it carries
  // one empty "ZERO" entry, 33 bytes in all, its stated length kept. The last block carries
  // the finish command, or an empty finish follows it when the writer took it before the
  // input ended.
  Bytes third = peer.Read(33);
  ASSERT_EQ(third.size(), 33u);
  const uint32_t word = Get32(third.data());
  Bytes zero = Header(0x02000000u | 33, 3, 0x20, kBlockBytes, 7);
  const Bytes zero_entry = Entry("ZERO", {});
  zero.insert(zero.end(), zero_entry.begin(), zero_entry.end());
  // The real first word is copied into the expected packet because its command bits depend on
  // timing; the mask in the next check then covers everything except those three bits.
  Put32(zero.data(), word);
  EXPECT_EQ(word & 0x1FFFFFFF, 0x02000000u | 33);
  EXPECT_EQ(third, zero);
  // Command 0 means the writer sent this block before it knew the input had ended, so a bare
  // finish must follow. Command 3 means the block carried the finish itself.
  if ((word >> 29) == 0) {
    Bytes finish(26, 0);
    Put32(finish.data(), 0x6000001A);
    EXPECT_EQ(peer.Read(26), finish);
  } else {
    EXPECT_EQ(word >> 29, 3u);
  }
  // The reply acknowledges all three blocks but reports 16 sectors, not the 24 that were sent, so
  // the checks below can tell that the record takes its figures from the reply.
  ASSERT_TRUE(SendAll(peer.fd, Reply(0x2000001C, 3, 16, 0x20)));
  net::Shutdown(peer.fd, SHUT_WR);  // the writer's close drains until this side is done
  ASSERT_TRUE(WaitResult(*w.ctx));
  EXPECT_EQ(w.ctx->ChainResult(), kChainOk) << Log();
  EXPECT_EQ(w.progress.transferred, 16u);
  EXPECT_EQ(w.progress.position, 0x20u);
}

TEST_F(ChannelStagesTest, WriterRefusesBadRepliesWithTheirCodes) {
  struct Case {
    const char* name;
    bool before_blocks;  // the reply comes before any block was sent
    Bytes reply;
    uint16_t code;
    const char* log;
  };
  // An error reply has type 15 in the top four bits, the code in the next sixteen and the length
  // 28 in the lowest twelve: 0xF000301C carries code 3. The writer records that as 0x1003, while
  // 0x2006, printed as 8198, is recorded unchanged. The other rows contradict the two blocks sent:
  // five acknowledged, a total of one, a final reply ahead of the finish, or a length of 27.
  const std::vector<Case> cases = {
      {"error 3 from the peer", false, Reply(0xF000301C), 0x1003, "Received error (3)..."},
      {"error 0x2006 stays", false, Reply(0xF200601C), 0x2006, "Received error (8198)..."},
      {"more acked than sent", false, Reply(0x1000001C, 5), 0x1006,
       "Blocks missmatch: sent 2 vs. acked 5"},
      {"finished before the finish", true, Reply(0x2000001C), 0x1004,
       "Unexpected last ack received..."},
      {"reply length 27", false, Reply(0x1000001B), 0x1004,
       "Corrupted reply packet (0x1000001b)..."},
      {"total short of the blocks sent", false, Reply(0x2000001C, 1), 0x1006,
       "Lost blocks detected: 1, sent: 2..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawReaderPeer peer;
    WriterUnderTest w;
    MakeWriter(&w, Context(&w.progress, &w.run), {{0, 0, {}}, {8, 0, {}}}, peer.Port());
    // Holding the source guarantees that the final reply reaches the writer before any block or
    // finish has left.
    w.source->go = !c.before_blocks;
    ASSERT_EQ(w.head->Start(), 0);
    ASSERT_TRUE(peer.AcceptAndAnswer());
    if (!c.before_blocks) {
      // Both blocks are read before the reply goes out; otherwise the writer might have counted
      // fewer than two as sent and logged another number.
      Bytes packets = peer.Read(2 * (26 + kBlockBytes));
      ASSERT_EQ(packets.size(), 2 * (26 + kBlockBytes));
      // The second packet begins 26 + 4096 bytes in. If its command is 0 the finish comes as a
      // packet of its own and is taken off the socket here.
      if ((Get32(packets.data() + 26 + kBlockBytes) >> 29) == 0) peer.Read(26);  // the empty finish
    }
    ASSERT_TRUE(SendAll(peer.fd, c.reply));
    net::Shutdown(peer.fd, SHUT_WR);
    ASSERT_TRUE(WaitResult(*w.ctx));
    EXPECT_EQ(w.ctx->ChainResult(), kChainFailed);
    EXPECT_EQ(FirstStatus(w.progress), c.code);
    // Lets go of a source that the early-reply case still holds, before the chain is stopped.
    w.source->go = true;
    w.head->Stop(true);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }
}

TEST_F(ChannelStagesTest, StoppedWriterSendsCancelAndEndsOnTheErrorReply) {
  RawReaderPeer peer;
  WriterUnderTest w;
  MakeWriter(&w, Context(&w.progress, &w.run), {{0, 0, {}}}, peer.Port());
  // With no block to send, the cancel is the first packet the peer reads.
  w.source->go = false;
  ASSERT_EQ(w.head->Start(), 0);
  ASSERT_TRUE(peer.AcceptAndAnswer());
  // The job stops once the writer holds the connection (a stop during the handshake ends it).
  ASSERT_TRUE(testutil::WaitFor(
      [&] { return Log().find("Handshake done...") != std::string::npos; }, 10000))
      << Log();
  w.run.store(0);  // the job stops
  Bytes cancel(26, 0);
  // Command 4 in the top three bits with the length of a bare header, 26.
  Put32(cancel.data(), 0x8000001A);
  EXPECT_EQ(peer.Read(26), cancel);
  // The cancel is answered with an error reply of code 3, and that reply ends the writer's wait.
  ASSERT_TRUE(SendAll(peer.fd, Reply(0xF000301C)));
  net::Shutdown(peer.fd, SHUT_WR);
  ASSERT_TRUE(WaitResult(*w.ctx));
  EXPECT_EQ(w.ctx->ChainResult(), kChainFailed);
  // Only some failure is required here; the exact code is left open.
  EXPECT_NE(FirstStatus(w.progress), 0);
  w.head->Stop(true);
  EXPECT_NE(Log().find("[07:1] Cancel sent..."), std::string::npos) << Log();
}

// A reader listening for a raw writer, in front of a real RawWriter on a small image.
TEST_F(ChannelStagesTest, ReaderRefusesMalformedPacketsWithTheirCodes) {
  // One byte more than the 128 the reader's slot offers.
  const Bytes key129(129, 7);
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    uint16_t code;  // 0: the channel completes
    const char* log;
    uint16_t connections = 1;
    bool coverage = true;  // as a disk chain's reader
  };
  auto block = [](uint32_t command, uint64_t seq, uint64_t index) {
    return Packet(command, seq, index, {}, kBlockBytes, uint8_t(seq));
  };
  // The last block of the channel with its own flag bits, payload and stated length.
  auto stated = [](uint32_t flag_bits, uint32_t payload, uint32_t uncompressed) {
    // Command 3 makes it the last block. The stated length is separate from the payload: 512 bytes
    // of payload that claim 4096 still give a packet of 538 bytes, and only the length field
    // disagrees.
    Bytes b = Header(3u << 29 | flag_bits | (26 + payload), 1, 0, uncompressed, 0);
    b.insert(b.end(), payload, 1);
    return b;
  };
  Bytes finish = Header(0x6000001A, 0, 0, 0, 0);
  // A few rows by their numbers: a packet of 36 bytes has 10 left after the header but claims 20
  // of metadata; 4096 + 512 gives the 4608 in the log; index 1 << 20 lies far beyond the image's
  // 128 sectors. The half-over row takes sectors 8 to 15 first and then asks for 4 to 11, so 8 to
  // 11 would be written twice. With one connection a gap in the numbers is reported with the
  // missing number; with two, the missing block could still come on the other connection.
  const std::vector<Case> cases = {
      {"two blocks and a finish",
       {block(0, 1, 0), block(3, 2, 8)},
       0,
       "Status finished has been sent..."},
      {"oversized tag is skipped",
       {Packet(3, 1, 0, Entry("KEY_DATA", key129), kBlockBytes, 1)},
       0,
       "Ignoring metadata KEY_DATA (129 bytes)..."},
      {"unknown command",
       {Header(0xA000001A, 0, 0, 0, 0)},
       0x2004,
       "Unknown command received (0x00000005)..."},
      {"metadata beyond the packet",
       {Header(0x00000000 | 36, 1, 0, 0, 20)},
       0x2004,
       "Metadata size overflow (20)..."},
      {"payload beyond the block",
       {Packet(0, 1, 0, {}, kBlockBytes + 512, 1)},
       0x2004,
       "Block size overflow (4608)..."},
      {"length below a header",
       {Header(0x00000010, 1, 0, 0, 0)},
       0x2004,
       "Block size overflow (16)..."},
      {"entry shorter than its name",
       {Packet(0, 1, 0, Bytes{0, 4, 8, 'K', 'E', 'Y', '_'}, kBlockBytes, 1)},
       0x2004,
       "Invalid metadata record size(s)..."},
      {"sequence 1, 2, 4",
       {block(0, 1, 0), block(0, 2, 8), block(0, 4, 16)},
       0x2006,
       "Lost block detected: 3..."},
      {"block after the finish",
       {finish, block(0, 1, 0)},
       0x2004,
       "Data block on finished channel..."},
      {"cancel", {Header(0x8000001A, 0, 0, 0, 0)}, 3, "Cancel sent..."},
      {"block index past the end of the target", {block(3, 1, 1 << 20)}, 0x100E, "Error sent..."},
      {"sequence 1 never arrives, two connections",
       {block(3, 2, 8)},
       0x2006,
       "Lost block detected...",
       2},
      // A plain block's stated length is its payload's; only a coded block may differ.
      {"plain block claiming more than its payload",
       {stated(0, 512, kBlockBytes)},
       0x2004,
       "Block length mismatch (512, 4096)..."},
      {"plain block claiming less than its payload",
       {stated(0, kBlockBytes, 512)},
       0x2004,
       "Block length mismatch (4096, 512)..."},
      {"compressed block of another length reaches the writer",
       {stated(1u << 26, 512, kBlockBytes)},
       0x1001,
       "Error sent..."},
      // Encryption keeps a block's length: an encrypted-only block is checked like a plain one.
      {"encrypted block claiming more than its payload",
       {stated(1u << 28, 512, kBlockBytes)},
       0x2004,
       "Block length mismatch (512, 4096)..."},
      // A genuine block sent again under the number of another: its place was given already.
      {"first block again under the last one's number",
       {block(0, 1, 0), block(0, 2, 8), block(3, 3, 0)},
       0x2004,
       "Block 0x00000000 with sequence number: 3 was received before..."},
      {"a block half over an earlier one",
       {block(0, 1, 8), block(3, 2, 4)},
       0x2004,
       "Block 0x00000004 with sequence number: 2 was received before...",
       1},
      {"the same place on two connections",
       {block(0, 1, 0), block(3, 2, 0)},
       0x2004,
       "was received before...",
       2},
      {"blocks of a folder stream have no places",
       {block(0, 1, 0), block(3, 2, 0)},
       0,
       "Status finished has been sent...",
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir_ + "/target.img";
    // Each case starts from a fresh image of 64 KiB, which is 128 sectors or 16 blocks.
    std::ofstream(image, std::ios::binary | std::ios::trunc) << std::string(64 * 1024, '\0');
    DiskProgress progress;
    RunFlag run{1};
    auto ctx = Context(&progress, &run);
    auto* listener = new ServerConnector(ctx, "", 0, 0, 1, kBufferModeLeave);
    listener->SetToken(kToken.data(), kToken.size());
    listener->poll_period_ms = 50;
    // Even with two connections allowed the test opens only one, so those rows show what the
    // reader makes of a channel whose second connection never comes.
    auto* reader = new ChannelReader(ctx, listener, 0, c.connections);
    reader->AddMetadataSlot("KEY_DATA", 128);
    // Tracking is switched on before the start. Without it the reader takes two blocks for the
    // same place, as the folder row expects.
    if (c.coverage) {
      ASSERT_TRUE(reader->TrackCoverage());
    }
    reader->SetNext(new RawWriter(ctx, image, "", 0));
    std::unique_ptr<IOWorker> head(reader);
    ASSERT_EQ(reader->Start(), 0);

    int fd = ConnectRawWriter(listener->Port());
    ASSERT_GE(fd, 0);
    // The result is ignored because the reader may refuse an early packet and close while later
    // ones are still being sent.
    for (const Bytes& p : c.packets) SendAll(fd, p);
    const uint32_t last_word = FinalReplyWord(fd);
    if (c.code == 0) {
      EXPECT_EQ(last_word, 0x2000001Cu);
    } else {
      // The code moves up by twelve bits between type and length: 0x2004 gives the word
      // 0xF200401C.
      EXPECT_EQ(last_word, 0xF000001Cu | uint32_t(c.code) << 12);
    }
    net::Shutdown(fd, SHUT_WR);
    ASSERT_TRUE(WaitResult(*ctx));
    head->Stop(c.code != 0);
    // The chain is destroyed while the raw socket is still open, so its end does not depend on
    // this side closing first.
    head.reset();
    net::CloseSocket(fd);
    // The peer and the job's own record must name the same code.
    EXPECT_EQ(FirstStatus(progress), c.code);
    EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
  }
}

// What is left in the registry once every block came home decides whether a number is missing.
TEST(BlockRegistryTest, CompleteOnlyWithoutAGap) {
  struct Case {
    const char* name;
    std::vector<uint64_t> registered;
    std::vector<uint64_t> committed;
    bool complete;
  };
  // Complete means that the numbers run from 1 without a gap and that each registered one was
  // committed, in whatever order. No number at all is complete too. The rows starting at 2 or 3
  // are the subtle ones: everything registered came home, yet the channel's beginning is missing.
  const std::vector<Case> cases = {
      {"nothing received", {}, {}, true},
      {"one to four, all home", {1, 2, 3, 4}, {2, 1, 4, 3}, true},
      {"only the first, home", {1}, {1}, true},
      {"one still out", {1, 2, 3}, {1, 3}, false},
      {"three missing", {1, 2, 4}, {1, 2, 4}, false},
      {"the first missing, one block", {2}, {2}, false},
      {"the first two missing", {3, 4}, {3, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockRegistry registry(false, 100);
    // Number s gets the place s * 8 with a length of 8, so no two blocks touch the same sectors
    // and only the numbering is tested.
    for (uint64_t s : c.registered) ASSERT_EQ(registry.Register(1, s, s * 8, 8, nullptr), 0);
    for (uint64_t s : c.committed) ASSERT_EQ(registry.Commit(s), 0);
    EXPECT_EQ(registry.Complete(), c.complete);
  }
}

// Runs of taken sectors: a range is taken once, touching ranges merge.
TEST(BlockCoverageTest, EachSectorIsTakenOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> taken;  // first, sectors; all succeed
    uint64_t first, sectors;
    bool ok;
    size_t runs;  // after the last take
  };
  // The largest 64-bit number. Eight sectors from top - 3 would end beyond it and wrap to a small
  // number, so they are refused; from top - 8 they end exactly at it and are taken.
  const uint64_t top = ~0ull;
  // Ranges exclude their end: sectors 0 to 7 and a block at 8 only touch and merge into one run,
  // while a block at 7 shares one sector and is refused. Filling 8 to 15 between two runs leaves
  // one. An empty range succeeds even inside a taken run, and changes nothing.
  const std::vector<Case> cases = {
      {"first block", {}, 0, 8, true, 1},
      {"next block joins the run", {{0, 8}}, 8, 8, true, 1},
      {"block before joins the run", {{8, 8}}, 0, 8, true, 1},
      {"gap filled joins both", {{0, 8}, {16, 8}}, 8, 8, true, 1},
      {"apart stays apart", {{0, 8}}, 24, 8, true, 2},
      {"same block", {{0, 8}, {16, 8}}, 16, 8, false, 2},
      {"overlaps the end of one", {{0, 8}}, 7, 8, false, 1},
      {"overlaps the start of one", {{8, 8}}, 1, 8, false, 1},
      {"spans one", {{8, 8}}, 0, 24, false, 1},
      {"inside a merged run", {{0, 8}, {8, 8}}, 10, 2, false, 1},
      {"empty takes nothing", {{0, 8}}, 4, 0, true, 1},
      {"wraps the sector space", {}, top - 3, 8, false, 0},
      {"ends at the top", {}, top - 8, 8, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockCoverage coverage;
    for (const auto& t : c.taken) ASSERT_TRUE(coverage.Take(t.first, t.second));
    EXPECT_EQ(coverage.Take(c.first, c.sectors), c.ok);
    // Checked after refusals too: a refused take must leave the runs as they were, with no part of
    // the range added.
    EXPECT_EQ(coverage.Runs(), c.runs);
  }
}

// A packet that breaks off leaves its pool block behind; the next packet filled into that block
// must not inherit the first one's metadata.
TEST_F(ChannelStagesTest, ReaderReusesABrokenOffBlockWithoutItsTags) {
  DiskProgress progress;
  RunFlag run{1};
  auto ctx = Context(&progress, &run);
  // A pool that starts with one block and may not grow forces the second packet into the very
  // block the first one left half filled.
  ctx->initial_pool_size = 1;
  ctx->max_pool_size = 1;
  auto* listener = new ServerConnector(ctx, "", 0, 0, 1, kBufferModeLeave);
  listener->SetToken(kToken.data(), kToken.size());
  listener->poll_period_ms = 50;
  auto* reader = new ChannelReader(ctx, listener, 0, 1);
  reader->AddMetadataSlot("KEY_DATA", 128);
  auto* sink = new CollectSink(ctx);
  reader->SetNext(sink);
  std::unique_ptr<IOWorker> head(reader);
  ASSERT_EQ(reader->Start(), 0);

  int fd = ConnectRawWriter(listener->Port());
  ASSERT_GE(fd, 0);
  Bytes keyed = Packet(0, 1, 0, Entry("KEY_DATA", Bytes(64, 9)), kBlockBytes, 1);
  // The header and the whole key record still arrive, followed by 2048 of the 4096 payload bytes,
  // so the tag is already stored when the connection ends.
  keyed.resize(keyed.size() - kBlockBytes / 2);
  ASSERT_TRUE(SendAll(fd, keyed));
  net::Shutdown(fd, SHUT_WR);
  fakesvc::ReadBytes(fd, SIZE_MAX, 5000);  // until the reader gives the connection up
  net::CloseSocket(fd);

  fd = ConnectRawWriter(listener->Port());
  ASSERT_GE(fd, 0);
  // Sequence number 1 is used again: the broken-off block was never taken, so the reader must
  // still accept that number from the new connection.
  ASSERT_TRUE(SendAll(fd, Packet(3, 1, 0, {}, kBlockBytes, 0)));
  Bytes replies = fakesvc::ReadBytes(fd, SIZE_MAX, 5000);
  net::CloseSocket(fd);
  ASSERT_GE(replies.size(), 28u);
  // Several replies may have come; the last 28 bytes are the final one.
  EXPECT_EQ(Get32(replies.data() + replies.size() - 28), 0x2000001Cu);
  ASSERT_TRUE(WaitResult(*ctx));
  head->Stop(false);
  EXPECT_EQ(FirstStatus(progress), 0);
  ASSERT_EQ(sink->seen.size(), 1u);
  // A count of 1 shows that the half-received block never went down the chain.
  EXPECT_EQ(sink->seen[0].count, 1);
  EXPECT_TRUE(sink->seen[0].key.empty());
  EXPECT_EQ(sink->seen[0].flags, 0u);
  EXPECT_NE(Log().find("Closed (lost 2048 bytes)..."), std::string::npos) << Log();
}

// Random and mutated handshakes and packet streams from a raw socket into a real reader: it
// never crashes or hangs, accepts exactly the valid handshakes, answers only with well-formed
// replies, and ends cleanly or with one of the channel's own codes.
TEST_F(ChannelStagesTest, ReaderSurvivesRandomAndMutatedPackets) {
  // The codes a run may end with. Anything else, in a reply or in the record, fails the test.
  const std::set<uint16_t> reader_codes = {3, 0x2001, 0x2002, 0x2004, 0x2006, 0x201E};
  std::mt19937 rng(0x5EED);  // fixed: a failing run can be replayed
  // Gives 0 to n - 1, and n must not be 0. The stream's length can be passed because a stream has
  // at least one block.
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  // The loop ends after 120 runs or 12 seconds, whichever comes first, so a slow machine does
  // fewer runs instead of overrunning; the end of the test asks for at least 40.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  int runs = 0, accepted = 0, clean = 0;
  for (; runs < 120 && std::chrono::steady_clock::now() < deadline; ++runs) {
    SCOPED_TRACE("run " + std::to_string(runs));
    // A valid stream: blocks with and without tags, keepalives, a finish of either kind.
    Bytes stream;
    // Remembers where each packet's header begins, so that one mutation can aim at a header field
    // instead of an arbitrary byte.
    std::vector<size_t> starts;
    const uint64_t blocks = 1 + pick(4);
    for (uint64_t seq = 1; seq <= blocks; ++seq) {
      if (pick(3) == 0) {
        starts.push_back(stream.size());
        Bytes k = Header(0x4000001A, 0, 0, 0, 0);
        stream.insert(stream.end(), k.begin(), k.end());
      }
      Bytes metadata;
      if (pick(2)) {
        const char* names[] = {"KEY_DATA", "File-Metadata", ""};
        // Values have 0 to 199 bytes, so some exceed the 128-byte slot, and two of the three names
        // have no slot. All of these still belong to a valid stream, which the reader must
        // complete.
        Bytes e = Entry(names[pick(3)], Bytes(pick(200), uint8_t(seq)));
        metadata.insert(metadata.end(), e.begin(), e.end());
      }
      // In about half the runs the last block carries the finish; otherwise a bare finish packet
      // follows it.
      const bool last_block = seq == blocks && pick(2);
      starts.push_back(stream.size());
      Bytes p = Packet(last_block ? 3 : 0, seq, (seq - 1) * kSectorsPerBlock, metadata,
                       1 + pick(kBlockBytes), uint8_t(seq));
      // Byte 0 holds bits 24 to 31 of the word. The mask 0x1E lets through bits 25 to 28 only, so
      // the command above them and the length below them stay valid.
      p[0] |= uint8_t(pick(32) << 1 & 0x1E);  // zero, compression and encryption bits
      stream.insert(stream.end(), p.begin(), p.end());
      if (seq == blocks && !last_block) {
        starts.push_back(stream.size());
        Bytes f = Header(0x6000001A, 0, 0, 0, 0);
        stream.insert(stream.end(), f.begin(), f.end());
      }
    }
    const uint32_t mutation = pick(5);
    switch (mutation) {
      case 1:  // a few flipped bytes
        // XOR with 1 to 255 changes the byte each time, though two hits on the same place can
        // cancel out.
        for (uint32_t i = 1 + pick(8); i > 0; --i)
          stream[pick(uint32_t(stream.size()))] ^= uint8_t(1 + pick(255));
        break;
      case 2:  // cut short
        // The new length is below the old one, so at least one byte is lost, and possibly the
        // entire stream.
        stream.resize(pick(uint32_t(stream.size())));
        break;
      case 3:  // noise
        stream.resize(1 + pick(300));
        for (uint8_t& b : stream) b = uint8_t(rng());
        break;
      case 4: {  // a header field of one packet replaced
        const size_t at = starts[pick(uint32_t(starts.size()))];
        const uint32_t field = pick(3);
        // The three choices are the first word, the sequence number (0 to 7, often a repeat or a
        // gap) and one byte of the metadata size. A new value can equal the old one, so a mutated
        // stream may still be valid.
        if (field == 0) Put32(&stream[at], uint32_t(rng()));
        if (field == 1) Put64(&stream[at + 4], pick(8));
        if (field == 2) stream[at + 24 + pick(2)] = uint8_t(rng());
        break;
      }
      default:
        break;
    }
    Bytes hs = Handshake();
    if (pick(5) == 0)
      for (uint32_t i = 1 + pick(2); i > 0; --i)
        hs[pick(uint32_t(hs.size()))] ^= uint8_t(1 + pick(255));
    // What the listener must make of the handshake.
    const uint32_t word = Get32(hs.data());
    const size_t token_length = size_t(hs[6]) << 8 | hs[7];
    // The verdict is worked out from the bytes, since not each flip spoils a handshake: the rate
    // and bits 25 to 28 of the word are not looked at. The size checks come before the token
    // comparison, which keeps it from reading past the end of the handshake.
    const bool valid_handshake = (word >> 29) == 1 && (word & 0x1FFFFFF) == 26 + token_length &&
                                 token_length <= 64 && hs[4] == 0 && hs[5] == 1 &&
                                 token_length == kToken.size() && 26 + token_length <= hs.size() &&
                                 std::equal(kToken.begin(), kToken.end(), hs.begin() + 26);

    DiskProgress progress;
    RunFlag run{1};
    auto ctx = Context(&progress, &run);
    ctx->connection_retry_limit = 1;  // a lost connection ends the channel at once
    auto* listener = new ServerConnector(ctx, "", 0, 0, 1, kBufferModeLeave);
    listener->SetToken(kToken.data(), kToken.size());
    listener->poll_period_ms = 20;
    // Nobody else connects after a refused handshake, so the short limit is what ends those runs
    // quickly.
    listener->accept_limit_ms = 150;
    auto* reader = new ChannelReader(ctx, listener, 0, 1);
    reader->AddMetadataSlot("KEY_DATA", 128);
    auto* sink = new CollectSink(ctx);
    reader->SetNext(sink);
    std::unique_ptr<IOWorker> head(reader);
    ASSERT_EQ(reader->Start(), 0);
    int fd = ConnectTcp("127.0.0.1", listener->Port());
    ASSERT_GE(fd, 0);
    SendAll(fd, hs);
    const Bytes answer = fakesvc::ReadBytes(fd, 28, 5000);
    // Checked in both directions: a valid handshake must get exactly this answer, and an invalid
    // one must not.
    EXPECT_EQ(answer == Reply(0xE000001C), valid_handshake);
    if (answer.size() == 28) {
      ++accepted;
      SendAll(fd, stream);
      // Replies up to the final one; a stream that left the reader waiting for more bytes
      // goes quiet, and the half-close then ends it.
      Bytes replies;
      for (bool final_seen = false; !final_seen;) {
        // An untouched stream is sure of a final reply and gets up to 5 seconds for it. A mutated
        // one may leave the reader waiting for more bytes, so only a short silence is allowed
        // before the half-close.
        const Bytes r = fakesvc::ReadBytes(fd, 28, mutation == 0 ? 5000 : 100);
        replies.insert(replies.end(), r.begin(), r.end());
        // Ends on a short read, meaning silence or a closed connection, on type 2 for finished, or
        // on type 15 for an error.
        final_seen = r.size() < 28 || (Get32(r.data()) >> 28) == 2 || (Get32(r.data()) >> 28) == 15;
      }
      net::Shutdown(fd, SHUT_WR);
      const Bytes rest = fakesvc::ReadBytes(fd, SIZE_MAX, 8000);
      replies.insert(replies.end(), rest.begin(), rest.end());
      // A remainder would mean that a reply was cut off or that stray bytes were sent.
      EXPECT_EQ(replies.size() % 28, 0u);
      for (size_t at = 0; at + 28 <= replies.size(); at += 28) {
        const uint32_t w = Get32(&replies[at]);
        const uint32_t type = w >> 28;
        EXPECT_EQ(w & 0xFFF, 28u);
        EXPECT_TRUE(type == 1 || type == 2 || type == 3 || type == 4 || type == 15)
            << std::hex << w;
        if (type == 15) {
          // The cast drops the type bits and leaves the sixteen bits of the code: 0xF200401C
          // becomes 0x2004.
          EXPECT_EQ(reader_codes.count(uint16_t(w >> 12)), 1u) << std::hex << w;
        }
      }
      if (mutation == 0) {
        ASSERT_GE(replies.size(), 28u);
        EXPECT_EQ(Get32(&replies[replies.size() - 28]), 0x2000001Cu);
      }
    }
    net::CloseSocket(fd);
    // A reader that hangs is caught here, as no result arrives within the given time.
    ASSERT_TRUE(WaitResult(*ctx, 10));
    head->Stop(true);
    head.reset();
    const uint16_t code = FirstStatus(progress);
    EXPECT_TRUE(code == 0 || reader_codes.count(code) == 1) << std::hex << code;
    if (!valid_handshake) {
      // With the only peer refused, the wait for a connection runs into its limit, and this is the
      // code the record then holds.
      EXPECT_EQ(code, 0x201E);
    } else if (mutation == 0) {
      EXPECT_EQ(code, 0);
    }
    if (code == 0) ++clean;
  }
  RecordProperty("runs", runs);
  RecordProperty("accepted", accepted);
  RecordProperty("clean", clean);
  // The mix reached both sides of the listener and of the stream checks.
  EXPECT_GE(runs, 40);
  // The strict bounds make sure that the random mix contained accepted and refused handshakes, and
  // both completed and failed streams among the accepted ones.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, runs);
  EXPECT_GT(clean, 0);
  EXPECT_LT(clean, accepted);
}

}  // namespace
