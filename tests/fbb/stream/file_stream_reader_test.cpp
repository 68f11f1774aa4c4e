// The blocks and records the folder reader sends for one item.
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "common/spawned_tool.h"
#include "fbb/fbb_test_util.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/file_stream_reader.h"
#include "platform/fault_env.h"
#include "stream_harness.h"
#include "worker/progress_reporter.h"

namespace {

using fbbtest::TempDir;
using streamtest::CaptureSink;

// A flat copy of what the sink saw for one block. kind comes last and has a default, so the
// expected values in the tests can be written with five numbers and leave it out.
struct Sent {
  uint64_t index;
  uint64_t length;
  int flags;      // record flags, -1 without a record
  uint64_t size;  // record size
  uint32_t tag;   // tag length
  int kind = 0;   // record kind
};

// SendOne drives a reader by hand on the test's own thread: SendItem is called directly and the
// reader is not started, so just the sink has to run. Tests that send more than once put a fresh
// context in place between the sends, because a chain that has ended or been stopped cannot take
// another item.
class ReaderTest : public ::testing::Test {
 protected:
  // Sends one item with the given stat record and collects the blocks.
  std::vector<Sent> SendOne(const std::string& path, StorageStat st, bool acl = false,
                            bool* ok = nullptr) {
    // Set on every call, since a test may have replaced the context after the fixture was built.
    context->progress = &progress;
    StorageFS storage("src", dir.path());
    auto* reader = new fbb::FileStreamReader(context, &storage, acl);
    // Holds the head of the chain until SendOne returns. The sink hangs on the reader, so its
    // lists are copied into out while this pointer is still alive.
    std::unique_ptr<IOWorker> owned(reader);
    auto* sink = new TagSink(context);
    reader->SetNext(sink);
    EXPECT_EQ(0, sink->Start());
    int err = 0;
    const bool sent = reader->SendItem(path, st, &err);
    if (ok) *ok = sent;
    // The reader was not started, so the end of the input has to be announced to the sink here;
    // the wait below depends on it.
    sink->EndInput();
    // At most 1000 waits of 5 ms, about five seconds. A chain that hangs then shows up as wrong or
    // missing blocks instead of blocking the test run.
    for (int i = 0; i < 1000 && context->ChainResult() == kChainRunning; ++i) usleep(5000);
    std::vector<Sent> out;
    for (const auto& s : sink->seen)
      out.push_back(
          {s.index, s.length, s.has_record ? s.meta.flags : -1, s.meta.size, 0, s.meta.kind});
    // The two lists are paired by position. Both lengths bound the loop, so a block without a
    // noted tag length keeps the 0 it was given above.
    for (size_t i = 0; i < out.size() && i < sink->tag_lengths.size(); ++i)
      out[i].tag = sink->tag_lengths[i];
    return out;
  }
  // Takes the record the way a listing would, ahead of the send. A test can change the result, or
  // the file, before it passes the record to SendOne.
  StorageStat Stat(const std::string& path) {
    StorageFS storage("src", dir.path());
    StorageStat st;
    EXPECT_EQ(0, storage.Stat(path, &st, false, false));
    return st;
  }
  // Notes the tag length of a block before the base class takes the block over. One entry is
  // pushed per block, which is what lets SendOne match tag_lengths to seen by index.
  class TagSink : public CaptureSink {
   public:
    using CaptureSink::CaptureSink;
    std::vector<uint32_t> tag_lengths;

   protected:
    BlockAction ProcessBlock(IOBlock* block) override {
      uint32_t length = 0;
      block->FindTag(fbb::kFileMetadataTag, &length);
      tag_lengths.push_back(length);
      return CaptureSink::ProcessBlock(block);
    }
  };
  TempDir dir;
  DiskProgress progress;
  std::shared_ptr<IOContext> context = streamtest::SmallContext();
};

// Leaves out tag and kind. Tests that care about those two compare them separately, and the fifth
// value in the expected blocks has no effect on the result.
bool operator==(const Sent& a, const Sent& b) {
  return a.index == b.index && a.length == b.length && a.flags == b.flags && a.size == b.size;
}

// Even without data an item takes two blocks: the header at index 0 and the trailer at index 1.
// The trailer's flags are the header's 0x02 plus 0x04.
TEST_F(ReaderTest, EmptyFileIsHeaderAndTrailer) {
  WriteWholeFile(dir / "e", "");
  auto got = SendOne("e", Stat("e"));
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE((got[0] == Sent{0, 0, 0x02, 0, 0}));
  EXPECT_TRUE((got[1] == Sent{1, 0, 0x06, 0, 0}));
}

TEST_F(ReaderTest, TwoBlockFileHasIndexesZeroOneAndTwo) {
  WriteWholeFile(dir / "f", std::string(8192, 'x'));
  auto got = SendOne("f", Stat("f"));
  ASSERT_EQ(3u, got.size());
  // The header record rides on the first data block instead of taking a block of its own. So 8192
  // bytes make two data blocks of 4096, the second without a record (-1), and an empty trailer at
  // index 2.
  EXPECT_TRUE((got[0] == Sent{0, 4096, 0x02, 8192, 0}));
  EXPECT_TRUE((got[1] == Sent{1, 4096, -1, 0, 0}));
  EXPECT_TRUE((got[2] == Sent{2, 0, 0x06, 8192, 0}));
}

TEST_F(ReaderTest, FileThatShrankSendsWhatItHas) {
  WriteWholeFile(dir / "s", "four");
  StorageStat st = Stat("s");
  st.size = 10;  // the size the listing saw
  auto got = SendOne("s", st);
  ASSERT_EQ(2u, got.size());
  // The header goes out with the first data, so it still has the 10 from the stat record. The
  // trailer is made after reading and has the 4 bytes that were really sent.
  EXPECT_TRUE((got[0] == Sent{0, 4, 0x02, 10, 0}));
  EXPECT_TRUE((got[1] == Sent{2, 0, 0x06, 4, 0}));  // index 1 went to the empty read
}

TEST_F(ReaderTest, AReadThatFailsOrFindsNothingClosesTheItem) {
  using streamtest::SourceFaultEnv;
  // blocks is the exact sequence expected. A failed read adds 0x01 to the trailer's flags, giving
  // 0x07, and the trailer's size counts what went out before: 4096 of 8192 when the second read
  // fails. That read has used up index 1, so the trailer has index 2.
  struct Case {
    const char* name;
    SourceFaultEnv::Kind kind;
    bool ok;
    std::vector<Sent> blocks;
  } cases[] = {
      // Nothing follows the header: it says so, and the trailer has what was sent.
      {"emptied before its read",
       SourceFaultEnv::kEmptyAtOpen,
       true,
       {{0, 0, 0x02, 0, 0}, {1, 0, 0x06, 0, 0}}},
      {"first read fails",
       SourceFaultEnv::kFailFirstRead,
       false,
       {{0, 0, 0x02, 0, 0}, {1, 0, 0x07, 0, 0}}},
      {"read fails after one block",
       SourceFaultEnv::kFailSecondRead,
       false,
       {{0, 4096, 0x02, 8192, 0}, {2, 0, 0x07, 4096, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(dir / "f", std::string(8192, 'x'));
    // Taken before the fault is installed, so the reader is told 8192 bytes in all three cases,
    // also when the file then turns out empty.
    StorageStat st = Stat("f");
    SourceFaultEnv faulty("/f", c.kind);
    Env::SetCurrent(&faulty);
    // Starts as the opposite of the expected value, so the check below also fails if SendOne does
    // not set it.
    bool ok = !c.ok;
    auto got = SendOne("f", st, false, &ok);
    // Removed before the first ASSERT: a failing one leaves the function, and the current Env
    // would then point at a destroyed local.
    Env::SetCurrent(nullptr);
    EXPECT_EQ(c.ok, ok);
    ASSERT_EQ(c.blocks.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i] == c.blocks[i])
          << i << ": " << got[i].index << " " << got[i].length << " 0x" << std::hex << got[i].flags
          << std::dec << " " << got[i].size;
    // The finished chain's result stays in the old context, so the next case needs a new one.
    // SendOne attaches progress to it again.
    context = streamtest::SmallContext();
  }
}

// A link's record has kind 0x04 and its text as data; it is never opened or followed.
TEST_F(ReaderTest, LinkIsSentWithItsTextAsData) {
  // The target does not exist, so a reader that followed the link would have nothing to send. The
  // text is 15 bytes long, which is the length and size expected below.
  ASSERT_EQ(0, symlink("/nowhere/at/all", (dir / "l").c_str()));
  auto got = SendOne("l", Stat("l"));
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE((got[0] == Sent{0, 15, 0x02, 15, 0}));
  EXPECT_TRUE((got[1] == Sent{1, 0, 0x06, 15, 0}));
  EXPECT_EQ(fbb::kMetaKindLink, got[0].kind);
  EXPECT_EQ(fbb::kMetaKindLink, got[1].kind);
}

// Both records carry the extra flag 0x10, but just the trailer's tag grows: 32 bytes in the header
// against 31 + 1 + 4 + 386 + 76 + 1 = 499 in the trailer. The 1 after the 31 is the one-byte path
// "a".
TEST_F(ReaderTest, SecurityExtensionTravelsWithTheTrailerOnly) {
  WriteWholeFile(dir / "a", "acl");
  auto got = SendOne("a", Stat("a"), true);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0x12, got[0].flags);
  EXPECT_EQ(31u + 1, got[0].tag);
  EXPECT_EQ(0x16, got[1].flags);
  // Owner, group and everyone: three entries of 24, 24 and 20 bytes after the list's header.
  EXPECT_EQ(31u + 1 + 4 + 386 + (8 + 24 + 24 + 20) + 1, got[1].tag);
}

TEST_F(ReaderTest, PathTooLongForTheTagStopsTheChain) {
  // No such folder exists on disk, and a path this long could not be opened on Linux. The reader
  // makes both records from the path and this hand-made stat record alone.
  StorageStat st;
  st.kind = kStorageFolder;
  bool ok = true;
  auto got = SendOne(std::string(32866, 'p'), st, false, &ok);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(2, progress.FirstError());
  EXPECT_FALSE(context->IsRunning());
  // One byte less fits.
  context = streamtest::SmallContext();
  // progress is the same object that took the error above, so this half checks the number of
  // blocks and not the error code.
  got = SendOne(std::string(32865, 'p'), st, false, &ok);
  EXPECT_EQ(2u, got.size());
}

// A file asked for alone: each step that fails stops the chain with code 1 and a line that
// names the step; a file that cannot be looked at on a root that is gone says so too.
TEST(SingleFile, EachFailingStepSaysWhichAndStopsTheChain) {
  struct Case {
    const char* what;
    const char* op;  // failing call of the platform layer, "" for none
    // Which call of op fails. The metadata case lets the first stat through, so the file is found,
    // and fails the second one.
    int nth;
    bool acl;
    bool file;
    bool root;
    std::vector<const char*> lines;  // a leading "!" marks a line that must not be there
  } cases[] = {
      {"missing file",
       "",
       0,
       false,
       false,
       true,
       {"Failed to get Stat(\"f\")", "!Not available root of volume"}},
      {"root gone",
       "",
       0,
       false,
       false,
       false,
       {"Failed to get Stat(\"f\")", "Not available root of volume \""}},
      {"metadata", "stat", 2, true, true, true, {"Failed read metadata \"f\"...", "!Failed open"}},
      {"open", "open", 1, false, true, true, {"Failed open file \"f\"...", "!Failed read file"}},
      {"read", "read", 1, false, true, true, {"Failed read file \"f\"...", "!Failed open"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, logs;
    // A folder below the temporary one, so that a case can leave the root out while the rest of
    // the set-up still works.
    const std::string root = dir / "src";
    if (c.root) {
      ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    }
    if (c.file) WriteWholeFile(root + "/f", "data");
    std::string text;
    {
      // Lives in the inner block, so the log is closed by the time the file is read back below.
      Logger log((logs / "r.log").c_str(), true, 0);
      log.SetDebug(true);
      auto context = streamtest::SmallContext();
      context->logger = &log;
      DiskProgress progress;
      context->progress = &progress;
      StorageFS storage("src", root);
      auto* reader = new fbb::FileStreamReader(context, &storage, c.acl);
      reader->SetItem("f");
      reader->SetNext(new CaptureSink(context));
      FaultEnv faults;
      if (*c.op != '\0') faults.FailNth(c.op, c.nth, EIO);
      // Installed after the log, storage and chain are built, so calls made during the set-up do
      // not count towards nth.
      Env::SetCurrent(&faults);
      const bool ok = streamtest::RunChain(context, reader);
      Env::SetCurrent(nullptr);
      EXPECT_FALSE(ok);
      EXPECT_EQ(1, progress.FirstError());
    }
    text = ReadWholeFile(logs / "r.log");
    for (const char* line : c.lines) {
      // The mark itself is skipped with line + 1. Checking for absent lines shows that the message
      // names the step that failed and not another one as well.
      if (*line == '!')
        EXPECT_EQ(std::string::npos, text.find(line + 1)) << line << "\n" << text;
      else
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    }
  }
}

}  // namespace
