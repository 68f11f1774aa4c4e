// ZipStreamer end to end: a real folder tree goes out as status payloads over
// TCP, is reassembled, and must satisfy unzip, zipinfo and Python's zipfile.
#include "common/zip_fixture.h"

namespace {

// Drives the streamer the way a caller would, with BeginEntry, Write in pieces, EndEntry and
// Finish, and judges the archive mainly by what independent readers make of it. The two scripts
// serve the big-file test: one compares an entry with its source in steps of 4 MiB, the other
// parses the archive forward without the central directory. Further tests cover the exact deflate
// output, keep-alives during a stall, a lost receiver, an entry left open, comment length and DOS
// times. Archives are read only after their ZipLink was closed or destroyed, since that is when
// the file is complete.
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
    "    ver, flags, method, when, crc, csize, usize, nlen, xlen = struct.unpack('<HHHIIIIHH', "
    "need(26))\n"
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

// Builds two archives from one source tree on parallel threads, then runs the readers on them as
// parallel processes. Archive "a" covers names, nesting and empty entries; "b" covers a size that
// was declared far too small.
TEST_F(ZipTest, FolderTreeWithSparseFileOver4GiBPassesZipTools) {
  const std::string src = dir_ + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // mkdir makes one level at a time, so parents are listed before their children.
  for (const char* d : {"/docs", "/a", "/a/b", "/a/b/c", "/empty_dir", "/Ünïcødé"}) {
    ASSERT_EQ(mkdir((src + d).c_str(), 0755), 0);
  }
  WriteWholeFile(src + "/docs/readme.txt", std::string(5000, 'r') + "\nthe end\n");
  WriteWholeFile(src + "/docs/empty.txt", "");
  WriteWholeFile(src + "/Ünïcødé/日本語.txt", "こんにちは\n");
  WriteWholeFile(src + "/a/b/c/deep.bin", Random(200000, 1));
  const std::string big = src + "/big.sparse";
  // 4294967296 + 8192 = 4294975488 bytes, just too many for a 32-bit size field; zipinfo has to
  // print this number below.
  const off_t bigSize = (off_t{1} << 32) + 8192;
  {
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Only both ends are written and the rest stays a hole, so the file takes little disk space
    // and StreamFile can supply most of it from its zero buffer.
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, bigSize - 4), 4);
    close(fd);
  }

  // Archive "a" declares true sizes; archive "b" declares 1 byte for the big
  // file (it grew while being read), which must still come out as ZIP64, for a
  // streaming reader as well.
  Received gotA, gotB;
  // Each thread writes only its own result code and its own Received, and the main thread reads
  // them after the joins, so no lock is needed. Starting at -1 keeps a thread that never got
  // through from looking successful.
  int rcA = -1, rcB = -1;
  testutil::JoiningThread a([&] {
    ZipLink link(dir_ + "/a.zip");
    rcA = StreamTree(link.streamer(), src, "", [](const std::string&, int64_t s) { return s; });
    if (rcA == 0) rcA = link.streamer()->Finish("tree");
    // Copies the counters, because the reference Close returns dies with the link at the end of
    // the lambda.
    gotA = link.Close();
  });
  testutil::JoiningThread b([&] {
    ZipLink link(dir_ + "/b.zip");
    link.streamer()->BeginEntry("first.txt", 3, time(nullptr), false);
    link.streamer()->Write("abc", 3);
    link.streamer()->Write(nullptr, 0);
    link.streamer()->EndEntry("first.txt", 3);
    // 1 byte is declared here and again in EndEntry, while StreamFile sends more than 4 GiB in
    // between.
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
  // The archive must arrive cut into bounded chunks, and in many of them, rather than in a few
  // huge messages.
  EXPECT_LE(gotA.largestPayload, ZipStreamer::kChunkSize);
  EXPECT_GT(gotA.dataMessages, 100u);

  const std::string za = dir_ + "/a.zip", zb = dir_ + "/b.zip", out = dir_ + "/out";
  // The checks run side by side: each of them inflates 4 GiB.
  // Info-ZIP shows UTF-8 names only under a UTF-8 locale.
  const std::vector<std::string> utf8 = {"/usr/bin/env", "LC_ALL=C.UTF-8"};
  // Takes the arguments by value, so the env prefix goes into a copy. Python needs no such prefix,
  // as the scripts take UTF-8 names from the archive's flag.
  auto with = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), utf8.begin(), utf8.end());
    return argv;
  };
  SpawnedTool unzipA(with({"/usr/bin/unzip", "-t", za}), true);
  SpawnedTool unzipB(with({"/usr/bin/unzip", "-t", zb}), true);
  SpawnedTool pyA({kPython, "-m", "zipfile", "-t", za}, true);
  // The script's arguments are the archive, the source file to compare with and the name of the
  // entry.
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
  // Has to finish before diff starts below, as diff reads the folder this process fills.
  EXPECT_EQ(extract.Finish(kToolMs), 0) << extract.Output();
  for (auto* t : {&unzipA, &unzipB, &pyA, &bigA, &bigB, &streamA, &streamB}) {
    EXPECT_EQ(t->Finish(kToolMs), 0) << t->Output();
  }
  // The forward reader counts local headers until it meets the central directory: first.txt and
  // big.sparse. Getting that far means that the wide descriptor of big.sparse was found and
  // matched, although only 1 byte was declared.
  EXPECT_NE(streamB.Output().find("streamed 2 entries"), std::string::npos) << streamB.Output();
  EXPECT_NE(unzipA.Output().find("No errors detected"), std::string::npos) << unzipA.Output();
  EXPECT_NE(bigB.Output().find("equal"), std::string::npos);

  // big.sparse was left out of the extraction, so without the exclusion diff would report it as
  // present on one side only.
  SpawnedTool diff({"/usr/bin/diff", "-r", "-x", "big.sparse", src, out}, true);
  EXPECT_EQ(diff.Finish(kToolMs), 0) << diff.Output();
  struct stat st;
  EXPECT_EQ(stat((out + "/empty_dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Compares the entry's compressed bytes with what Python's zlib makes of the same data, so that a
// change of level, window or memory setting shows even though the archive would still unpack.
TEST_F(ZipTest, CompressedBytesEqualPythonRawDeflateAtLevel2) {
  std::string data;
  // Three kinds of input in one entry: text with many repeats, random bytes that do not compress,
  // and one long run of a single letter.
  for (int i = 0; i < 3000; ++i)
    data += "line " + std::to_string(i * 7919 % 1000) + " of some text\n";
  data += Random(300000, 9) + std::string(100000, 'z');
  WriteWholeFile(dir_ + "/data.bin", data);
  const std::string path = dir_ + "/one.zip";
  {
    ZipLink link(path);
    ZipStreamer* z = link.streamer();
    ASSERT_EQ(z->BeginEntry("data.bin", static_cast<int64_t>(data.size()), 0, false), 0);
    // The pieces grow as 1, 4, 13, 40 and so on, with the last cut to what is left. The compressed
    // bytes must not depend on where the input was split.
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
  // The only entry starts at offset 0, so its name and extra lengths are at 26 and 28. With an
  // 8-byte name and a 20-byte extra, the data starts at 30 + 8 + 20 = 58.
  const size_t start = 30 + Get16(zip, 26) + Get16(zip, 28);
  const uint64_t csize =
      cd[0].csize == 0xFFFFFFFF ? Get64(cd[0].extra, 12) : cd[0].csize;  // 64-bit sizes
  WriteWholeFile(dir_ + "/ours.raw", zip.substr(start, csize));
  // The window value -15 asks for raw deflate without zlib's header and trailer, the form a zip
  // entry holds. The printed CRC is that of the uncompressed data, to be compared with the central
  // record.
  SpawnedTool py(
      {kPython, "-c",
       "import sys,zlib\nc=zlib.compressobj(2,zlib.DEFLATED,-15,9)\n"
       "d=open(sys.argv[1],'rb').read()\nr=c.compress(d)+c.flush()\n"
       "print('same' if r==open(sys.argv[2],'rb').read() else 'different', zlib.crc32(d))",
       dir_ + "/data.bin", dir_ + "/ours.raw"},
      true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  EXPECT_EQ(py.Output(), "same " + std::to_string(cd[0].crc) + "\n");
}

// Lets the producer pause inside an open entry and checks that statuses without payload went out
// meanwhile, and that the archive is intact despite them.
TEST_F(ZipTest, StalledProducerGetsKeepAlives) {
  const std::string path = dir_ + "/slow.zip";
  ZipLink link(path);
  ZipStreamer* z = link.streamer();
  z->SetKeepAliveInterval(100);
  ASSERT_TRUE(z->Start());
  ASSERT_EQ(z->BeginEntry("slow.txt", 10, 0, false), 0);
  // 450 ms leave room for about four intervals of 100 ms, but the check below asks the thread for
  // just one, so a slow machine does not fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));  // the producer stalls
  ASSERT_EQ(z->Write("0123456789", 10), 0);
  ASSERT_EQ(z->EndEntry("slow.txt", 10), 0);
  EXPECT_EQ(z->SendKeepAlive(), 0u);
  ASSERT_EQ(z->Finish(""), 0);
  // Close joins the reader first; before that the counters could still be changing.
  const Received& got = link.Close();
  EXPECT_GE(got.keepAlives, 2u);  // at least one from the thread, one asked for
  EXPECT_EQ(got.keepAliveId, "download-1");
  EXPECT_TRUE(got.keepAliveHasProgress);
  EXPECT_TRUE(got.allInProgress);
  SpawnedTool py({kPython, "-m", "zipfile", "-t", path}, true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
}

// Follows one send error through the later calls: the code is kept, the channel is closed, and
// EndEntry, SendKeepAlive and Finish report failure instead of carrying on.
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
    // Succeeds although the receiver is gone; the failure is expected to come up first in Write.
    ASSERT_EQ(z.BeginEntry("x.bin", 1 << 20, 0, false), 0);
    // Random data, because 1 MiB of it stays about that large when compressed. A repetitive block
    // might shrink to so little that Write had nothing to send yet.
    const std::string chunk = Random(1 << 20, 3);
    EXPECT_EQ(z.Write(chunk.data(), chunk.size()), -1);
    EXPECT_NE(z.LatchedError(), 0u);
    EXPECT_EQ(z.EndEntry("x.bin", 1 << 20), -1);  // the entry never got out
    EXPECT_FALSE(sender->IsOpen());
    // Hands back the stored code, so a caller sees the original reason and not a later one.
    EXPECT_EQ(z.SendKeepAlive(), z.LatchedError());
    EXPECT_EQ(z.Finish(""), -1);
  }
  EXPECT_NE(Log().find("Failed to send part of zip stream ("), std::string::npos) << Log();
  // Deleted only after the block above has destroyed the streamer, which holds this pointer.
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
    // An empty entry straight before Finish: it needs no EndEntry, so the archive must still close
    // properly behind it.
    ASSERT_EQ(z->BeginEntry("three.txt", 0, 0, false), 0);
    ASSERT_EQ(z->Finish(""), 0);
  }
  SpawnedTool py({kPython, "-c",
                  "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                  "print([z.read(n).decode() for n in z.namelist()])",
                  path},
                 true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  // An exact match: three entries in order, each with only its own bytes, so nothing of "second"
  // may have ended up in the entry left open.
  EXPECT_EQ(py.Output(), "['first', 'second', '']\n");
  SpawnedTool unzip({"/usr/bin/unzip", "-t", path}, true);
  EXPECT_EQ(unzip.Finish(kToolMs), 0) << unzip.Output();
}

TEST_F(ZipTest, CommentLengthIsChecked) {
  struct Case {
    size_t length;
    int result;
  };
  // The longest allowed comment, one byte more, and a length past 16 bits. The end record stores
  // the length in 16 bits, where 70000 cut short would read as 4464.
  for (const Case& c : {Case{ZipStreamer::kMaxCommentLength, 0},
                        Case{ZipStreamer::kMaxCommentLength + 1, -1}, Case{70000, -1}}) {
    SCOPED_TRACE(c.length);
    // The same file name serves each round, since the link's reader opens it afresh and truncates
    // it.
    const std::string path = dir_ + "/comment.zip";
    {
      ZipLink link(path);
      ASSERT_EQ(link.streamer()->BeginEntry("a", 0, 0, false), 0);
      EXPECT_EQ(link.streamer()->Finish(std::string(c.length, 'c').c_str()), c.result);
    }
    // Only the accepted comment is read back; after a refused Finish the archive is not expected
    // to be complete.
    if (c.result == 0) {
      SpawnedTool py({kPython, "-c",
                      "import sys,zipfile\nprint(len(zipfile.ZipFile(sys.argv[1]).comment))", path},
                     true);
      EXPECT_EQ(py.Finish(kToolMs), 0);
      EXPECT_EQ(py.Output(), std::to_string(c.length) + "\n");
    }
  }
}

TEST(ZipDosTime, ConvertsLocalTimeAndFallsBack) {
  // Years count from 1900 and months from 0, so 4 is May. mktime reads the fields as local time
  // and DosTime must convert back to local time, which makes the expected value the same in any
  // time zone.
  struct tm tm = {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 13;
  tm.tm_min = 45;
  tm.tm_sec = 30;
  // Leaves it to mktime to work out whether daylight saving time applies on that day.
  tm.tm_isdst = -1;
  const int64_t may17 = mktime(&tm);
  struct Case {
    int64_t time;
    uint32_t dos;
  };
  // 0x58B1 is the date: 44 years after 1980, month 5, day 17. 0x6DAF is the time: 13 hours, 45
  // minutes and 15 units of two seconds. The other inputs give the fallback 0x00200000: -1 and 0
  // lie before 1980, and the large one lies far past 2107, the last year that seven bits can count
  // from 1980.
  for (const Case& c : {Case{may17, 0x58B16DAF}, Case{-1, 0x00200000},
                        Case{32535244799LL, 0x00200000}, Case{0, 0x00200000}}) {
    EXPECT_EQ(ZipStreamer::DosTime(c.time), c.dos) << c.time;
  }
}

}  // namespace
