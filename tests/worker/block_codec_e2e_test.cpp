// Two real workers move an image of text, zero and random blocks over the block channel with
// compression and source-side encryption, A to B and back to C: C equals A, and compressible
// data travels in fewer bytes. A receiver with other secrets fails the job and writes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "two_workers.h"

namespace {

using twoworkers::Worker;

constexpr uint64_t kChunk = 4ull << 20;  // the workers' block size
constexpr uint64_t kChunks = 6;
constexpr uint64_t kBytes = kChunks * kChunk;
const char kDataToken[] = "codec-road-data-token";
const char kMasterKey[] = "a-master-key-of-at-least-forty-two-characters";

int RunTool(const std::vector<std::string>& args) {
  fakesvc::Child child(args[0], std::vector<std::string>(args.begin() + 1, args.end()), "/");
  return child.Wait(60000);
}

// Text, zero and random blocks in turn.
void MakeImage(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(5);
  std::string block(kChunk, '\0');
  for (uint64_t c = 0; c < kChunks; ++c) {
    if (c % 3 == 0) {
      std::string line;
      for (size_t at = 0; at < kChunk; at += line.size()) {
        line = "block " + std::to_string(c) + " line " + std::to_string(at) + " of some plain text\n";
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
    MakeImage(dir_ + "/a.img");
  }
  void TearDown() override { RunTool({"/bin/rm", "-rf", dir_}); }

  std::string WorkerDir(const std::string& name) {
    const std::string d = dir_ + "/" + name;
    mkdir(d.c_str(), 0700);
    mkdir((d + "/qm-logs").c_str(), 0700);
    return d;
  }

  PrimaryProtocol::Request Job(const std::string& id, uint32_t flags, bool sender, const std::string& from,
                               const std::string& to, const std::string& master_key, uint16_t port) {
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
    pair->set_size(kBytes);
    pair->set_flags(port);
    return job;
  }

  struct Outcome {
    fakesvc::Record sent, received;
  };
  // One transfer from `from` to a fresh zero image `to`.
  Outcome Move(uint32_t flags, const std::string& from, const std::string& to,
               const std::string& receiver_key = kMasterKey) {
    Outcome o;
    RunTool({"/bin/rm", "-f", to});
    EXPECT_EQ(RunTool({"/usr/bin/truncate", "-s", std::to_string(kBytes), to}), 0);
    Worker sender, receiver;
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
    if (!sender.records.empty()) o.sent = sender.records.back();
    if (!receiver.records.empty()) o.received = receiver.records.back();
    log_ = sender.Log("job-a") + receiver.Log("job-b");
    return o;
  }
  bool Same(const std::string& a, const std::string& b) { return RunTool({"/usr/bin/cmp", "-s", a, b}) == 0; }

  std::string dir_, log_;
};

TEST_F(BlockCodecEndToEnd, EveryCompressionWithAndWithoutEncryptionThereAndBack) {
  struct Kind {
    const char* name;
    uint32_t bits;
  };
  for (const Kind k : {Kind{"snappy", 0}, Kind{"deflate 2", kCompressionDeflate2}, Kind{"deflate 6", kCompressionDeflate6}}) {
    for (bool encrypt : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (encrypt ? " + AES" : ""));
      const uint32_t flags = kBackupModeCopy | kFlagCompress | k.bits | (encrypt ? kFlagSourceEncryption : 0);
      Outcome there = Move(flags, dir_ + "/a.img", dir_ + "/b.img");
      EXPECT_EQ(there.sent.first_status, 0) << log_;
      EXPECT_EQ(there.received.first_status, 0) << log_;
      ASSERT_TRUE(Same(dir_ + "/a.img", dir_ + "/b.img")) << log_;
      // Zero blocks never travel; text blocks travel compressed: well below the image's bytes.
      EXPECT_LT(there.sent.wire_bytes, kBytes / 2);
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
  EXPECT_EQ(RunTool({"/usr/bin/truncate", "-s", std::to_string(kBytes), dir_ + "/zero.img"}), 0);
  EXPECT_TRUE(Same(dir_ + "/b.img", dir_ + "/zero.img"));
}

}  // namespace
