// The Linux disk service over the recovery mounter's host: two disk files of one dynamic disk
// group (written by the database builder of the disk tests) stand for the disks of two
// sessions. The group shows as a foreign pack until an import assembles it, which serves its
// volumes as read-only FUSE files; a clean after one of its disks went away retires them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "disk/disk_test_util.h"
#include "disk/ldm_image.h"
#include "disk/volume_test_util.h"
#include "flr/flr_disk_service_host.h"
#include "flr/flr_test_util.h"
#include "flr/ldm_group_disks.h"
#include "flr/vds_operations.h"
#include "flr_rules.h"
#include "platform/iscsi_host.h"

namespace {

using platform::DiskServiceId;

using ldm_group::kGroup;
using ldm_group::kStriped;

class FlrDiskServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!flr_test::CanMount()) GTEST_SKIP() << "needs root, /dev/loop-control, /dev/fuse";
    dir_ = disk_test::MakeTempDir();
    for (int d = 0; d < 2; ++d) {
      const std::string file = dir_ + "/ldm" + std::to_string(d + 1) + ".img";
      ASSERT_NO_FATAL_FAILURE(ldm_group::WritePatternedDisk(d, file));
      sessions_.push_back(
          FlrSessionDisk{std::string(kTargetNamePrefix) + "d" + std::to_string(d + 1), file});
    }
    host_ = MakeLinuxIscsiHost(std::string(kTargetNamePrefix) + "tests", flr_test::DiskRoot(dir_));
    disks_.reset(new FlrDiskServiceHost(
        nullptr, host_.get(), [this](std::vector<FlrSessionDisk>* out) { *out = sessions_; }));
    platform_ = platform::MakeLinuxDiskService(disks_.get());
    service_ = LoadVdsService(platform_.get(), nullptr);
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    service_.reset();
    platform_.reset();
    disks_.reset();
    host_.reset();
    if (dir_.empty()) return;
    EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
    disk_test::RemoveTree(dir_);
  }
  std::string GroupFolder() const {
    return flr_test::DiskRoot(dir_) + "/" + DynamicGroupTargetName(kGroup);
  }

  std::string dir_;
  std::vector<FlrSessionDisk> sessions_;
  std::unique_ptr<IscsiHost> host_;
  std::unique_ptr<FlrDiskServiceHost> disks_;
  std::unique_ptr<platform::DiskServicePlatform> platform_;
  std::unique_ptr<platform::DiskService> service_;
  std::atomic<bool> running_{true};
};

TEST_F(FlrDiskServiceHostTest, ImportServesTheGroupsVolumesAndCleanRetiresThem) {
  DiskServiceId group{};
  ASSERT_TRUE(platform::ParseDiskServiceId(kGroup, &group));
  std::vector<DiskServiceId> foreign;
  CollectForeignPacks(service_.get(), &foreign, nullptr);
  EXPECT_EQ(foreign, std::vector<DiskServiceId>{group});

  // Online: the session disks' files answer.
  for (const FlrSessionDisk& d : sessions_)
    SetDiskOnline(service_.get(), d.device, true, nullptr, &running_, {0, 0});
  std::vector<platform::HostDisk> disks;
  ASSERT_EQ(disks_->ListDisks(&disks), 0);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_TRUE(disks[0].attached && disks[1].attached);

  std::vector<std::string> volumes, served;
  CollectHostVolumes(service_.get(), &volumes, nullptr);
  EXPECT_TRUE(volumes.empty());
  disks_->SetBeforeServe([&served](const std::string& target) {
    served.push_back(target);
    return 0;
  });
  std::string name;
  ASSERT_TRUE(ImportForeignPack(service_.get(), {}, &name, nullptr));
  EXPECT_EQ(name, DynamicGroupTargetName(kGroup));
  EXPECT_EQ(served, std::vector<std::string>{name});
  // Once assembled it is the host's: no foreign pack left to import.
  EXPECT_FALSE(ImportForeignPack(service_.get(), {}, &name, nullptr));

  CollectHostVolumes(service_.get(), &volumes, nullptr);
  ASSERT_EQ(volumes.size(), 3u);
  std::vector<platform::HostGroup> groups;
  ASSERT_EQ(disks_->ListGroups(&groups), 0);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].assembled);
  std::string striped;
  for (const auto& v : groups[0].volumes) {
    EXPECT_NE(std::find(volumes.begin(), volumes.end(), v.path + "/"), volumes.end()) << v.path;
    if (platform::DiskServiceIdText(v.id) == kStriped) striped = v.path;
  }
  // The striped volume read through its served file: stripe k lies on disk k % 2.
  ASSERT_EQ(host_->DiskSize(striped), 2048u * 512);
  std::vector<uint8_t> data(2048 * 512);
  ASSERT_EQ(host_->ReadDisk(striped, 0, data.data(), data.size()),
            static_cast<int64_t>(data.size()));
  for (uint64_t x = 0; x < data.size(); x += 509) {
    const int d = ldm_group::StripedOffset(0, x) >= 0 ? 0 : 1;
    ASSERT_EQ(data[x], volume_test::PatternByte(d, uint64_t(ldm_group::StripedOffset(d, x)))) << x;
  }
  EXPECT_EQ(access(GroupFolder().c_str(), F_OK), 0);

  // Before the second disk goes nothing is missing; after, the clean retires the group.
  std::vector<DiskServiceId> missing, failed;
  ASSERT_TRUE(CleanDynamicPack(service_.get(), &missing, &failed, true, nullptr));
  EXPECT_TRUE(missing.empty() && failed.empty());
  sessions_.pop_back();
  disks_->DropProbes();
  ASSERT_TRUE(CleanDynamicPack(service_.get(), &missing, &failed, false, nullptr));
  EXPECT_EQ(access(GroupFolder().c_str(), F_OK), -1);
  ASSERT_EQ(disks_->ListGroups(&groups), 0);
  EXPECT_TRUE(groups.empty());  // one disk alone makes no group
}

// A journal that cannot take the group stops its assembly: nothing is served.
TEST_F(FlrDiskServiceHostTest, RefusedJournalStopsTheAssembly) {
  disks_->SetBeforeServe([](const std::string&) { return 28; });
  std::string name;
  EXPECT_FALSE(ImportForeignPack(service_.get(), {}, &name, nullptr));
  EXPECT_EQ(name, "");
  EXPECT_EQ(access(GroupFolder().c_str(), F_OK), -1);
  std::vector<DiskServiceId> foreign;
  CollectForeignPacks(service_.get(), &foreign, nullptr);
  EXPECT_EQ(foreign.size(), 1u);  // still there to import
}

}  // namespace
