// Two real workers move an image of text, zero and random blocks over the block channel with
// compression and source-side encryption, A to B and back to C: C equals A, and compressible
// data travels in fewer bytes. A receiver with other secrets fails the job and writes nothing.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <snappy.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "two_workers.h"

namespace {

using twoworkers::Worker;

constexpr uint64_t kChunk = 4ull << 20;  // the workers' block size
constexpr uint64_t kChunks = 6;
const char kDataToken[] = "codec-road-data-token";
const char kMasterKey[] = "a-master-key-of-at-least-forty-two-characters";

int RunTool(const std::vector<std::string>& args) {
  fakesvc::Child child(args[0], std::vector<std::string>(args.begin() + 1, args.end()), "/");
  return child.Wait(60000);
}

// Text, zero and random blocks in turn.
void MakeImage(const std::string& path, uint64_t chunks) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(5);
  std::string block(kChunk, '\0');
  for (uint64_t c = 0; c < chunks; ++c) {
    if (c % 3 == 0) {
      std::string line;
      for (size_t at = 0; at < kChunk; at += line.size()) {
        line =
            "block " + std::to_string(c) + " line " + std::to_string(at) + " of some plain text\n";
        block.replace(at, std::min(line.size(), kChunk - at), line.substr(0, kChunk - at));
      }
    } else if (c % 3 == 1) {
      std::fill(block.begin(), block.end(), '\0');
    } else {
      for (size_t at = 0; at < kChunk; at += 8) {
        uint64_t v = rng();
        memcpy(&block[at], &v, 8);
      }
    }
    out.write(block.data(), std::streamsize(kChunk));
  }
}

class BlockCodecEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSigpipe();
    dir_ = fakesvc::MakeTempDir("codec_e2e");
    ASSERT_FALSE(dir_.empty());
    MakeImage(dir_ + "/a.img", kChunks);
  }
  void TearDown() override { RunTool({"/bin/rm", "-rf", dir_}); }

  std::string WorkerDir(const std::string& name) {
    const std::string d = dir_ + "/" + name;
    mkdir(d.c_str(), 0700);
    mkdir((d + "/qm-logs").c_str(), 0700);
    return d;
  }

  PrimaryProtocol::Request Job(const std::string& id, uint32_t flags, bool sender,
                               const std::string& from, const std::string& to,
                               const std::string& master_key, uint16_t port) {
    PrimaryProtocol::Request job;
    job.set_id(id);
    job.set_type(kJobCommand16);
    job.set_flags(flags);
    job.set_token(kDataToken);
    auto* endpoint = sender ? job.mutable_source() : job.mutable_target();
    endpoint->mutable_raw()->set_type(0);
    auto* cipher = endpoint->mutable_cipher_params();
    cipher->set_master_key(master_key);
    cipher->set_backup_token("backup-7");
    auto* token = cipher->add_disk_tokens();
    token->set_disk_id(5);
    token->set_token("disk-token-5");
    auto* peer = job.add_proxies();
    peer->set_host("127.0.0.1");
    peer->set_port(9);
    peer->set_token(kDataToken);
    auto* pair = job.add_disks();
    pair->set_disk_id(5);
    pair->set_name("disk5");
    pair->set_source_device(sender ? from : "-");
    if (!sender) pair->set_target_device(to);
    pair->set_size(bytes_);
    pair->set_flags(port);
    return job;
  }

  struct Outcome {
    fakesvc::Record sent, received;
    long sender_rss_kib = 0, receiver_rss_kib = 0;
    double seconds = 0;  // from the workers' start to their end
  };
  // One transfer from `from` to a fresh zero image `to`, or onto `to` as it stands.
  Outcome Move(uint32_t flags, const std::string& from, const std::string& to,
               const std::string& receiver_key = kMasterKey, bool fresh_target = true) {
    Outcome o;
    if (fresh_target) {
      RunTool({"/bin/rm", "-f", to});
      EXPECT_EQ(RunTool({"/usr/bin/truncate", "-s", std::to_string(bytes_), to}), 0);
    }
    Worker sender, receiver;
    const auto t0 = std::chrono::steady_clock::now();
    sender.dir = WorkerDir("sender");
    receiver.dir = WorkerDir("receiver");
    EXPECT_TRUE(receiver.Start("job-b"));
    EXPECT_EQ(receiver.service->Send(Job("job-b", flags, false, from, to, receiver_key, 0)), 0u);
    const uint16_t port = receiver.WaitPort();
    EXPECT_NE(port, 0) << receiver.Log("job-b");
    receiver.Collect();
    EXPECT_TRUE(sender.Start("job-a"));
    EXPECT_EQ(sender.service->Send(Job("job-a", flags, true, from, to, kMasterKey, port)), 0u);
    sender.Collect();
    EXPECT_EQ(sender.Finish(), 14);
    EXPECT_EQ(receiver.Finish(), 14);
    o.sender_rss_kib = sender.child->MaxRssKib();
    o.receiver_rss_kib = receiver.child->MaxRssKib();
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!sender.records.empty()) o.sent = sender.records.back();
    if (!receiver.records.empty()) o.received = receiver.records.back();
    log_ = sender.Log("job-a") + receiver.Log("job-b");
    return o;
  }
  bool Same(const std::string& a, const std::string& b) {
    return RunTool({"/usr/bin/cmp", "-s", a, b}) == 0;
  }

  std::string dir_, log_;
  uint64_t bytes_ = kChunks * kChunk;
};

TEST_F(BlockCodecEndToEnd, EveryCompressionWithAndWithoutEncryptionThereAndBack) {
  struct Kind {
    const char* name;
    uint32_t bits;
  };
  for (const Kind k : {Kind{"snappy", 0}, Kind{"deflate 2", kCompressionDeflate2},
                       Kind{"deflate 6", kCompressionDeflate6}}) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (encrypt ? " + AES" : ""));
      const uint32_t flags =
          kBackupModeCopy | kFlagCompress | k.bits | (encrypt ? kFlagSourceEncryption : 0);
      Outcome there = Move(flags, dir_ + "/a.img", dir_ + "/b.img");
      EXPECT_EQ(there.sent.first_status, 0) << log_;
      EXPECT_EQ(there.received.first_status, 0) << log_;
      ASSERT_TRUE(Same(dir_ + "/a.img", dir_ + "/b.img")) << log_;
      // Zero blocks never travel; text blocks travel compressed: well below the image's bytes.
      EXPECT_LT(there.sent.wire_bytes, bytes_ / 2);
      Outcome back = Move(flags, dir_ + "/b.img", dir_ + "/c.img");
      EXPECT_EQ(back.received.first_status, 0) << log_;
      EXPECT_TRUE(Same(dir_ + "/a.img", dir_ + "/c.img")) << log_;
    }
  }
}

TEST_F(BlockCodecEndToEnd, ReceiverWithOtherSecretsWritesNothing) {
  const uint32_t flags = kBackupModeCopy | kFlagSourceEncryption;
  Outcome o = Move(flags, dir_ + "/a.img", dir_ + "/b.img", std::string(kMasterKey) + "-other");
  EXPECT_EQ(o.received.first_status, 15) << log_;
  EXPECT_EQ(o.sent.first_status, 0x100F) << log_;
  EXPECT_EQ(o.received.done, 0u);
  EXPECT_EQ(RunTool({"/usr/bin/truncate", "-s", std::to_string(bytes_), dir_ + "/zero.img"}), 0);
  EXPECT_TRUE(Same(dir_ + "/b.img", dir_ + "/zero.img"));
}

// Not a test: bench/block_road_bench.sh runs it on a 2 GiB image (BENCH_IMAGE_MIB to change) and
// reads the lines it prints.
TEST_F(BlockCodecEndToEnd, DISABLED_Throughput) {
  const char* mib_env = getenv("BENCH_IMAGE_MIB");
  const uint64_t chunks =
      std::max<uint64_t>(3, (mib_env ? strtoull(mib_env, nullptr, 10) : 2048) / 4);
  bytes_ = chunks * kChunk;
  MakeImage(dir_ + "/a.img", chunks);
  // Every case writes over one target in place, as onto a disk, and the unchanged run finds what
  // the full run wrote. A fresh file per case would make each case's speed depend on the one
  // before it: on a virtual machine that hands freed memory back to its host, the first touch of
  // memory freed a while ago is slow, and a case that wrote nothing leaves the next case to touch
  // the whole image afresh.
  EXPECT_EQ(RunTool({"/bin/cp", dir_ + "/a.img", dir_ + "/b.img"}), 0);
  RunTool({"/bin/sync"});  // the image's write-back must not weigh on the first case
  const double mib = double(bytes_) / (1 << 20);
  const char* cases_env =
      getenv("BENCH_CASES");  // a comma-separated choice of cases; all when unset
  const std::string cases = cases_env ? std::string(",") + cases_env + "," : "";
  const char* rounds_env = getenv("BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env ? atoi(rounds_env) : 1);
  // Every case and ceiling is measured once per round, each ceiling right after its cases, since
  // a shared machine's speed drifts within minutes; the medians are printed at the end.
  struct Figures {
    std::string key;
    bool is_ceiling = false;
    std::vector<double> speeds;
    uint64_t wire_bytes = 0;
    long sender_rss_kib = 0, receiver_rss_kib = 0;
    uint64_t allocated = 0;  // bytes the target holds on its file system after the case
  };
  std::vector<Figures> figures;
  auto figures_of = [&](const char* key, bool is_ceiling) -> Figures& {
    for (Figures& f : figures)
      if (f.key == key) return f;
    figures.push_back(Figures{key, is_ceiling, {}, 0, 0, 0, 0});
    return figures.back();
  };
  auto wanted = [&](const char* name) {
    return cases.empty() || cases.find(std::string(",") + name + ",") != std::string::npos;
  };
  auto timed = [&](const char* name, uint32_t flags) {
    if (!wanted(name)) return;
    if (getenv("BENCH_PROFILE")) flags |= 0x20000;  // the workers log each stage's time per block
    Outcome o = Move(flags, dir_ + "/a.img", dir_ + "/b.img", kMasterKey, false);
    EXPECT_EQ(o.sent.first_status, 0) << log_;
    Figures& f = figures_of(name, false);
    f.speeds.push_back(mib / o.seconds);
    f.wire_bytes = o.sent.wire_bytes;
    f.sender_rss_kib = std::max(f.sender_rss_kib, o.sender_rss_kib);
    f.receiver_rss_kib = std::max(f.receiver_rss_kib, o.receiver_rss_kib);
    struct stat st;
    if (stat((dir_ + "/b.img").c_str(), &st) == 0) f.allocated = uint64_t(st.st_blocks) * 512;
    if (getenv("BENCH_PROFILE")) printf("%s\n", log_.c_str());
  };
  // A ceiling: one core's speed at `work` over the image's blocks, timed without the reads.
  auto ceiling = [&](const char* name, const std::function<void(const std::string&)>& work) {
    std::ifstream in(dir_ + "/a.img", std::ios::binary);
    std::string block(kChunk, '\0');
    double seconds = 0;
    while (in.read(&block[0], std::streamsize(kChunk))) {
      auto t0 = std::chrono::steady_clock::now();
      work(block);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    figures_of(name, true).speeds.push_back(mib / seconds);
  };
  std::string out(snappy::MaxCompressedLength(kChunk) + 1024, '\0');
  auto sha512 = [&](const std::string& block) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(block.data(), block.size(), digest, &length, EVP_sha512(), nullptr);
  };
  auto snappy_1core = [&](const std::string& block) {
    size_t n = 0;
    snappy::RawCompress(block.data(), block.size(), &out[0], &n);
  };
  z_stream z{};
  deflateInit2(&z, 2, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto deflate_1core = [&](const std::string& block) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = uInt(block.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    deflateReset(&z);
  };

  for (int round = 0; round < rounds; ++round) {
    timed("raw", kBackupModeCopy);
    // Mode 0x00 full starts from an empty digest cache in every round.
    RunTool({"/bin/rm", "-rf", dir_ + "/sender"});
    timed("mode0_full", 0);
    timed("mode0_unchanged", 0);
    if (wanted("mode0_full") || wanted("mode0_unchanged")) ceiling("sha512_1core", sha512);
    timed("snappy", kBackupModeCopy | kFlagCompress);
    timed("snappy_aes", kBackupModeCopy | kFlagCompress | kFlagSourceEncryption);
    if (wanted("snappy") || wanted("snappy_aes")) ceiling("snappy_1core", snappy_1core);
    timed("deflate2", kBackupModeCopy | kFlagCompress | kCompressionDeflate2);
    if (wanted("deflate2")) ceiling("deflate2_1core", deflate_1core);
  }
  deflateEnd(&z);

  // What a copy must at most send: the non-zero blocks, and a header for each zero block.
  uint64_t zero_blocks = 0;
  for (uint64_t c = 0; c < chunks; ++c) zero_blocks += c % 3 == 1;
  printf("IMAGE %llu bytes %llu blocks %llu zero blocks\n", (unsigned long long)bytes_,
         (unsigned long long)chunks, (unsigned long long)zero_blocks);
  for (Figures& f : figures)
    if (!f.is_ceiling)
      printf("ALLOCATED %-22s %llu\n", f.key.c_str(), (unsigned long long)f.allocated);
  for (Figures& f : figures) {
    std::vector<double> sorted = f.speeds;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::string each;
    for (double v : f.speeds) each += " " + std::to_string(static_cast<int>(v));
    if (f.is_ceiling) {
      printf("CEILING %-22s %9.1f MiB/s  rounds%s\n", f.key.c_str(), median, each.c_str());
      continue;
    }
    printf(
        "RESULT %-22s %9.1f MiB/s  %llu wire bytes, peak RSS sender %ld KiB receiver %ld KiB "
        "rounds%s\n",
        f.key.c_str(), median, (unsigned long long)f.wire_bytes, f.sender_rss_kib,
        f.receiver_rss_kib, each.c_str());
  }
  fflush(stdout);
}

}  // namespace
