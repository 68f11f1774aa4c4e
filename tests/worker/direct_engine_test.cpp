// The direct job loop over a real loopback master channel with chains of
// real test stages: start, progress, completion, cancel, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "fake_service.h"
#include "pipeline/stage_fixtures.h"
#include "primary_constants.h"
#include "worker/direct_engine.h"
#include "worker/progress_reporter.h"

using namespace fakesvc;
using namespace stagetest;

namespace {

std::atomic<int> g_completed{0};
std::atomic<int> g_completed_ok{0};

// A sink that counts what it wrote into the disk's record and notes Complete.
class CountingSink : public TestStage {
 public:
  using TestStage::TestStage;
  BlockAction ProcessBlock(IOBlock* b) override {
    BlockAction a = TestStage::ProcessBlock(b);
    if (a == BlockAction::kKeep) return a;
    uint64_t sectors = b->length / b->sector_size;
    context_->progress->AddWritten(sectors, b->index + sectors, 0);
    return BlockAction::kRelease;
  }
  void Complete(bool ok) override {
    ++g_completed;
    if (ok) ++g_completed_ok;
  }
};

struct BuilderSpec {
  uint64_t blocks = 16;  // per chain; UINT64_MAX runs until stopped
  int fail_pair = -1;    // pair whose sink fails
  uint16_t fail_status = 0;
  std::atomic<int> calls{0};
  ChainSide last_side = ChainSide::kFrontDisk;
};

ChainBuilder TestBuilder(BuilderSpec* spec) {
  return [spec](DirectEngine&, ChainSide side, const std::shared_ptr<IOContext>& ctx,
                const BandShares&, const PrimaryProtocol::Request&, int index) -> IOWorker* {
    ++spec->calls;
    spec->last_side = side;
    ctx->wait_timeout_ms = 50;
    auto* head = new TestSource(ctx, spec->blocks);
    auto* sink = new CountingSink(ctx);
    if (index == spec->fail_pair) {
      sink->fail_index = 3 * ctx->sectors_per_block;
      sink->fail_status = spec->fail_status;
    }
    head->SetNext(sink);
    return head;
  };
}

PrimaryProtocol::Request DiskJob(std::vector<uint32_t> ids) {
  PrimaryProtocol::Request r;
  r.set_id("job-1");
  r.set_type(kJobCommand16);
  r.set_flags(0);
  r.mutable_source()->set_bandwidth_limit(0);
  r.mutable_target();
  for (uint32_t id : ids) {
    auto* d = r.add_disks();
    d->set_disk_id(id);
    d->set_name("disk" + std::to_string(id));
    d->set_source_device("/dev/null");
    d->set_size(1 << 20);
    d->set_sector_size(512);
    d->set_block_sectors(8);
  }
  return r;
}

// The master end with a byte held inside the channel, as a TLS channel holds
// a decrypted record that polling its socket does not report.
class HoldingChannel : public DataChannel {
 public:
  explicit HoldingChannel(DataChannel* real) : real_(real) {}
  int64_t Read(void* b, size_t n) override {
    if (n > 0 && held_.exchange(0)) {
      *static_cast<uint8_t*>(b) = 'x';
      return 1;
    }
    return real_->Read(b, n);
  }
  int64_t Peek(void* b, size_t n) override { return real_->Peek(b, n); }
  int64_t Write(const void* b, size_t n) override { return real_->Write(b, n); }
  void Close() override { real_->Close(); }
  bool IsOpen() const override { return real_->IsOpen(); }
  bool HasPending() const override { return held_.load() != 0 || real_->HasPending(); }
  uint32_t LastError(int64_t r) const override { return real_->LastError(r); }
  int NativeSocket() const override { return real_->NativeSocket(); }
  void Hold() { held_ = 1; }

 private:
  DataChannel* real_;
  std::atomic<int> held_{0};
};

// The engine on its own thread over the server end of a loopback pair.
struct Harness {
  Harness() {
    EXPECT_TRUE(LoopbackPair(&service_fd, &worker_fd));
    master.reset(new SocketChannel(worker_fd));
    master->SetDrainLimit(0);
    service.reset(new SocketChannel(service_fd));
    service->SetDrainLimit(0);
    engine.reset(new DirectEngine(nullptr, &running));
    engine->poll_ms = 20;
    g_completed = 0;
    g_completed_ok = 0;
  }
  ~Harness() {
    if (thread.joinable()) {
      running = 0;  // a test that gave up early still ends the engine
      thread.join();
    }
  }
  // Runs the engine on `channel` (the master end of the pair when none).
  void Start(DataChannel* channel = nullptr) {
    if (!channel) channel = master.get();
    thread = std::thread([this, channel] { result = engine->Run(channel); });
  }
  bool Join(int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    thread.join();
    return true;
  }
  bool done() const { return result.load() != -1; }
  std::vector<Record> Records(int timeout_ms = 300) {
    std::vector<uint8_t> bytes = ReadBytes(service_fd, SIZE_MAX, timeout_ms);
    EXPECT_EQ(bytes.size() % progress_record::kSize, 0u);
    std::vector<Record> out;
    for (size_t at = 0; at + progress_record::kSize <= bytes.size(); at += progress_record::kSize) {
      EXPECT_FALSE(ended) << "a record after the end record";
      if (progress_record::IsEnd(bytes.data() + at))
        ended = true;
      else
        out.push_back(Decode(bytes.data() + at));
    }
    return out;
  }
  bool ended = false;  // the end record came
  RunFlag running{1};
  int service_fd = -1, worker_fd = -1;
  std::unique_ptr<SocketChannel> master, service;
  std::unique_ptr<DirectEngine> engine;
  std::unique_ptr<DataChannel> wrapper;  // a channel over `master` the engine may run on
  std::thread thread;
  std::atomic<int> result{-1};
};

// The last record of each disk id.
std::map<uint32_t, Record> Last(const std::vector<Record>& records) {
  std::map<uint32_t, Record> out;
  for (const auto& r : records) out[r.disk_id] = r;
  return out;
}

}  // namespace

TEST(DirectEngine, JobRunsEveryChainCompletesAndReportsEveryDiskAtTheEnd) {
  Harness h;
  BuilderSpec spec;
  h.engine->builder = TestBuilder(&spec);
  h.Start();
  ASSERT_EQ(SendRequest(h.service.get(), DiskJob({1, 2, 2})), 0u);
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.result.load(), kDirectEngineDone);
  EXPECT_EQ(spec.calls.load(), 3);
  EXPECT_EQ(spec.last_side, ChainSide::kFrontDisk);
  EXPECT_EQ(g_completed_ok.load(), 3);
  EXPECT_EQ(h.running.load(), 1);
  EXPECT_TRUE(h.engine->chains.empty());
  std::vector<Record> records = h.Records();
  ASSERT_GE(records.size(), 2u);
  // The final forced send carries every disk once; pairs 2 and 3 share disk 2.
  std::vector<Record> tail(records.end() - 2, records.end());
  EXPECT_EQ(tail[0].disk_id, 1u);
  EXPECT_EQ(tail[1].disk_id, 2u);
  EXPECT_EQ(tail[0].total, 2048u);
  EXPECT_EQ(tail[0].transferred, 16u * 8u);
  EXPECT_EQ(tail[1].transferred, 2u * 16u * 8u);
  EXPECT_EQ(tail[0].first_status, 0);
  EXPECT_EQ(tail[1].first_status, 0);
  EXPECT_TRUE(h.ended);
}

// A stop signal ends the job as a cancel does; neither is a job that ended by itself.
TEST(DirectEngine, CancelByByteOrCloseStopsChainsWithoutCompletingThem) {
  enum Cancel { kByte, kClose, kHeldByte, kSignal };
  for (Cancel how : {kByte, kClose, kHeldByte, kSignal}) {
    const bool by_close = how == kClose;
    SCOPED_TRACE(how == kByte     ? "one byte"
                 : by_close       ? "channel closed"
                 : how == kSignal ? "stop signal"
                                  : "byte held inside the channel");
    Harness h;
    RunFlag signalled{0};
    h.engine->stop_signal = &signalled;
    auto* holding = new HoldingChannel(h.master.get());
    h.wrapper.reset(holding);
    BuilderSpec spec;
    spec.blocks = UINT64_MAX;
    h.engine->builder = TestBuilder(&spec);
    h.Start(holding);
    ASSERT_EQ(SendRequest(h.service.get(), DiskJob({4, 5})), 0u);
    // Progress flows while the job runs.
    std::vector<uint8_t> first = ReadBytes(h.service_fd, progress_record::kSize, 5000);
    ASSERT_EQ(first.size(), progress_record::kSize);
    if (by_close) {
      net::Shutdown(h.service_fd, SHUT_RDWR);
    } else if (how == kHeldByte) {
      holding->Hold();
    } else if (how == kSignal) {
      signalled = 1;
      h.running = 0;
    } else {
      uint8_t b = 'x';
      ASSERT_EQ(net::Send(h.service_fd, &b, 1), 1);
    }
    if (!h.Join(5)) {
      h.running = 0;  // end the job so the test can report instead of hanging
      ASSERT_TRUE(h.Join());
      FAIL() << "the cancel did not end the job";
    }
    EXPECT_EQ(h.result.load(), kDirectEngineDone);
    EXPECT_EQ(h.running.load(), 0);
    EXPECT_EQ(g_completed.load(), 0);
    EXPECT_FALSE(h.master->IsOpen() && by_close);
    if (!by_close) {
      // A final record for every disk follows the cancel.
      auto last = Last(h.Records());
      ASSERT_EQ(last.size(), 2u);
      EXPECT_TRUE(last.count(4) && last.count(5));
      EXPECT_FALSE(h.ended);
    }
  }
}

TEST(DirectEngine, OneFailingChainStopsTheOthersAndItsCodeTravelsInItsRecord) {
  Harness h;
  BuilderSpec spec;
  spec.blocks = UINT64_MAX;
  spec.fail_pair = 0;
  spec.fail_status = 17;
  h.engine->builder = TestBuilder(&spec);
  h.Start();
  ASSERT_EQ(SendRequest(h.service.get(), DiskJob({7, 8})), 0u);
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(h.result.load(), kDirectEngineDone);
  EXPECT_EQ(h.running.load(), 0);
  EXPECT_EQ(g_completed.load(), 0);
  auto last = Last(h.Records());
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[7].first_status, 17);
  EXPECT_EQ(last[8].first_status, 0);
  EXPECT_TRUE(h.ended);  // ended by itself: the service reads the code of disk 7
}

TEST(DirectEngine, RequestsThatCannotStart) {
  // How the test builder answers.
  enum Build { kChains, kNothing, kUnstartable };
  auto folder_source = [](PrimaryProtocol::Request* r) {
    r->clear_disks();
    r->mutable_source()->mutable_raw()->set_type(kRawFolder);
    auto* f = r->add_folders();
    f->set_folder_id(3);
    f->set_id("f3");
    f->set_src_path("src");
  };
  struct Case {
    const char* name;
    std::function<void(PrimaryProtocol::Request*)> edit;
    Build build;
    int builder_calls;
    uint16_t status;  // of the first record at the end; 0xFFFF: no record
  };
  std::vector<Case> cases = {
      {"no pairs", [](PrimaryProtocol::Request* r) { r->clear_disks(); }, kChains, 0, 0xFFFF},
      {"folder target with a disk source",
       [](PrimaryProtocol::Request* r) {
         r->mutable_target()->mutable_raw()->set_type(kRawFolder);
         auto* f = r->add_folders();
         f->set_folder_id(9);
         f->set_id("f9");
         f->set_src_path("src");
       },
       kChains, 0, 4},
      {"no endpoints",
       [](PrimaryProtocol::Request* r) {
         r->clear_source();
         r->clear_target();
       },
       kChains, 0, 4},
      {"unusable sector size",
       [](PrimaryProtocol::Request* r) { r->mutable_disks(0)->set_sector_size(7); }, kChains, 0, 4},
      // A chain that was never built or started carries a code, also where
      // the record's total is 0 (a folder pair, a disk of unknown size), so
      // the job cannot pass for one that moved an empty disk.
      {"builder gives nothing", nullptr, kNothing, 1, 1},
      {"folder source whose builder gives nothing", folder_source, kNothing, 1, 1},
      {"disk of unknown size whose chain refuses to start",
       [](PrimaryProtocol::Request* r) { r->mutable_disks(0)->clear_size(); }, kUnstartable, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    BuilderSpec spec;
    if (c.build == kChains) {
      h.engine->builder = TestBuilder(&spec);
    } else {
      const bool startable = c.build == kNothing;
      h.engine->builder =
          [&spec, startable](DirectEngine&, ChainSide, const std::shared_ptr<IOContext>& ctx,
                             const BandShares&, const PrimaryProtocol::Request&, int) -> IOWorker* {
        ++spec.calls;
        // A source without a successor refuses to start and records nothing.
        return startable ? nullptr : new TestSource(ctx, 1);
      };
    }
    PrimaryProtocol::Request r = DiskJob({3});
    if (c.edit) c.edit(&r);
    h.Start();
    ASSERT_EQ(SendRequest(h.service.get(), r), 0u);
    ASSERT_TRUE(h.Join());
    EXPECT_EQ(h.result.load(), kDirectEngineDone);
    EXPECT_EQ(h.running.load(), 0);
    EXPECT_EQ(spec.calls.load(), c.builder_calls);
    auto records = h.Records();
    if (c.status == 0xFFFF) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].first_status, c.status);
    }
  }
}

TEST(DirectEngine, RequestArrivingInPiecesIsAssembledAndAStopEndsTheWaitForTheRest) {
  for (bool rest_arrives : {true, false}) {
    SCOPED_TRACE(rest_arrives ? "rest arrives" : "stopped half-way");
    Harness h;
    BuilderSpec spec;
    h.engine->builder = TestBuilder(&spec);
    h.Start();
    std::string body;
    DiskJob({6}).SerializePartialToString(&body);
    ASSERT_LT(body.size(), 128u);  // a one-byte length prefix
    std::string frame = std::string(1, static_cast<char>(body.size())) + body;
    const size_t half = frame.size() / 2;
    ASSERT_EQ(net::Send(h.service_fd, frame.data(), half), static_cast<int64_t>(half));
    // Let the engine take the first half in.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (rest_arrives) {
      ASSERT_EQ(net::Send(h.service_fd, frame.data() + half, frame.size() - half),
                static_cast<int64_t>(frame.size() - half));
    } else {
      h.running = 0;  // a stop signal
    }
    if (!h.Join(5)) {
      net::Shutdown(h.service_fd, SHUT_RDWR);  // unblock the engine so the test can report
      ASSERT_TRUE(h.Join());
      FAIL() << "the engine did not end in time";
    }
    EXPECT_EQ(h.result.load(), kDirectEngineDone);
    EXPECT_EQ(spec.calls.load(), rest_arrives ? 1 : 0);
    EXPECT_EQ(g_completed_ok.load(), rest_arrives ? 1 : 0);
  }
}

TEST(DirectEngine, CleanupRequestRunsTheCleanupAndEnds) {
  Harness h;
  BuilderSpec spec;
  h.engine->builder = TestBuilder(&spec);
  int cleanups = 0;
  h.engine->cleanup = [&](DirectEngine&, const PrimaryProtocol::Request& r) {
    ++cleanups;
    EXPECT_EQ(r.id(), "job-1");
  };
  PrimaryProtocol::Request r = DiskJob({1});
  r.set_flags(kBackupModeCleanup);
  h.Start();
  ASSERT_EQ(SendRequest(h.service.get(), r), 0u);
  ASSERT_TRUE(h.Join());
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(spec.calls.load(), 0);
  EXPECT_EQ(h.running.load(), 0);
}

namespace {

// The default cleanup removes the pending work files of the named digest caches, keeps the
// caches, and touches nothing for a name that would leave the base folder or without a source.
TEST(DirectEngine, CleanupRemovesPendingWorkFilesInsideTheBaseFolderOnly) {
  const std::string dir = MakeTempDir("cleanup");
  ASSERT_FALSE(dir.empty());
  const std::string base = dir + "/qm-base/";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  auto exists = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
  };
  for (bool with_source : {false, true}) {
    SCOPED_TRACE(with_source ? "with a source" : "without a source");
    for (const char* name : {"disk1", "disk1_", "disk2_"}) std::ofstream(base + name) << "x";
    std::ofstream(dir + "/escape_") << "x";
    Harness h;
    h.engine->base_folder = base;
    PrimaryProtocol::Request r = DiskJob({1, 2, 3});
    r.mutable_disks(2)->set_name("../escape");
    r.set_flags(kBackupModeCleanup);
    if (!with_source) r.clear_source();
    h.Start();
    ASSERT_EQ(SendRequest(h.service.get(), r), 0u);
    ASSERT_TRUE(h.Join());
    EXPECT_TRUE(exists(base + "disk1"));
    EXPECT_EQ(exists(base + "disk1_"), !with_source);
    EXPECT_EQ(exists(base + "disk2_"), !with_source);
    EXPECT_TRUE(exists(dir + "/escape_"));
  }
  Child rm("/bin/rm", {"-rf", dir}, "/");
  rm.Wait(20000);
}

// Folder pairs: with a source the packed bases and unpacked tables go at once; on a folder
// target (a bit test: 0xC0 counts) each pair's working folder goes when the job ends, and each
// such pair gets its record. Names that would leave their folder touch nothing.
TEST(DirectEngine, CleanupOfFolderPairsDropsBasesAndWorkingFolders) {
  struct Case {
    const char* name;
    bool source;
    uint32_t target;  // raw target type; 0: no raw target
  };
  const Case cases[] = {{"source only", true, 0},
                        {"folder target", false, kRawFolder},
                        {"pipe target", false, 0xC0},
                        {"both", true, kRawFolder}};
  auto exists = [](const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir("foldercleanup");
    ASSERT_FALSE(dir.empty());
    const std::string base = dir + "/qm-base/", dst = dir + "/dst/";
    for (const std::string& d :
         {base, base + "p1_new", base + "p1_old", base + "p2_new", dst, dst + "1.p1",
          dst + "1.p1/top", dst + "2.p2", dst + "4..", dst + "4../escape", dst + "top"})
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
    for (const std::string& f :
         {base + "p1", base + "p1_new/000001.log", base + "p2", base + "p3", dst + "1.p1/top/half",
          dst + "4../escape/kept", dst + "top/restored"})
      std::ofstream(f) << "x";
    Harness h;
    h.engine->folder_base_root = dir;
    PrimaryProtocol::Request r = DiskJob({});
    r.set_flags(kBackupModeCleanup);
    if (!c.source) r.clear_source();
    if (c.target) r.mutable_target()->mutable_raw()->set_type(c.target);
    const char* ids[] = {"p1", "p2", "p3", "../escape"};
    for (uint32_t i = 0; i < 4; ++i) {
      auto* pair = r.add_folders();
      pair->set_folder_id(i + 1);
      pair->set_id(ids[i]);
      if (i != 2) pair->set_dst_path(dst);  // p3 names no target folder
    }
    h.Start();
    ASSERT_EQ(SendRequest(h.service.get(), r), 0u);
    ASSERT_TRUE(h.Join());
    for (const char* gone : {"p1", "p1_new", "p1_old", "p2", "p2_new", "p3"})
      EXPECT_EQ(exists(base + gone), !c.source) << gone;
    EXPECT_EQ(exists(dst + "1.p1"), c.target == 0);
    EXPECT_EQ(exists(dst + "2.p2"), c.target == 0);
    EXPECT_TRUE(exists(dst + "4../escape/kept"));
    EXPECT_TRUE(exists(dst + "top/restored"));
    const auto last = Last(h.Records());
    if (c.target == 0) {
      EXPECT_TRUE(last.empty());
    } else {
      ASSERT_EQ(last.size(), 3u);  // pairs 1, 2 and the refused 4; p3 has no target folder
      EXPECT_EQ(last.at(1).first_status, 0);
      EXPECT_EQ(last.at(2).first_status, 0);
      EXPECT_EQ(last.at(4).first_status, 4);
    }
    Child rm("/bin/rm", {"-rf", dir}, "/");
    rm.Wait(20000);
  }
}

}  // namespace

namespace {

// The end of the last chain wakes the engine: the job ends long before the next poll tick.
TEST(DirectEngine, EndOfTheChainsDoesNotWaitForThePoll) {
  Harness h;
  BuilderSpec spec;
  spec.blocks = 4;
  h.engine->builder = TestBuilder(&spec);
  h.engine->poll_ms = 60000;
  h.Start();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(SendRequest(h.service.get(), DiskJob({1})), 0u);
  ASSERT_TRUE(h.Join(50));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_EQ(g_completed_ok.load(), 1);
}

}  // namespace
