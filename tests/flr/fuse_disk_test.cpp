// The disk file of a session: a FUSE mount of this process whose one file reads whole blocks
// through the block reader, with a small cache; it stays while in use and a dead one is
// released by a later process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "flr_test_util.h"
#include "platform/fuse_disk_file.h"
#include "platform/iscsi_host.h"

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint64_t kBlocks = 4500;  // more chunks than the cache holds, the last one short

class FuseDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP() << "needs root and /dev/fuse";
    char tmpl[] = "/tmp/flr_fuse_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (uint64_t i = 0; i < kBlocks * kBlock; ++i)
      disk_.push_back(static_cast<uint8_t>((i * 7 + i / 509) & 0xff));
  }
  void TearDown() override {
    file_.reset();
    if (dir_.empty()) return;
    EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
    umount2((dir_ + "/d").c_str(), MNT_DETACH);
    flr_test::RunTool({"/bin/rm", "-rf", dir_});
  }
  // A file over disk_; reads that touch blocks [failAt, failEnd) fail with EIO.
  void Make(uint64_t failAt = UINT64_MAX, uint64_t failEnd = UINT64_MAX) {
    file_.reset(new FuseDiskFile(
        [this, failAt, failEnd](uint64_t lba, uint32_t count, uint8_t* out) {
          ++reads_;
          EXPECT_LE(lba + count, kBlocks);
          if (lba + count > failAt && lba < failEnd) return EIO;
          memcpy(out, disk_.data() + lba * kBlock, static_cast<size_t>(count) * kBlock);
          return 0;
        },
        kBlocks, kBlock, "iqn.test:disk"));
  }
  std::string dir_;
  std::vector<uint8_t> disk_;
  std::atomic<int> reads_{0};
  std::unique_ptr<FuseDiskFile> file_;
};

TEST_F(FuseDiskTest, ReadsAnyRangeThroughWholeBlocks) {
  Make();
  ASSERT_EQ(file_->Start(dir_ + "/d"), 0);
  const std::string path = file_->FilePath();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kBlocks * kBlock);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    uint64_t offset;
    size_t length;
    ssize_t expected;
  } cases[] = {
      {0, 512, 512},
      {1, 10, 10},
      {511, 2, 2},
      {65530, 20, 20},
      {100000, 131072, 131072},
      {kBlocks * kBlock - 3, 100, 3},
      {kBlocks * kBlock, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> got(c.length, 0xee);
    const ssize_t n = pread(fd, got.data(), c.length, static_cast<off_t>(c.offset));
    ASSERT_EQ(n, c.expected);
    EXPECT_EQ(0, memcmp(got.data(), disk_.data() + c.offset, static_cast<size_t>(n)));
  }
  // Writing is refused.
  EXPECT_LT(open(path.c_str(), O_WRONLY), 0);
  // While the file is open the mount stays; then it goes with its folder.
  EXPECT_EQ(file_->Stop(), EBUSY);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 1);
  close(fd);
  EXPECT_EQ(file_->Stop(), 0);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
  EXPECT_NE(access((dir_ + "/d").c_str(), F_OK), 0);
}

TEST_F(FuseDiskTest, CacheKeepsRecentChunksAndErrorsReachTheReader) {
  Make(kBlocks - 10);
  ASSERT_EQ(file_->Start(dir_ + "/d"), 0);
  std::vector<uint8_t> buf(4096);
  // Through the object: the cache, without the kernel's own.
  ASSERT_EQ(file_->ReadAt(0, buf.data(), 100), 100);
  ASSERT_EQ(file_->ReadAt(4000, buf.data(), 4096), 4096);
  EXPECT_EQ(reads_.load(), 1);  // one chunk
  ASSERT_EQ(file_->ReadAt(FuseDiskFile::kChunkBytes - 10, buf.data(), 20), 20);
  EXPECT_EQ(reads_.load(), 2);  // across into the next chunk
  // Filling the cache and one chunk more pushes out the least recently used one only.
  for (uint64_t i = 2; i <= FuseDiskFile::kCacheChunks; ++i)
    file_->ReadAt(i * FuseDiskFile::kChunkBytes, buf.data(), 1);
  EXPECT_EQ(reads_.load(), static_cast<int>(FuseDiskFile::kCacheChunks) + 1);
  const int before = reads_.load();
  file_->ReadAt(FuseDiskFile::kChunkBytes, buf.data(), 1);
  EXPECT_EQ(reads_.load(), before);
  file_->ReadAt(0, buf.data(), 1);
  EXPECT_EQ(reads_.load(), before + 1);
  // A failing read: -EIO from the object, EIO through the file.
  EXPECT_EQ(file_->ReadAt(disk_.size() - 1, buf.data(), 1), -EIO);
  int fd = open(file_->FilePath().c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  void* aligned = nullptr;
  ASSERT_EQ(posix_memalign(&aligned, 4096, 4096), 0);
  EXPECT_EQ(pread(fd, aligned, 512, static_cast<off_t>(disk_.size() - 512)), -1);
  EXPECT_EQ(errno, EIO);
  free(aligned);
  close(fd);
  EXPECT_EQ(file_->Stop(), 0);
}

// One unreadable block inside a request fails the whole request: a short answer would be
// taken by the kernel for the end of the file, shrinking it for every later reader.
TEST_F(FuseDiskTest, ReadErrorFailsTheWholeRequestAndKeepsTheFile) {
  constexpr uint64_t kBad = 200;  // in the second chunk
  Make(kBad, kBad + 1);
  ASSERT_EQ(file_->Start(dir_ + "/d"), 0);
  const std::string path = file_->FilePath();
  const uint64_t size = kBlocks * kBlock;
  struct Case {
    uint64_t offset;
    size_t length;
    int64_t expected;
  } cases[] = {
      {0, 131072, -EIO},                 // healthy first chunk, bad second
      {kBad * kBlock - 100, 200, -EIO},  // across the bad block
      {0, 65536, 65536},                 // the healthy chunk alone
      {(kBad + 1) * kBlock, 512, -EIO},  // after it in its chunk, read as a whole
      {10 * FuseDiskFile::kChunkBytes, 4096, 4096},
  };
  std::vector<uint8_t> buf(131072);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(file_->ReadAt(c.offset, buf.data(), c.length), c.expected);
    if (c.expected > 0) {
      EXPECT_EQ(0, memcmp(buf.data(), disk_.data() + c.offset, c.length));
    }
  }
  // Through the kernel: the failed range fails, the file keeps its size and the healthy areas
  // read as before.
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const ssize_t first = pread(fd, buf.data(), buf.size(), 0);
  EXPECT_LE(first, 65536);
  EXPECT_EQ(pread(fd, buf.data(), 512, static_cast<off_t>(kBad * kBlock)), -1);
  EXPECT_EQ(errno, EIO);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
  const uint64_t far = 20 * FuseDiskFile::kChunkBytes + 7;
  ASSERT_EQ(pread(fd, buf.data(), 100000, static_cast<off_t>(far)), 100000);
  EXPECT_EQ(0, memcmp(buf.data(), disk_.data() + far, 100000));
  close(fd);
  // A direct reader of the file gets the error, not the bytes before it.
  std::unique_ptr<IscsiHost> host = MakeLinuxIscsiHost("iqn.test:host", dir_ + "/host");
  ASSERT_TRUE(host);
  errno = 0;
  EXPECT_EQ(host->ReadDisk(path, 60000, buf.data(), 20000), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(host->ReadDisk(path, far, buf.data(), 4096), 4096);
  EXPECT_EQ(host->ReadDisk(path, size - 10, buf.data(), 100), 10);
  host.reset();
  EXPECT_EQ(file_->Stop(), 0);
}

// A process that dies with its disk mounted leaves the mount dead; a later process releases
// it, and only a mount of this kind.
TEST_F(FuseDiskTest, DeadMountIsReleasedByALaterProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Make();
    char ok = file_->Start(dir_ + "/d") == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char ok = 0;
  EXPECT_EQ(flr_test::ReadWithin(ready[0], &ok, 1, 20000), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(flr_test::MountsBelow(dir_), 1);
  EXPECT_EQ(ReleaseFuseDiskMount(dir_ + "/d"), 0);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
  EXPECT_NE(access((dir_ + "/d").c_str(), F_OK), 0);
  // Nothing there: nothing to do. Another kind of mount: left alone.
  EXPECT_EQ(ReleaseFuseDiskMount(dir_ + "/d"), 0);
  ASSERT_EQ(mkdir((dir_ + "/t").c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", (dir_ + "/t").c_str(), "tmpfs", 0, nullptr), 0);
  EXPECT_EQ(ReleaseFuseDiskMount(dir_ + "/t"), static_cast<int>(EPERM));
  EXPECT_EQ(flr_test::MountsBelow(dir_), 1);
  umount2((dir_ + "/t").c_str(), 0);
}

}  // namespace
