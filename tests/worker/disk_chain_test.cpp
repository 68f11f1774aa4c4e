// Local-copy chains built from job requests, run over real image files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "disk/disk_test_util.h"
#include "PrimaryProtocol.pb.h"
#include "platform/block_device.h"
#include "primary_constants.h"
#include "worker/disk_chain.h"
#include "worker/progress_reporter.h"

namespace {

using disk_test::Capture;

constexpr uint64_t kBlockSectors = 16;

struct ChainRun {
  int start = -1;
  bool built = false;
  uint32_t result = 0;
  DiskProgress progress;
};

std::shared_ptr<IOContext> Context(DiskProgress* progress) {
  auto ctx = std::make_shared<IOContext>();
  ctx->logger = nullptr;
  ctx->sectors_per_block = kBlockSectors;
  ctx->initial_pool_size = 4;
  ctx->max_pool_size = 4;
  ctx->wait_timeout_ms = 50;
  ctx->progress = progress;
  return ctx;
}

PrimaryProtocol::Request CopyRequest(const std::string& source, const std::string& target,
                                     uint32_t flags, uint64_t start_sector = 0) {
  PrimaryProtocol::Request r;
  r.set_id("job-1");
  r.set_type(kJobCommand16);
  r.set_flags(flags);
  r.mutable_source()->mutable_raw()->set_type(0);
  r.mutable_target()->mutable_raw()->set_type(0);
  auto* pair = r.add_disks();
  pair->set_disk_id(7);
  pair->set_name("disk7");
  pair->set_source_device(source);
  pair->set_target_device(target);
  if (start_sector) pair->set_start_sector(start_sector);
  return r;
}

// Builds and runs the front chain; waits for its result (at most 60 s).
void RunChain(const PrimaryProtocol::Request& request, ChainRun* run,
         const std::function<void(IOWorker*)>& tweak = nullptr) {
  auto ctx = Context(&run->progress);
  DiskChainEnv env;
  std::unique_ptr<IOWorker> head(BuildFrontendChain(env, ctx, nullptr, nullptr, nullptr, request, 0));
  run->built = head != nullptr;
  if (!head) return;
  if (tweak) tweak(head.get());
  run->start = head->Start();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run->start == 0 && ctx->ChainResult() == kChainRunning &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  head->Stop(!ctx->IsRunning());
  run->result = ctx->ChainResult();
}

class DiskChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = disk_test::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    source_ = dir_ + "/source.img";
    target_ = dir_ + "/target.img";
  }
  void TearDown() override { disk_test::RemoveTree(dir_); }
  // Source: `blocks` blocks of random data, every third one all zero, and a 7-sector tail.
  uint64_t MakeSource(int blocks) {
    int st = -1;
    Capture("head -c " + std::to_string((blocks * kBlockSectors + 7) * 512) + " /dev/urandom > " +
                source_,
            &st);
    EXPECT_EQ(st, 0);
    std::string zeros(kBlockSectors * 512, '\0');
    for (int b = 0; b < blocks; b += 3)
      EXPECT_TRUE(disk_test::PatchFile(source_, b * zeros.size(), zeros.data(), zeros.size()));
    return blocks * kBlockSectors + 7;
  }
  void MakeTarget(uint64_t sectors) {
    Capture("truncate -s " + std::to_string(sectors * 512) + " " + target_);
  }
  bool SameBytes(uint64_t from_sector = 0) {
    int st = -1;
    Capture("cmp -s -i " + std::to_string(from_sector * 512) + " " + source_ + " " + target_, &st);
    return st == 0;
  }
  std::string dir_, source_, target_;
};

TEST_F(DiskChainTest, CopyModeDropsZeroBlocksOntoASparseTarget) {
  const int blocks = 40;
  uint64_t sectors = MakeSource(blocks);
  MakeTarget(sectors);
  ChainRun run;
  RunChain(CopyRequest(source_, target_, kBackupModeCopy | kFlagCompress | kFlagSourceEncryption), &run);
  ASSERT_TRUE(run.built);
  ASSERT_EQ(run.start, 0);
  EXPECT_EQ(run.result, kChainOk);
  EXPECT_EQ(run.progress.first_status, 0);
  EXPECT_TRUE(SameBytes());
  const uint64_t zero_sectors = ((blocks + 2) / 3) * kBlockSectors;
  EXPECT_EQ(run.progress.total, sectors);
  EXPECT_EQ(run.progress.skipped, zero_sectors);
  EXPECT_EQ(run.progress.transferred, sectors - zero_sectors);
  EXPECT_EQ(run.progress.position, sectors);
  struct stat st;
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_LE(uint64_t(st.st_blocks) * 512, (sectors - zero_sectors) * 512 + 64 * 1024);
}

TEST_F(DiskChainTest, ResumeSectorLeavesTheWrittenPartAlone) {
  uint64_t sectors = MakeSource(10);
  Capture("head -c " + std::to_string(sectors * 512) + " /dev/zero | tr '\\0' '\\252' > " + target_);
  const uint64_t resume = 37;  // inside a block
  ChainRun run;
  RunChain(CopyRequest(source_, target_, kBackupModeCopy, resume), &run);
  ASSERT_EQ(run.start, 0);
  EXPECT_EQ(run.result, kChainOk);
  EXPECT_TRUE(SameBytes(resume));
  uint8_t head[512];
  ASSERT_TRUE(disk_test::ReadFileAt(target_, (resume - 1) * 512, head, sizeof(head)));
  EXPECT_EQ(head[0], 0xAA);
  EXPECT_EQ(head[511], 0xAA);
  EXPECT_EQ(run.progress.skipped + run.progress.transferred, sectors);
  EXPECT_GE(run.progress.skipped, resume);
}

// Reports a device longer than the file holds, so the last read comes back short.
class LongerDevice : public BlockDeviceInfo {
 public:
  int SizeBytes(int fd, uint64_t* bytes) override {
    int rc = Default()->SizeBytes(fd, bytes);
    *bytes += 64 * 512;
    return rc;
  }
  int FreeBytes(const char* path, uint64_t* bytes) override { return Default()->FreeBytes(path, bytes); }
};

TEST_F(DiskChainTest, FailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    bool target_exists;
    uint64_t target_sectors_less;
    bool longer_source;
    bool watch;
    int start;           // expected Start result (-1: any non-zero)
    uint16_t status;
  };
  const Case cases[] = {
      {"missing target", false, 0, false, false, -1, 0x100B},
      {"short read", true, 0, true, false, 0, 10},
      {"target shorter than the source", true, 20, false, false, 0, 0x100E},
      {"free space below the threshold", true, 0, false, true, 0, 40},
  };
  for (const Case& c : cases) {
    uint64_t sectors = MakeSource(6);
    Capture("rm -f " + target_);
    if (c.target_exists) MakeTarget(sectors - c.target_sectors_less);
    LongerDevice longer;
    if (c.longer_source) BlockDeviceInfo::SetCurrent(&longer);
    auto request = CopyRequest(source_, target_, kBackupModeCopy);
    if (c.watch) {
      auto* pair = request.mutable_disks(0);
      pair->set_space_check_path(dir_);
      pair->set_space_threshold(1ull << 62);
      pair->set_space_check_interval(1);
    }
    ChainRun run;
    RunChain(request, &run);
    BlockDeviceInfo::SetCurrent(nullptr);
    ASSERT_TRUE(run.built) << c.name;
    if (c.start < 0)
      EXPECT_NE(run.start, 0) << c.name;
    else
      EXPECT_EQ(run.start, c.start) << c.name;
    if (run.start == 0) {
      EXPECT_EQ(run.result, kChainFailed) << c.name;
    }
    EXPECT_EQ(run.progress.first_status, c.status) << c.name;
    struct stat st;
    EXPECT_EQ(stat(target_.c_str(), &st) == 0, c.target_exists) << c.name << ": never created";
  }
}

TEST_F(DiskChainTest, RequestsTheBuilderRefuses) {
  MakeSource(2);
  struct Case {
    const char* name;
    uint32_t flags;
    bool cbt;
  };
  const Case cases[] = {
      {"free-space check without free-space skipping", kBackupModeCopy | kFlagFreeSpaceCheck, false},
      {"changed-block base", kBackupModeCopy, true},
  };
  for (const Case& c : cases) {
    auto request = CopyRequest(source_, target_, c.flags);
    if (c.cbt) request.mutable_disks(0)->set_cbt_file("disk7.cbt");
    ChainRun run;
    RunChain(request, &run);
    EXPECT_FALSE(run.built) << c.name;
    EXPECT_EQ(run.progress.state, kDiskStateBuilding) << c.name;
  }
  // The digest modes need the differential filter; without it they are refused, not run bare.
  if (g_differential_filter_factory == nullptr) {
    ChainRun run;
    RunChain(CopyRequest(source_, target_, 0), &run);
    EXPECT_FALSE(run.built);
  }
}

TEST_F(DiskChainTest, ConnectionCountGrowsThePool) {
  MakeSource(1);
  struct Case {
    uint32_t connections;
    uint32_t pool;
  };
  for (const Case& c : {Case{1, 4}, Case{2, 6}, Case{256, 260}, Case{257, 4}}) {
    auto request = CopyRequest(source_, target_, kBackupModeCopy);
    request.mutable_disks(0)->set_connections(c.connections);
    DiskProgress progress;
    auto ctx = Context(&progress);
    std::unique_ptr<IOWorker> head(BuildFrontendChain(DiskChainEnv(), ctx, nullptr, nullptr, nullptr, request, 0));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(ctx->max_pool_size, c.pool) << c.connections;
    EXPECT_EQ(ctx->initial_pool_size, c.connections > 1 && c.connections <= 256 ? c.pool : 4u);
  }
}

TEST(ResolveDiskPathTest, ScsiAddressesThroughSysfs) {
  std::string root = disk_test::MakeTempDir();
  ASSERT_EQ(system(("mkdir -p '" + root + "/class/scsi_disk/1:0:2:3/device/block/sdq'").c_str()), 0);
  struct Case {
    const char* in;
    std::string out;
  };
  const Case cases[] = {
      {"scsi:[1:0:2:3]", "/dev/sdq"},
      {"scsi:[1:0:2:4]", "scsi:[1:0:2:4]"},
      {"scsi:[1:0:2:3]x", "scsi:[1:0:2:3]x"},
      {"scsi:[1:0]", "scsi:[1:0]"},
      {"/dev/sda", "/dev/sda"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveDiskPath(c.in, root), c.out) << c.in;
  disk_test::RemoveTree(root);
}

}  // namespace
