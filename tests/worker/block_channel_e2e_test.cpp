// Two real `qm -r` workers, each driven by a stand-in service, move a disk image over the block
// channel: plain TCP and TLS with a pinned certificate, one to four connections, either side
// listening, with and without a bandwidth limit. The target must equal the source byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_service.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "support/test_certs.h"
#include "support/test_util.h"
#include "two_workers.h"

namespace {

constexpr uint64_t kChunk = 4ull << 20;  // the workers' block size
constexpr uint64_t kTailSectors = 7;     // a tail shorter than a block
const char kDataToken[] = "d4t4-t0k3n-for-the-channel";

using testcerts::ReadFile;

int RunTool(const std::string& program, const std::vector<std::string>& args,
            int timeout_ms = 60000) {
  fakesvc::Child child(program, args, "/");
  return child.Wait(timeout_ms);
}

// Random blocks, zero blocks, blocks repeating an earlier one, zero runs inside blocks and a tail.
void MakeImage(const std::string& path, uint64_t chunks, uint64_t tail) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buffer(kChunk / 8), repeated;
  uint64_t state = 0x9E3779B97F4A7C15ull ^ chunks;
  auto fill = [&](size_t words) {
    for (size_t i = 0; i < words; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      buffer[i] = state;
    }
  };
  for (uint64_t c = 0; c < chunks; ++c) {
    if (c % 7 == 3) {
      std::fill(buffer.begin(), buffer.end(), 0);
    } else if (c % 7 == 5 && !repeated.empty()) {
      buffer = repeated;
    } else {
      fill(buffer.size());
      std::fill(buffer.begin() + 1000, buffer.begin() + 9192, 0);  // a zero run inside the block
      if (repeated.empty()) repeated = buffer;
    }
    out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(kChunk));
  }
  fill(tail / 8);
  out.write(reinterpret_cast<const char*>(buffer.data()), std::streamsize(tail));
}

struct Case {
  const char* name;
  uint64_t chunks;
  uint32_t connections;
  bool tls;
  bool sender_listens;
  uint64_t limit;   // bytes per second, 0: none
  bool port_range;  // the listener gets a range whose first port is taken
  uint32_t sector_size = 512;
  bool fresh_target = false;  // the target image exists but is empty
  int strangers = 0;          // peers with a wrong token at the data port before the real one
};

// A stranger at a data port: the handshake with a token one byte off; true when the listener
// closes the connection without an answer.
bool StrangerRefused(uint16_t port) {
  std::string token = kDataToken;
  token.back() ^= 1;
  std::vector<uint8_t> hs(26, 0);
  const uint32_t word = 0x20000000u | uint32_t(26 + token.size());
  for (int i = 0; i < 4; ++i) hs[i] = uint8_t(word >> (24 - 8 * i));
  hs[5] = 1;
  hs[7] = uint8_t(token.size());
  hs.insert(hs.end(), token.begin(), token.end());
  int fd = -1;
  if (net::ConnectTcp("127.0.0.1", port, 5000, &fd) != 0) return false;
  const bool refused = testutil::SendAll(fd, hs) && fakesvc::ReadBytes(fd, 28, 10000).empty();
  net::CloseSocket(fd);
  return refused;
}

using Worker = twoworkers::Worker;

class BlockChannelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSigpipe();
    dir_ = fakesvc::MakeTempDir("blockchan_e2e");
    ASSERT_FALSE(dir_.empty());
    // One self-signed certificate for the listening side; the connecting side pins its digest.
    ASSERT_EQ(testcerts::MakeSelfSigned(dir_, "data-endpoint", dir_ + "/certificate.pem", nullptr),
              0);
    pin_ = testcerts::Sha256Pin(dir_ + "/cert.pem");
    ASSERT_FALSE(pin_.empty());
  }
  void TearDown() override { RunTool("/bin/rm", {"-rf", dir_}); }

  std::string WorkerDir(const std::string& name) {
    const std::string d = dir_ + "/" + name;
    mkdir(d.c_str(), 0700);
    mkdir((d + "/qm-logs").c_str(), 0700);
    std::ofstream(d + "/certificate.pem") << ReadFile(dir_ + "/certificate.pem");
    return d;
  }

  PrimaryProtocol::Request Job(const std::string& id, const Case& c, bool sender, uint64_t bytes,
                               uint16_t port) {
    PrimaryProtocol::Request job;
    job.set_id(id);
    job.set_type(kJobCommand16);
    job.set_flags(kBackupModeCopy | (c.tls ? kFlagDataTls : 0) |
                  (c.sender_listens ? kFlagReversed : 0));
    job.set_token(kDataToken);
    if (sender)
      job.mutable_source()->mutable_raw()->set_type(0);
    else
      job.mutable_target()->mutable_raw()->set_type(0);
    auto* peer = job.add_proxies();
    peer->set_host("127.0.0.1");
    peer->set_port(9);
    if (c.tls) peer->set_pin(pin_);
    peer->set_token(kDataToken);
    if (c.limit) peer->set_bandwidth(c.limit);
    auto* pair = job.add_disks();
    pair->set_disk_id(5);
    pair->set_name("disk5");
    pair->set_source_device(sender ? dir_ + "/source.img" : "-");
    if (!sender) pair->set_target_device(dir_ + "/target.img");
    pair->set_size(bytes);
    pair->set_sector_size(c.sector_size);
    if (sender) pair->set_block_sectors(uint32_t(kChunk / c.sector_size));
    pair->set_connections(c.connections);
    pair->set_flags(port);
    return job;
  }

  // Returns the seconds from the first job request to the end of both workers.
  double RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    double seconds = 0;
    RunCaseInto(c, &seconds);
    return seconds;
  }

  void RunCaseInto(const Case& c, double* elapsed) {
    const uint64_t bytes = c.chunks * kChunk + kTailSectors * c.sector_size;
    if (!keep_image_) MakeImage(dir_ + "/source.img", c.chunks, kTailSectors * c.sector_size);
    RunTool("/bin/rm", {"-f", dir_ + "/target.img"});
    ASSERT_EQ(RunTool("/usr/bin/truncate",
                      {"-s", std::to_string(c.fresh_target ? 0 : bytes), dir_ + "/target.img"}),
              0);
    // A small target that exists holds old data (0xFF) that the copy must replace, zeros included.
    if (!c.fresh_target && c.chunks <= 16)
      std::ofstream(dir_ + "/target.img", std::ios::binary | std::ios::trunc)
          << std::string(bytes, '\xFF');

    Worker sender, receiver;
    sender.dir = WorkerDir("sender");
    receiver.dir = WorkerDir("receiver");
    Worker& listener = c.sender_listens ? sender : receiver;
    Worker& connector = c.sender_listens ? receiver : sender;
    const bool listener_sends = c.sender_listens;
    const std::string listener_id = listener_sends ? "job-a" : "job-b";
    const std::string connector_id = listener_sends ? "job-b" : "job-a";

    ASSERT_TRUE(listener.Start(listener_id));
    PrimaryProtocol::Request listen_job = Job(listener_id, c, listener_sends, bytes, 0);
    int taken = -1;
    uint32_t first_port = 0;
    if (c.port_range) {
      // A block of 8 below the ephemeral range whose second port is free now; the first is
      // then held by us, so the walk must step past it.
      for (uint32_t i = 0; i < 200 && taken < 0; ++i) {
        first_port = 24000 + ((uint32_t(getpid()) + i * 131) % 1000) * 8;
        int probe = -1;
        if (net::ListenTcp("", uint16_t(first_port + 1), 1, &probe) != 0 || probe < 0) continue;
        net::CloseSocket(probe);
        if (net::ListenTcp("", uint16_t(first_port), 1, &taken) != 0) taken = -1;
      }
      ASSERT_GE(taken, 0) << "no free block of ports";
      listen_job.mutable_data_ports()->set_first_port(first_port);
      listen_job.mutable_data_ports()->set_last_port(first_port + 7);
    }
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(listener.service->Send(listen_job), 0u);
    const uint16_t port = listener.WaitPort();
    ASSERT_NE(port, 0) << listener.Log(listener_id);
    if (c.port_range) {
      EXPECT_EQ(port, first_port + 1);  // the taken first port was walked past
    }
    listener.Collect();
    for (int i = 0; i < c.strangers; ++i) EXPECT_TRUE(StrangerRefused(port)) << i;

    ASSERT_TRUE(connector.Start(connector_id));
    ASSERT_EQ(connector.service->Send(Job(connector_id, c, !listener_sends, bytes, port)), 0u);
    connector.Collect();

    const int sender_exit = sender.Finish();
    const int receiver_exit = receiver.Finish();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    *elapsed = seconds;
    net::CloseSocket(taken);
    EXPECT_EQ(sender_exit, 14) << sender.Log("job-a");
    EXPECT_EQ(receiver_exit, 14) << receiver.Log("job-b");
    ASSERT_FALSE(sender.records.empty());
    ASSERT_FALSE(receiver.records.empty());
    const fakesvc::Record& sent = sender.records.back();
    const fakesvc::Record& received = receiver.records.back();
    EXPECT_EQ(sent.first_status, 0) << sender.Log("job-a");
    EXPECT_EQ(received.first_status, 0) << receiver.Log("job-b");
    const uint64_t sectors = bytes / c.sector_size;
    EXPECT_EQ(sent.total, sectors);
    EXPECT_EQ(sent.done, sectors);
    // The sender counts its zero blocks as skipped and reports the receiving side's written
    // sectors as transferred: the other blocks. A zero block costs a header on the wire, not
    // its bytes, and still reads as zeros on the target (old bytes there included).
    uint64_t zero_blocks = 0;
    for (uint64_t k = 0; k < c.chunks; ++k) zero_blocks += k % 7 == 3;
    const uint64_t zero_sectors = zero_blocks * (kChunk / c.sector_size);
    const uint64_t blocks = c.chunks + 1;
    EXPECT_EQ(sent.transferred, received.done);
    EXPECT_EQ(sent.transferred, sectors - zero_sectors);
    EXPECT_GT(sent.wire_bytes, sent.transferred * c.sector_size);
    EXPECT_LE(sent.wire_bytes, sent.transferred * c.sector_size + 64 * blocks);
    uint64_t previous = 0;
    for (const auto& r : sender.records) {
      EXPECT_GE(r.transferred, previous);
      previous = r.transferred;
    }
    EXPECT_EQ(RunTool("/usr/bin/cmp", {"-s", dir_ + "/source.img", dir_ + "/target.img"}), 0)
        << "target differs";
    if (c.limit) {
      EXPECT_GE(seconds, 0.75 * double(bytes) / double(c.limit));
    }
  }

  std::string dir_;
  std::string pin_;
  bool keep_image_ = false;
};

TEST_F(BlockChannelEndToEnd, OneGibibyteOverFourConnections) {
  RunCase({"1 GiB, 4 connections, plain TCP, receiver listens", 256, 4, false, false, 0, false});
}

TEST_F(BlockChannelEndToEnd, SmallImagesAcrossTheMatrix) {
  const std::vector<Case> cases = {
      {"1 connection, TLS, receiver listens on a range", 16, 1, true, false, 0, true},
      {"2 connections, TLS, sender listens, limited", 16, 2, true, true, 48ull << 20, false},
      {"4 connections, plain, sender listens", 16, 4, false, true, 0, false},
      {"1 connection, plain, receiver listens, limited", 16, 1, false, false, 32ull << 20, false},
  };
  for (const Case& c : cases) RunCase(c);
}

// A disk of 4096-byte sectors, and a restore into an image file that exists but is still empty:
// the receiver takes the sender's blocks whatever its own block size, and writes up to the
// disk's size from the request.
TEST_F(BlockChannelEndToEnd, LargeSectorsAndAFreshEmptyTarget) {
  const std::vector<Case> cases = {
      {"4096-byte sectors, receiver listens", 8, 1, false, false, 0, false, 4096},
      {"4096-byte sectors, 2 connections, sender listens", 8, 2, false, true, 0, false, 4096},
      {"fresh empty target", 8, 1, false, false, 0, false, 512, true},
      {"fresh empty target, TLS, 4096-byte sectors", 8, 2, true, false, 0, false, 4096, true},
  };
  for (const Case& c : cases) RunCase(c);
}

// A job cancelled while its channel still waits for the peer ends at once: a listening receiver
// and a sender whose connect attempt hangs on a full accept queue (each waits minutes on its
// own).
// More strangers at the listener's data port than a channel has connection retries: each is
// closed unanswered and the real peer still gets in, plain and under TLS, either side listening.
TEST_F(BlockChannelEndToEnd, StrangersAtTheDataPortDoNotEndTheJob) {
  const Case cases[] = {
      {"receiver listens", 2, 1, false, false, 0, false, 512, false, 5},
      {"sender listens, TLS", 2, 1, true, true, 0, false, 512, false, 5},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST_F(BlockChannelEndToEnd, CancelBeforeThePeerConnectsEndsTheWorker) {
  const Case c = {"cancel", 2, 1, false, false, 0, false};
  const uint64_t bytes = c.chunks * kChunk + kTailSectors * 512;
  MakeImage(dir_ + "/source.img", c.chunks, kTailSectors * 512);
  ASSERT_EQ(RunTool("/usr/bin/truncate", {"-s", std::to_string(bytes), dir_ + "/target.img"}), 0);
  // A peer that never answers a connect: its one queue place is taken.
  int full = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 0, &full), 0);
  int filler = -1;
  ASSERT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(full), 5000, &filler), 0);
  for (bool sender : {false, true}) {
    SCOPED_TRACE(sender ? "connecting sender" : "listening receiver");
    Worker w;
    w.dir = WorkerDir(sender ? "sender" : "receiver");
    const std::string id = sender ? "job-a" : "job-b";
    ASSERT_TRUE(w.Start(id));
    ASSERT_EQ(w.service->Send(Job(id, c, sender, bytes, sender ? net::LocalPort(full) : 0)), 0u);
    if (sender) {
      auto first = w.service->ReadRecords(1, 10000);  // the chain has started
      ASSERT_EQ(first.size(), 1u);
      w.records.push_back(first[0]);
    } else {
      ASSERT_NE(w.WaitPort(), 0) << w.Log(id);
    }
    const auto cancelled = std::chrono::steady_clock::now();
    ASSERT_TRUE(w.service->SendCancelByte());
    // The worker's last records, then its end of the master channel.
    w.service->ReadRecordsUntilClosed(100000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
    // The waits themselves last a minute or more; a cancel ends them within about a second.
    EXPECT_LT(seconds, 15.0) << w.Log(id);
    w.service->CloseChannel();
    EXPECT_EQ(w.child->Wait(20000), 14) << w.Log(id);
  }
  net::CloseSocket(filler);
  net::CloseSocket(full);
}

TEST_F(BlockChannelEndToEnd, ReceiverKilledMidRunFailsTheSender) {
  // Slow enough that the receiver's first acknowledgement (after 10 s) comes mid-run.
  const Case c = {"killed", 16, 1, false, false, 4ull << 20, false};
  const uint64_t bytes = c.chunks * kChunk + kTailSectors * 512;
  MakeImage(dir_ + "/source.img", c.chunks, kTailSectors * 512);
  ASSERT_EQ(RunTool("/usr/bin/truncate", {"-s", std::to_string(bytes), dir_ + "/target.img"}), 0);
  Worker sender, receiver;
  sender.dir = WorkerDir("sender");
  receiver.dir = WorkerDir("receiver");
  ASSERT_TRUE(receiver.Start("job-b"));
  ASSERT_EQ(receiver.service->Send(Job("job-b", c, false, bytes, 0)), 0u);
  const uint16_t port = receiver.WaitPort();
  ASSERT_NE(port, 0);
  ASSERT_TRUE(sender.Start("job-a"));
  ASSERT_EQ(sender.service->Send(Job("job-a", c, true, bytes, port)), 0u);
  // Wait for committed progress on the sending side, then kill the receiver.
  bool progressed = false;
  for (int i = 0; i < 100 && !progressed; ++i) {
    auto more = sender.service->ReadRecords(1, 10000);
    if (more.empty()) break;
    sender.records.push_back(more[0]);
    progressed = more[0].transferred > 0;
  }
  ASSERT_TRUE(progressed);
  ASSERT_EQ(kill(receiver.child->Pid(), SIGKILL), 0);
  sender.Collect();
  EXPECT_EQ(sender.Finish(), 14);
  EXPECT_EQ(receiver.Finish(), 128 + SIGKILL);
  const fakesvc::Record& last = sender.records.back();
  EXPECT_EQ(last.first_status, 0x201E) << sender.Log("job-a");
  EXPECT_LT(last.transferred, bytes / 512);
  EXPECT_NE(RunTool("/usr/bin/cmp", {"-s", dir_ + "/source.img", dir_ + "/target.img"}), 0);
}

// Not a test: bench/block_channel_bench.sh runs it and reads the lines it prints.
TEST_F(BlockChannelEndToEnd, DISABLED_Throughput) {
  const uint64_t chunks = 256;
  const uint64_t bytes = chunks * kChunk + kTailSectors * 512;
  MakeImage(dir_ + "/source.img", chunks, kTailSectors * 512);
  keep_image_ = true;

  // A plain loopback TCP copy of the same file, for comparison.
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  const auto started = std::chrono::steady_clock::now();
  testutil::JoiningThread sender([&] {
    int fd = -1;
    if (net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &fd) != 0) return;
    std::ifstream in(dir_ + "/source.img", std::ios::binary);
    std::vector<char> buffer(kChunk);
    while (in) {
      in.read(buffer.data(), std::streamsize(buffer.size()));
      const size_t n = size_t(in.gcount());
      for (size_t at = 0; at < n;) {
        int64_t w = net::Send(fd, buffer.data() + at, n - at);
        if (w <= 0) break;
        at += size_t(w);
      }
    }
    net::CloseSocket(fd);
  });
  int s = testutil::AcceptWithin(lfd, 10000);
  ASSERT_GE(s, 0);
  {
    std::ofstream out(dir_ + "/plain.img", std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(kChunk);
    int64_t n;
    while ((n = net::Recv(s, buffer.data(), buffer.size())) > 0) out.write(buffer.data(), n);
  }
  sender.join();
  const double plain =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  net::CloseSocket(s);
  net::CloseSocket(lfd);
  EXPECT_EQ(RunTool("/usr/bin/cmp", {"-s", dir_ + "/source.img", dir_ + "/plain.img"}), 0);

  const double one = RunCase({"bench, 1 connection", chunks, 1, false, false, 0, false});
  const double four = RunCase({"bench, 4 connections", chunks, 4, false, false, 0, false});
  const double mib = double(bytes) / (1 << 20);
  printf("image %.0f MiB\n", mib);
  printf("plain loopback TCP copy: %8.1f MiB/s\n", mib / plain);
  printf("block channel, 1 conn  : %8.1f MiB/s (job start to both workers' exit)\n", mib / one);
  printf("block channel, 4 conns : %8.1f MiB/s (job start to both workers' exit)\n", mib / four);
}

}  // namespace
