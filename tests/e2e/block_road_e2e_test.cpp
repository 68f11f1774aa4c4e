// The incremental block road through the real service: differential runs on one digest cache
// and changed-block runs from a CBT file, each between two workers over the block channel.
#include <cstring>

#include "e2e_service.h"
#include "pipeline/cache_formats.h"

namespace {

using namespace e2e;

constexpr size_t kBlockBytes = 4u << 20;  // the workers' block size
constexpr uint64_t kBlockSectors = kBlockBytes / 512;

class BlockRoadE2E : public JobRoadE2E {
 protected:
  // Runs one job to its end; the final status.
  Status RunJob(Request job) {
    if (key_) mgmt::SignRequest(*key_, &job);
    mgmt::Client client;
    EXPECT_TRUE(Open(&client));
    EXPECT_EQ(client.Send(job), 0u);
    std::vector<Timed> got = Statuses(&client, 120);
    EXPECT_FALSE(got.empty()) << Log();
    EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 15000));
    return got.empty() ? Status() : got.back().status;
  }
  uint64_t Processed(const Status& s) {
    return s.execution_stats().disks_size() ? s.execution_stats().disks(0).processed() : UINT64_MAX;
  }
  // Whole blocks of the image with any non-zero byte.
  uint64_t NonZeroBlocks(const std::string& path) {
    const std::string data = ReadFile(path);
    uint64_t n = 0;
    for (size_t at = 0; at < data.size(); at += kBlockBytes) {
      const size_t len = std::min(kBlockBytes, data.size() - at);
      n += data.compare(at, len, std::string(len, '\0')) != 0 ? 1 : 0;
    }
    return n;
  }
  int64_t CacheEntries(const std::string& name) {
    std::error_code ec;
    auto size = fs::file_size(prog_ + "/qm-base/" + name, ec);
    if (ec) return -1;
    return int64_t((size - digest_cache::kHeaderBytes) / digest_cache::kEntryBytes);
  }
  void Patch(const std::string& path, size_t at, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    f.write(bytes.data(), std::streamsize(bytes.size()));
  }
};

TEST_F(BlockRoadE2E, ThreeDifferentialRunsOnOneCache) {
  std::string src, dst;
  MakeImages(24, 9, &src, &dst);
  Request job = DiskJob("e2e-diff", src, dst, true, 0);
  job.set_flags(0);  // mode 0x00: digest cache, changed blocks only
  const uint64_t first_blocks = NonZeroBlocks(src);

  Status s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log();
  EXPECT_EQ(Processed(s), first_blocks * kBlockSectors);
  EXPECT_EQ(ReadFile(src), ReadFile(dst));
  EXPECT_EQ(CacheEntries("disk1"), int64_t(first_blocks));

  s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log();
  EXPECT_EQ(Processed(s), 0u);  // nothing changed, nothing sent
  EXPECT_EQ(ReadFile(src), ReadFile(dst));
  EXPECT_EQ(CacheEntries("disk1"), int64_t(first_blocks));

  // Two changed blocks: one with data, and the fifth, all zero before.
  Patch(src, 5 * 512, "changed bytes");
  Patch(src, 4 * kBlockBytes + 4096, "new data in a zero block");
  s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log();
  EXPECT_EQ(Processed(s), 2 * kBlockSectors);
  EXPECT_EQ(ReadFile(src), ReadFile(dst));
  EXPECT_EQ(CacheEntries("disk1"), int64_t(first_blocks + 1));
}

// A copy onto a disk that still holds old data (all 0xFF here): the source's zero blocks must
// overwrite it, locally and over the block channel between two workers.
TEST_F(BlockRoadE2E, CopyOntoAUsedTargetGivesTheSourceByteForByte) {
  std::string src, dst;
  MakeImages(24, 11, &src, &dst);
  // Zero blocks at the start, in the middle (blocks 0 and 2) and at the end (the tail of the last).
  Patch(src, 0, std::string(kBlockBytes, '\0'));
  Patch(src, 2 * kBlockBytes, std::string(kBlockBytes, '\0'));
  Patch(src, (24u << 20) - 7 * 512, std::string(7 * 512, '\0'));
  ASSERT_EQ(NonZeroBlocks(src), 2u) << "the sample holds zero blocks at its start, middle and end";
  struct Case {
    const char* name;
    bool two_workers;
    uint32_t options;
    uint32_t connections;
  };
  const Case cases[] = {
      {"local copy", false, 0, 0},
      {"two workers over the block channel", true, 0, 0},
      {"two workers, snappy", true, kFlagCompress, 0},
      {"two workers, deflate", true, kFlagCompress | kCompressionDeflate6, 0},
      {"two workers, four connections", true, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dst, std::ios::binary | std::ios::trunc) << std::string(24u << 20, '\xFF');
    mgmt::DiskJobOptions o;
    o.id = "e2e-used";
    o.source = src;
    o.target = dst;
    o.connections = c.connections;
    o.selfProxyPort = c.two_workers ? port_ : 0;
    o.flags = kBackupModeCopy | c.options;
    Request job = mgmt::MakeDiskJob(o, key_.get());
    Status s = RunJob(job);
    ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log();
    // The zero blocks count as done but not as written: only the non-zero blocks were.
    ASSERT_EQ(s.execution_stats().disks_size(), 1);
    EXPECT_EQ(s.execution_stats().disks(0).done(), (24u << 20) / 512);
    EXPECT_EQ(Processed(s), 2 * kBlockSectors);
    SpawnedTool cmp({"/usr/bin/cmp", src, dst}, true);
    EXPECT_EQ(cmp.Finish(30000), 0) << cmp.Output();
  }
}

TEST_F(BlockRoadE2E, ChangedBlockRunsReadOnlyTheListedAreas) {
  std::string src, dst;
  MakeImages(24, 10, &src, &dst);
  const std::string cbt = prog_ + "/qm-base/disk1.cbt";
  fs::create_directories(prog_ + "/qm-base");
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t raw_type;
    std::vector<std::pair<uint64_t, uint64_t>> areas;  // sectors
    uint64_t sent;                                     // sectors
  };
  const Case cases[] = {
      {"plain", kBackupModeCopy, 0, {{8, 16}, {kBlockSectors * 2, 100}}, 116},
      {"aligned to blocks",
       kBackupModeCopy,
       0x20,
       {{8, 16}, {kBlockSectors * 2, 100}},
       2 * kBlockSectors},
      {"check variant",
       kBackupModeCopy | kFlagSkipFreeSpace | kFlagFreeSpaceCheck,
       0,
       {{40, 8}, {8, 40}},
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::resize_file(dst, 0);
    fs::resize_file(dst, 24u << 20);
    std::string list = cbt_file::Header();
    for (const auto& a : c.areas) {
      list.append(reinterpret_cast<const char*>(&a.first), 8);
      list.append(reinterpret_cast<const char*>(&a.second), 8);
    }
    std::ofstream(cbt, std::ios::binary | std::ios::trunc) << list;
    Request job = DiskJob("e2e-cbt", src, dst, true, 0);
    job.set_flags(c.flags);
    job.mutable_source()->mutable_raw()->set_type(c.raw_type);
    job.mutable_disks(0)->set_cbt_file("disk1.cbt");
    Status s = RunJob(job);
    ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log();
    EXPECT_EQ(Processed(s), c.sent);
    EXPECT_FALSE(fs::exists(cbt));  // deleted after success
    // The listed (and widened) areas arrived; nothing else was written.
    const std::string a = ReadFile(src), b = ReadFile(dst);
    uint64_t written = 0;
    for (size_t at = 0; at < b.size(); at += 512) {
      const bool equal = a.compare(at, 512, b, at, 512) == 0;
      const bool zero = b.compare(at, 512, std::string(512, '\0')) == 0;
      EXPECT_TRUE(equal || zero) << at / 512;
      written += zero ? 0 : 1;
    }
    EXPECT_LE(written, c.sent);
  }
  // A list that breaks off fails the job and stays for a repeat.
  std::ofstream(cbt, std::ios::binary | std::ios::trunc) << cbt_file::Header() << "torn";
  Request job = DiskJob("e2e-cbt-bad", src, dst, true, 0);
  job.mutable_disks(0)->set_cbt_file("disk1.cbt");
  Status s = RunJob(job);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED) << Log();
  EXPECT_TRUE(fs::exists(cbt));
}

}  // namespace
