// The differential base: packing into a ustar file that real tar tools list,
// unpacking it, keeping the old base when packing fails, and extraction that
// never leaves its destination.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "fbb/diff_base_manager.h"
#include "fbb/diff_table.h"
#include "fbb/fbb_test_util.h"
#include "fbb/tar_archive.h"
#include "fbb/tar_format.h"
#include "platform/env.h"
#include "platform/fault_env.h"

namespace {

using fbbtest::TempDir;

// Packs a table folder into one tar file and back, and tests the archive code beneath on crafted
// and damaged archives. In the DiffBase tests a table is filled under the name with _new, Pack
// turns it into the packed file, and Unpack lays it out again under the name with _old, where its
// records must read back. The Tar tests write archives entry by entry and extract them through a
// StorageFS rooted in the same temporary folder that the checks look into directly. Faults come
// from a FaultEnv set as the current Env for the length of a call.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  // A path that cannot be read gives mode 0, which equals none of the expected modes, so a missing
  // file fails the check as well.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class DiffBase : public ::testing::Test {
 protected:
  // The manager's paths start with qm-base/ below the root it was given, so that folder is made
  // first for each test.
  void SetUp() override { ASSERT_EQ(0, mkdir((dir_ / "qm-base").c_str(), 0700)); }
  // A new table with `n` records, closed.
  void FillNewTable(const std::string& name, int n) {
    std::unique_ptr<fbb::DiffTable> t(manager_.CreateNewTable(name, fbb::kTableCreate));
    ASSERT_NE(nullptr, t);
    for (int i = 0; i < n; ++i) {
      fbb::DigestEntry e;
      e.length = 64;
      // The record number cut to 8 bits: record 299 stores 299 - 256 = 43, which the read after
      // unpacking looks for.
      e.digest[0] = static_cast<uint8_t>(i);
      ASSERT_EQ(0, t->Put(i, "file" + std::to_string(i), i * 10, {e}));
    }
  }
  // Must stand before manager_, which takes its path on construction. Members are destroyed in
  // reverse, so the folder goes after the manager.
  TempDir dir_;
  fbb::DiffBaseTableManager manager_{nullptr, dir_.path()};
};

TEST_F(DiffBase, PackListUnpackAndRead) {
  EXPECT_EQ("qm-base/src1", manager_.PackedPath("src1"));
  EXPECT_EQ("qm-base/src1_old", manager_.OldTablePath("src1"));
  EXPECT_EQ("qm-base/src1_new", manager_.NewTablePath("src1"));
  // With no mask the modes on disk are the ones asked for. Under a strict mask such as 0077 a
  // request for 0777 would also show as 0700, and the checks below would prove nothing.
  const mode_t old = umask(0);
  FillNewTable("src1", 300);
  umask(old);
  EXPECT_EQ(0700u, ModeOf(dir_ / "qm-base/src1_new"));
  EXPECT_EQ(0600u, ModeOf(dir_ / "qm-base/src1_new/CURRENT"));
  ASSERT_EQ(0, manager_.Pack("src1"));
  // The archive is built under the _new.tar name and renamed at the end, so a good run leaves no
  // work file.
  EXPECT_NE(0, access((dir_ / "qm-base/src1_new.tar").c_str(), F_OK));
  const std::string packed = dir_ / "qm-base/src1";
  EXPECT_EQ(0600u, ModeOf(packed));
  EXPECT_EQ(0u, ReadWholeFile(packed).size() % fbb::kTarBlockSize);

  for (const char* tool : {"/usr/bin/tar", "/usr/bin/bsdtar"}) {
    SCOPED_TRACE(tool);
    SpawnedTool list({tool, "-tvf", packed}, true);
    ASSERT_EQ(0, list.Finish(60000)) << list.Output();
    const std::string out = list.Output();
    // LevelDB finds its manifest through CURRENT, and the log holds writes not yet moved to table
    // files. An archive without one of them would not open or would lose records.
    EXPECT_NE(std::string::npos, out.find("CURRENT")) << out;
    EXPECT_NE(std::string::npos, out.find("MANIFEST-")) << out;
    EXPECT_NE(std::string::npos, out.find(".log")) << out;
  }
  // GNU tar reads the contents back byte for byte.
  TempDir x;
  SpawnedTool extract({"/usr/bin/tar", "-xf", packed, "-C", x.path()}, true);
  ASSERT_EQ(0, extract.Finish(60000)) << extract.Output();
  EXPECT_EQ(ReadWholeFile(dir_ / "qm-base/src1_new/CURRENT"), ReadWholeFile(x / "CURRENT"));

  // Pack leaves the unpacked table in place, as the comparison above shows. It is removed here so
  // that Unpack has just the archive to work from.
  ASSERT_EQ(0, manager_.CleanupUnpacked("src1"));
  EXPECT_NE(0, access((dir_ / "qm-base/src1_new").c_str(), F_OK));
  ASSERT_EQ(0, manager_.Unpack("src1"));
  EXPECT_EQ(0700u, ModeOf(dir_ / "qm-base/src1_old"));
  EXPECT_EQ(0600u, ModeOf(dir_ / "qm-base/src1_old/CURRENT"));
  fbb::DiffTable previous(nullptr, manager_.storage());
  ASSERT_EQ(0, previous.Open(manager_.OldTablePath("src1"), fbb::kTableOpenExisting));
  std::vector<fbb::DigestEntry> got;
  ASSERT_EQ(0, previous.Get("file299", &got));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(299 % 256, got[0].digest[0]);
}

TEST_F(DiffBase, MissingBaseAndNamesThatAreNotPlain) {
  // A base that does not exist is no error for these three calls, and none of them may create
  // anything for it. Pack differs: without a new table it fails.
  EXPECT_EQ(0, manager_.Unpack("none"));
  EXPECT_EQ(0, manager_.CleanupUnpacked("none"));
  EXPECT_EQ(0, manager_.DeleteOriginal("none"));
  EXPECT_TRUE(fbbtest::Listing(dir_ / "qm-base").empty());
  for (const char* bad : {"", "..", "a/b", "../x", "x y"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(nullptr, manager_.CreateNewTable(bad, fbb::kTableCreate));
    EXPECT_EQ(fbb::kDiffBaseFailed, manager_.Pack(bad));
    EXPECT_EQ(fbb::kDiffBaseFailed, manager_.Unpack(bad));
    EXPECT_EQ(fbb::kDiffBaseFailed, manager_.CleanupUnpacked(bad));
    EXPECT_EQ(fbb::kDiffBaseFailed, manager_.DeleteOriginal(bad));
  }
  EXPECT_TRUE(fbbtest::Listing(dir_ / "qm-base").empty());
  // The root is listed too, because a joined path such as qm-base/../x_new would land beside
  // qm-base and not in it.
  EXPECT_EQ((std::vector<std::string>{"qm-base"}), fbbtest::Listing(dir_.path()));
}

TEST_F(DiffBase, FailedPackingKeepsTheOldBase) {
  const std::string packed = dir_ / "qm-base/s";
  WriteWholeFile(packed, "the old base");
  // Nothing to pack: the new table is missing.
  EXPECT_EQ(fbb::kDiffBaseFailed, manager_.Pack("s"));
  EXPECT_EQ("the old base", ReadWholeFile(packed));
  EXPECT_EQ((std::vector<std::string>{"s"}), fbbtest::Listing(dir_ / "qm-base"));

  FillNewTable("s", 20);
  // The packing file cannot be made (a folder sits in its place).
  ASSERT_EQ(0, mkdir((dir_ / "qm-base/s_new.tar").c_str(), 0700));
  EXPECT_EQ(fbb::kDiffBaseFailed, manager_.Pack("s"));
  EXPECT_EQ("the old base", ReadWholeFile(packed));
  // The folder has to go, or the packings below would fail because of it and not because of the
  // injected faults.
  ASSERT_EQ(0, rmdir((dir_ / "qm-base/s_new.tar").c_str()));
  struct Case {
    const char* name;
    const char* op;
    int nth;
  } cases[] = {
      {"finishing write", "write", 0},  // 0: the last write of the archive (its end)
      {"file sync", "fsync", 1},
      {"rename", "rename", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultEnv env;
    int nth = c.nth;
    // The number of the last write is not known ahead, so a run without faults counts them: if it
    // made N writes, write N fails in the next run over the same table. The good run replaced the
    // base, so the old text is put back afterwards.
    if (nth == 0) {  // count the writes of a good run first
      FaultEnv counter;
      Env::SetCurrent(&counter);
      ASSERT_EQ(0, manager_.Pack("s"));
      Env::SetCurrent(nullptr);
      nth = counter.Calls("write");
      WriteWholeFile(packed, "the old base");
    }
    env.FailNth(c.op, nth, EIO, FaultEnv::kForever);
    Env::SetCurrent(&env);
    const int r = manager_.Pack("s");
    // The environment is a local of this loop turn and must not stay current once it goes out of
    // scope.
    Env::SetCurrent(nullptr);
    EXPECT_EQ(fbb::kDiffBaseFailed, r);
    EXPECT_EQ("the old base", ReadWholeFile(packed));
    // In these cases the failure strikes before the archive has taken its final name, so the old
    // base stays and the work file is removed.
    EXPECT_NE(0, access((dir_ / "qm-base/s_new.tar").c_str(), F_OK));
  }
  // A table file that cannot be read whole fails the packing too.
  FaultEnv env;
  env.FailNth("read", 1, EIO, FaultEnv::kForever);
  Env::SetCurrent(&env);
  const int r = manager_.Pack("s");
  Env::SetCurrent(nullptr);
  EXPECT_EQ(fbb::kDiffBaseFailed, r);
  EXPECT_EQ("the old base", ReadWholeFile(packed));
  // The failed runs did not use up the new table: without a fault the same table packs.
  ASSERT_EQ(0, manager_.Pack("s"));
  EXPECT_NE("the old base", ReadWholeFile(packed));
  ASSERT_EQ(0, manager_.DeleteOriginal("s"));
  EXPECT_NE(0, access(packed.c_str(), F_OK));
}

class Tar : public ::testing::Test {
 protected:
  // An archive of crafted entries: name, type, data.
  void Write(const std::vector<std::tuple<std::string, bool, std::string>>& entries) {
    WriteWholeFile(dir_ / "src", "");
    StorageHandle* out = fs_.OpenFile("a.tar", kStorageWrite);
    ASSERT_NE(nullptr, out);
    fbb::TarArchive tar(nullptr, &fs_);
    for (const auto& e : entries) {
      WriteWholeFile(dir_ / "src", std::get<2>(e));
      // The flag marks a folder, which has no data and so no input handle.
      StorageHandle* in = std::get<1>(e) ? nullptr : fs_.OpenFile("src", kStorageRead);
      ASSERT_TRUE(
          tar.AddEntry(out, in, std::get<0>(e), std::get<2>(e).size(), std::get<1>(e), 1700000000));
      if (in != nullptr) fs_.Close(in);
    }
    // AddEntry is given its output, but Finish takes none and ends the attached archive, so Attach
    // has to come first.
    tar.Attach(out, "a.tar");
    ASSERT_TRUE(tar.Finish());
  }
  TempDir dir_;
  StorageFS fs_{"t", dir_.path()};
};

TEST_F(Tar, HeaderLayoutAndLimits) {
  Write({{"/f", false, std::string(600, 'z')}});
  const std::string a = ReadWholeFile(dir_ / "a.tar");
  ASSERT_EQ(512u * 5, a.size());  // header, two data blocks, two end blocks
  // The size is 11 octal digits and a zero byte: 600 = 1*512 + 1*64 + 3*8, so 1130.
  EXPECT_EQ(std::string("00000001130\0", 12), a.substr(124, 12));
  const uint8_t* h = reinterpret_cast<const uint8_t*>(a.data());
  EXPECT_EQ(600u, fbb::ParseTarOctal(h + 124, 12));
  EXPECT_TRUE(fbb::IsValidTarHeader(h));
  EXPECT_EQ(std::string(1024 - 600, '\0'), a.substr(512 + 600, 1024 - 600));  // zero padding
  // The older layout: digits from the second byte, not padded; signed checksums.
  const uint8_t legacy[12] = {0, '1', '1', '3', '0', 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(600u, fbb::ParseTarOctal(legacy, sizeof legacy));
  std::string signed_header = a.substr(0, 512);
  // As an unsigned byte this counts 240, as a signed one -16, so the two sums differ by 256 and
  // the header passes only if signed sums are accepted too.
  signed_header[200] = '\xf0';
  // The checksum field, bytes 148 to 155, counts as eight spaces in its own sum.
  int64_t sum = 8 * ' ';
  for (int i = 0; i < 512; ++i) {
    if (i < 148 || i >= 156) sum += static_cast<int8_t>(signed_header[i]);
  }
  char digits[9];
  snprintf(digits, sizeof digits, "%06llo", static_cast<long long>(sum));
  memcpy(&signed_header[148], digits, 7);
  EXPECT_TRUE(fbb::IsValidTarHeader(reinterpret_cast<const uint8_t*>(signed_header.data())));

  fbb::TarArchive tar(nullptr, &fs_);
  StorageHandle* out = fs_.OpenFile("b.tar", kStorageWrite);
  EXPECT_TRUE(tar.AddEntry(out, nullptr, std::string(99, 'n'), 0, true, 0));
  // The name field has 100 bytes and its closing zero takes one, so 99 characters are the limit.
  EXPECT_FALSE(tar.AddEntry(out, nullptr, std::string(100, 'n'), 0, true, 0));
  // 2^33 is 8^11, the first size that needs a twelfth octal digit.
  EXPECT_FALSE(tar.AddEntry(out, nullptr, "big", 1ull << 33, false, 0));
  // A file shorter than its announced size is a failure, not a short entry.
  WriteWholeFile(dir_ / "short", "abc");
  StorageHandle* in = fs_.OpenFile("short", kStorageRead);
  EXPECT_FALSE(tar.AddEntry(out, in, "short", 10, false, 0));
  fs_.Close(in);
  fs_.Close(out);
}

TEST_F(Tar, ExtractStaysInsideTheDestination) {
  ASSERT_EQ(0, mkdir((dir_ / "outside").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir_ / "dest").c_str(), 0700));
  ASSERT_EQ(0, symlink((dir_ / "outside").c_str(), (dir_ / "dest/out").c_str()));
  // Joined to dest, /a/../../escaped ends up beside it. /out/escaped has no dots and would still
  // leave through the link, so the text of a name is not enough to judge it.
  struct Case {
    const char* name;
    std::string entry;
  } cases[] = {
      {"parent", "/../escaped"}, {"parent inside", "/a/../../escaped"},
      {"absolute", "//escaped"}, {"through a link", "/out/escaped"},
      {"onto a link", "/out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good entry comes first, so the bad name is met when extraction is already under way.
    Write({{"/fine", false, "ok"}, {c.entry, false, "bad"}});
    fbb::TarArchive tar(nullptr, &fs_);
    EXPECT_FALSE(tar.Extract("a.tar", "dest"));
    EXPECT_TRUE(fbbtest::Listing(dir_ / "outside").empty());
    EXPECT_NE(0, access((dir_ / "escaped").c_str(), F_OK));
  }
  // A fresh destination is removed again after a refusal.
  Write({{"/fine", false, "ok"}, {"/../escaped", false, "bad"}});
  fbb::TarArchive tar(nullptr, &fs_);
  EXPECT_FALSE(tar.Extract("a.tar", "fresh"));
  EXPECT_NE(0, access((dir_ / "fresh").c_str(), F_OK));
  // Names from the other build's separators land inside too.
  Write({{"\\sub", true, ""}, {"\\sub\\inner", false, "in"}});
  ASSERT_TRUE(tar.Extract("a.tar", "win/"));
  EXPECT_EQ("in", ReadWholeFile(dir_ / "win/sub/inner"));
}

TEST_F(Tar, ExtractFailuresRemoveWhatTheyMade) {
  fbb::TarArchive tar(nullptr, &fs_);
  // A missing archive counts as success and makes no destination.
  EXPECT_TRUE(tar.Extract("missing.tar", "m"));
  EXPECT_NE(0, access((dir_ / "m").c_str(), F_OK));
  Write({{"/a", false, std::string(700, 'a')}});
  std::string a = ReadWholeFile(dir_ / "a.tar");
  // The whole archive is 2560 bytes. 700 bytes end 188 bytes into the first data block; 1024 end
  // after one whole block where 700 data bytes need two. Byte 150 lies in the checksum field.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut inside a block", a.substr(0, 700)},
      {"cut inside the data", a.substr(0, 1024)},
      {"bad checksum", std::string(a).replace(150, 1, "7")},
      {"symbolic link entry", std::string(a).replace(156, 1, "2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir_ / "c.tar", c.bytes);
    EXPECT_FALSE(tar.Extract("c.tar", "x"));
    EXPECT_NE(0, access((dir_ / "x").c_str(), F_OK));
  }
  // An empty tree gives only the end blocks.
  ASSERT_EQ(0, mkdir((dir_ / "empty").c_str(), 0700));
  StorageHandle* out = fs_.OpenFile("e.tar", kStorageWrite);
  tar.Attach(out, "e.tar");
  ASSERT_TRUE(tar.AddTree("empty"));
  ASSERT_TRUE(tar.Finish());
  EXPECT_EQ(std::string(1024, '\0'), ReadWholeFile(dir_ / "e.tar"));
  // A second Finish without a new Attach is refused.
  EXPECT_FALSE(tar.Finish());
}

}  // namespace
