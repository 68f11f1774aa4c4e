// ZipStreamer end to end: a real folder tree goes out as status payloads over
// TCP, is reassembled, and must satisfy unzip, zipinfo and Python's zipfile.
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

const char kPython[] = "/usr/bin/python3";
constexpr int kToolMs = 120000;

uint16_t Get16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}
uint32_t Get32(const std::string& s, size_t at) { return Get16(s, at) | static_cast<uint32_t>(Get16(s, at + 2)) << 16; }
uint64_t Get64(const std::string& s, size_t at) { return Get32(s, at) | static_cast<uint64_t>(Get32(s, at + 4)) << 32; }

std::string Random(size_t n, uint32_t seed) {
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
  bool allInProgress = true;
  bool keepAliveHasProgress = true;
  std::string keepAliveId;
};

// A streamer over a real TCP connection, and the reader on its far end.
class ZipLink {
 public:
  explicit ZipLink(const std::string& archivePath) : path_(archivePath) {
    int lfd = -1;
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
  Received got_;
};

// Feeds one file in 1 MiB pieces; holes are fed as zeros without being read.
int StreamFile(ZipStreamer* z, const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  fstat(fd, &st);
  static const std::vector<char> zeros(1 << 20, 0);
  std::vector<char> buf(1 << 20);
  off_t pos = 0;
  int rc = 0;
  while (pos < st.st_size && rc == 0) {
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
    g_logger = nullptr;
    logger_.reset();
    SpawnedTool rm({"/bin/rm", "-rf", dir_});
    rm.Finish(60000);
  }
  std::string Log() { return ReadWholeFile(dir_ + "/test.log"); }

  std::string dir_;
  std::unique_ptr<Logger> logger_;
};

const char kCheckBig[] =
    "import sys,zipfile\n"
    "z=zipfile.ZipFile(sys.argv[1])\n"
    "src=open(sys.argv[2],'rb')\n"
    "with z.open(sys.argv[3]) as f:\n"
    "  while True:\n"
    "    a=f.read(1<<22); b=src.read(1<<22)\n"
    "    if a!=b: print('differs'); sys.exit(1)\n"
    "    if not a: break\n"
    "print('equal')\n";

// Reads an archive strictly forward, as a reader of a stream must: each local header's own
// ZIP64 extra says how wide its data descriptor's sizes are; the descriptor must match the data.
const char kStreamCheck[] =
    "import sys, zlib, struct\n"
    "f = open(sys.argv[1], 'rb')\n"
    "pending = b''\n"
    "def need(n):\n"
    "    global pending\n"
    "    while len(pending) < n:\n"
    "        more = f.read(1 << 16)\n"
    "        if not more:\n"
    "            sys.exit('archive ends early')\n"
    "        pending += more\n"
    "    out, pending = pending[:n], pending[n:]\n"
    "    return out\n"
    "entries = 0\n"
    "while True:\n"
    "    sig, = struct.unpack('<I', need(4))\n"
    "    if sig == 0x02014B50:\n"
    "        break\n"
    "    if sig != 0x04034B50:\n"
    "        sys.exit('no local header at entry %d: %08x' % (entries, sig))\n"
    "    ver, flags, method, when, crc, csize, usize, nlen, xlen = struct.unpack('<HHHIIIIHH', need(26))\n"
    "    name = need(nlen)\n"
    "    extra = need(xlen)\n"
    "    zip64, i = False, 0\n"
    "    while i + 4 <= len(extra):\n"
    "        hid, hlen = struct.unpack('<HH', extra[i:i + 4])\n"
    "        zip64 = zip64 or hid == 1\n"
    "        i += 4 + hlen\n"
    "    entries += 1\n"
    "    if not flags & 8:\n"
    "        need(csize)\n"
    "        continue\n"
    "    d = zlib.decompressobj(-15)\n"
    "    crc, size, consumed = 0, 0, 0\n"
    "    while not d.eof:\n"
    "        if not pending:\n"
    "            pending = f.read(1 << 16)\n"
    "            if not pending:\n"
    "                sys.exit('archive ends inside %r' % name)\n"
    "        chunk, pending = pending, b''\n"
    "        data = d.decompress(chunk)\n"
    "        crc = zlib.crc32(data, crc)\n"
    "        size += len(data)\n"
    "        pending = d.unused_data\n"
    "        consumed += len(chunk) - len(pending)\n"
    "    wide = 8 if zip64 else 4\n"
    "    dsig, dcrc = struct.unpack('<II', need(8))\n"
    "    dcsize = int.from_bytes(need(wide), 'little')\n"
    "    dusize = int.from_bytes(need(wide), 'little')\n"
    "    if dsig != 0x08074B50 or dcrc != crc or dcsize != consumed or dusize != size:\n"
    "        sys.exit('descriptor of %r does not match its data' % name)\n"
    "print('streamed %d entries' % entries)\n";

TEST_F(ZipTest, FolderTreeWithSparseFileOver4GiBPassesZipTools) {
  const std::string src = dir_ + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  for (const char* d : {"/docs", "/a", "/a/b", "/a/b/c", "/empty_dir", "/Ünïcødé"}) {
    ASSERT_EQ(mkdir((src + d).c_str(), 0755), 0);
  }
  WriteWholeFile(src + "/docs/readme.txt", std::string(5000, 'r') + "\nthe end\n");
  WriteWholeFile(src + "/docs/empty.txt", "");
  WriteWholeFile(src + "/Ünïcødé/日本語.txt", "こんにちは\n");
  WriteWholeFile(src + "/a/b/c/deep.bin", Random(200000, 1));
  const std::string big = src + "/big.sparse";
  const off_t bigSize = (off_t{1} << 32) + 8192;
  {
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, bigSize - 4), 4);
    close(fd);
  }

  // Archive "a" declares true sizes; archive "b" declares 1 byte for the big
  // file (it grew while being read), which must still come out as ZIP64, for a
  // streaming reader as well.
  Received gotA, gotB;
  int rcA = -1, rcB = -1;
  testutil::JoiningThread a([&] {
    ZipLink link(dir_ + "/a.zip");
    rcA = StreamTree(link.streamer(), src, "", [](const std::string&, int64_t s) { return s; });
    if (rcA == 0) rcA = link.streamer()->Finish("tree");
    gotA = link.Close();
  });
  testutil::JoiningThread b([&] {
    ZipLink link(dir_ + "/b.zip");
    link.streamer()->BeginEntry("first.txt", 3, time(nullptr), false);
    link.streamer()->Write("abc", 3);
    link.streamer()->Write(nullptr, 0);
    link.streamer()->EndEntry("first.txt", 3);
    rcB = link.streamer()->BeginEntry("big.sparse", 1, time(nullptr), false);
    if (rcB == 0) rcB = StreamFile(link.streamer(), big);
    if (rcB == 0) rcB = link.streamer()->EndEntry("big.sparse", 1);
    if (rcB == 0) rcB = link.streamer()->Finish("");
    gotB = link.Close();
  });
  a.join();
  b.join();
  ASSERT_EQ(rcA, 0) << Log();
  ASSERT_EQ(rcB, 0) << Log();
  EXPECT_TRUE(gotA.allInProgress);
  EXPECT_LE(gotA.largestPayload, ZipStreamer::kChunkSize);
  EXPECT_GT(gotA.dataMessages, 100u);

  const std::string za = dir_ + "/a.zip", zb = dir_ + "/b.zip", out = dir_ + "/out";
  // The checks run side by side: each of them inflates 4 GiB.
  // Info-ZIP shows UTF-8 names only under a UTF-8 locale.
  const std::vector<std::string> utf8 = {"/usr/bin/env", "LC_ALL=C.UTF-8"};
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), utf8.begin(), utf8.end());
    return argv;
  };
  SpawnedTool unzipA(with({"/usr/bin/unzip", "-t", za}), true);
  SpawnedTool unzipB(with({"/usr/bin/unzip", "-t", zb}), true);
  SpawnedTool pyA({kPython, "-m", "zipfile", "-t", za}, true);
  SpawnedTool bigA({kPython, "-c", kCheckBig, za, big, "big.sparse"}, true);
  SpawnedTool bigB({kPython, "-c", kCheckBig, zb, big, "big.sparse"}, true);
  SpawnedTool streamA({kPython, "-c", kStreamCheck, za}, true);
  SpawnedTool streamB({kPython, "-c", kStreamCheck, zb}, true);
  SpawnedTool info(with({"/usr/bin/zipinfo", "-v", za}), true);
  // Info-ZIP 6.0 reads names of MS-DOS-made entries in the OEM code page even under the
  // UTF-8 flag, so the tree is extracted with Python's reader, which honours the flag.
  SpawnedTool extract({kPython, "-c",
                       "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n"
                       "z.extractall(sys.argv[2],[n for n in z.namelist() if n!='big.sparse'])",
                       za, out},
                      true);
  EXPECT_EQ(info.Finish(kToolMs), 0) << info.Output();
  EXPECT_NE(info.Output().find("4294975488 bytes"), std::string::npos);  // the big file's size
  EXPECT_NE(info.Output().find("a/b/c/deep.bin"), std::string::npos);
  EXPECT_EQ(extract.Finish(kToolMs), 0) << extract.Output();
  for (auto* t : {&unzipA, &unzipB, &pyA, &bigA, &bigB, &streamA, &streamB}) {
    EXPECT_EQ(t->Finish(kToolMs), 0) << t->Output();
  }
  EXPECT_NE(streamB.Output().find("streamed 2 entries"), std::string::npos) << streamB.Output();
  EXPECT_NE(unzipA.Output().find("No errors detected"), std::string::npos) << unzipA.Output();
  EXPECT_NE(bigB.Output().find("equal"), std::string::npos);

  SpawnedTool diff({"/usr/bin/diff", "-r", "-x", "big.sparse", src, out}, true);
  EXPECT_EQ(diff.Finish(kToolMs), 0) << diff.Output();
  struct stat st;
  EXPECT_EQ(stat((out + "/empty_dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Splits a finished archive into its local entries, from the central directory.
struct CentralEntry {
  std::string name;
  uint16_t madeBy, need, flags, method;
  uint32_t crc, csize, usize, attrs, offset;
  std::string extra;
};

std::vector<CentralEntry> CentralDirectory(const std::string& zip, uint64_t base = 0) {
  std::vector<CentralEntry> out;
  size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return out;
  uint64_t cdOffset = Get32(zip, end + 16);
  if (cdOffset == 0xFFFFFFFF) {
    size_t z64 = zip.rfind(std::string("PK\x06\x06", 4));
    cdOffset = Get64(zip, z64 + 48);
  }
  size_t p = static_cast<size_t>(cdOffset - base);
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

class FarAlongZipStreamer : public ZipStreamer {
 public:
  using ZipStreamer::ZipStreamer;
  void StartAt(uint64_t offset) { streamOffset_ = offset; }
};

TEST_F(ZipTest, EntryRecordsByDeclaredSizeAndOptions) {
  const std::string path = dir_ + "/records.zip";
  const uint8_t localExtra[] = {0xCA, 0xFE, 2, 0, 'l', 'x'};
  const uint8_t centralExtra[] = {0xCA, 0xFE, 3, 0, 'c', 'x', 'y'};
  {
    ZipLink link(path);
    ZipStreamer* z = link.streamer();
    ASSERT_EQ(z->BeginEntry("empty.txt", 0, 0, false), 0);
    ASSERT_EQ(z->BeginEntry("folder/", 0, 0, true), 0);
    for (int64_t declared : {int64_t{0xFFDFFFFE}, int64_t{0xFFDFFFFF}, int64_t{-1}}) {
      std::string name = "declared" + std::to_string(declared);
      ASSERT_EQ(z->BeginEntry(name.c_str(), declared, 0, false), 0);
      ASSERT_EQ(z->Write("hello", 5), 0);
      ASSERT_EQ(z->EndEntry(name.c_str(), 5), 0);  // also finishes the deflate stream
    }
    ZipEntryOptions opts;
    opts.hostKind = 1;
    opts.externalAttributes = 0x20;
    opts.localExtra = localExtra;
    opts.localExtraLength = sizeof(localExtra);
    opts.centralExtra = centralExtra;
    opts.centralExtraLength = sizeof(centralExtra);
    ASSERT_EQ(z->BeginEntryEx("ntfs.txt", 4, 0, &opts), 0);
    ASSERT_EQ(z->Write("ntfs", 4), 0);
    ASSERT_EQ(z->Write(nullptr, 0), 0);
    ASSERT_EQ(z->EndEntry("ntfs.txt", 4), 0);
    ASSERT_EQ(z->Finish("a comment"), 0);
  }
  const std::string zip = ReadWholeFile(path);
  auto cd = CentralDirectory(zip);
  ASSERT_EQ(cd.size(), 6u);
  struct Want {
    const char* name;
    uint16_t need, flags, method, madeBy;
    uint32_t attrs;
    size_t zip64Extra;  // length of the ZIP64 extra in the central record (0: none)
    size_t descriptor;  // bytes of the data descriptor (0: none)
  };
  const Want wants[] = {
      {"empty.txt", 20, 0x0800, 0, 0x003F, 0, 0, 0},
      {"folder/", 20, 0x0800, 0, 0x003F, 16, 0, 0},
      // Whatever size is declared, an entry with data carries 64-bit sizes from its local header on.
      {"declared4292870142", 45, 0x080C, 8, 0x003F, 0, 20, 24},
      {"declared4292870143", 45, 0x080C, 8, 0x003F, 0, 20, 24},
      {"declared-1", 45, 0x080C, 8, 0x003F, 0, 20, 24},
      {"ntfs.txt", 45, 0x080C, 8, 0x0B3F, 0x20, 20, 24},
  };
  for (size_t i = 0; i < cd.size(); ++i) {
    const Want& w = wants[i];
    const CentralEntry& e = cd[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(e.name, w.name);
    EXPECT_EQ(e.need, w.need);
    EXPECT_EQ(e.flags, w.flags);
    EXPECT_EQ(e.method, w.method);
    EXPECT_EQ(e.madeBy, w.madeBy);
    EXPECT_EQ(e.attrs, w.attrs);
    // The local header repeats need, flags and method; a 64-bit entry has 0xFFFFFFFF sizes there.
    size_t lh = e.offset;
    ASSERT_EQ(Get32(zip, lh), zipfmt::kLocalHeaderSig);
    EXPECT_EQ(Get16(zip, lh + 4), w.need);
    EXPECT_EQ(Get16(zip, lh + 6), w.flags);
    EXPECT_EQ(Get16(zip, lh + 8), w.method);
    EXPECT_EQ(Get32(zip, lh + 14), 0u);
    const uint32_t localSize = w.zip64Extra ? 0xFFFFFFFF : 0;
    EXPECT_EQ(Get32(zip, lh + 18), localSize);
    EXPECT_EQ(Get32(zip, lh + 22), localSize);
    const uint16_t n = Get16(zip, lh + 26), x = Get16(zip, lh + 28);
    if (std::string(w.name) == "ntfs.txt") {
      // The caller's extra fields follow the ZIP64 one.
      EXPECT_EQ(zip.substr(lh + 30 + n + w.zip64Extra, x - w.zip64Extra),
                std::string(reinterpret_cast<const char*>(localExtra), sizeof(localExtra)));
      EXPECT_EQ(e.extra.substr(w.zip64Extra),
                std::string(reinterpret_cast<const char*>(centralExtra), sizeof(centralExtra)));
    } else {
      EXPECT_EQ(x, w.zip64Extra);
      EXPECT_EQ(e.extra.size(), w.zip64Extra);
    }
    if (w.method == 0) {
      EXPECT_EQ(e.crc, 0u);
      EXPECT_EQ(e.usize, 0u);
      // No descriptor: the next record starts right behind the name.
      const uint32_t next = Get32(zip, lh + 30 + n + x);
      EXPECT_TRUE(next == zipfmt::kLocalHeaderSig) << std::hex << next;
    } else {
      size_t desc = lh + 30 + n + x + (w.zip64Extra ? Get64(e.extra, 12) : e.csize);
      EXPECT_EQ(Get32(zip, desc), zipfmt::kDescriptorSig);
      EXPECT_EQ(Get32(zip, desc + 4), e.crc);
      const size_t after = desc + w.descriptor;
      EXPECT_TRUE(Get32(zip, after) == zipfmt::kLocalHeaderSig || Get32(zip, after) == zipfmt::kCentralSig);
    }
  }
  // Real readers agree with the layout.
  SpawnedTool py({kPython, "-c",
                  "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                  "print(z.comment.decode(), [z.read(n).decode() for n in z.namelist()])",
                  path},
                 true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  EXPECT_NE(py.Output().find("a comment ['', '', 'hello', 'hello', 'hello', 'ntfs']"), std::string::npos)
      << py.Output();
  SpawnedTool unzip({"/usr/bin/unzip", "-t", path}, true);
  EXPECT_EQ(unzip.Finish(kToolMs), 0) << unzip.Output();
}

TEST_F(ZipTest, LocalHeaderPastFourGiBGetsZip64OffsetInCentralRecord) {
  SocketChannel* sender = nullptr;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  sender = new SocketChannel(sv[0]);
  sender->SetDrainLimit(0);
  SocketChannel receiver(sv[1]);
  receiver.SetDrainLimit(0);
  PrimaryProtocol::Status status;
  status.set_id("far");
  std::string stream;
  {
    FarAlongZipStreamer z(g_logger, sender, &status);
    const uint64_t base = 0xFFFFFFFFull;
    z.StartAt(base);
    ASSERT_EQ(z.BeginEntry("late.txt", 4, 0, false), 0);
    ASSERT_EQ(z.Write("late", 4), 0);
    ASSERT_EQ(z.EndEntry("late.txt", 4), 0);
    ASSERT_EQ(z.Finish(""), 0);
    sender->Close();
    MessageReader reader(&receiver);
    PrimaryProtocol::Status st;
    while (ReceiveStatus(&reader, &st) == 0) {
      reader.Reset();
      stream += st.payload();
    }
    auto cd = CentralDirectory(stream, base);
    ASSERT_EQ(cd.size(), 1u);
    EXPECT_EQ(cd[0].offset, 0xFFFFFFFFu);
    EXPECT_EQ(cd[0].need, 45);
    ASSERT_EQ(cd[0].extra.size(), 28u);
    EXPECT_EQ(Get16(cd[0].extra, 0), 1);
    EXPECT_EQ(Get16(cd[0].extra, 2), 24);
    EXPECT_EQ(Get64(cd[0].extra, 4), 4u);     // uncompressed
    EXPECT_EQ(Get64(cd[0].extra, 20), base);  // local header offset
    // The local header carries the sizes-only ZIP64 extra: its offset is the central record's to give.
    EXPECT_EQ(Get16(stream, 28), 20);
    EXPECT_EQ(Get32(stream, 18), 0xFFFFFFFFu);
    EXPECT_EQ(Get16(stream, 30 + 8 + 2), 16);
    // The end is in ZIP64 form because the central directory starts past 4 GiB.
    EXPECT_NE(stream.find(std::string("PK\x06\x06", 4)), std::string::npos);
    EXPECT_NE(stream.find(std::string("PK\x06\x07", 4)), std::string::npos);
  }
  delete sender;
}

// Names that an extracting side could take for a drive, a device, an alternate data stream or
// a place outside its folder never enter the archive; the refusal writes nothing, so the
// archive stays whole.
TEST_F(ZipTest, EntryNamesWithDrivesColonsOrControlCharactersAreRefused) {
  const std::string path = dir_ + "/names.zip";
  struct Case {
    std::string name;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"C:/Windows/win.ini", false}, {"c:relative.txt", false},   {"file.txt:stream", false},
      {"tab\tname", false},          {"line\nbreak", false},        {std::string("nul\x01byte"), false},
      {"del\x7f", false},            {"docs/readme.txt", true},      {"Ünïcødé/日本語.txt", true},
      {"odd name (1).txt", true},    {"/etc/passwd", false},        {"../x", false},
      {"a/../../x", false},          {"a/..", false},               {"..", false},
      {"dir\\..\\x", false},         {"", false},                   {"..a/b..", true},
      {"./dot.txt", true},
  };
  std::string accepted;
  {
    ZipLink link(path);
    ZipStreamer* z = link.streamer();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(z->BeginEntry(c.name.c_str(), 1, 0, false), c.taken ? 0 : -1);
      if (!c.taken) continue;
      accepted += c.name + "|";
      ASSERT_EQ(z->Write("x", 1), 0);
      ASSERT_EQ(z->EndEntry(c.name.c_str(), 1), 0);
    }
    ASSERT_EQ(z->Finish(""), 0);
  }
  EXPECT_NE(Log().find("Invalid zip entry name..."), std::string::npos);
  SpawnedTool py({kPython, "-c",
                  "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                  "sys.stdout.buffer.write(''.join(n+'|' for n in z.namelist()).encode())",
                  path},
                 true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  EXPECT_EQ(py.Output(), accepted);
}

TEST_F(ZipTest, EntryCountDecidesTheEndRecordForm) {
  for (size_t count : {size_t{65534}, size_t{65535}}) {
    SCOPED_TRACE(count);
    const std::string path = dir_ + "/many" + std::to_string(count) + ".zip";
    {
      ZipLink link(path);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(link.streamer()->BeginEntry(("f" + std::to_string(i)).c_str(), 0, 0, false), 0);
      }
      ASSERT_EQ(link.streamer()->Finish("many"), 0);
    }
    const std::string zip = ReadWholeFile(path);
    const bool zip64 = zip.find(std::string("PK\x06\x06", 4)) != std::string::npos;
    EXPECT_EQ(zip64, count >= 65535);
    size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(Get16(zip, end + 10), zip64 ? 0xFFFF : count);
    EXPECT_EQ(zip.substr(end + 22), zip64 ? "" : "many");
    SpawnedTool py({kPython, "-c", "import sys,zipfile\nprint(len(zipfile.ZipFile(sys.argv[1]).namelist()))", path},
                   true);
    EXPECT_EQ(py.Finish(kToolMs), 0);
    EXPECT_EQ(py.Output(), std::to_string(count) + "\n");
    SpawnedTool unzip({"/usr/bin/unzip", "-tq", path}, true);
    EXPECT_EQ(unzip.Finish(kToolMs), 0) << unzip.Output();
  }
}

TEST_F(ZipTest, CompressedBytesEqualPythonRawDeflateAtLevel2) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
  data += Random(300000, 9) + std::string(100000, 'z');
  WriteWholeFile(dir_ + "/data.bin", data);
  const std::string path = dir_ + "/one.zip";
  {
    ZipLink link(path);
    ZipStreamer* z = link.streamer();
    ASSERT_EQ(z->BeginEntry("data.bin", static_cast<int64_t>(data.size()), 0, false), 0);
    size_t done = 0, step = 1;
    while (done < data.size()) {  // uneven pieces
      size_t n = std::min(step, data.size() - done);
      ASSERT_EQ(z->Write(data.data() + done, n), 0);
      done += n;
      step = step * 3 + 1;
    }
    ASSERT_EQ(z->Write(nullptr, 0), 0);
    ASSERT_EQ(z->EndEntry("data.bin", static_cast<int64_t>(data.size())), 0);
    ASSERT_EQ(z->Finish(""), 0);
  }
  const std::string zip = ReadWholeFile(path);
  auto cd = CentralDirectory(zip);
  ASSERT_EQ(cd.size(), 1u);
  const size_t start = 30 + Get16(zip, 26) + Get16(zip, 28);
  const uint64_t csize = cd[0].csize == 0xFFFFFFFF ? Get64(cd[0].extra, 12) : cd[0].csize;  // 64-bit sizes
  WriteWholeFile(dir_ + "/ours.raw", zip.substr(start, csize));
  SpawnedTool py({kPython, "-c",
                  "import sys,zlib\nc=zlib.compressobj(2,zlib.DEFLATED,-15,9)\n"
                  "d=open(sys.argv[1],'rb').read()\nr=c.compress(d)+c.flush()\n"
                  "print('same' if r==open(sys.argv[2],'rb').read() else 'different', zlib.crc32(d))",
                  dir_ + "/data.bin", dir_ + "/ours.raw"},
                 true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  EXPECT_EQ(py.Output(), "same " + std::to_string(cd[0].crc) + "\n");
}

TEST_F(ZipTest, StalledProducerGetsKeepAlives) {
  const std::string path = dir_ + "/slow.zip";
  ZipLink link(path);
  ZipStreamer* z = link.streamer();
  z->SetKeepAliveInterval(100);
  ASSERT_TRUE(z->Start());
  ASSERT_EQ(z->BeginEntry("slow.txt", 10, 0, false), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the producer stalls
  ASSERT_EQ(z->Write("0123456789", 10), 0);
  ASSERT_EQ(z->EndEntry("slow.txt", 10), 0);
  EXPECT_EQ(z->SendKeepAlive(), 0u);
  ASSERT_EQ(z->Finish(""), 0);
  const Received& got = link.Close();
  EXPECT_GE(got.keepAlives, 2u);  // at least one from the thread, one asked for
  EXPECT_EQ(got.keepAliveId, "download-1");
  EXPECT_TRUE(got.keepAliveHasProgress);
  EXPECT_TRUE(got.allInProgress);
  SpawnedTool py({kPython, "-m", "zipfile", "-t", path}, true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
}

TEST_F(ZipTest, FailedSendLatchesAndClosesTheChannel) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto* sender = new SocketChannel(sv[0]);
  sender->SetDrainLimit(0);
  close(sv[1]);  // the receiver is gone
  PrimaryProtocol::Status status;
  status.set_id("gone");
  {
    ZipStreamer z(g_logger, sender, &status);
    ASSERT_EQ(z.BeginEntry("x.bin", 1 << 20, 0, false), 0);
    const std::string chunk = Random(1 << 20, 3);
    EXPECT_EQ(z.Write(chunk.data(), chunk.size()), -1);
    EXPECT_NE(z.LatchedError(), 0u);
    EXPECT_EQ(z.EndEntry("x.bin", 1 << 20), -1);  // the entry never got out
    EXPECT_FALSE(sender->IsOpen());
    EXPECT_EQ(z.SendKeepAlive(), z.LatchedError());
    EXPECT_EQ(z.Finish(""), -1);
  }
  EXPECT_NE(Log().find("Failed to send part of zip stream ("), std::string::npos) << Log();
  delete sender;
}

TEST_F(ZipTest, EntryLeftOpenIsClosedByTheNextOne) {
  const std::string path = dir_ + "/open.zip";
  {
    ZipLink link(path);
    ZipStreamer* z = link.streamer();
    ASSERT_EQ(z->BeginEntry("one.txt", 5, 0, false), 0);
    ASSERT_EQ(z->Write("first", 5), 0);
    // No EndEntry: the next entry must not leave this one without its end and sizes.
    ASSERT_EQ(z->BeginEntry("two.txt", 6, 0, false), 0);
    ASSERT_EQ(z->Write("second", 6), 0);
    ASSERT_EQ(z->EndEntry("two.txt", 6), 0);
    ASSERT_EQ(z->BeginEntry("three.txt", 0, 0, false), 0);
    ASSERT_EQ(z->Finish(""), 0);
  }
  SpawnedTool py({kPython, "-c",
                  "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                  "print([z.read(n).decode() for n in z.namelist()])",
                  path},
                 true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  EXPECT_EQ(py.Output(), "['first', 'second', '']\n");
  SpawnedTool unzip({"/usr/bin/unzip", "-t", path}, true);
  EXPECT_EQ(unzip.Finish(kToolMs), 0) << unzip.Output();
}

TEST_F(ZipTest, CommentLengthIsChecked) {
  struct Case {
    size_t length;
    int result;
  };
  for (const Case& c : {Case{ZipStreamer::kMaxCommentLength, 0}, Case{ZipStreamer::kMaxCommentLength + 1, -1},
                        Case{70000, -1}}) {
    SCOPED_TRACE(c.length);
    const std::string path = dir_ + "/comment.zip";
    {
      ZipLink link(path);
      ASSERT_EQ(link.streamer()->BeginEntry("a", 0, 0, false), 0);
      EXPECT_EQ(link.streamer()->Finish(std::string(c.length, 'c').c_str()), c.result);
    }
    if (c.result == 0) {
      SpawnedTool py({kPython, "-c", "import sys,zipfile\nprint(len(zipfile.ZipFile(sys.argv[1]).comment))", path},
                     true);
      EXPECT_EQ(py.Finish(kToolMs), 0);
      EXPECT_EQ(py.Output(), std::to_string(c.length) + "\n");
    }
  }
}

TEST(ZipDosTime, ConvertsLocalTimeAndFallsBack) {
  struct tm tm = {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 30;
  tm.tm_isdst = -1;
  const int64_t may17 = mktime(&tm);
  struct Case {
    int64_t time;
    uint32_t dos;
  };
  for (const Case& c : {Case{may17, 0x58B16DAF}, Case{-1, 0x00200000}, Case{32535244799LL, 0x00200000},
                        Case{0, 0x00200000}}) {
    EXPECT_EQ(ZipStreamer::DosTime(c.time), c.dos) << c.time;
  }
}

}  // namespace
