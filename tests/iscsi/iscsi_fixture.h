// Shared pieces of the iSCSI tests: a logged temp folder, PDU building and reading over raw
// sockets, and a real tgtd holding a file-backed LUN, stopped by its pid.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "common/secure_channel.h"
#include "common/spawned_tool.h"
#include "iscsi/pdu.h"
#include "iscsi/pdu_format.h"
#include "platform/coding.h"
#include "platform/net.h"
#include "support/test_util.h"
#include "worker/fake_service.h"

namespace iscsitest {

using Bytes = std::vector<uint8_t>;

constexpr char kPrefix[] = "iqn.2024-01.org.ferrovan:";

// Items "key=value" each ended by a NUL.
inline Bytes TextItems(const std::vector<std::string>& items) {
  Bytes b;
  for (const std::string& i : items) {
    b.insert(b.end(), i.begin(), i.end());
    b.push_back(0);
  }
  return b;
}

// Splits NUL-ended items; a trailing piece without NUL is kept as well.
inline std::vector<std::string> SplitItems(const uint8_t* data, size_t length) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < length; ++i) {
    if (data[i] == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(char(data[i]));
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

struct PduSpec {
  uint8_t opcode = ISCSI::kOpLogin | ISCSI::kImmediateBit;
  uint8_t flags = 0;
  uint16_t cid = 1;
  uint32_t cmdSn = 1;
  uint32_t taskTag = 0x10;
  uint8_t totalAhs = 0;
  uint8_t versionMin = 0;
  uint16_t tsih = 0;
  Bytes data;
  uint32_t announcedLength = 0xFFFFFFFF;  // data length in the header; default: data.size()
};

// Login flags: transit, CSG, NSG.
inline uint8_t LoginFlags(bool transit, uint8_t csg, uint8_t nsg) {
  return uint8_t((transit ? ISCSI::kFlagTransit : 0) | (csg << ISCSI::kCsgShift) | nsg);
}

inline Bytes BuildPdu(const PduSpec& s) {
  Bytes b(ISCSI::kBasicHeaderLength + size_t(s.totalAhs) * 4, 0);
  b[0] = s.opcode;
  b[1] = s.flags;
  b[3] = s.versionMin;
  b[4] = s.totalAhs;
  StoreBe24(&b[5], s.announcedLength == 0xFFFFFFFF ? uint32_t(s.data.size()) : s.announcedLength);
  b[8] = 0x40;  // ISID type
  StoreBe16(&b[14], s.tsih);
  StoreBe32(&b[16], s.taskTag);
  StoreBe16(&b[20], s.cid);
  StoreBe32(&b[24], s.cmdSn);
  b.insert(b.end(), s.data.begin(), s.data.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// Reads exactly n bytes within ms; false on close or time-out.
inline bool ReadExactly(int fd, uint8_t* out, size_t n, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  size_t got = 0;
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const ssize_t r = testutil::ReadWithin(fd, out + got, n - got, int(left.count()));
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// One whole PDU from the peer; empty on close or time-out.
inline Bytes ReadPdu(int fd, int ms = 10000) {
  Bytes b(ISCSI::kBasicHeaderLength);
  if (!ReadExactly(fd, b.data(), b.size(), ms)) return {};
  const ISCSI::PduView v = ISCSI::ViewPdu(b.data());
  b.resize(size_t(v.size));
  if (v.size > ISCSI::kBasicHeaderLength &&
      !ReadExactly(fd, b.data() + ISCSI::kBasicHeaderLength,
                   size_t(v.size) - ISCSI::kBasicHeaderLength, ms))
    return {};
  return b;
}

// True when the peer closes (read gives 0 or a reset) within ms, with nothing read first.
inline bool ClosedWithoutAnswer(int fd, int ms = 10000) {
  uint8_t byte;
  const ssize_t r = testutil::ReadWithin(fd, &byte, 1, ms);
  return r == 0 || (r < 0 && r != testutil::kReadTimedOut);
}

inline std::vector<std::string> DataItems(const Bytes& pdu) {
  const ISCSI::PduView v = ISCSI::ViewPdu(pdu.data());
  return SplitItems(pdu.data() + v.dataOffset, size_t(v.dataLength));
}

inline int Connect(uint16_t port) {
  int fd = -1;
  if (net::ConnectTcp("127.0.0.1", port, 5000, &fd) != 0) return -1;
  return fd;
}

// The TLS end of a proxy Ferrovan on accepted socket s, with the first request read from it;
// null when the handshake or a whole request did not come within 10 s.
inline std::unique_ptr<SecureChannel> AcceptProxyConnect(int s, const std::string& certificate,
                                                         PrimaryProtocol::Request* request) {
  std::unique_ptr<SecureChannel> tls(new SecureChannel(s, certificate.c_str()));
  tls->SetDrainLimit(0);
  tls->SetWaitLimits(5000, 1000);
  if (!tls->Accept()) return nullptr;
  MessageReader reader(tls.get());
  uint32_t rc;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    rc = ReceiveRequest(&reader, request);
  } while ((rc == 11 || rc == 4) && std::chrono::steady_clock::now() < until);
  if (rc != 0 || reader.HasBufferedData()) return nullptr;
  return tls;
}

// A temp folder with a debug log that is also the process log.
class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSigpipe();
    dir_ = fakesvc::MakeTempDir("iscsi");
    ASSERT_FALSE(dir_.empty());
    log_path_ = dir_ + "/test.log";
    logger_.reset(new Logger(log_path_.c_str(), true, 0));
    logger_->SetDebug(true);
    logger_->SetSources(0xFFFFFFFF);
    logger_->Open();
    g_logger = logger_.get();
  }
  void TearDown() override {
    g_logger = nullptr;
    logger_.reset();
    fakesvc::Child rm("/bin/rm", {"-rf", dir_}, "/");
    rm.Wait(10000);
  }
  std::string Log() { return testutil::ReadFile(log_path_); }

  std::string dir_, log_path_;
  std::unique_ptr<Logger> logger_;
};

// tgtd in the foreground on 127.0.0.1:port with its own control port, one target with a
// file-backed LUN 1; killed by pid when it goes.
class Tgtd {
 public:
  Tgtd(const std::string& dir, const std::string& targetName, uint64_t lunBytes) {
    image_ = dir + "/lun.img";
    log_ = dir + "/tgtd.log";
    FILE* f = fopen(image_.c_str(), "w");
    if (f) fclose(f);
    if (truncate64(image_.c_str(), off64_t(lunBytes)) != 0) return;
    // A daemon that does not come up (its port taken meanwhile) is replaced by another.
    bool ready = false;
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      Kill();
      port_ = testutil::FreePort();
      control_ = FreeControlNumber();
      // Its own messages go to a file of the test folder (a pipe nobody reads could fill up).
      daemon_.reset(
          new SpawnedTool({"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh",
                           log_, "/usr/sbin/tgtd", "-f", "-C", std::to_string(control_), "--iscsi",
                           "portal=127.0.0.1:" + std::to_string(port_)}));
      if (!daemon_->Started()) continue;
      // The control socket answers once tgtd is ready.
      ready = testutil::WaitFor([&] { return Admin({"--op", "show", "--mode", "target"}); }, 5000);
    }
    ok_ =
        ready && Admin({"--op", "new", "--mode", "target", "--tid", "1", "-T", targetName}) &&
        Admin({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", image_}) &&
        Admin({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"});
  }
  ~Tgtd() { Kill(); }
  bool Ok() const { return ok_; }
  uint16_t Port() const { return port_; }
  const std::string& Image() const { return image_; }
  std::string Output() const { return testutil::ReadFile(log_); }

 private:
  void Kill() {
    daemon_.reset();
    // A killed tgtd leaves its control socket and lock behind.
    if (control_ > 0) {
      const std::string base = "/var/run/tgtd/socket." + std::to_string(control_);
      unlink(base.c_str());
      unlink((base + ".lock").c_str());
    }
    control_ = 0;
  }

  // A control number (tgtd takes at most 32767) whose socket no other tgtd holds, so tgtadm
  // never reaches another one.
  static int FreeControlNumber() {
    for (int i = 0; i < 1000; ++i) {
      const int n =
          2000 +
          int((unsigned(getpid()) * 7919u + unsigned(i) * 104729u + unsigned(time(nullptr))) %
              30000u);
      struct stat st;
      const std::string base = "/var/run/tgtd/socket." + std::to_string(n);
      if (stat(base.c_str(), &st) != 0 && stat((base + ".lock").c_str(), &st) != 0) return n;
    }
    return 0;
  }

  bool Admin(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/sbin/tgtadm", "-C", std::to_string(control_), "--lld",
                                     "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedTool tool(argv, true);
    return tool.Finish(20000) == 0;
  }

  uint16_t port_ = 0;
  int control_ = 0;
  std::string image_;
  std::string log_;
  std::unique_ptr<SpawnedTool> daemon_;
  bool ok_ = false;
};

// Runs a libiscsi tool to its end; its exit status and merged output.
inline int RunTool(const std::vector<std::string>& argv, std::string* output, int ms = 120000) {
  SpawnedTool tool(argv, true);
  const int rc = tool.Finish(ms);
  if (output) *output = tool.Output();
  return rc;
}

}  // namespace iscsitest
