// ZipStreamer records: what the central directory and the local headers say for each
// kind of entry, names refused, and the end record's form.
#include "common/zip_fixture.h"

namespace {

// Sends small archives through a ZipStreamer and takes the result apart field by field, at the
// fixed offsets of the zip format. Where a ZipLink is used, it sits in an inner block: its
// destructor joins the reader, and only then is the archive on disk complete enough to read. Each
// central record leads to its local header, and from there the lengths lead to the data and the
// descriptor behind it. Python's zipfile, and in some tests unzip, then read the same archives, so
// that a layout both the streamer and these offsets got wrong would still show.
TEST_F(ZipTest, EntryRecordsByDeclaredSizeAndOptions) {
  const std::string path = dir_ + "/records.zip";
  // An extra field is a 16-bit id, a 16-bit length and the data. The two fields differ in length
  // and content, so a mix-up of local and central extras would show.
  const uint8_t localExtra[] = {0xCA, 0xFE, 2, 0, 'l', 'x'};
  const uint8_t centralExtra[] = {0xCA, 0xFE, 3, 0, 'c', 'x', 'y'};
  {
    ZipLink link(path);
    ZipStreamer* z = link.streamer();
    // Entries without data, here the empty file and the folder, are complete after BeginEntry: no
    // Write or EndEntry follows.
    ASSERT_EQ(z->BeginEntry("empty.txt", 0, 0, false), 0);
    ASSERT_EQ(z->BeginEntry("folder/", 0, 0, true), 0);
    // The declared sizes are far from the 5 bytes written. The name carries the number in decimal,
    // so 0xFFDFFFFE turns up below as "declared4292870142".
    for (int64_t declared : {int64_t{0xFFDFFFFE}, int64_t{0xFFDFFFFF}, int64_t{-1}}) {
      std::string name = "declared" + std::to_string(declared);
      ASSERT_EQ(z->BeginEntry(name.c_str(), declared, 0, false), 0);
      ASSERT_EQ(z->Write("hello", 5), 0);
      ASSERT_EQ(z->EndEntry(name.c_str(), 5), 0);  // also finishes the deflate stream
    }
    // hostKind 1 must turn the made-by value from 0x003F into 0x0B3F, and the attributes must
    // arrive unchanged in the central record.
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
  // Has to stop the test on a mismatch, because the loop below runs to cd.size() and indexes the
  // six rows of `wants`.
  ASSERT_EQ(cd.size(), 6u);
  struct Want {
    const char* name;
    uint16_t need, flags, method, madeBy;
    uint32_t attrs;
    size_t zip64Extra;  // length of the ZIP64 extra in the central record (0: none)
    size_t descriptor;  // bytes of the data descriptor (0: none)
  };
  // Version 45 goes with ZIP64, 20 with plain entries. Flags 0x080C are 0x0800 for UTF-8 names, 8
  // for a data descriptor and 4 for a deflate speed hint. The ZIP64 extra takes 4 + 8 + 8 = 20
  // bytes, and the descriptor 4 + 4 + 8 + 8 = 24: signature, CRC and two sizes.
  const Want wants[] = {
      {"empty.txt", 20, 0x0800, 0, 0x003F, 0, 0, 0},
      {"folder/", 20, 0x0800, 0, 0x003F, 16, 0, 0},
      // Whatever size is declared, an entry with data carries 64-bit sizes from its local header
      // on.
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
    // Zero in both cases: an entry with data gets its CRC only in the descriptor, and the CRC of
    // no data is 0 anyway.
    EXPECT_EQ(Get32(zip, lh + 14), 0u);
    const uint32_t localSize = w.zip64Extra ? 0xFFFFFFFF : 0;
    EXPECT_EQ(Get32(zip, lh + 18), localSize);
    EXPECT_EQ(Get32(zip, lh + 22), localSize);
    // Name and extra lengths. The name starts at lh + 30, the extra at lh + 30 + n and the data at
    // lh + 30 + n + x.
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
      // In the ZIP64 extra the compressed size sits at 12, behind the 4-byte field header and the
      // 8-byte uncompressed size. Adding it to the start of the data gives the descriptor's place.
      size_t desc = lh + 30 + n + x + (w.zip64Extra ? Get64(e.extra, 12) : e.csize);
      EXPECT_EQ(Get32(zip, desc), zipfmt::kDescriptorSig);
      EXPECT_EQ(Get32(zip, desc + 4), e.crc);
      const size_t after = desc + w.descriptor;
      // The last entry is followed by the central directory, the earlier ones by another local
      // header.
      EXPECT_TRUE(Get32(zip, after) == zipfmt::kLocalHeaderSig ||
                  Get32(zip, after) == zipfmt::kCentralSig);
    }
  }
  // Real readers agree with the layout.
  SpawnedTool py({kPython, "-c",
                  "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                  "print(z.comment.decode(), [z.read(n).decode() for n in z.namelist()])",
                  path},
                 true);
  // testzip returns None only if the CRCs match, and namelist keeps the order of the central
  // directory, so the printed list checks both content and order.
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  EXPECT_NE(py.Output().find("a comment ['', '', 'hello', 'hello', 'hello', 'ntfs']"),
            std::string::npos)
      << py.Output();
  SpawnedTool unzip({"/usr/bin/unzip", "-t", path}, true);
  EXPECT_EQ(unzip.Finish(kToolMs), 0) << unzip.Output();
}

// Writes one entry whose local header lies exactly at 0xFFFFFFFF and reads the stream back from
// memory, with `base` mapping its offsets to string positions.
TEST_F(ZipTest, LocalHeaderPastFourGiBGetsZip64OffsetInCentralRecord) {
  SocketChannel* sender = nullptr;
  int sv[2];
  // A socket pair without a reader thread is enough here: the few bytes of this archive fit into
  // the socket buffer until they are read below.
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
    // The smallest offset that needs ZIP64: it would fit into 32 bits, but that value is the
    // marker for "see the extra field".
    const uint64_t base = 0xFFFFFFFFull;
    z.StartAt(base);
    ASSERT_EQ(z.BeginEntry("late.txt", 4, 0, false), 0);
    ASSERT_EQ(z.Write("late", 4), 0);
    ASSERT_EQ(z.EndEntry("late.txt", 4), 0);
    ASSERT_EQ(z.Finish(""), 0);
    // Ends the stream for the loop below, which would otherwise wait for more after the last
    // status. Bytes already sent stay readable.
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
    // 4 bytes of field header and three 64-bit values: uncompressed size at 4, compressed size at
    // 12, local header offset at 20.
    ASSERT_EQ(cd[0].extra.size(), 28u);
    EXPECT_EQ(Get16(cd[0].extra, 0), 1);
    EXPECT_EQ(Get16(cd[0].extra, 2), 24);
    EXPECT_EQ(Get64(cd[0].extra, 4), 4u);     // uncompressed
    EXPECT_EQ(Get64(cd[0].extra, 20), base);  // local header offset
    // The local header carries the sizes-only ZIP64 extra: its offset is the central record's to
    // give.
    EXPECT_EQ(Get16(stream, 28), 20);
    EXPECT_EQ(Get32(stream, 18), 0xFFFFFFFFu);
    // The name "late.txt" has 8 bytes, so the extra starts at 38 and its length field at 40. 16
    // covers two sizes and no offset.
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
  // Two dots count only as a whole path component: "a/.." is refused, while "..a/b.." passes. The
  // taken names stand between refused ones, so they also show that a refusal leaves the streamer
  // usable.
  const std::vector<Case> cases = {
      {"C:/Windows/win.ini", false},
      {"c:relative.txt", false},
      {"file.txt:stream", false},
      {"tab\tname", false},
      {"line\nbreak", false},
      {std::string("nul\x01byte"), false},
      {"del\x7f", false},
      {"docs/readme.txt", true},
      {"Ünïcødé/日本語.txt", true},
      {"odd name (1).txt", true},
      {"/etc/passwd", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/..", false},
      {"..", false},
      {"dir\\..\\x", false},
      {"", false},
      {"..a/b..", true},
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
      // Collects the taken names in order, so the comparison with namelist fails on a missing,
      // extra or misplaced entry.
      accepted += c.name + "|";
      ASSERT_EQ(z->Write("x", 1), 0);
      ASSERT_EQ(z->EndEntry(c.name.c_str(), 1), 0);
    }
    ASSERT_EQ(z->Finish(""), 0);
  }
  EXPECT_NE(Log().find("Invalid zip entry name..."), std::string::npos);
  // Writes raw UTF-8 bytes to stdout's buffer, so the result does not depend on the locale Python
  // runs under.
  SpawnedTool py({kPython, "-c",
                  "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                  "sys.stdout.buffer.write(''.join(n+'|' for n in z.namelist()).encode())",
                  path},
                 true);
  EXPECT_EQ(py.Finish(kToolMs), 0) << py.Output();
  EXPECT_EQ(py.Output(), accepted);
}

// The end record counts entries in 16 bits and 0xFFFF is the ZIP64 marker, so 65534 is the last
// count that fits and 65535 the first that does not.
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
    // The total entry count is at 10 in the end record, and the comment starts behind its 22 fixed
    // bytes. In the ZIP64 form the comment given to Finish is expected to be absent.
    EXPECT_EQ(Get16(zip, end + 10), zip64 ? 0xFFFF : count);
    EXPECT_EQ(zip.substr(end + 22), zip64 ? "" : "many");
    SpawnedTool py(
        {kPython, "-c", "import sys,zipfile\nprint(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
         path},
        true);
    EXPECT_EQ(py.Finish(kToolMs), 0);
    EXPECT_EQ(py.Output(), std::to_string(count) + "\n");
    SpawnedTool unzip({"/usr/bin/unzip", "-tq", path}, true);
    EXPECT_EQ(unzip.Finish(kToolMs), 0) << unzip.Output();
  }
}

}  // namespace
