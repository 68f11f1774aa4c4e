// Raw block-channel packets and replies, a raw writer's connection to a listening reader, and
// fixtures with a debug log of their own, for tests of the channel stages and their connectors
// against real sockets.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "pipeline/channel_client_connector.h"
#include "pipeline/channel_server_connector.h"
#include "platform/net.h"
#include "stage_fixtures.h"
#include "support/test_util.h"
#include "worker/fake_service.h"
#include "worker/progress_reporter.h"

namespace channeltest {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t kSectorsPerBlock = 8;
constexpr uint32_t kBlockBytes = 8 * 512;
inline const std::string kToken = "stage-token";

inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

inline Bytes Reply(uint32_t word, uint64_t committed = 0, uint64_t written = 0, uint64_t next = 0) {
  Bytes b(28, 0);
  Put32(b.data(), word);
  Put64(b.data() + 4, committed);
  Put64(b.data() + 12, written);
  Put64(b.data() + 20, next);
  return b;
}

inline Bytes Header(uint32_t word, uint64_t sequence, uint64_t index, uint32_t uncompressed,
                    uint16_t metadata) {
  Bytes b(26, 0);
  Put32(b.data(), word);
  Put64(b.data() + 4, sequence);
  Put64(b.data() + 12, index);
  Put32(b.data() + 20, uncompressed);
  b[24] = uint8_t(metadata >> 8);
  b[25] = uint8_t(metadata);
  return b;
}

inline Bytes Packet(uint32_t command, uint64_t sequence, uint64_t index, const Bytes& metadata,
                    size_t payload, uint8_t fill) {
  const uint32_t length = uint32_t(26 + metadata.size() + payload);
  Bytes b =
      Header(command << 29 | length, sequence, index, uint32_t(payload), uint16_t(metadata.size()));
  b.insert(b.end(), metadata.begin(), metadata.end());
  b.insert(b.end(), payload, fill);
  return b;
}

inline Bytes Entry(const std::string& name, const Bytes& value) {
  const size_t length = 3 + name.size() + value.size();
  Bytes b = {uint8_t(length >> 8), uint8_t(length), uint8_t(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.insert(b.end(), value.begin(), value.end());
  return b;
}

using testutil::SendAll;

// The connection handshake with the test token, as a writer's connector sends it.
inline Bytes Handshake() {
  Bytes hs(26, 0);
  Put32(hs.data(), 0x20000000 | uint32_t(26 + kToken.size()));
  hs[5] = 1;
  hs[7] = uint8_t(kToken.size());
  hs.insert(hs.end(), kToken.begin(), kToken.end());
  return hs;
}

// A raw writer's connection to a listening reader, past the handshake; -1 when refused.
inline int ConnectRawWriter(uint16_t port) {
  int fd = ConnectTcp("127.0.0.1", port);
  if (fd < 0) return -1;
  if (!SendAll(fd, Handshake()) || fakesvc::ReadBytes(fd, 28, 5000) != Reply(0xE000001C)) {
    net::CloseSocket(fd);
    return -1;
  }
  return fd;
}

using testutil::ReadFile;

// The word of the reader's final reply (Finished or Error) on a raw connection; 0 when the
// connection ends without one.
inline uint32_t FinalReplyWord(int fd) {
  for (int i = 0; i < 20; ++i) {
    Bytes r = fakesvc::ReadBytes(fd, 28, 5000);
    if (r.size() != 28) break;
    const uint32_t word = Get32(r.data());
    if ((word >> 28) == 2 || (word >> 28) == 15) return word;
  }
  return 0;
}

// A raw reader: accepts the writer's connection and answers its handshake.
struct RawReaderPeer {
  int listen_fd = -1;
  int fd = -1;
  RawReaderPeer() { net::ListenTcp("127.0.0.1", 0, 1, &listen_fd); }
  ~RawReaderPeer() {
    net::CloseSocket(fd);
    net::CloseSocket(listen_fd);
  }
  uint16_t Port() const { return net::LocalPort(listen_fd); }
  bool AcceptAndAnswer() {
    fd = testutil::AcceptWithin(listen_fd, 10000);
    if (fd < 0) return false;
    Bytes hs = fakesvc::ReadBytes(fd, 26 + kToken.size(), 5000);
    if (hs.size() != 26 + kToken.size()) return false;
    return SendAll(fd, Reply(0xE000001C));
  }
  Bytes Read(size_t n) { return fakesvc::ReadBytes(fd, n, 5000); }
};

// A test with a temporary folder of its own and a debug log of every source in it.
class LoggedTest : public ::testing::Test {
 protected:
  explicit LoggedTest(const char* dir_prefix) : dir_prefix_(dir_prefix) {}
  void SetUp() override {
    net::IgnoreSigpipe();
    dir_ = fakesvc::MakeTempDir(dir_prefix_);
    ASSERT_FALSE(dir_.empty());
    log_path_ = dir_ + "/channel.log";
    logger_.reset(new Logger(log_path_.c_str(), true, 0));
    logger_->SetDebug(true);
    logger_->SetSources(0xFFFFFFFF);
    logger_->Open();
  }
  void TearDown() override {
    logger_.reset();
    fakesvc::Child rm("/bin/rm", {"-rf", dir_}, "/");
    rm.Wait(10000);
  }
  std::string Log() { return ReadFile(log_path_); }

  const char* dir_prefix_;
  std::string dir_, log_path_;
  std::unique_ptr<Logger> logger_;
};

class ChannelFixture : public LoggedTest {
 protected:
  ChannelFixture() : LoggedTest("chstage") {}
  void SetUp() override {
    LoggedTest::SetUp();
    timing_ = TimingBase::StartNow();
  }
  std::shared_ptr<IOContext> Context(DiskProgress* progress, RunFlag* running) {
    auto ctx = std::make_shared<IOContext>();
    ctx->logger = logger_.get();
    ctx->sectors_per_block = kSectorsPerBlock;
    ctx->sector_size = 512;
    ctx->initial_pool_size = 4;
    ctx->max_pool_size = 8;
    ctx->wait_timeout_ms = 50;
    ctx->pool_grow_wait_us = 1000;
    ctx->idle_timeout_s = 4;
    ctx->progress = progress;
    ctx->running = running;
    ctx->timing = &timing_;
    return ctx;
  }
  static bool WaitResult(const IOContext& ctx, int seconds = 20) {
    return stagetest::WaitResult(ctx, seconds);
  }
  static uint16_t FirstStatus(DiskProgress& p) {
    std::lock_guard<std::mutex> g(p.lock);
    return p.first_status;
  }
  TimingBase timing_;
};

// Connector tests: a context with a progress record and short waits, and a run flag.
class ConnectorTest : public LoggedTest {
 protected:
  ConnectorTest() : LoggedTest("chconn") {}
  void SetUp() override {
    LoggedTest::SetUp();
    ctx_ = std::make_shared<IOContext>();
    ctx_->logger = logger_.get();
    ctx_->wait_timeout_ms = 200;
    ctx_->progress = &progress_;
    ctx_->connect_attempts = 2;
  }

  DiskProgress progress_;
  std::shared_ptr<IOContext> ctx_;
  RunFlag run_{1};
};

// The first port of a block of `count` ports below the ephemeral range that are all free
// now, so parallel tests' outgoing connections cannot land in it; 0 when none is found.
inline uint32_t FreePortBlock(uint32_t count) {
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t first = 20000 + ((uint32_t(getpid()) + i * 97) % 1000) * 12;
    bool free = true;
    for (uint32_t p = first; free && p < first + count; ++p) {
      int fd = -1;
      free = net::ListenTcp("", uint16_t(p), 1, &fd) == 0 && fd >= 0;
      if (fd >= 0) net::CloseSocket(fd);
    }
    if (free) return first;
  }
  return 0;
}

}  // namespace channeltest
