// Progress records on a real loopback connection: layout, change marks,
// forced sends, buffer growth, would-block and partial writes.
#include <gtest/gtest.h>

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
    std::vector<uint8_t> bytes = ReadBytes(reader_fd, count * progress_record::kSize, 2000);
    EXPECT_EQ(bytes.size(), count * progress_record::kSize);
    std::vector<Record> out;
    for (size_t at = 0; at + progress_record::kSize <= bytes.size(); at += progress_record::kSize)
      out.push_back(Decode(bytes.data() + at));
    return out;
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
  std::string cmd = "/usr/bin/python3 -c \"import struct,sys; d=open(sys.argv[1],'rb').read(); "
                    "print(len(d), *struct.unpack('=IQQQQQQHHB', d))\" " + bin;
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
  { std::lock_guard<std::mutex> g(w.lock); w.TakeChangedLocked(); }
  w.Flush();
  EXPECT_EQ(w.transferred, 3u);
  EXPECT_EQ(w.position, 3u);
  EXPECT_TRUE(w.Changed());
  { std::lock_guard<std::mutex> g(w.lock); w.TakeChangedLocked(); }
  w.Flush();  // empty queue: nothing changes
  EXPECT_FALSE(w.Changed());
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

TEST(ProgressRecord, WouldBlockDropsAnUnforcedBatchAndAForcedOneIsCompleted) {
  Pair pair;
  int small = 65536;
  net::SetSocketBuffer(pair.writer_fd, false, small);
  net::SetSocketBuffer(pair.reader_fd, true, small);
  // Fill the connection until it accepts nothing more.
  std::vector<uint8_t> junk(4096, 0xEE);
  size_t filled = 0;
  while (true) {
    int64_t n = pair.channel->Write(junk.data(), junk.size());
    if (n < 0) {
      ASSERT_EQ(pair.channel->LastError(n), kChannelWouldBlock);
      break;
    }
    filled += static_cast<size_t>(n);
  }
  ProgressReporter reporter(nullptr);
  reporter.retry_pause_ms = 5;
  const uint32_t kCount = 20000;  // ~1.1 MB, far above the socket buffers
  for (uint32_t id = 0; id < kCount; ++id) Add(&reporter, id)->SetTotal(id + 1);
  reporter.Send(pair.channel.get(), false);  // nothing goes out; the batch is dropped
  EXPECT_FALSE(reporter.HasChanges());

  // Drain slowly on another thread while a forced send completes every record.
  std::vector<uint8_t> got;
  std::thread drain([&] {
    got = ReadBytes(pair.reader_fd, filled + kCount * progress_record::kSize, 20000);
  });
  reporter.Send(pair.channel.get(), true);
  drain.join();
  ASSERT_EQ(got.size(), filled + kCount * progress_record::kSize);
  for (size_t i = 0; i < filled; ++i) ASSERT_EQ(got[i], 0xEE) << i;
  for (uint32_t id = 0; id < kCount; ++id) {
    Record r = Decode(got.data() + filled + id * progress_record::kSize);
    ASSERT_EQ(r.disk_id, id);
    ASSERT_EQ(r.total, id + 1u);
  }
  EXPECT_TRUE(pair.Quiet());
}
