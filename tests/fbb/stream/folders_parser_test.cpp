// The folder walk's worker pool: its size, and what the workers do between the listing and
// the read of an item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fbb/fbb_test_util.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/file_stream_reader.h"
#include "stream_harness.h"
#include "worker/progress_reporter.h"

namespace {

using fbbtest::TempDir;
using streamtest::CaptureSink;

TEST(FoldersParser, WorkerCountFollowsTheProcessors) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 2},   {8, 16},  {9, 13},  {12, 18}, {32, 48},
                                                 {33, 33}, {40, 40}, {64, 64}, {65, 64}, {100, 64}};
  for (const auto& c : cases) EXPECT_EQ(c.second, fbb::FoldersParser::WorkerCount(c.first)) << c.first;
}

// The reader and its walk over `root`/top, run step by step so a test can change the tree
// between the listing and the workers.
struct Walk {
  std::shared_ptr<IOContext> context = streamtest::SmallContext();
  DiskProgress progress;
  StorageFS source;
  fbb::FileStreamReader reader;
  CaptureSink* sink;
  fbb::FoldersParser* parser;

  Walk(const std::string& root, const std::string& work, uint32_t workers)
      : source("src", root), reader((context->progress = &progress, context), &source, false) {
    sink = new CaptureSink(context);
    reader.SetNext(sink);
    parser = new fbb::FoldersParser(context, "pair1", &source, "top", 0);
    reader.SetParser(parser);
    parser->workers = workers;
    parser->SetCacheFolder(work + "/qm-fbb");
    parser->SetReportPath(work + "/report.csv");
    EXPECT_EQ(0, parser->Initialize({}));
    EXPECT_EQ(0, sink->Start());
  }
  // Runs the workers and ends the stream; true when the sink got all of it.
  bool Send() {
    if (parser->StartWorkers(&reader) != 0) return false;
    parser->JoinWorkers();
    sink->EndInput();
    for (int i = 0; i < 2000 && context->ChainResult() == kChainRunning; ++i) usleep(5000);
    return context->ChainResult() == kChainOk;
  }
};

// A file listed with size 0 and time 0 is looked at again before it is read: it goes with
// what it holds then, or is reported when it is gone.
TEST(FoldersParser, ItemListedWithoutSizeOrTimeIsLookedAtAgain) {
  TempDir src, work;
  ASSERT_EQ(0, mkdir((src / "top").c_str(), 0755));
  const struct timespec epoch[2] = {{0, 0}, {0, 0}};
  for (const char* name : {"top/grown", "top/gone"}) {
    WriteWholeFile(src / name, "");
    ASSERT_EQ(0, utimensat(AT_FDCWD, (src / name).c_str(), epoch, 0));
  }
  WriteWholeFile(src / "top/plain", "plain");
  Walk walk(src.path(), work.path(), 2);
  walk.parser->Enumerate();
  WriteWholeFile(src / "top/grown", "grown!");
  ASSERT_EQ(0, unlink((src / "top/gone").c_str()));
  ASSERT_TRUE(walk.Send());
  const auto* grown = walk.sink->Trailer("top/grown");
  ASSERT_NE(nullptr, grown);
  EXPECT_EQ(6u, grown->meta.size);
  EXPECT_NE(0u, grown->meta.modified);
  ASSERT_NE(nullptr, walk.sink->Trailer("top/plain"));
  EXPECT_EQ(11u, walk.sink->DataBytes());
  EXPECT_EQ(nullptr, walk.sink->Trailer("top/gone"));
  EXPECT_EQ(1u, walk.parser->Skipped());
  EXPECT_NE(std::string::npos, ReadWholeFile(work / "report.csv").find("/top/gone\",\"file\",\"Windows error: 2"));
}

}  // namespace
