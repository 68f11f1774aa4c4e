// Progress records on a real loopback connection: layout, change marks,
// forced sends, buffer growth, would-block and partial writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/socket_channel.h"
#include "fake_service.h"
#include "worker/progress_reporter.h"

using namespace fakesvc;

namespace {

struct Pair {
  Pair() {
    EXPECT_TRUE(LoopbackPair(&writer_fd, &reader_fd));
    channel.reset(new SocketChannel(writer_fd));
    channel->SetDrainLimit(0);
  }
  ~Pair() {
    channel.reset();
    net::CloseSocket(reader_fd);
  }
  std::vector<Record> Read(size_t count) {
    std::vector<uint8_t> bytes = ReadBytes(reader_fd, count * progress_record::kSize, 10000);
    EXPECT_EQ(bytes.size(), count * progress_record::kSize);
    std::vector<Record> out;
    for (size_t at = 0; at + progress_record::kSize <= bytes.size(); at += progress_record::kSize)
      out.push_back(Decode(bytes.data() + at));
    return out;
  }
  // Runs `send` while another thread reads `count` records, so no send ever
  // depends on how much the kernel buffers for a peer that is not reading.
  template <typename Send>
  std::vector<Record> SendAndRead(Send send, size_t count) {
    std::vector<Record> got;
    std::thread reader([&] { got = Read(count); });
    send();
    reader.join();
    return got;
  }
  // True when nothing arrives within a short while.
  bool Quiet() { return ReadBytes(reader_fd, 1, 100).empty(); }
  int writer_fd = -1, reader_fd = -1;
  std::unique_ptr<SocketChannel> channel;
};

DiskProgress* Add(ProgressReporter* reporter, uint32_t id) {
  auto& slot = reporter->Find(id);
  if (!slot) slot.reset(new DiskProgress());
  return slot.get();
}

}  // namespace

TEST(ProgressRecord, LayoutIsPackedHostOrderAsAnotherReaderSeesIt) {
  Pair pair;
  ProgressReporter reporter(nullptr);
  DiskProgress* d = Add(&reporter, 0x01020304);
  {
    std::lock_guard<std::mutex> g(d->lock);
    d->total = 0x1112131415161718ull;
    d->skipped = 5;
    d->transferred = 0x100000000ull;
    d->wire_bytes = 0x2122232425262728ull;
    d->position = 0x3132333435363738ull;
    d->data_port = 0x4142;
    d->first_status = 0x100A;
    d->state = 0x1206;  // only the low byte is sent
    d->MarkChangedLocked();
  }
  reporter.Send(pair.channel.get(), false);
  std::vector<uint8_t> bytes = ReadBytes(pair.reader_fd, 57, 2000);
  ASSERT_EQ(bytes.size(), 57u);
  ASSERT_TRUE(pair.Quiet());

  // Decode with Python's struct module as an independent reader.
  std::string dir = MakeTempDir("progress");
  std::string bin = dir + "/record.bin";
  FILE* f = fopen(bin.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  std::string cmd =
      "/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
      "print(len(d), *struct.unpack('=IQQQQQQHHB', d))\" " +
      bin;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, p), nullptr);
  pclose(p);
  char expected[512];
  snprintf(expected, sizeof expected, "57 %u %llu %llu %llu 0 %llu %llu %u %u %u\n", 0x01020304u,
           0x1112131415161718ull, 0x100000005ull, 0x100000000ull, 0x2122232425262728ull,
           0x3132333435363738ull, 0x4142u, 0x100Au, 0x06u);
  EXPECT_STREQ(line, expected);
}

TEST(ProgressRecord, SentOnlyWhenChangedAndAllWhenForced) {
  Pair pair;
  ProgressReporter reporter(nullptr);
  // No records: nothing, even forced.
  reporter.Send(pair.channel.get(), true);
  EXPECT_TRUE(pair.Quiet());

  DiskProgress* a = Add(&reporter, 7);
  DiskProgress* b = Add(&reporter, 3);
  a->SetTotal(100);
  b->SetTotal(200);
  EXPECT_TRUE(reporter.HasChanges());
  reporter.Send(pair.channel.get(), false);
  auto first = pair.Read(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].disk_id, 3u);  // ascending disk id
  EXPECT_EQ(first[1].disk_id, 7u);
  EXPECT_FALSE(reporter.HasChanges());

  reporter.Send(pair.channel.get(), false);
  EXPECT_TRUE(pair.Quiet());

  a->Add(8, 16, 0);
  reporter.Send(pair.channel.get(), false);
  auto second = pair.Read(1);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].disk_id, 7u);
  EXPECT_EQ(second[0].transferred, 8u);
  EXPECT_EQ(second[0].position, 16u);
  EXPECT_TRUE(pair.Quiet());

  reporter.Send(pair.channel.get(), true);
  auto forced = pair.Read(2);
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(forced[0].total, 200u);
  EXPECT_EQ(forced[1].total, 100u);
  EXPECT_TRUE(pair.Quiet());
}

TEST(ProgressRecord, FirstStatusSkipsAndDeferral) {
  DiskProgress d;
  d.Add(4, 4, 17);
  d.Add(4, 8, 19);  // a second status does not replace the first
  d.RecordFirstError(33);
  EXPECT_EQ(d.first_status, 17);
  EXPECT_EQ(d.transferred, 8u);
  d.AddSkipped(10);
  EXPECT_EQ(d.skipped, 10u);
  d.uncounted_skips = 1;
  d.AddSkipped(10);
  EXPECT_EQ(d.skipped, 10u);

  // A deferral window holds pairs back until Flush.
  DiskProgress w;
  w.deferral_window = 2;
  w.Add(1, 1, 0);
  EXPECT_EQ(w.transferred, 0u);
  w.Add(2, 3, 0);
  EXPECT_EQ(w.transferred, 1u);
  {
    std::lock_guard<std::mutex> g(w.lock);
    w.TakeChangedLocked();
  }
  w.Flush();
  EXPECT_EQ(w.transferred, 3u);
  EXPECT_EQ(w.position, 3u);
  EXPECT_TRUE(w.Changed());
  {
    std::lock_guard<std::mutex> g(w.lock);
    w.TakeChangedLocked();
  }
  w.Flush();  // empty queue: nothing changes
  EXPECT_FALSE(w.Changed());
}

// What the stages report through the pipeline's interface lands in the record by its rules,
// with or without counted skips; every report marks the record changed.
TEST(ProgressRecord, StageReportsThroughTheChainInterface) {
  for (uint8_t uncounted : {0, 1}) {
    SCOPED_TRACE(int(uncounted));
    DiskProgress d;
    d.uncounted_skips = uncounted;
    ChainProgress* p = &d;
    auto changed = [&] {
      std::lock_guard<std::mutex> g(d.lock);
      return d.TakeChangedLocked();
    };
    p->StartSource(100, 8);  // the sectors before the start count even while skips are uncounted
    EXPECT_TRUE(changed());
    EXPECT_EQ(d.total, 100u);
    EXPECT_EQ(d.skipped, 8u);
    p->AddDropped(4, 12);
    EXPECT_EQ(d.skipped, uncounted ? 8u : 12u);
    EXPECT_EQ(d.position, uncounted ? 0u : 12u);
    p->AddWritten(8, 20, 0);
    EXPECT_TRUE(changed());
    uint64_t written = 0, position = 0;
    p->Processed(&written, &position);
    EXPECT_EQ(written, d.transferred + d.skipped);
    EXPECT_EQ(position, 20u);
    // The peer's acknowledgement sets the counts; its end fills the uncounted skips.
    p->SetAcknowledged(30, 40, false);
    EXPECT_EQ(d.transferred, 30u);
    EXPECT_EQ(d.position, 40u);
    p->SetAcknowledged(50, 60, true);
    EXPECT_EQ(d.skipped, uncounted ? 50u : 12u);
    p->AddWireBytes(7);
    p->SetDataPort(4444);
    EXPECT_EQ(d.wire_bytes, 7u);
    EXPECT_EQ(d.data_port, 4444);
    EXPECT_TRUE(changed());
    // A pending status becomes the first error once, and only while none is kept.
    EXPECT_FALSE(p->HasError());
    EXPECT_FALSE(p->TakePendingStatus());
    d.pending_status = 0x55;
    EXPECT_TRUE(p->HasError());
    EXPECT_TRUE(p->TakePendingStatus());
    p->RecordFirstError(0x66);
    EXPECT_EQ(p->FirstError(), 0x55);
  }
}

TEST(ProgressRecord, RecordsAddedAfterTheFirstSendGoInSeveralWrites) {
  Pair pair;
  ProgressReporter reporter(nullptr);
  Add(&reporter, 5)->SetTotal(1);
  reporter.Send(pair.channel.get(), false);  // buffer sized for one record
  ASSERT_EQ(pair.Read(1).size(), 1u);
  for (uint32_t id : {9u, 1u, 4u}) Add(&reporter, id)->SetTotal(id);
  reporter.Send(pair.channel.get(), true);
  auto all = pair.Read(4);
  ASSERT_EQ(all.size(), 4u);
  std::vector<uint32_t> ids;
  for (auto& r : all) ids.push_back(r.disk_id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 4, 5, 9}));
  EXPECT_TRUE(pair.Quiet());
}

// The real loopback channel, with would-blocks and short writes injected.
class StallingChannel : public DataChannel {
 public:
  explicit StallingChannel(DataChannel* real) : real_(real) {}
  int64_t Read(void* b, size_t n) override { return real_->Read(b, n); }
  int64_t Peek(void* b, size_t n) override { return real_->Peek(b, n); }
  int64_t Write(const void* b, size_t n) override {
    ++writes;
    if (would_block > 0 && writes > stall_from) {
      --would_block;
      last_injected_ = true;
      return -1;
    }
    last_injected_ = false;
    return real_->Write(b, std::min(n, max_write));
  }
  void Close() override { real_->Close(); }
  bool IsOpen() const override { return real_->IsOpen(); }
  bool HasPending() const override { return real_->HasPending(); }
  uint32_t LastError(int64_t r) const override {
    return last_injected_ ? kChannelWouldBlock : real_->LastError(r);
  }
  int NativeSocket() const override { return real_->NativeSocket(); }
  int would_block = 0;  // would-blocks to inject
  int stall_from = 0;   // ... once this many writes have been made
  size_t max_write = SIZE_MAX;
  int writes = 0;

 private:
  DataChannel* real_;
  bool last_injected_ = false;
};

TEST(ProgressRecord, WouldBlockDropsAnUnforcedBatchAndAForcedOneIsCompleted) {
  Pair pair;
  StallingChannel channel(pair.channel.get());
  ProgressReporter reporter(nullptr);
  reporter.retry_pause_ms = 1;
  reporter.stall_limit_ms = 5000;  // a fault fails the test instead of hanging it
  const uint32_t kCount = 200;
  for (uint32_t id = 0; id < kCount; ++id) Add(&reporter, id)->SetTotal(id + 1);

  // A would-block before anything went out drops the unforced batch.
  channel.would_block = 1;
  reporter.Send(&channel, false);
  EXPECT_EQ(channel.writes, 1);
  EXPECT_FALSE(reporter.HasChanges());
  EXPECT_TRUE(pair.Quiet());

  // A forced send rides out would-blocks and short writes to the last byte.
  channel.would_block = 3;
  channel.max_write = 1000;  // records split across writes
  auto got = pair.SendAndRead([&] { reporter.Send(&channel, true); }, kCount);
  ASSERT_EQ(got.size(), kCount);
  for (uint32_t id = 0; id < kCount; ++id) {
    ASSERT_EQ(got[id].disk_id, id);
    ASSERT_EQ(got[id].total, id + 1u);
  }
  EXPECT_TRUE(pair.Quiet());

  // An unforced batch that stalls after its first bytes is completed too.
  for (uint32_t id = 0; id < kCount; id += 2) Add(&reporter, id)->SetTotal(7);
  channel.max_write = 100;
  int before = channel.writes;
  channel.stall_from = before + 1;  // after the first 100 bytes
  channel.would_block = 2;
  auto half = pair.SendAndRead([&] { reporter.Send(&channel, false); }, kCount / 2);
  ASSERT_EQ(half.size(), kCount / 2);
  for (uint32_t k = 0; k < kCount / 2; ++k) ASSERT_EQ(half[k].disk_id, 2 * k);
  EXPECT_EQ(channel.would_block, 0);
  EXPECT_GT(channel.writes - before, 50);
  EXPECT_TRUE(pair.Quiet());
}

TEST(ProgressRecord, APeerThatTakesNothingEndsTheSendAfterTheStallLimit) {
  struct Case {
    const char* name;
    int ok_writes;      // writes that go through before the channel stays full
    bool closed_after;  // a half record went out: the channel must be ended
  };
  const Case cases[] = {
      {"nothing sent", 0, false},
      {"half a record sent", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    StallingChannel channel(pair.channel.get());
    ProgressReporter reporter(nullptr);
    reporter.retry_pause_ms = 1;
    reporter.stall_limit_ms = 50;
    for (uint32_t id = 0; id < 3; ++id) Add(&reporter, id)->SetTotal(id + 1);
    channel.max_write = 30;
    channel.stall_from = c.ok_writes;
    channel.would_block = 1 << 30;  // never drains
    reporter.Send(&channel, true);  // must return
    EXPECT_LT(channel.writes, 1000);
    EXPECT_EQ(channel.IsOpen(), !c.closed_after);
    EXPECT_EQ(ReadBytes(pair.reader_fd, 1000, 200).size(), static_cast<size_t>(30 * c.ok_writes));
  }
}
