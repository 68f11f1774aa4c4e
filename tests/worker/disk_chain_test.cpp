// Local-copy chains built from job requests, run over real image files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "PrimaryProtocol.pb.h"
#include "disk/disk_test_util.h"
#include "disk/skip_test_util.h"
#include "pipeline/band_limit.h"
#include "pipeline/cache_formats.h"
#include "pipeline/raw_reader.h"
#include "pipeline/raw_writer.h"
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
  static const TimingBase clock = TimingBase::StartNow();
  ctx->timing = &clock;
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

// Builds and runs the front chain; waits for its result (at most 60 s). With `complete` the
// chain is completed with its outcome, as the engine does after a job.
void RunChain(const PrimaryProtocol::Request& request, ChainRun* run,
              const std::function<void(IOWorker*)>& tweak = nullptr,
              const DiskChainEnv& env = DiskChainEnv(), bool complete = false) {
  auto ctx = Context(&run->progress);
  std::unique_ptr<IOWorker> head(
      BuildFrontendChain(env, ctx, nullptr, nullptr, nullptr, request, 0));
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
  if (complete) head->Complete(run->result == kChainOk);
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
    return MakeSourceBytes((blocks * kBlockSectors + 7) * 512, false);
  }
  // Source of `bytes` random bytes, every third whole block all zero, and the
  // part after the last whole block zero too when `zero_end`. Returns its
  // sectors, a partial last one included.
  uint64_t MakeSourceBytes(uint64_t bytes, bool zero_end) {
    int st = -1;
    Capture("head -c " + std::to_string(bytes) + " /dev/urandom > " + source_, &st);
    EXPECT_EQ(st, 0);
    const uint64_t block_bytes = kBlockSectors * 512;
    std::string zeros(block_bytes, '\0');
    for (uint64_t at = 0; at + block_bytes <= bytes; at += 3 * block_bytes) {
      EXPECT_TRUE(disk_test::PatchFile(source_, at, zeros.data(), zeros.size()));
    }
    const uint64_t end = bytes % block_bytes;
    if (zero_end && end != 0) {
      EXPECT_TRUE(disk_test::PatchFile(source_, bytes - end, zeros.data(), end));
    }
    return (bytes + 511) / 512;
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

// The source's zero blocks go to the writer without payload and read as zeros on the target:
// a hole punched where the image file already reached (old bytes there too), a hole left where
// the job itself grows it. The source counts them as skipped, the rest as written.
TEST_F(DiskChainTest, CopyModeZeroBlocksReadAsZerosAndCountAsSkipped) {
  const uint64_t block_bytes = kBlockSectors * 512;
  struct Case {
    const char* name;
    uint64_t bytes;        // source length
    bool zero_end;         // the source's last, partial block is all zero
    int64_t target_bytes;  // length of the existing target
    bool old_bytes;        // the existing target is all 0xFF, else sparse
  };
  const Case cases[] = {
      {"sparse target of the source's length", 40 * block_bytes + 7 * 512, false,
       40 * block_bytes + 7 * 512, false},
      {"target of 0xFF bytes", 40 * block_bytes + 7 * 512, true, 40 * block_bytes + 7 * 512, true},
      {"fresh empty target, partial last sector", 3000001, false, 0, false},
      {"fresh empty target, zero partial end", 3000001, true, 0, false},
      {"target of 0xFF bytes shorter than the source", 40 * block_bytes + 7 * 512, false,
       20 * block_bytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t sectors = MakeSourceBytes(c.bytes, c.zero_end);
    Capture("rm -f " + target_ + " && truncate -s " + std::to_string(c.target_bytes) + " " +
            target_);
    if (c.old_bytes)
      Capture("head -c " + std::to_string(c.target_bytes) + " /dev/zero | tr '\\0' '\\377' > " +
              target_);
    ChainRun run;
    RunChain(CopyRequest(source_, target_, kBackupModeCopy | kFlagCompress | kFlagSourceEncryption),
             &run);
    ASSERT_TRUE(run.built);
    ASSERT_EQ(run.start, 0);
    EXPECT_EQ(run.result, kChainOk);
    EXPECT_EQ(run.progress.first_status, 0);
    EXPECT_TRUE(SameBytes());  // every byte, and the same length
    // Zero blocks: every third whole one, and the zero end.
    const uint64_t whole_blocks = c.bytes / block_bytes;
    uint64_t zero_sectors = 0;
    for (uint64_t k = 0; k < whole_blocks; k += 3) zero_sectors += kBlockSectors;
    if (c.zero_end) zero_sectors += sectors - whole_blocks * kBlockSectors;
    EXPECT_EQ(run.progress.total, sectors);
    EXPECT_EQ(run.progress.skipped, zero_sectors);
    EXPECT_EQ(run.progress.transferred, sectors - zero_sectors);
    EXPECT_EQ(run.progress.position, sectors);
    struct stat st;
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), c.bytes);
    const uint64_t allocated = uint64_t(st.st_blocks) * 512,
                   written = (sectors - zero_sectors) * 512;
    EXPECT_LE(allocated, written + 64 * 1024);
    EXPECT_GE(allocated + 64 * 1024, written);
  }
}

TEST_F(DiskChainTest, ResumeSectorLeavesTheWrittenPartAlone) {
  uint64_t sectors = MakeSource(10);
  Capture("head -c " + std::to_string(sectors * 512) + " /dev/zero | tr '\\0' '\\252' > " +
          target_);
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
  int FreeBytes(const char* path, uint64_t* bytes) override {
    return Default()->FreeBytes(path, bytes);
  }
};

TEST_F(DiskChainTest, FailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    bool target_exists;
    uint64_t target_sectors_less;
    bool longer_source;
    bool watch;
    int start;  // expected Start result (-1: any non-zero)
    uint16_t status;
  };
  const Case cases[] = {
      {"missing target", false, 0, false, false, -1, 0x100B},
      {"short read", true, 0, true, false, 0, 10},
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
    // The watchdog's first check must not race a copy that ends at once:
    // the reader is held to about 3 s for the whole source.
    RunChain(request, &run, [&](IOWorker* head) {
      if (c.watch) head->SetBandLimit(std::make_shared<BandLimitProvider>(1, 16 * 1024));
    });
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

// A reader that cannot carry a partial last sector refuses the image rather
// than dropping its last bytes.
TEST_F(DiskChainTest, PartialLastSectorIsCarriedOrRefused) {
  const uint64_t sectors = MakeSourceBytes(3000001, false);
  for (bool carry : {false, true}) {
    SCOPED_TRACE(carry ? "carried" : "refused");
    DiskProgress progress;
    auto ctx = Context(&progress);
    auto* reader = new RawReader(ctx, source_, "", 0);
    std::unique_ptr<IOWorker> head(reader);
    reader->read_partial_tail = carry;
    reader->SetNext(new NullWriter(ctx));
    int rc = reader->Start();
    if (!carry) {
      EXPECT_EQ(rc, kReaderSizeFailed);
      EXPECT_EQ(progress.first_status, kReaderCannotOpen);
      EXPECT_EQ(ctx->source_bytes, 0u);
      continue;
    }
    ASSERT_EQ(rc, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ctx->ChainResult() == kChainRunning && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    head->Stop(!ctx->IsRunning());
    EXPECT_EQ(ctx->ChainResult(), kChainOk);
    EXPECT_EQ(ctx->source_bytes, 3000001u);
    EXPECT_EQ(progress.total, sectors);
    EXPECT_EQ(progress.skipped,
              sectors);  // the null writer counts every sector, the partial one too
  }
}

TEST_F(DiskChainTest, RequestsTheBuilderRefuses) {
  MakeSource(2);
  struct Case {
    const char* name;
    uint32_t flags;
    bool cbt;
    uint16_t code;  // the disk's first status
  };
  const Case cases[] = {
      {"free-space check without free-space skipping", kBackupModeCopy | kFlagFreeSpaceCheck, false,
       0},
      {"changed-block base that is not a plain name", kBackupModeCopy, true, 4},
      {"digest cache that is not a plain name", 0, false, 4},
  };
  for (const Case& c : cases) {
    auto request = CopyRequest(source_, target_, c.flags);
    if (c.cbt) request.mutable_disks(0)->set_cbt_file("../disk7.cbt");
    if ((c.flags & kBackupModeMask) == 0) request.mutable_disks(0)->set_name("base/../../disk7");
    ChainRun run;
    RunChain(request, &run);
    EXPECT_FALSE(run.built) << c.name;
    EXPECT_EQ(run.progress.state, kDiskStateBuilding) << c.name;
    EXPECT_EQ(run.progress.first_status, c.code) << c.name;
  }
  // A host disk's volume hint with a snapshot id but no snapshot device.
  auto request = CopyRequest(source_, target_, kBackupModeCopy);
  request.mutable_source()->mutable_raw()->set_type(1);
  auto* hint = request.add_volumes();
  hint->set_volume_id("11111111-2222-3333-4444-555555555555");
  hint->set_snapshot_id("snap-1");
  ChainRun run;
  RunChain(request, &run);
  EXPECT_FALSE(run.built);
  hint->set_snapshot_device(source_);
  ChainRun physical;
  RunChain(request, &physical);
  EXPECT_TRUE(physical.built);
}

// Swap, page file and free clusters are left out of a copy (counted as skipped, never written),
// and every other sector, each allocated cluster among them, arrives byte for byte.
TEST_F(DiskChainTest, SkipFlagsLeaveSwapPageFileAndFreeClustersUnread) {
  struct Case {
    const char* label;
    const char* kind;
    uint32_t param;
    uint64_t pagefile;
    uint32_t flags;
  };
  const Case cases[] = {
      {"dos", "swap", 4096, 0, kFlagSkipSwap},
      {"gpt", "swap", 65536, 0, kFlagSkipSwap | kFlagSkipFreeSpace},
      {"dos", "ntfs", 4096, 2500000, kFlagSkipSwap | kFlagSkipFreeSpace},
      {"gpt", "ntfs", 512, 300000, kFlagSkipSwap | kFlagSkipFreeSpace | kFlagFreeSpaceCheck},
      {"gpt", "ntfs", 4096, 300000, kFlagSkipFreeSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.kind + " " + std::to_string(c.param) + " " +
                 std::to_string(c.flags));
    const bool ntfs = std::string(c.kind) == "ntfs";
    if (ntfs && !skip_test::HaveNtfsTools())
      GTEST_SKIP() << "no NTFS tools (scripts/install-deps.sh)";
    skip_test::Image img;
    ASSERT_TRUE(skip_test::Make(dir_, c.label, c.kind, c.param, c.pagefile, &img));
    ASSERT_EQ(system(("cp " + img.path + " " + source_).c_str()), 0);
    const std::string source = skip_test::ReadAll(source_);
    const uint64_t sectors = source.size() / 512;
    std::vector<SkipArea> skip, used, page;
    if (ntfs) {
      page = skip_test::PageFileRuns(img);
      if (c.flags & kFlagSkipSwap) skip = page;
      const auto free_runs = skip_test::BitmapFreeRuns(img, &used);
      skip.insert(skip.end(), free_runs.begin(), free_runs.end());
    } else {
      const uint64_t first = img.first + (c.param - 10) / 512 + c.param / 512;
      skip.push_back({first, img.first + img.count - 1 - first});
    }
    skip = skip_test::Merge(skip);
    auto covered = [&](uint64_t s, uint64_t n) {
      for (const SkipArea& a : skip)
        if (s >= a.first && s + n <= a.first + a.count) return true;
      return false;
    };
    // Blocks wholly inside the areas, with data in the source, must not reach the target.
    uint64_t skipped_blocks = 0, stale = 0;
    for (uint64_t b = 0; b + kBlockSectors <= sectors; b += kBlockSectors) {
      if (!covered(b, kBlockSectors)) continue;
      ++skipped_blocks;
      if (source.compare(b * 512, kBlockSectors * 512, std::string(kBlockSectors * 512, '\0')) != 0)
        ++stale;
    }
    ASSERT_GT(stale, 0u);
    unlink(target_.c_str());
    MakeTarget(sectors);
    ChainRun run;
    RunChain(CopyRequest(source_, target_, kBackupModeCopy | c.flags), &run);
    ASSERT_TRUE(run.built);
    EXPECT_EQ(run.result, kChainOk);
    EXPECT_GE(run.progress.skipped, skipped_blocks * kBlockSectors);
    const std::string target = skip_test::ReadAll(target_);
    ASSERT_EQ(target.size(), source.size());
    uint64_t zero_in_target = 0, differing = 0;
    for (uint64_t b = 0; b < sectors; b += kBlockSectors) {
      const uint64_t n = std::min<uint64_t>(kBlockSectors, sectors - b);
      const bool same = source.compare(b * 512, n * 512, target, b * 512, n * 512) == 0;
      if (covered(b, n)) {
        if (!same) ++zero_in_target;
      } else if (!same) {
        ++differing;
        ADD_FAILURE() << "block " << b << " differs; target zero: "
                      << (target.compare(b * 512, n * 512, std::string(n * 512, '\0')) == 0);
      }
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(zero_in_target, stale);
    // Every allocated cluster but the page file's, byte for byte, as cmp sees it.
    std::vector<bool> allocated(sectors, false);
    for (const SkipArea& u : used)
      for (uint64_t x = u.first; x < u.first + u.count; ++x) allocated[x] = true;
    if (c.flags & kFlagSkipSwap)
      for (const SkipArea& p : page)
        for (uint64_t x = p.first; x < p.first + p.count; ++x) allocated[x] = false;
    std::vector<SkipArea> kept;
    for (uint64_t x = 0; x < sectors; ++x) {
      if (!allocated[x]) continue;
      if (!kept.empty() && kept.back().first + kept.back().count == x)
        ++kept.back().count;
      else
        kept.push_back({x, 1});
    }
    for (const SkipArea& k : kept) {
      int st = -1;
      const std::string off = std::to_string(k.first * 512);
      Capture("cmp -s -i " + off + ":" + off + " -n " + std::to_string(k.count * 512) + " " +
                  source_ + " " + target_,
              &st);
      EXPECT_EQ(st, 0) << k.first << "+" << k.count;
    }
    if (ntfs) {
      EXPECT_FALSE(kept.empty());
    }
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
    std::unique_ptr<IOWorker> head(
        BuildFrontendChain(DiskChainEnv(), ctx, nullptr, nullptr, nullptr, request, 0));
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(ctx->max_pool_size, c.pool) << c.connections;
    EXPECT_EQ(ctx->initial_pool_size, c.connections > 1 && c.connections <= 256 ? c.pool : 4u);
  }
}

TEST(ResolveDiskPathTest, ScsiAddressesThroughSysfs) {
  std::string root = disk_test::MakeTempDir();
  ASSERT_EQ(system(("mkdir -p '" + root + "/class/scsi_disk/1:0:2:3/device/block/sdq'").c_str()),
            0);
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

std::string CbtList(const std::vector<std::pair<uint64_t, uint64_t>>& areas) {
  std::string s = cbt_file::Header();
  for (const auto& a : areas) {
    s.append(reinterpret_cast<const char*>(&a.first), 8);
    s.append(reinterpret_cast<const char*>(&a.second), 8);
  }
  return s;
}

// The digest modes keep the disk's cache in the base folder; mode 0x20 reads and ends in the
// null writer (rebuilding the cache, or only consuming a changed-block base); a changed-block
// base is deleted when its chain succeeded.
TEST_F(DiskChainTest, BackupModesAndChangedBlockBases) {
  MakeTarget(MakeSource(6));  // blocks 0 and 3 are zero
  const uint64_t block_bytes = kBlockSectors * 512;
  DiskChainEnv env;
  env.base_folder = dir_ + "/";
  const std::string cache = dir_ + "/disk7", cbt = dir_ + "/disk7.cbt";
  auto entries = [&]() -> int64_t {
    struct stat st;
    if (stat(cache.c_str(), &st) != 0) return -1;
    return (int64_t(st.st_size) - int64_t(digest_cache::kHeaderBytes)) /
           int64_t(digest_cache::kEntryBytes);
  };
  struct Case {
    const char* name;
    uint32_t flags;
    bool with_cbt;
    uint64_t transferred;  // sectors written to the target
    int64_t entries;       // cache entries after the run, -1: no cache
    bool same;             // target equals source afterwards
  };
  const Case cases[] = {
      {"0x00 first run", 0, false, 4 * kBlockSectors + 7, 5, true},
      {"0x00 unchanged", 0, false, 0, 5, true},
      {"0x10 without a base: zero blocks skipped", kBackupModeCopy, false, 4 * kBlockSectors + 7, 5,
       true},
      {"0x40 as 0x00", 0x40, false, 0, 5, true},
      {"0x20 rebuilds the cache, writes nothing", kBackupModeDigestOnly, false, 0, 5, true},
      {"0x20 with a base: reads it, writes nothing", kBackupModeDigestOnly, true, 0, 5, true},
      {"0x30 with a base: digests of the changed area", kBackupModeChangedDiff, true, kBlockSectors,
       5, true},
      {"0x10 with a base: the area as it is", kBackupModeCopy, true, kBlockSectors, 5, true},
      {"0x00 with a base: no digest stages", 0, true, kBlockSectors, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_cbt) {
      std::ofstream(cbt, std::ios::binary) << CbtList({{kBlockSectors, kBlockSectors}});
      // The listed block changes in the source; 0x30 sends it and records its new digest.
      std::string bytes(block_bytes, 'c');
      ASSERT_TRUE(disk_test::PatchFile(source_, block_bytes, bytes.data(), bytes.size()));
    }
    auto request = CopyRequest(source_, target_, c.flags);
    if (c.with_cbt) request.mutable_disks(0)->set_cbt_file("disk7.cbt");
    ChainRun run;
    RunChain(request, &run, nullptr, env, true);
    ASSERT_TRUE(run.built);
    EXPECT_EQ(run.result, kChainOk) << run.progress.first_status;
    EXPECT_EQ(run.progress.transferred, c.transferred);
    EXPECT_EQ(entries(), c.entries);
    if (c.flags != kBackupModeDigestOnly) {
      EXPECT_EQ(SameBytes(), c.same);
    }
    struct stat st;
    EXPECT_NE(stat(cbt.c_str(), &st), 0);  // consumed by the successful chain
  }
}

// The four checks of the cipher parameters on both sides: each missing piece fails the disk
// with status 4 before anything is opened.
TEST_F(DiskChainTest, CipherParametersAreChecked) {
  struct Case {
    const char* name;
    std::function<void(PrimaryProtocol::Request_Endpoint*)> set;
  };
  const Case cases[] = {
      {"no cipher parameters", [](PrimaryProtocol::Request_Endpoint*) {}},
      {"empty master key",
       [](PrimaryProtocol::Request_Endpoint* e) {
         e->mutable_cipher_params()->set_backup_token("b");
       }},
      {"empty backup token",
       [](PrimaryProtocol::Request_Endpoint* e) {
         e->mutable_cipher_params()->set_master_key("m");
       }},
      {"no token for this disk",
       [](PrimaryProtocol::Request_Endpoint* e) {
         auto* p = e->mutable_cipher_params();
         p->set_master_key("m");
         p->set_backup_token("b");
         auto* t = p->add_disk_tokens();
         t->set_disk_id(8);
         t->set_token("t");
       }},
  };
  for (bool front : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (front ? ", front" : ", back"));
      PrimaryProtocol::Request r =
          CopyRequest(source_, target_, kBackupModeCopy | kFlagSourceEncryption);
      if (front) {
        r.clear_target();
        c.set(r.mutable_source());
      } else {
        r.clear_source();
        c.set(r.mutable_target());
      }
      r.set_token("t0k3n");
      auto* peer = r.add_proxies();
      peer->set_host("127.0.0.1");
      peer->set_port(9);
      DiskProgress progress;
      auto ctx = Context(&progress);
      std::unique_ptr<IOWorker> head(
          front ? BuildFrontendChain(DiskChainEnv(), ctx, nullptr, nullptr, nullptr, r, 0)
                : BuildBackendChain(DiskChainEnv(), ctx, nullptr, nullptr, r, 0));
      EXPECT_EQ(head, nullptr);
      EXPECT_EQ(progress.first_status, 4);
    }
  }
}

// A disk whose secrets are missing ends the whole job: the running flag that every chain of the
// job shares is cleared, so that the disks already started stop too.
TEST_F(DiskChainTest, MissingSecretsStopTheOtherChainsOfTheJob) {
  for (bool front : {true, false}) {
    SCOPED_TRACE(front ? "front" : "back");
    PrimaryProtocol::Request r =
        CopyRequest(source_, target_, kBackupModeCopy | kFlagSourceEncryption);
    if (front) r.clear_target();
    DiskProgress progress;
    RunFlag job_running{1};
    auto ctx = Context(&progress);
    ctx->running = &job_running;
    std::unique_ptr<IOWorker> head(
        front ? BuildFrontendChain(DiskChainEnv(), ctx, nullptr, nullptr, nullptr, r, 0)
              : BuildBackendChain(DiskChainEnv(), ctx, nullptr, nullptr, r, 0));
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(progress.first_status, 4);
    EXPECT_EQ(job_running.load(), 0);
  }
}

}  // namespace
