// The disk-service operations over the Linux form: disks online and offline become attach
// and detach of session disks, a foreign group import becomes its assembly, and the clean-up
// after a detach releases what the group's assembly left. The host here keeps its sessions
// and groups in memory and records what it is asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "flr/vds_operations.h"
#include "flr_rules.h"
#include "platform/disk_service_linux.h"

namespace {

using platform::DiskServiceId;
using platform::HostDisk;
using platform::HostGroup;

DiskServiceId IdOf(uint8_t n) {
  DiskServiceId id{};
  id[0] = n;
  id[15] = 0x5a;
  return id;
}

class MemoryHost : public platform::DiskServiceHost {
 public:
  int ListDisks(std::vector<HostDisk>* disks) override {
    *disks = disks_;
    return listError;
  }
  int AttachDisk(const std::string& device) override {
    return SetAttached(device, true, "attach ");
  }
  int DetachDisk(const std::string& device) override {
    return SetAttached(device, false, "detach ");
  }
  int ListGroups(std::vector<HostGroup>* groups) override {
    *groups = groups_;
    return 0;
  }
  int AssembleGroup(const DiskServiceId& group) override {
    calls.push_back("assemble " + platform::DiskServiceIdText(group));
    if (assembleError != 0) return assembleError;
    for (HostGroup& g : groups_)
      if (g.id == group) {
        g.assembled = true;
        g.volumes[0].path = "qm-flr-groups/" + g.name + "/v0";
        return 0;
      }
    return ENOENT;
  }
  int ReleaseGroup(const DiskServiceId& group) override {
    calls.push_back("release " + platform::DiskServiceIdText(group));
    return 0;
  }

  std::vector<HostDisk> disks_;
  std::vector<HostGroup> groups_;
  std::vector<std::string> calls;
  int listError = 0;
  int assembleError = 0;

 private:
  int SetAttached(const std::string& device, bool on, const char* call) {
    calls.push_back(call + device);
    for (HostDisk& d : disks_)
      if (d.device == device) {
        d.attached = on;
        return 0;
      }
    return ENOENT;
  }
};

class VdsLinuxFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two session disks: a plain one and one that carries the dynamic group "Dg0", whose
    // other disk no session holds.
    host_.disks_ = {{IdOf(1), "qm-flr-disks/t1/disk", false},
                    {IdOf(2), "qm-flr-disks/t2/disk", false}};
    HostGroup group;
    group.id = IdOf(10);
    group.name = "Dg0";
    group.disks = {{IdOf(2), "qm-flr-disks/t2/disk"}};
    group.volumes = {{IdOf(20), "", false}};
    host_.groups_ = {group};
    platform_ = platform::MakeLinuxDiskService(&host_);
    service_ = LoadVdsService(platform_.get(), nullptr);
    ASSERT_TRUE(service_);
  }

  MemoryHost host_;
  std::unique_ptr<platform::DiskServicePlatform> platform_;
  std::unique_ptr<platform::DiskService> service_;
  std::atomic<bool> running_{true};
};

TEST_F(VdsLinuxFormTest, DiskOnlineAndOfflineAttachAndDetachTheSessionDisk) {
  for (const char* device : {"qm-flr-disks/t1/disk", "qm-flr-disks/t2/disk"}) {
    SetDiskOnline(service_.get(), device, true, nullptr, &running_, VdsWaits{0, 0});
    SetDiskOnline(service_.get(), device, true, nullptr, &running_,
                  VdsWaits{0, 0});  // attached: nothing
    SetDiskOnline(service_.get(), device, false, nullptr, &running_, VdsWaits{0, 0});
  }
  EXPECT_EQ(host_.calls, (std::vector<std::string>{
                             "attach qm-flr-disks/t1/disk", "detach qm-flr-disks/t1/disk",
                             "attach qm-flr-disks/t2/disk", "detach qm-flr-disks/t2/disk"}));
  // A disk list the host cannot give leaves the disks alone.
  host_.calls.clear();
  host_.listError = EIO;
  SetDiskOnline(service_.get(), "qm-flr-disks/t1/disk", true, nullptr, &running_, VdsWaits{0, 0});
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(VdsLinuxFormTest, ImportAssemblesTheForeignGroupAndItsVolumeComesOnlineByPath) {
  std::vector<DiskServiceId> before;
  CollectForeignPacks(service_.get(), &before, nullptr);
  EXPECT_EQ(before, std::vector<DiskServiceId>{IdOf(10)});
  std::string name;
  // Present before the mount: left alone.
  EXPECT_FALSE(ImportForeignPack(service_.get(), before, &name, nullptr));
  EXPECT_TRUE(host_.calls.empty());

  host_.assembleError = EIO;
  EXPECT_FALSE(ImportForeignPack(service_.get(), {}, &name, nullptr));
  EXPECT_EQ(name, "");
  // What the failed assembly left is released at once.
  const std::string group = platform::DiskServiceIdText(IdOf(10));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"assemble " + group, "release " + group}));
  host_.assembleError = 0;
  ASSERT_TRUE(ImportForeignPack(service_.get(), {}, &name, nullptr));
  EXPECT_EQ(name, std::string(kTargetNamePrefix) + "ldm:Dg0");
  EXPECT_EQ(host_.calls.back(), "assemble " + group);
  // The group is the host's now: nothing foreign is left, and its volume answers to its path.
  std::vector<DiskServiceId> after;
  CollectForeignPacks(service_.get(), &after, nullptr);
  EXPECT_TRUE(after.empty());
  const size_t calls = host_.calls.size();
  SetVolumeOnline(service_.get(), "qm-flr-groups/Dg0/v0/", true, nullptr);
  SetVolumeOnline(service_.get(), "qm-flr-groups/Dg0/v0/", false, nullptr);
  EXPECT_EQ(host_.calls.size(), calls);
}

TEST_F(VdsLinuxFormTest, CleanReleasesAGroupWhoseDiskWentMissingThroughTheDetach) {
  host_.groups_[0].assembled = true;
  host_.groups_[0].volumes[0].path = "qm-flr-groups/Dg0/v0";
  std::vector<DiskServiceId> missing, failed;
  ASSERT_TRUE(CleanDynamicPack(service_.get(), &missing, &failed, true, nullptr));
  EXPECT_TRUE(missing.empty());
  EXPECT_TRUE(failed.empty());

  // The session of the group's disk ended: the disk is missing and the volume failed.
  host_.disks_.pop_back();
  host_.groups_[0].disks[0].device.clear();
  host_.groups_[0].volumes[0].failed = true;
  ASSERT_TRUE(CleanDynamicPack(service_.get(), &missing, &failed, false, nullptr));
  const std::string release = "release " + platform::DiskServiceIdText(IdOf(10));
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{release, release}));  // the volume, then the disk

  // What was missing before the detach stays.
  host_.calls.clear();
  missing = {IdOf(2)};
  failed = {IdOf(20)};
  ASSERT_TRUE(CleanDynamicPack(service_.get(), &missing, &failed, false, nullptr));
  EXPECT_TRUE(host_.calls.empty());
}

}  // namespace
