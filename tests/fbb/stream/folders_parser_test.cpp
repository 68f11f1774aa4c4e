// The folder walk's worker pool: its size, and what the workers do between the listing and
// the read of an item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "fbb/fbb_test_util.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/file_stream_reader.h"
#include "platform/env.h"
#include "stream_harness.h"
#include "worker/progress_reporter.h"

namespace {

using fbbtest::TempDir;
using streamtest::CaptureSink;

TEST(FoldersParser, WorkerCountFollowsTheProcessors) {
  const std::pair<uint32_t, uint32_t> cases[] = {{1, 2},   {8, 16},  {9, 13},  {12, 18}, {32, 48},
                                                 {33, 33}, {40, 40}, {64, 64}, {65, 64}, {100, 64}};
  for (const auto& c : cases)
    EXPECT_EQ(c.second, fbb::FoldersParser::WorkerCount(c.first)) << c.first;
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

  // `make_sink`: the sink over the walk's context; a plain capture when none.
  Walk(const std::string& root, const std::string& work, uint32_t workers,
       const std::function<CaptureSink*(std::shared_ptr<IOContext>)>& make_sink = nullptr,
       uint64_t resume = 0)
      : source("src", root), reader((context->progress = &progress, context), &source, false) {
    sink = make_sink ? make_sink(context) : new CaptureSink(context);
    reader.SetNext(sink);
    parser = new fbb::FoldersParser(context, "pair1", &source, "top", resume);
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
  EXPECT_NE(std::string::npos,
            ReadWholeFile(work / "report.csv").find("/top/gone\",\"file\",\"Windows error: 2"));
}

// The skipped-item report names this run's items only: a fresh run that skips nothing leaves
// none, where a resumed run keeps the rows of the run it resumes.
TEST(FoldersParser, FreshRunDropsTheEarlierReport) {
  TempDir src, work;
  ASSERT_EQ(0, mkdir((src / "top").c_str(), 0755));
  WriteWholeFile(src / "top/plain", "plain");
  ASSERT_EQ(0, mkfifo((src / "top/pipe").c_str(), 0644));
  {
    Walk walk(src.path(), work.path(), 2);
    walk.parser->Enumerate();
    ASSERT_TRUE(walk.Send());
  }
  const std::string rows = ReadWholeFile(work / "report.csv");
  ASSERT_NE(std::string::npos, rows.find("/top/pipe\",\"file\""));
  ASSERT_EQ(0, unlink((src / "top/pipe").c_str()));
  for (uint64_t resume : {1, 0}) {
    SCOPED_TRACE(resume);
    Walk walk(src.path(), work.path(), 2, nullptr, resume);
    walk.parser->Enumerate();
    ASSERT_TRUE(walk.Send());
    EXPECT_EQ(0u, walk.parser->Skipped());
    struct stat st;
    if (resume != 0)
      EXPECT_EQ(rows, ReadWholeFile(work / "report.csv"));
    else
      EXPECT_NE(0, stat((work / "report.csv").c_str(), &st)) << "the earlier run's report stays";
  }
}

// Holds the first read of "slow" until the sink has the whole of "fast", and the first read
// of "fast" until "slow" is being read: both succeed only when one file is read while the
// other is sent.
class OverlapEnv : public EnvWrapper {
 public:
  explicit OverlapEnv(const std::atomic<bool>* fast_sent)
      : EnvWrapper(Env::Default()), fast_sent_(fast_sent) {}
  int Open(const char* p, int f, mode_t m) override {
    const int fd = EnvWrapper::Open(p, f, m);
    const std::string path(p);
    for (const char* name : {"/top/fast", "/top/slow"})
      if (fd >= 0 && path.size() > 9 && path.compare(path.size() - 9, 9, name) == 0) {
        std::lock_guard<std::mutex> g(lock_);
        files_[fd] = name + 5;
      }
    return fd;
  }
  ssize_t Read(int fd, void* b, size_t n) override {
    std::string name;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = files_.find(fd);
      if (it != files_.end()) {
        name = it->second;
        files_.erase(it);
      }
    }
    if (name == "slow") {
      slow_reading_ = true;
      slow_saw_fast_ = WaitFor([&] { return fast_sent_->load(); });
    } else if (name == "fast") {
      fast_saw_slow_ = WaitFor([&] { return slow_reading_.load(); });
    }
    return EnvWrapper::Read(fd, b, n);
  }
  bool Overlapped() const { return slow_saw_fast_ && fast_saw_slow_; }

 private:
  template <typename F>
  static bool WaitFor(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  const std::atomic<bool>* fast_sent_;
  std::mutex lock_;
  std::map<int, std::string> files_;
  std::atomic<bool> slow_reading_{false}, slow_saw_fast_{false}, fast_saw_slow_{false};
};

// Says when the trailer of "top/fast" went by.
class WatchingSink : public CaptureSink {
 public:
  WatchingSink(std::shared_ptr<IOContext> context, std::atomic<bool>* fast_sent)
      : CaptureSink(std::move(context)), fast_sent_(fast_sent) {}

 protected:
  BlockAction ProcessBlock(IOBlock* block) override {
    const BlockAction action = CaptureSink::ProcessBlock(block);
    const auto& s = seen.back();
    if (s.has_record && s.meta.path == "top/fast" && s.meta.Has(fbb::kMetaTrailer))
      fast_sent_->store(true);
    return action;
  }

 private:
  std::atomic<bool>* fast_sent_;
};

// A worker reads the first blocks of its file before it takes the send lock, so one file is
// read while another is sent; what was read ahead arrives whole and in order.
TEST(FoldersParser, WorkersReadAheadOutsideTheSendLock) {
  TempDir src, work;
  ASSERT_EQ(0, mkdir((src / "top").c_str(), 0755));
  const std::string fast = std::string(4096, 'f') + "ast",
                    slow = std::string(4096 * 3, 's') + "low";
  WriteWholeFile(src / "top/fast", fast);
  WriteWholeFile(src / "top/slow", slow);
  std::atomic<bool> fast_sent{false};
  OverlapEnv env(&fast_sent);
  Walk walk(src.path(), work.path(), 2, [&](std::shared_ptr<IOContext> context) {
    return new WatchingSink(std::move(context), &fast_sent);
  });
  walk.parser->Enumerate();
  Env::SetCurrent(&env);
  const bool sent = walk.Send();
  Env::SetCurrent(nullptr);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(env.Overlapped());
  std::map<std::string, std::string> data;
  std::string current;
  for (const auto& s : walk.sink->seen) {
    if (s.has_record) current = s.meta.path;
    data[current] += s.data;
  }
  EXPECT_EQ(fast, data["top/fast"]);
  EXPECT_EQ(slow, data["top/slow"]);
}

}  // namespace
