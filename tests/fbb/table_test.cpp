// Real LevelDB tables through the storage environment: reopening, read-only
// opens that change nothing, corruption, missing tables and the lock file.
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <leveldb/db.h>

#include "common/logger.h"
#include "fbb/fbb_test_util.h"
#include "fbb/storage_env.h"
#include "fbb/storage_fs.h"
#include "fbb/table_db.h"
#include "support/test_util.h"

namespace {

using fbbtest::TempDir;

std::string Get(fbb::TableDb& t, const std::string& key) {
  std::string v;
  leveldb::Status s = t.db()->Get(leveldb::ReadOptions(), key, &v);
  return s.ok() ? v : "<" + s.ToString() + ">";
}

class Tables : public ::testing::Test {
 protected:
  // A table with `n` records left in its log (as a closed table holds them).
  void MakeTable(int n) {
    fbb::TableDb t(nullptr, &fs_);
    ASSERT_EQ(0, t.Open("t", fbb::kTableCreate));
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(
          t.db()
              ->Put(leveldb::WriteOptions(), "k" + std::to_string(i), "v" + std::to_string(i))
              .ok());
    }
  }
  void SetUp() override { log_.SetDebug(true); }
  std::string LogText() { return ReadWholeFile(logs_ / "t.log"); }
  TempDir dir_;
  StorageFS fs_{"t", dir_.path()};
  TempDir logs_;
  Logger log_{(logs_ / "t.log").c_str(), true, 0};
};

TEST_F(Tables, PutReopenGet) {
  MakeTable(50);
  EXPECT_NE(0, access((dir_ / "t/lock").c_str(), F_OK));  // removed with the table
  fbb::TableDb t(nullptr, &fs_);
  ASSERT_EQ(0, t.Open("t", fbb::kTableOpenExisting));
  EXPECT_EQ("v7", Get(t, "k7"));
  EXPECT_EQ("v49", Get(t, "k49"));
  EXPECT_EQ(4u, ReadWholeFile(dir_ / "t/lock").size());
}

TEST_F(Tables, ReadOnlyOpenReadsAndWritesNothing) {
  MakeTable(2000);  // a log LevelDB replays, and would flush, on open
  const auto before = fbbtest::Snapshot(dir_ / "t");
  const auto parent = fbbtest::Snapshot(dir_.path());
  {
    fbb::TableDb t(nullptr, &fs_);
    ASSERT_EQ(0, t.Open("t", fbb::kTableOpenReadOnly));
    EXPECT_EQ("v1999", Get(t, "k1999"));
    EXPECT_EQ("v0", Get(t, "k0"));
    // A write is taken, but lives only as long as the read-only table.
    ASSERT_TRUE(t.db()->Put(leveldb::WriteOptions(), "new", "x").ok());
    EXPECT_EQ("x", Get(t, "new"));
  }
  EXPECT_EQ(before, fbbtest::Snapshot(dir_ / "t"));
  EXPECT_EQ(parent, fbbtest::Snapshot(dir_.path()));
  // And the table is still whole for a writer.
  fbb::TableDb t(nullptr, &fs_);
  ASSERT_EQ(0, t.Open("t", fbb::kTableOpenExisting));
  EXPECT_EQ("v1999", Get(t, "k1999"));
  EXPECT_TRUE(Get(t, "new").find("NotFound") != std::string::npos) << Get(t, "new");
}

TEST_F(Tables, EnvironmentOpenersNeverCreateAndReadOnlyRefusesChanges) {
  ASSERT_EQ(0, mkdir((dir_ / "d").c_str(), 0700));
  fbb::StorageEnv env(&fs_);
  leveldb::RandomAccessFile* r = nullptr;
  leveldb::Status s = env.NewRandomAccessFile("d/000005.ldb", &r);
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_EQ(nullptr, r);
  fbb::StorageFailure failure;
  EXPECT_FALSE(env.GetFailure(&failure));  // not found is not a failure
  EXPECT_TRUE(fbbtest::Listing(dir_ / "d").empty());
  EXPECT_FALSE(env.FileExists("d"));  // a folder is no file

  leveldb::FileLock* a = nullptr;
  leveldb::FileLock* b = nullptr;
  ASSERT_TRUE(env.LockFile("d/LOCK", &a).ok());
  EXPECT_EQ("IO error: Already locked", env.LockFile("d/LOCK", &b).ToString());
  ASSERT_TRUE(env.UnlockFile(a).ok());
  ASSERT_TRUE(env.LockFile("d/LOCK", &b).ok());
  env.UnlockFile(b);

  env.SetReadOnly(true);
  leveldb::WritableFile* w = nullptr;
  EXPECT_TRUE(env.NewAppendableFile("d/log", &w).IsNotSupportedError());
  EXPECT_TRUE(env.CreateDir("d/x").IsNotSupportedError());
  EXPECT_TRUE(env.RenameFile("d/a", "d/b").IsNotSupportedError());
  ASSERT_TRUE(env.NewWritableFile("d/tmp", &w).ok());
  ASSERT_TRUE(w->Append(std::string(70000, 'a')).ok());
  ASSERT_TRUE(w->Sync().ok());
  ASSERT_TRUE(w->Close().ok());
  delete w;
  uint64_t size = 0;
  ASSERT_TRUE(env.GetFileSize("d/tmp", &size).ok());
  EXPECT_EQ(70000u, size);  // readable while the environment lives
  std::vector<std::string> children;
  ASSERT_TRUE(env.GetChildren("d", &children).ok());
  EXPECT_EQ(std::vector<std::string>{"tmp"}, children);
  EXPECT_TRUE(fbbtest::Listing(dir_ / "d").empty());  // never on disk
}

TEST_F(Tables, WritableFileBuffersAndWritesLargeAppendsThrough) {
  fbb::StorageEnv env(&fs_);
  leveldb::WritableFile* w = nullptr;
  ASSERT_TRUE(env.NewWritableFile("f", &w).ok());
  ASSERT_TRUE(w->Append(std::string(100, 'a')).ok());
  EXPECT_EQ(0u, ReadWholeFile(dir_ / "f").size());  // held in the buffer
  ASSERT_TRUE(w->Append(std::string(fbb::StorageEnv::kWriteBufferSize - 100, 'b')).ok());
  EXPECT_EQ(fbb::StorageEnv::kWriteBufferSize,
            ReadWholeFile(dir_ / "f").size());  // full: flushed at once
  ASSERT_TRUE(w->Append(std::string(200000, 'c')).ok());
  EXPECT_EQ(fbb::StorageEnv::kWriteBufferSize + 200000, ReadWholeFile(dir_ / "f").size());
  ASSERT_TRUE(w->Close().ok());
  EXPECT_EQ("Invalid argument: Closed", w->Sync().ToString());
  delete w;
}

TEST_F(Tables, MissingAndCorruptedTables) {
  fbb::TableDb missing(&log_, &fs_);
  EXPECT_EQ(fbb::kTableNotFound, missing.Open("none", fbb::kTableOpenExisting));
  EXPECT_EQ("", LogText());  // a table that does not exist yet is no error
  fbb::TableDb missing_ro(nullptr, &fs_);
  EXPECT_EQ(fbb::kTableNotFound, missing_ro.Open("none", fbb::kTableOpenReadOnly));
  EXPECT_TRUE(fbbtest::Listing(dir_.path()).empty());

  MakeTable(3000);
  {  // push the records into table files
    fbb::TableDb t(nullptr, &fs_);
    ASSERT_EQ(0, t.Open("t", fbb::kTableOpenExisting));
    t.db()->CompactRange(nullptr, nullptr);
  }
  std::string ldb;
  for (const std::string& n : fbbtest::Listing(dir_ / "t")) {
    if (n.size() > 4 && n.substr(n.size() - 4) == ".ldb") ldb = n;
  }
  ASSERT_FALSE(ldb.empty());

  // A table file gone: reported as missing, and nothing is made in its place.
  ASSERT_EQ(0, rename((dir_ / "t/" + ldb).c_str(), (dir_ / ldb).c_str()));
  const auto listing = fbbtest::Listing(dir_ / "t");
  {
    fbb::TableDb t(&log_, &fs_);
    EXPECT_EQ(fbb::kTableCorrupted, t.Open("t", fbb::kTableOpenReadOnly));
    EXPECT_NE(std::string::npos, LogText().find("missing files")) << LogText();
  }
  {
    fbb::TableDb t(nullptr, &fs_);
    EXPECT_EQ(fbb::kTableCorrupted, t.Open("t", fbb::kTableOpenExisting));
  }
  EXPECT_EQ(listing, fbbtest::Listing(dir_ / "t"));

  // A damaged table file: corrupted.
  std::string bytes = ReadWholeFile(dir_ / ldb);
  for (size_t i = 0; i < bytes.size(); i += 97) bytes[i] ^= 0x5a;
  WriteWholeFile(dir_ / "t/" + ldb, bytes);
  fbb::TableDb t(nullptr, &fs_);
  int code = t.Open("t", fbb::kTableOpenExisting);
  if (code == 0) {  // LevelDB may only notice when it reads the blocks
    leveldb::ReadOptions check;
    check.verify_checksums = true;
    std::string v;
    code = fbb::TableDb::StatusCode(t.db()->Get(check, "k1500", &v));
  }
  EXPECT_EQ(fbb::kTableCorrupted, code);
}

TEST_F(Tables, SecondOpenInOneProcessIsBusy) {
  fbb::TableDb a(nullptr, &fs_);
  ASSERT_EQ(0, a.Open("t", fbb::kTableCreate));
  fbb::TableDb b(&log_, &fs_);
  EXPECT_EQ(fbb::kTableBusy, b.Open("t", fbb::kTableOpenExisting));
  EXPECT_NE(std::string::npos, LogText().find("Busy table \"t\" (lock)...")) << LogText();
  fbb::TableDb c(nullptr, &fs_);
  EXPECT_EQ(fbb::kTableBusy, c.Open("t", fbb::kTableOpenReadOnly));
}

// A child process holds the table until told to go; the parent is refused
// while it lives and takes the lock over once it is gone.
TEST_F(Tables, LockHeldByAnotherProcessThenTakenOverWhenItDies) {
  MakeTable(10);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    fbb::TableDb t(nullptr, &fs_);
    const char ok = t.Open("t", fbb::kTableOpenExisting) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();  // killed by the parent: the lock file stays behind
    _exit(0);
  }
  testutil::ChildGuard guard(pid);
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(1, testutil::ReadWithin(ready[0], &ok, 1, 20000));
  close(ready[0]);
  ASSERT_EQ('y', ok);
  {
    fbb::TableDb t(nullptr, &fs_);
    EXPECT_EQ(fbb::kTableBusy, t.Open("t", fbb::kTableOpenExisting));
    fbb::TableDb r(nullptr, &fs_);
    EXPECT_EQ(fbb::kTableBusy, r.Open("t", fbb::kTableOpenReadOnly));
  }
  const std::string held = ReadWholeFile(dir_ / "t/lock");
  ASSERT_EQ(4u, held.size());
  const uint32_t holder = uint8_t(held[0]) | uint8_t(held[1]) << 8 | uint8_t(held[2]) << 16 |
                          uint32_t(uint8_t(held[3])) << 24;
  EXPECT_EQ(static_cast<uint32_t>(pid), holder);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_TRUE(guard.Wait(&status, 20000));
  ASSERT_EQ(0, access((dir_ / "t/lock").c_str(), F_OK));  // left by the dead holder
  fbb::TableDb t(&log_, &fs_);
  ASSERT_EQ(0, t.Open("t", fbb::kTableOpenExisting));
  EXPECT_EQ("v3", Get(t, "k3"));
  EXPECT_NE(std::string::npos, LogText().find("Zombie lock \"t/lock\"...")) << LogText();
  const std::string mine = ReadWholeFile(dir_ / "t/lock");
  ASSERT_EQ(4u, mine.size());
  EXPECT_EQ(static_cast<uint32_t>(getpid()), uint8_t(mine[0]) | uint8_t(mine[1]) << 8 |
                                                 uint8_t(mine[2]) << 16 |
                                                 uint32_t(uint8_t(mine[3])) << 24);
}

}  // namespace
