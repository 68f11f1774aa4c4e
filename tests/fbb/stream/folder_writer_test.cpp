// The folder writer against crafted streams: records that would leave the target, links
// planted in the target, blocks out of order or short, encrypted blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "common/spawned_tool.h"
#include "fbb/fbb_test_util.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/folder_writer.h"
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

Item Rec(uint8_t flags, const std::string& path, uint64_t size, uint64_t index, std::string data = "",
         uint8_t kind = fbb::kMetaKindFile) {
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
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (root + "/top").c_str()));   // a linked parent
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
    const std::vector<std::pair<std::string, std::string>> links = {
        {"top/abs", elsewhere}, {"top/up", "../../elsewhere"}, {"top/sibling", "file"}, {"top/dangling", "nothing"}};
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
      EXPECT_EQ(static_cast<ssize_t>(l.second.size()), readlink((root + "/" + l.first).c_str(), text, sizeof text));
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
      {"gap in block indexes", {Rec(0x02, "f", 8192, 0, big), Data(2, big), Rec(0x06, "f", 8192, 3)}},
      {"short of its size", {Rec(0x02, "f", 8192, 0, big), Rec(0x06, "f", 8192, 1)}},
      {"header without its data", {Rec(0x02, "f", 8192, 0), Data(1, big), Rec(0x06, "f", 8192, 2)}},
      {"no trailer before the next header", {Rec(0x02, "f", 4096, 0, big), Rec(0x02, "g", 0, 0)}},
      {"data without a record first", {Data(0, big)}, 1},
      {"link text too long",
       {Rec(0x02, "l", 4096, 0, big, fbb::kMetaKindLink), Rec(0x06, "l", 4096, 1, "", fbb::kMetaKindLink)}},
      {"link text with a zero",
       {Rec(0x02, "l", 3, 0, std::string("a\0b", 3), fbb::kMetaKindLink),
        Rec(0x06, "l", 3, 1, "", fbb::kMetaKindLink)}},
  };
  // Whatever the mode, nothing of a file that did not arrive whole stays at its place (mode 2
  // writes in place, so it must take back what it wrote).
  for (uint32_t mode : {fbb::kRestoreNewLocation, fbb::kRestoreKeepExisting, fbb::kRestoreOverwrite}) {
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
  const std::vector<Item> in_part = {Rec(0x02, "f", 12288, 0, big), Data(2, big), Rec(0x06, "f", 12288, 3)};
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
