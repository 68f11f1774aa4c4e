// `qm -r` runs a local-copy job handed to it by a stand-in service and copies an image file
// byte for byte into a fresh empty one, reporting progress records that add up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "disk/disk_test_util.h"
#include "fake_service.h"
#include "primary_constants.h"

namespace {

constexpr uint64_t kImageBytes =
    300ull * 1024 * 1024 + 7 * 512 + 123;              // a tail of 7 sectors and a part
constexpr uint64_t kDataBytes = 200ull * 1024 * 1024;  // the rest stays zero

TEST(DiskCopyEndToEnd, CopiesAnImageAndReportsProgressThatAddsUp) {
  std::string dir = disk_test::MakeTempDir();
  ASSERT_FALSE(dir.empty());
  const std::string source = dir + "/source.img", target = dir + "/target.img";
  int st = -1;
  disk_test::Capture("head -c " + std::to_string(kDataBytes) + " /dev/urandom > " + source +
                         " && truncate -s " + std::to_string(kImageBytes) + " " + source +
                         " && truncate -s 0 " + target,
                     &st);
  ASSERT_EQ(st, 0);

  ASSERT_EQ(mkdir((dir + "/qm-logs").c_str(), 0700), 0);
  fakesvc::FakeService service;
  ASSERT_TRUE(service.Listening());
  const std::string qm = std::string(FERRO_BINARY_DIR) + "/src/qm";
  fakesvc::Child child(qm, {"-r", "127.0.0.1", std::to_string(service.Port()), "copy-job"}, dir,
                       {"QM_HANDLER_TOKEN=c0:ff:ee:01"});
  ASSERT_GT(child.Pid(), 0);
  ASSERT_TRUE(service.Accept(20000));
  PrimaryProtocol::Request attach;
  ASSERT_EQ(service.ReadRequest(&attach), 0u);
  EXPECT_EQ(attach.type(), kAttachCommand);

  PrimaryProtocol::Request job;
  job.set_id("copy-job");
  job.set_type(kJobCommand16);
  job.set_flags(kBackupModeCopy);
  job.mutable_source()->mutable_raw()->set_type(0);
  job.mutable_target()->mutable_raw()->set_type(0);
  auto* pair = job.add_disks();
  pair->set_disk_id(3);
  pair->set_name("disk3");
  pair->set_source_device(source);
  pair->set_target_device(target);
  ASSERT_EQ(service.Send(job), 0u);

  std::vector<fakesvc::Record> records = service.ReadRecordsUntilClosed(240000);
  service.CloseChannel();  // the service drops the worker's channel once it has ended
  EXPECT_EQ(child.Wait(20000), 14)
      << child.Stderr() << disk_test::Capture("cat " + dir + "/qm-logs/copy-job.log");
  EXPECT_EQ(service.trailing, 0u);
  EXPECT_TRUE(service.ended);
  ASSERT_FALSE(records.empty());

  const uint64_t sectors = (kImageBytes + 511) / 512;  // the partial sector counts
  const fakesvc::Record& last = records.back();
  EXPECT_EQ(last.disk_id, 3u);
  EXPECT_EQ(last.first_status, 0);
  EXPECT_EQ(last.total, sectors);
  EXPECT_EQ(last.done, sectors);
  EXPECT_EQ(last.position, sectors);
  // Zero blocks where the job grows the target are left out: the fresh target stays sparse there.
  EXPECT_GE(last.transferred, kDataBytes / 512);
  EXPECT_LT(last.transferred, sectors);
  uint64_t previous = 0;
  for (const auto& r : records) {
    EXPECT_GE(r.done, previous);
    EXPECT_LE(r.done, r.total == 0 ? r.done : r.total);
    previous = r.done;
  }
  disk_test::Capture("cmp -s " + source + " " + target, &st);
  EXPECT_EQ(st, 0) << "target differs from source";
  struct stat info;
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_LT(uint64_t(info.st_blocks) * 512, kImageBytes);
  disk_test::RemoveTree(dir);
}

}  // namespace
