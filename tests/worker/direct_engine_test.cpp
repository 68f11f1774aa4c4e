// The direct job loop over a real loopback master channel with chains of
// real test stages: start, progress, completion, cancel, failures.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "direct_engine.h"
#include "fake_service.h"
#include "pipeline/stage_fixtures.h"
#include "primary_constants.h"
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
    context_->progress->Add(sectors, b->index + sectors, 0);
    return BlockAction::kRelease;
  }
  void Complete(bool ok) override {
    ++g_completed;
    if (ok) ++g_completed_ok;
  }
};

struct BuilderSpec {
  uint64_t blocks = 16;          // per chain; UINT64_MAX runs until stopped
  int fail_pair = -1;            // pair whose sink fails
  uint16_t fail_status = 0;
  std::atomic<int> calls{0};
  ChainSide last_side = ChainSide::kFrontDisk;
};

ChainBuilder TestBuilder(BuilderSpec* spec) {
  return [spec](DirectEngine&, ChainSide side, const std::shared_ptr<IOContext>& ctx, const BandShares&,
                const PrimaryProtocol::Request&, int index) -> IOWorker* {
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
    if (thread.joinable()) thread.join();
  }
  void Start() {
    thread = std::thread([this] { result = engine->Run(master.get()); });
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
    for (size_t at = 0; at + progress_record::kSize <= bytes.size(); at += progress_record::kSize)
      out.push_back(Decode(bytes.data() + at));
    return out;
  }
  RunFlag running{1};
  int service_fd = -1, worker_fd = -1;
  std::unique_ptr<SocketChannel> master, service;
  std::unique_ptr<DirectEngine> engine;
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
}

TEST(DirectEngine, CancelByByteOrCloseStopsChainsWithoutCompletingThem) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "channel closed" : "one byte");
    Harness h;
    BuilderSpec spec;
    spec.blocks = UINT64_MAX;
    h.engine->builder = TestBuilder(&spec);
    h.Start();
    ASSERT_EQ(SendRequest(h.service.get(), DiskJob({4, 5})), 0u);
    // Progress flows while the job runs.
    std::vector<uint8_t> first = ReadBytes(h.service_fd, progress_record::kSize, 5000);
    ASSERT_EQ(first.size(), progress_record::kSize);
    if (by_close) {
      net::Shutdown(h.service_fd, SHUT_RDWR);
    } else {
      uint8_t b = 'x';
      ASSERT_EQ(net::Send(h.service_fd, &b, 1), 1);
    }
    ASSERT_TRUE(h.Join());
    EXPECT_EQ(h.result.load(), kDirectEngineDone);
    EXPECT_EQ(h.running.load(), 0);
    EXPECT_EQ(g_completed.load(), 0);
    EXPECT_FALSE(h.master->IsOpen() && by_close);
    if (!by_close) {
      // A final record for every disk follows the cancel.
      auto last = Last(h.Records());
      ASSERT_EQ(last.size(), 2u);
      EXPECT_TRUE(last.count(4) && last.count(5));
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
}

TEST(DirectEngine, RequestsThatCannotStart) {
  struct Case {
    const char* name;
    std::function<void(PrimaryProtocol::Request*)> edit;
    int builder_calls;
    uint16_t status;  // of the first record at the end; 0xFFFF: no record
  };
  std::vector<Case> cases = {
      {"no pairs", [](PrimaryProtocol::Request* r) { r->clear_disks(); }, 0, 0xFFFF},
      {"folder target with a disk source",
       [](PrimaryProtocol::Request* r) {
         r->mutable_target()->mutable_raw()->set_type(kRawFolder);
         auto* f = r->add_folders();
         f->set_folder_id(9);
         f->set_id("f9");
         f->set_src_path("src");
       },
       0, 4},
      {"no endpoints",
       [](PrimaryProtocol::Request* r) {
         r->clear_source();
         r->clear_target();
       },
       0, 0},
      {"unusable sector size", [](PrimaryProtocol::Request* r) { r->mutable_disks(0)->set_sector_size(7); }, 0, 4},
      {"builder gives nothing", nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    BuilderSpec spec;
    if (c.edit) {
      h.engine->builder = TestBuilder(&spec);
    } else {
      h.engine->builder = [&spec](DirectEngine&, ChainSide, const std::shared_ptr<IOContext>&, const BandShares&,
                                  const PrimaryProtocol::Request&, int) -> IOWorker* {
        ++spec.calls;
        return nullptr;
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
