// The folder writer against crafted streams: records that would leave the target, links
// planted in the target, blocks out of order or short, encrypted blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>

#include "common/spawned_tool.h"
#include "fbb/fbb_test_util.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/folder_writer.h"
#include "fbb/table_db.h"
#include "platform/fault_env.h"
#include "stream_harness.h"
#include "worker/progress_reporter.h"

namespace {

using fbbtest::TempDir;

struct Item {
  fbb::FileMetadata meta;  // sent without a record when flags are 0
  uint64_t index = 0;
  std::string data;
  uint32_t block_flags = 0;
};

// The scripted blocks of the items, each record encoded.
std::vector<streamtest::ScriptedBlock> Blocks(const std::vector<Item>& items) {
  std::vector<streamtest::ScriptedBlock> blocks;
  for (const Item& item : items) {
    streamtest::ScriptedBlock block;
    block.index = item.index;
    block.data = item.data;
    block.flags = item.block_flags;
    block.record = item.meta.flags != 0;
    if (block.record) block.tag = fbb::EncodeFileMetadata(item.meta, true);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

Item Rec(uint8_t flags, const std::string& path, uint64_t size, uint64_t index,
         std::string data = "", uint8_t kind = fbb::kMetaKindFile) {
  Item i;
  i.meta.flags = flags;
  i.meta.path = path;
  i.meta.size = size;
  i.meta.kind = kind;
  i.meta.modified = 1600000000;
  i.index = index;
  i.data = std::move(data);
  return i;
}

Item Data(uint64_t index, std::string data) {
  Item i;
  i.index = index;
  i.data = std::move(data);
  return i;
}

// A whole file "path" with `data` in one block.
std::vector<Item> File(const std::string& path, const std::string& data) {
  return {Rec(0x02, path, data.size(), 0, data), Rec(0x06, path, data.size(), 1)};
}

struct Restore {
  std::shared_ptr<IOContext> context = streamtest::SmallContext();
  DiskProgress progress;
  bool Run(const std::string& root, uint32_t mode, std::vector<Item> items) {
    context->progress = &progress;
    StorageFS target("pair", root);
    auto* source = new streamtest::ScriptedSource(context, Blocks(items));
    source->SetNext(new fbb::FolderWriter(context, &target, 1, mode, "pair", false));
    return streamtest::RunChain(context, source);
  }
};

std::vector<Item> Folder(const std::string& path) {
  return {Rec(0x02, path, 0, 0, "", fbb::kMetaKindFolder),
          Rec(0x06, path, 0, 1, "", fbb::kMetaKindFolder)};
}

std::vector<Item> Joined(std::initializer_list<std::vector<Item>> parts) {
  std::vector<Item> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What reaches the disk and the sender, in order: "write" (file data), "sync", "rename",
// "times", "ack".
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(const char* e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  }
};

class JournalEnv : public EnvWrapper {
 public:
  explicit JournalEnv(Journal* j) : EnvWrapper(Env::Default()), j_(j) {}
  int OpenAt(int d, const char* n, int f, mode_t m) override {
    const int fd = EnvWrapper::OpenAt(d, n, f, m);
    std::lock_guard<std::mutex> g(mu_);
    if (fd >= 0 && (f & O_CREAT)) files_.insert(fd);
    return fd;
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      files_.erase(fd);
    }
    return EnvWrapper::Close(fd);
  }
  ssize_t Write(int fd, const void* b, size_t n) override {
    bool file;
    {
      std::lock_guard<std::mutex> g(mu_);
      file = files_.count(fd) != 0;
    }
    if (file) j_->Add("write");
    return EnvWrapper::Write(fd, b, n);
  }
  int SyncFs(int fd) override {
    const int rc = EnvWrapper::SyncFs(fd);
    j_->Add("sync");
    return rc;
  }
  int Rename(const char* a, const char* b) override {
    j_->Add("rename");
    return EnvWrapper::Rename(a, b);
  }
  int RenameAt(int fd, const char* f, int td, const char* t) override {
    j_->Add("rename");
    return EnvWrapper::RenameAt(fd, f, td, t);
  }
  int SetFileTimes(const char* p, int64_t a, int64_t m) override {
    j_->Add("times");
    return EnvWrapper::SetFileTimes(p, a, m);
  }
  int SetFileTimesAt(int d, const char* n, int64_t a, int64_t m) override {
    j_->Add("times");
    return EnvWrapper::SetFileTimesAt(d, n, a, m);
  }
  // With a racing clock every look at it finds a batch old enough to commit.
  uint64_t MonotonicNanos() override {
    if (!racing) return EnvWrapper::MonotonicNanos();
    std::lock_guard<std::mutex> g(mu_);
    return (ticks_ += fbb::kCommitMillis) * 1000000u;
  }
  bool racing = false;

 private:
  Journal* j_;
  std::mutex mu_;
  std::set<int> files_;
  uint64_t ticks_ = 0;
};

struct JournalProgress : DiskProgress {
  explicit JournalProgress(Journal* j) : j_(j) {}
  void AddWritten(uint64_t sectors, uint64_t next, uint16_t status) override {
    j_->Add("ack");
    DiskProgress::AddWritten(sectors, next, status);
  }
  Journal* j_;
};

// A crash must never lose what the sender was told is written, nor leave a file in its place
// whose bytes never reached the disk: items are acknowledged, and staged files moved into
// place, only after a sync that follows their data; the restore ends with a sync of its
// names and times.
TEST(FolderWriter, WhatIsAcknowledgedOrMovedIntoPlaceIsOnDiskFirst) {
  const std::pair<uint32_t, bool> cases[] = {{1, false}, {2, false}, {3, false},
                                             {1, true},  {2, true},  {3, true}};
  for (const auto& c : cases) {
    const uint32_t mode = c.first;
    const bool racing = c.second;
    SCOPED_TRACE(std::to_string(mode) + (racing ? " with batches due at once" : ""));
    TempDir dst;
    ASSERT_EQ(0, mkdir((dst / "top").c_str(), 0755));
    WriteWholeFile(dst / "top/b", "old");
    Journal journal;
    JournalEnv env(&journal);
    env.racing = racing;
    JournalProgress progress(&journal);
    auto context = streamtest::SmallContext();
    context->progress = &progress;
    StorageFS target("pair", dst.path());
    auto* source = new streamtest::ScriptedSource(
        context, Blocks(Joined({Folder("top"), File("top/a", "aaaa"), File("top/b", "bbbb"),
                                Folder("top/sub"), File("top/sub/c", "cc")})));
    source->SetNext(new fbb::FolderWriter(context, &target, 1, mode, "pair", false));
    Env::SetCurrent(&env);
    const bool ok = streamtest::RunChain(context, source);
    Env::SetCurrent(nullptr);
    ASSERT_TRUE(ok);
    const std::vector<std::string>& e = journal.events;
    int last_write = -1, last_sync = -1, last_change = -1, acks = 0;
    for (int i = 0; i < static_cast<int>(e.size()); ++i) {
      if (e[i] == "write") last_write = i;
      if (e[i] == "sync") last_sync = i;
      if (e[i] == "rename" || e[i] == "times") last_change = i;
      if (e[i] == "ack" || e[i] == "rename") {
        EXPECT_GT(last_sync, last_write) << e[i] << " at " << i;
        acks += e[i] == "ack";
      }
    }
    EXPECT_GT(last_change, 0);
    EXPECT_GT(last_sync, last_change);
    // Without a due batch all five items are acknowledged at the end, else one by one.
    EXPECT_EQ(racing ? 5 : 1, acks);
    EXPECT_EQ(5u, progress.transferred);
  }
}

TEST(FolderWriter, AFailedSyncAcknowledgesNothingAndReplacesNothing) {
  for (uint32_t mode : {2u, 3u}) {
    SCOPED_TRACE(mode);
    TempDir dst;
    WriteWholeFile(dst / "f", "old");
    FaultEnv env;
    env.FailAlways("syncfs", EIO);
    Restore r;
    Env::SetCurrent(&env);
    const bool ok = r.Run(dst.path(), mode, Joined({File("f", "new"), File("g", "new")}));
    Env::SetCurrent(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ("old", ReadWholeFile(dst / "f"));
    EXPECT_EQ(0u, r.progress.transferred);
    EXPECT_EQ(fbb::kWriterFsBase, r.progress.FirstError() & 0xF000);
  }
}

// Folders the target lacks arrive whole, folders it has are merged file by file, and a
// folder in the way of a file is never replaced.
TEST(FolderWriter, OverwriteMergesIntoFoldersThatExist) {
  TempDir dst;
  ASSERT_EQ(0, mkdir((dst / "a").c_str(), 0755));
  WriteWholeFile(dst / "a/keep", "k");
  WriteWholeFile(dst / "a/f", "old");
  Restore r;
  ASSERT_TRUE(r.Run(dst.path(), 3,
                    Joined({Folder("a"),
                            File("a/f", "1"),
                            Folder("a/b"),
                            File("a/b/g", "2"),
                            Folder("c"),
                            Folder("c/d"),
                            File("c/d/e", "3"),
                            {Rec(0x02, "c/d/ln", 1, 0, "e", fbb::kMetaKindLink),
                             Rec(0x06, "c/d/ln", 1, 1, "", fbb::kMetaKindLink)}})));
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), fbbtest::Listing(dst.path()));
  EXPECT_EQ("k", ReadWholeFile(dst / "a/keep"));
  EXPECT_EQ("1", ReadWholeFile(dst / "a/f"));
  EXPECT_EQ("2", ReadWholeFile(dst / "a/b/g"));
  EXPECT_EQ("3", ReadWholeFile(dst / "c/d/e"));
  // A link gets times of its own; what it points at keeps the time it has.
  for (const char* p : {"a/b/g", "c/d/e", "c/d/ln", "c/d", "c"}) {
    struct stat st;
    ASSERT_EQ(0, lstat((dst / p).c_str(), &st)) << p;
    EXPECT_EQ(1600000000, st.st_mtime) << p;
  }
  ASSERT_EQ(0, mkdir((dst / "x").c_str(), 0755));
  WriteWholeFile(dst / "x/keep", "k");
  Restore in_the_way;
  EXPECT_FALSE(in_the_way.Run(dst.path(), 3, File("x", "file")));
  EXPECT_EQ("k", ReadWholeFile(dst / "x/keep"));
}

TEST(FolderWriter, RefusesRecordsThatLeaveTheTarget) {
  for (const char* path : {"../escape", "/tmp/escape-abs", "a//b", "a/../../escape", "./a", ""}) {
    for (uint32_t mode : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(path) + " mode " + std::to_string(mode));
      TempDir outer;
      const std::string root = outer / "root";
      ASSERT_EQ(0, mkdir(root.c_str(), 0755));
      Restore r;
      EXPECT_FALSE(r.Run(root, mode, File(path, "bad")));
      EXPECT_EQ(fbb::kWriterSequence, r.progress.FirstError());
      EXPECT_EQ(std::vector<std::string>{"root"}, fbbtest::Listing(outer.path()));
      EXPECT_TRUE(fbbtest::Listing(root).empty());
      EXPECT_NE(0, access("/tmp/escape-abs", F_OK));
    }
  }
}

TEST(FolderWriter, NeverWritesThroughALinkPlantedInTheTarget) {
  for (uint32_t mode : {2u, 3u}) {
    SCOPED_TRACE(mode);
    TempDir outer;
    const std::string root = outer / "root", elsewhere = outer / "elsewhere";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (root + "/top").c_str()));            // a linked parent
    ASSERT_EQ(0, symlink((elsewhere + "/f").c_str(), (root + "/leaf").c_str()));  // a linked file
    Restore r;
    EXPECT_FALSE(r.Run(root, mode, File("top/file", "bad")));
    Restore r2;
    auto items = File("leaf", "bad");
    bool ok = r2.Run(root, mode, items);
    EXPECT_TRUE(fbbtest::Listing(elsewhere).empty());
    if (ok) {
      // Replaced the link itself, not what it points at.
      struct stat s;
      ASSERT_EQ(0, lstat((root + "/leaf").c_str(), &s));
      EXPECT_EQ(mode == 3u, S_ISREG(s.st_mode));
    }
  }
}

// A link of the stream is made as a link with its own text, wherever it points; nothing of
// the restore goes through it, not even a later item of the same stream.
TEST(FolderWriter, LinksAreMadeAsLinksAndNeverFollowed) {
  auto link = [](const std::string& path, const std::string& text) {
    return std::vector<Item>{Rec(0x02, path, text.size(), 0, text, fbb::kMetaKindLink),
                             Rec(0x06, path, text.size(), 1, "", fbb::kMetaKindLink)};
  };
  auto folder = [](const std::string& path) {
    return std::vector<Item>{Rec(0x02, path, 0, 0, "", fbb::kMetaKindFolder),
                             Rec(0x06, path, 0, 1, "", fbb::kMetaKindFolder)};
  };
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    TempDir outer;
    const std::string root = outer / "root", elsewhere = outer / "elsewhere";
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0755));
    const std::vector<std::pair<std::string, std::string>> links = {{"top/abs", elsewhere},
                                                                    {"top/up", "../../elsewhere"},
                                                                    {"top/sibling", "file"},
                                                                    {"top/dangling", "nothing"}};
    std::vector<Item> items = folder("top");
    for (const auto& l : links)
      for (Item& i : link(l.first, l.second)) items.push_back(i);
    for (Item& i : File("top/file", "data")) items.push_back(i);
    Restore r;
    ASSERT_TRUE(r.Run(root, mode, items)) << r.progress.FirstError();
    for (const auto& l : links) {
      struct stat s;
      ASSERT_EQ(0, lstat((root + "/" + l.first).c_str(), &s)) << l.first;
      EXPECT_TRUE(S_ISLNK(s.st_mode)) << l.first;
      char text[256] = {};
      EXPECT_EQ(static_cast<ssize_t>(l.second.size()),
                readlink((root + "/" + l.first).c_str(), text, sizeof text));
      EXPECT_EQ(l.second, text);
    }
    EXPECT_EQ("data", ReadWholeFile(root + "/top/file"));
    // Items that would go through a link of the same stream are refused.
    for (const std::string through : {"top/abs/evil", "top/up/evil"}) {
      SCOPED_TRACE(through);
      // Beside the first root, so that both links reach "elsewhere" from here too.
      const std::string dst = outer / ("attack-" + through.substr(4, 2));
      ASSERT_EQ(0, mkdir(dst.c_str(), 0755));
      std::vector<Item> attack = folder("top");
      for (const auto& l : links)
        for (Item& i : link(l.first, l.second)) attack.push_back(i);
      for (Item& i : File(through, "bad")) attack.push_back(i);
      Restore bad;
      EXPECT_FALSE(bad.Run(dst, mode, attack));
    }
    EXPECT_TRUE(fbbtest::Listing(elsewhere).empty());
  }
}

TEST(FolderWriter, FileMustArriveInOrderAndWhole) {
  const std::string big(4096, 'b');
  struct Case {
    const char* what;
    std::vector<Item> items;
    uint16_t code = fbb::kWriterSequence;
  } cases[] = {
      {"gap in block indexes",
       {Rec(0x02, "f", 8192, 0, big), Data(2, big), Rec(0x06, "f", 8192, 3)}},
      {"short of its size", {Rec(0x02, "f", 8192, 0, big), Rec(0x06, "f", 8192, 1)}},
      {"header without its data", {Rec(0x02, "f", 8192, 0), Data(1, big), Rec(0x06, "f", 8192, 2)}},
      {"no trailer before the next header", {Rec(0x02, "f", 4096, 0, big), Rec(0x02, "g", 0, 0)}},
      {"data without a record first", {Data(0, big)}, 1},
      {"block 0 again without a record", {Rec(0x02, "f", 8192, 0, big), Data(0, big)}, 1},
      {"payload-less block 0 without a record",
       {Rec(0x02, "f", 4096, 0, big), Data(0, ""), Rec(0x06, "f", 4096, 1)},
       1},
      {"link text too long",
       {Rec(0x02, "l", 4096, 0, big, fbb::kMetaKindLink),
        Rec(0x06, "l", 4096, 1, "", fbb::kMetaKindLink)}},
      {"link text with a zero",
       {Rec(0x02, "l", 3, 0, std::string("a\0b", 3), fbb::kMetaKindLink),
        Rec(0x06, "l", 3, 1, "", fbb::kMetaKindLink)}},
  };
  // Whatever the mode, nothing of a file that did not arrive whole stays at its place (mode 2
  // writes in place, so it must take back what it wrote).
  for (uint32_t mode :
       {fbb::kRestoreNewLocation, fbb::kRestoreKeepExisting, fbb::kRestoreOverwrite}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
      TempDir dst;
      Restore r;
      EXPECT_FALSE(r.Run(dst.path(), mode, c.items));
      EXPECT_EQ(c.code, r.progress.FirstError());
      EXPECT_NE(0, access((dst / "f").c_str(), F_OK));
    }
  }
}

// A file that arrives in part (only its changed blocks) has no earlier copy to go onto: where
// the target keeps its file (mode 2) the file stays as it is and the run goes on, where it
// would be replaced (mode 3) the run fails and the old file stays whole.
TEST(FolderWriter, FileInPartLeavesTheTargetsCopyAlone) {
  const std::string big(4096, 'b');
  const std::vector<Item> in_part = {Rec(0x02, "f", 12288, 0, big), Data(2, big),
                                     Rec(0x06, "f", 12288, 3)};
  const struct {
    uint32_t mode;
    bool ok;
  } cases[] = {{fbb::kRestoreKeepExisting, true}, {fbb::kRestoreOverwrite, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dst;
    WriteWholeFile(dst / "f", "old");
    Restore r;
    EXPECT_EQ(c.ok, r.Run(dst.path(), c.mode, in_part)) << r.progress.FirstError();
    EXPECT_EQ("old", ReadWholeFile(dst / "f"));
  }
}

// Makes a file "_objects" in every folder it creates, so that the table cannot be made there.
class PlantEnv : public EnvWrapper {
 public:
  PlantEnv() : EnvWrapper(Env::Default()) {}
  int Mkdir(const char* p, mode_t m) override {
    const int rc = EnvWrapper::Mkdir(p, m);
    if (rc == 0) WriteWholeFile(std::string(p) + "/" + fbb::kObjectsTableName, "in the way");
    return rc;
  }
};

// A file system failure carries the storage status of its error under 0x1000; a table that
// cannot be made carries the status of its LevelDB failure.
TEST(FolderWriter, FailuresCarryTheStatusOfTheirError) {
  struct Case {
    const char* what;
    const char* op;  // the failing call; empty: the table cannot be made
    int err;
    uint32_t mode;
    uint16_t code;
  } cases[] = {
      {"target cannot be opened", "open", EACCES, 3, fbb::kWriterFsBase | 62},
      {"working folder cannot be made", "mkdir", ENOSPC, 3, fbb::kWriterFsBase | 69},
      {"new top cannot take its place", "rename", EROFS, 1, fbb::kWriterFsBase | 70},
      {"times cannot be set", "settimes", EROFS, 2, fbb::kWriterFsBase | 70},
      {"table cannot be made", "", 0, 3, fbb::kTableIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dst;
    FaultEnv faults;
    PlantEnv plant;
    if (*c.op != '\0') faults.FailNth(c.op, 1, c.err);
    Restore r;
    Env::SetCurrent(*c.op != '\0' ? static_cast<Env*>(&faults) : &plant);
    const bool ok = r.Run(dst.path(), c.mode, Joined({Folder("top"), File("top/f", "x")}));
    Env::SetCurrent(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.code, r.progress.FirstError());
  }
}

TEST(FolderWriter, EncryptedBlocksAreRefused) {
  TempDir dst;
  auto items = File("f", "secret");
  items[0].block_flags = kBlockEncrypted;
  Restore r;
  EXPECT_FALSE(r.Run(dst.path(), 3, items));
  EXPECT_NE(0, access((dst / "f").c_str(), F_OK));
}

TEST(FolderWriter, IncompleteFileNeverReplacesTheOldOne) {
  TempDir dst;
  WriteWholeFile(dst / "f", "old");
  Restore r;
  ASSERT_TRUE(r.Run(dst.path(), 3, {Rec(0x02, "f", 10, 0, "new"), Rec(0x07, "f", 3, 1)}));
  EXPECT_EQ("old", ReadWholeFile(dst / "f"));
  Restore r2;
  ASSERT_TRUE(r2.Run(dst.path(), 3, File("f", "new")));
  EXPECT_EQ("new", ReadWholeFile(dst / "f"));
}

// An incomplete record ends the item being written and removes only a file that item made:
// with no item open it is refused, and no file the stream did not name is ever touched.
TEST(FolderWriter, StrayIncompleteRecordTouchesNothingElse) {
  const Item stray = Rec(0x05, "x", 0, 1);
  const struct {
    const char* what;
    std::vector<Item> items;
    bool refused;
  } cases[] = {
      {"after a file and a folder", Joined({File("A", "a"), Folder("F"), {stray}}), true},
      {"after a file", Joined({File("A", "a"), {stray}}), true},
      {"first of all", {stray}, true},
      {"inside an open folder",
       Joined({File("A", "a"), {Rec(0x02, "F", 0, 0, "", fbb::kMetaKindFolder), stray}}), false},
  };
  for (uint32_t mode : {fbb::kRestoreKeepExisting, fbb::kRestoreOverwrite}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " in mode " + std::to_string(mode));
      TempDir dst;
      ASSERT_EQ(0, mkdir((dst / "F").c_str(), 0755));
      WriteWholeFile(dst / "F/A", "old");
      WriteWholeFile(dst / "x", "old x");
      Restore r;
      const bool ok = r.Run(dst.path(), mode, c.items);
      if (c.refused) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(fbb::kWriterSequence, r.progress.FirstError());
      }
      EXPECT_EQ("old", ReadWholeFile(dst / "F/A"));
      EXPECT_EQ("old x", ReadWholeFile(dst / "x"));
      if (ok) {
        EXPECT_EQ("a", ReadWholeFile(dst / "A"));
      }
    }
  }
}

TEST(FolderWriter, EveryItemAdvancesTheProgressToItsOrdinal) {
  // A folder, a file, an empty file, a deleted record, a file whose read failed at the source:
  // four items, the last at ordinal 9.
  auto numbered = [](Item item, uint64_t ordinal) {
    item.meta.ordinal = ordinal;
    return item;
  };
  std::vector<Item> stream = {numbered(Rec(0x02, "d", 0, 0, "", fbb::kMetaKindFolder), 1),
                              numbered(Rec(0x06, "d", 0, 1, "", fbb::kMetaKindFolder), 1),
                              numbered(Rec(0x02, "d/f", 3, 0, "abc"), 2),
                              numbered(Rec(0x06, "d/f", 3, 1), 2),
                              numbered(Rec(0x02, "d/empty", 0, 0), 3),
                              numbered(Rec(0x06, "d/empty", 0, 1), 3),
                              Rec(0x40, "gone", 0, 0),
                              numbered(Rec(0x02, "d/unread", 0, 0), 9),
                              numbered(Rec(0x07, "d/unread", 0, 1), 9)};
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    TempDir dst;
    Restore r;
    ASSERT_TRUE(r.Run(dst.path(), mode, stream));
    std::lock_guard<std::mutex> g(r.progress.lock);
    EXPECT_EQ(4u, r.progress.transferred);
    EXPECT_EQ(9u, r.progress.position);
    // The target knows no total of its own: it is done with what it met.
    EXPECT_EQ(r.progress.total, r.progress.transferred + r.progress.skipped);
    EXPECT_EQ(0u, r.progress.first_status);
  }
}

TEST(FolderWriter, StagingFolderIsPrivateAndRemoved) {
  TempDir dst;
  StorageFS target("pair", dst.path());
  fbb::FolderWriter writer(streamtest::SmallContext(), &target, 7, 3, "pair", false);
  EXPECT_EQ("7.pair", writer.TempFolder());
  Restore r;
  ASSERT_TRUE(r.Run(dst.path(), 3, File("f", "x")));
  EXPECT_EQ(std::vector<std::string>{"f"}, fbbtest::Listing(dst.path()));
}

TEST(FolderWriter, RecoveredNames) {
  TempDir dst;
  StorageFS target("pair", dst.path());
  fbb::FolderWriter writer(streamtest::SmallContext(), &target, 1, 1, "pair", false);
  EXPECT_EQ("Docs", writer.RecoveredName("Docs"));
  ASSERT_EQ(0, mkdir((dst / "Docs").c_str(), 0755));
  EXPECT_EQ("Docs-recovered", writer.RecoveredName("Docs"));
  ASSERT_EQ(0, mkdir((dst / "Docs-recovered").c_str(), 0755));
  EXPECT_EQ("Docs-recovered-1", writer.RecoveredName("Docs"));
  ASSERT_EQ(0, mkdir((dst / "data.old").c_str(), 0755));
  EXPECT_EQ("data-recovered.old", writer.RecoveredName("data.old"));
}

}  // namespace
