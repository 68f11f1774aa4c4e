// The zip tests' shared ground: a TCP link that reassembles the streamed archive, a
// fixture with a scratch folder, and a reader of the finished central directory.
#pragma once

#include "common/zip_streamer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "common/zip_format.h"
#include "platform/net.h"
#include "spawned_tool.h"
#include "support/test_util.h"

namespace {

// Connects a ZipStreamer to a receiving thread over loopback TCP, so that a test writes entries on
// one side and finds the joined archive on disk. ZipTest's SetUp must run first, because ZipLink
// hands the global logger to its streamer. StreamTree and StreamFile feed files from disk into the
// streamer. Once Close has joined the reading thread, the archive file and the counters in
// Received are final, and CentralDirectory can turn the bytes into records to compare.
const char kPython[] = "/usr/bin/python3";
constexpr int kToolMs = 120000;

// Little-endian: the bytes 50 4B give 0x4B50. Each char passes through uint8_t because a signed FF
// would otherwise extend into the higher bits. The index is not checked, so the caller must know
// that both bytes exist.
inline uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
inline uint32_t Get32(const std::string& s, size_t at) {
  return Get16(s, at) | static_cast<uint32_t>(Get16(s, at + 2)) << 16;
}
inline uint64_t Get64(const std::string& s, size_t at) {
  return Get32(s, at) | static_cast<uint64_t>(Get32(s, at + 4)) << 32;
}

inline std::string Random(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// What the receiving end saw: every status, and the payloads joined in a file.
struct Received {
  size_t messages = 0;
  size_t dataMessages = 0;
  size_t keepAlives = 0;
  size_t largestPayload = 0;
  size_t lastPayload = 0;
  // Both flags start true and can only fall, so they also hold when nothing arrived; a test has to
  // check a count beside them.
  bool allInProgress = true;
  bool keepAliveHasProgress = true;
  std::string keepAliveId;
};

// A streamer over a real TCP connection, and the reader on its far end.
class ZipLink {
 public:
  explicit ZipLink(const std::string& archivePath) : path_(archivePath) {
    int lfd = -1;
    // Port 0 lets the kernel pick a free port. The connection completes in the listen backlog, so
    // one thread can connect first and accept afterwards.
    EXPECT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
    int cfd = -1;
    EXPECT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &cfd), 0);
    int sfd = testutil::AcceptWithin(lfd, 10000);
    close(lfd);
    sender_ = new SocketChannel(cfd);
    sender_->SetDrainLimit(5);
    receiver_ = new SocketChannel(sfd);
    receiver_->SetDrainLimit(0);
    status_.set_id("download-1");
    status_.set_state(PrimaryProtocol::STATE_ACCEPTED);
    streamer_.reset(new ZipStreamer(g_logger, sender_, &status_));
    // The reader has to run beside the writer: with nobody reading, a large archive would fill the
    // socket buffers and block the sender.
    reader_ = std::thread([this] { ReadAll(); });
  }
  ~ZipLink() {
    Close();
    delete sender_;
    delete receiver_;
  }
  ZipStreamer* streamer() { return streamer_.get(); }
  SocketChannel* sender() { return sender_; }
  SocketChannel* receiver() { return receiver_; }
  // Ends the stream and waits for the reader.
  const Received& Close() {
    // A joined thread is no longer joinable, so the destructor may call this again after a test
    // did. The streamer goes first because it still uses sender_; closing sender_ then ends the
    // reader's loop, without which join would not return.
    if (reader_.joinable()) {
      streamer_.reset();
      sender_->Close();
      reader_.join();
    }
    return got_;
  }

 private:
  void ReadAll() {
    std::ofstream out(path_, std::ios::binary);
    MessageReader reader(receiver_);
    PrimaryProtocol::Status st;
    for (;;) {
      // Result 11 retries without Reset, so the reader keeps its state between attempts; any other
      // non-zero result ends the loop.
      uint32_t r = ReceiveStatus(&reader, &st);
      if (r == 11) continue;
      if (r != 0) break;
      reader.Reset();
      ++got_.messages;
      if (st.state() != PrimaryProtocol::STATE_IN_PROGRESS) got_.allInProgress = false;
      if (st.has_payload()) {
        ++got_.dataMessages;
        got_.largestPayload = std::max(got_.largestPayload, st.payload().size());
        got_.lastPayload = st.payload().size();
        out.write(st.payload().data(), static_cast<std::streamsize>(st.payload().size()));
      } else {
        ++got_.keepAlives;
        got_.keepAliveId = st.id();
        got_.keepAliveHasProgress = got_.keepAliveHasProgress && st.has_progress();
      }
    }
    receiver_->Close();  // lets the sender's close finish at once
  }

  std::string path_;
  SocketChannel* sender_ = nullptr;
  SocketChannel* receiver_ = nullptr;
  PrimaryProtocol::Status status_;
  std::unique_ptr<ZipStreamer> streamer_;
  std::thread reader_;
  // Written by the reader thread without a lock, hence read only after the join in Close.
  Received got_;
};

// Feeds one file in 1 MiB pieces; holes are fed as zeros without being read.
inline int StreamFile(ZipStreamer* z, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  fstat(fd, &st);
  static const std::vector<char> zeros(1 << 20, 0);
  std::vector<char> buf(1 << 20);
  off_t pos = 0;
  int rc = 0;
  while (pos < st.st_size && rc == 0) {
    // Returns pos itself when pos already lies in data. With pos at 4096 and the next data at 3
    // MiB, the loop writes zeros of 1 MiB, 1 MiB and 1020 KiB before it reads again.
    off_t data = lseek(fd, pos, SEEK_DATA);
    if (data < 0) data = st.st_size;  // only a hole is left
    if (data > pos) {
      off_t n = std::min<off_t>(data - pos, static_cast<off_t>(zeros.size()));
      rc = z->Write(zeros.data(), static_cast<size_t>(n));
      pos += n;
      continue;
    }
    off_t hole = lseek(fd, pos, SEEK_HOLE);
    off_t n = std::min<off_t>(hole - pos, static_cast<off_t>(buf.size()));
    ssize_t r = pread(fd, buf.data(), static_cast<size_t>(n), pos);
    // A read of 0 bytes means the file shrank; counting it as an error keeps the loop from
    // spinning at the same pos.
    if (r <= 0) rc = -1;
    if (rc == 0) rc = z->Write(buf.data(), static_cast<size_t>(r));
    pos += r > 0 ? r : 0;
  }
  close(fd);
  if (rc == 0) rc = z->Write(nullptr, 0);
  return rc;
}

// Streams a folder tree, sorted, folders first; `declared` may lie about a file's size.
int StreamTree(ZipStreamer* z, const std::string& root, const std::string& rel,
               const std::function<int64_t(const std::string&, int64_t)>& declared) {
  std::vector<std::string> names;
  DIR* d = opendir((root + "/" + rel).c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  }
  // Closed before the recursion, so a deep tree does not pile up open directories.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    if (lstat((root + "/" + r).c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      if (z->BeginEntry((r + "/").c_str(), 0, st.st_mtime, true) != 0) return -1;
      if (StreamTree(z, root, r, declared) != 0) return -1;
      continue;
    }
    // Only BeginEntry sees the declared size; EndEntry gets the one from lstat.
    int64_t size = declared(r, st.st_size);
    if (z->BeginEntry(r.c_str(), size, st.st_mtime, false) != 0) return -1;
    if (size == 0) continue;
    if (StreamFile(z, root + "/" + r) != 0) return -1;
    if (z->EndEntry(r.c_str(), st.st_size) != 0) return -1;
  }
  return 0;
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zip_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    logger_.reset(new Logger((dir_ + "/test.log").c_str(), true, 0));
    logger_->Open();
    g_logger = logger_.get();
  }
  void TearDown() override {
    // The global pointer is cleared before its logger is destroyed, and the logger goes before the
    // folder that holds its file.
    g_logger = nullptr;
    logger_.reset();
    SpawnedTool rm({"/bin/rm", "-rf", dir_});
    rm.Finish(60000);
  }
  std::string Log() { return ReadWholeFile(dir_ + "/test.log"); }

  std::string dir_;
  std::unique_ptr<Logger> logger_;
};

// Splits a finished archive into its local entries, from the central directory.
struct CentralEntry {
  std::string name;
  uint16_t madeBy, need, flags, method;
  uint32_t crc, csize, usize, attrs, offset;
  std::string extra;
};

// `base` is the stream offset of the first byte in `zip`. Without an end record the result is
// empty. Sizes and offsets come back as stored, so the caller has to look up a 0xFFFFFFFF in
// `extra`.
inline std::vector<CentralEntry> CentralDirectory(const std::string& zip, uint64_t base = 0) {
  std::vector<CentralEntry> out;
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return out;
  uint64_t cdOffset = Get32(zip, end + 16);
  if (cdOffset == 0xFFFFFFFF) {
    size_t z64 = zip.rfind(std::string("PK\x06\x06", 4));
    cdOffset = Get64(zip, z64 + 48);
  }
  size_t p = static_cast<size_t>(cdOffset - base);
  // The walk stops at the first other signature and ignores the count in the end record, so a test
  // must check how many entries came back.
  while (p + 46 <= zip.size() && Get32(zip, p) == zipfmt::kCentralSig) {
    CentralEntry e;
    e.madeBy = Get16(zip, p + 4);
    e.need = Get16(zip, p + 6);
    e.flags = Get16(zip, p + 8);
    e.method = Get16(zip, p + 10);
    e.crc = Get32(zip, p + 16);
    e.csize = Get32(zip, p + 20);
    e.usize = Get32(zip, p + 24);
    uint16_t n = Get16(zip, p + 28), x = Get16(zip, p + 30);
    e.attrs = Get32(zip, p + 38);
    e.offset = Get32(zip, p + 42);
    e.name = zip.substr(p + 46, n);
    e.extra = zip.substr(p + 46 + n, x);
    out.push_back(e);
    p += 46 + n + x + Get16(zip, p + 32);
  }
  return out;
}

// Pretends that bytes were already sent, to reach offsets past 4 GiB without sending them. StartAt
// belongs before the first BeginEntry, so that the recorded offsets share one base.
class FarAlongZipStreamer : public ZipStreamer {
 public:
  using ZipStreamer::ZipStreamer;
  void StartAt(uint64_t offset) { stream_offset_ = offset; }
};

}  // namespace
