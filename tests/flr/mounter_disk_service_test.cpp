// The mounter's use of the disk service, played by the scripted service, against a real
// iSCSI target (tgtd on 127.0.0.1) whose disk holds an ext4 and a FAT volume. Once the
// target is logged in, a foreign dynamic pack arrives whose volume is a real ext4 image file;
// once its disk is logged out, what it brought goes missing. The host and the service write
// into one list of events, so the order of their calls shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "flr/flr_mounter.h"
#include "flr_test_util.h"
#include "platform/disk_service_linux.h"
#include "platform/disk_service_scripted.h"
#include "platform/iscsi_host.h"

namespace {

const std::string kTarget = std::string(kTargetNamePrefix) + "vds1";
const char kInitiator[] = "iqn.2024-01.org.ferrovan:tests";
const char kTargetDisk[] = "20000000-0000-0000-0000-000000000001";
const char kGroupDisk[] = "20000000-0000-0000-0000-000000000005";
const char kLostDisk[] = "20000000-0000-0000-0000-000000000007";
const char kGroupVolume[] = "30000000-0000-0000-0000-000000000005";
const char kLostVolume[] = "30000000-0000-0000-0000-000000000007";
const char kForeignPack[] = "10000000-0000-0000-0000-000000000005";

// Records the host's calls among the service's; runs a step after each login and logout.
class RecordingHost : public IscsiHostWrapper {
 public:
  RecordingHost(IscsiHost* target, std::vector<std::string>* events)
      : IscsiHostWrapper(target), events_(events) {}
  std::function<void()> afterLogin, afterLogout;

  uint32_t Login(const std::string& a, uint16_t p, const std::string& t, uint64_t* s,
                 std::string* d) override {
    events_->push_back("host Login");
    const uint32_t rc = IscsiHostWrapper::Login(a, p, t, s, d);
    if (rc == 0 && afterLogin) afterLogin();
    return rc;
  }
  uint32_t Logout(uint64_t s) override {
    events_->push_back("host Logout");
    const uint32_t rc = IscsiHostWrapper::Logout(s);
    if (rc == 0 && afterLogout) afterLogout();
    return rc;
  }
  uint32_t MountVolume(const std::string& d, uint64_t o, uint64_t n, const std::string& m,
                       std::string* f) override {
    events_->push_back("host MountVolume " + m);
    return IscsiHostWrapper::MountVolume(d, o, n, m, f);
  }
  uint32_t UnmountVolume(const std::string& m) override {
    events_->push_back("host UnmountVolume " + m);
    return IscsiHostWrapper::UnmountVolume(m);
  }

 private:
  std::vector<std::string>* events_;
};

class MounterDiskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLR_REQUIRE_MOUNTS();
    ASSERT_NO_FATAL_FAILURE(
        flr_test::ServeTestDisk("/tmp/flr_vds_XXXXXX", kTarget, &dir_, &image_, &config_, &tgtd_));
    // The foreign group's volume: an ext4 image holding one file.
    volume_file_ = dir_ + "/dg.img";
    ASSERT_EQ(flr_test::RunTool({"/bin/mkdir", "-p", dir_ + "/dgroot"}), 0);
    std::ofstream(dir_ + "/dgroot/hello.txt") << "group volume\n";
    ASSERT_EQ(flr_test::RunTool(
                  {"/usr/sbin/mkfs.ext4", "-q", "-F", "-d", dir_ + "/dgroot", volume_file_, "4M"}),
              0);
    real_ = MakeLinuxIscsiHost(kInitiator, flr_test::DiskRoot(dir_));
    host_.reset(new RecordingHost(real_.get(), &events_));
    service_.SetCallHook([this](const std::string& call) { events_.push_back("vds " + call); });
    config_.diskService = &service_;
    config_.vdsWaits = VdsWaits{0, 0};
    hint_.set_portal(tgtd_->Portal());
    hint_.add_iqns(kTarget);
  }
  void TearDown() override {
    host_.reset();
    real_.reset();
    if (tgtd_) tgtd_->Stop();
    if (!dir_.empty()) flr_test::RemoveTestFolder(dir_);
  }

  // The host before the target comes: the target's disk (offline once it arrives) and the
  // host's own dynamic pack, which lost a disk and a volume long ago.
  std::string Host() const {
    const std::string device = flr_test::DiskRoot(dir_) + "/" + kTarget + "/disk";
    return std::string("provider basic\npack 10000000-0000-0000-0000-000000000001 - 1 0\n") +
           "disk " + kTargetDisk + " " + platform::kLinuxDevicePrefix + device + " 4 0\n" +
           "provider dynamic\npack 10000000-0000-0000-0000-000000000002 HostDg0 1 0\n" + "disk " +
           kLostDisk + " - 6 0x2000\nvolume " + kLostVolume + " 5\n";
  }
  void Load(const std::string& text) {
    size_t bad = 0;
    ASSERT_TRUE(service_.LoadText(text, &bad)) << "line " << bad << "\n" << text;
  }
  // First event at or after `from` that starts with `prefix`; npos when there is none.
  size_t At(const std::string& prefix, size_t from = 0) const {
    for (size_t i = from; i < events_.size(); ++i)
      if (events_[i].compare(0, prefix.size(), prefix) == 0) return i;
    return std::string::npos;
  }
  size_t Last(const std::string& prefix) const {
    for (size_t i = events_.size(); i-- > 0;)
      if (events_[i].compare(0, prefix.size(), prefix) == 0) return i;
    return std::string::npos;
  }

  std::string dir_, image_, volume_file_;
  FlrMounterConfig config_;
  std::unique_ptr<flr_test::Tgtd> tgtd_;
  std::unique_ptr<IscsiHost> real_;
  std::unique_ptr<RecordingHost> host_;
  platform::ScriptedDiskService service_;
  std::vector<std::string> events_;
  FlrProtocol::IscsiHint hint_;
};

TEST_F(MounterDiskServiceTest, ForeignGroupImportedAfterTheDisksAndCleanedAfterTheDetach) {
  const std::string ldm = std::string(kTargetNamePrefix) + "ldm:";
  struct Case {
    const char* name;
    const char* packName;     // of the foreign pack that arrives with the target ("-": none)
    const char* afterLogin;   // more lines once the target's disk arrived
    const char* afterDetach;  // more lines once it is gone
    std::string group;        // the group entry the mount makes; empty: none
    bool cleaned;             // the clean after the detach takes out what went missing
  } cases[] = {
      {"imported and cleaned", "Dg1", "", "", ldm + "Dg1", true},
      {"a pack without a name goes by its id", "-", "", "", ldm + kForeignPack, true},
      {"import fails", "Dg1", "fail MigrateDisks 0x80004005\n", "", "", false},
      {"import asks for a reboot", "Dg1", "reboot\n", "", "", false},
      {"name that climbs out of the mount folder", "../../escape", "", "", "", false},
      {"name with a separator", "a/b", "", "", "", false},
      {"clean cannot list the providers", "Dg1", "", "fail QuerySoftwareProviders 0x80004005\n",
       ldm + "Dg1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    ASSERT_NO_FATAL_FAILURE(Load(Host()));
    const std::string foreign =
        std::string("pack ") + kForeignPack + " " + c.packName + " 4 0x1\ndisk " + kGroupDisk +
        " \\\\?\\PhysicalDrive5 1 0x2000\nvolume " + kGroupVolume + " 4 " + volume_file_ + "/\n";
    // After the detach the group's disk is missing from the host's pack, its volume failed.
    const std::string detached =
        std::string("disk ") + kGroupDisk + " - 6 0x2000\nvolume " + kGroupVolume + " 5\n";
    host_->afterLogin = [&] { Load(Host() + foreign + c.afterLogin); };
    host_->afterLogout = [&] { Load(Host() + detached + c.afterDetach); };
    FlrIscsiMounter mounter(nullptr, host_.get(), config_);
    std::atomic<bool> running{true};
    FlrProtocol::IscsiMount mount;
    ASSERT_EQ(mounter.MountTargets("req1", hint_, &mount, &running), 0u);

    // Foreign packs collected before the login; the disk online before its volumes mount.
    ASSERT_NE(At("host Login"), std::string::npos);
    EXPECT_LT(At("vds QuerySoftwareProviders"), At("host Login"));
    EXPECT_LT(At("host Login"), At(std::string("vds Online ") + kTargetDisk));
    EXPECT_LT(At(std::string("vds Online ") + kTargetDisk), At("host MountVolume"));
    // The disk's volumes stay mounted whatever becomes of the group.
    ASSERT_GE(mount.target_hints_size(), 1);
    EXPECT_EQ(mount.target_hints(0).iqn(), kTarget);
    ASSERT_EQ(mount.target_hints(0).partitions_size(), 2);
    EXPECT_EQ(mount.target_hints(0).partitions(1).device(), "d:");
    ASSERT_EQ(mount.target_hints_size(), c.group.empty() ? 1 : 2);
    EXPECT_EQ(mounter.TargetCount(), c.group.empty() ? 1u : 2u);
    if (!c.group.empty()) {
      // Imported after the disk's volumes, its own volume online before it mounts.
      const std::string groupMount = mounter.MountPathFor(c.group, "c:");
      EXPECT_EQ(mount.target_hints(1).iqn(), c.group);
      EXPECT_LT(Last("host MountVolume " + config_.mountRoot + "/" + kTarget),
                At("vds MigrateDisks"));
      EXPECT_LT(At("vds MigrateDisks"), At(std::string("vds Mount ") + kGroupVolume));
      EXPECT_LT(At(std::string("vds Mount ") + kGroupVolume), At("host MountVolume " + groupMount));
      EXPECT_EQ(flr_test::ReadFile(mounter.BuildPath(c.group, "c:", &running) + "/hello.txt"),
                "group volume\n");
    }
    // Nothing made outside the mount folder, nor any folder for a refused group.
    EXPECT_EQ(access((dir_ + "/escape").c_str(), F_OK), -1);
    EXPECT_EQ(access((config_.mountRoot + "/escape").c_str(), F_OK), -1);
    EXPECT_EQ(access((config_.mountRoot + "/" + ldm + "a").c_str(), F_OK), -1);

    FlrProtocol::IscsiHint both = hint_;
    if (!c.group.empty()) both.add_iqns(c.group);
    const size_t unmountAt = events_.size();
    EXPECT_EQ(mounter.UnmountTargets(both, &running), 0u);
    EXPECT_EQ(mounter.TargetCount(), 0u);
    EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
    EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 0);
    EXPECT_TRUE(flr_test::WaitFor([this] { return tgtd_->Sessions() == 0; }, 10000));
    const size_t logout = At("host Logout", unmountAt);
    ASSERT_NE(logout, std::string::npos);
    EXPECT_LT(At(std::string("vds Offline ") + kTargetDisk, unmountAt), logout);
    if (!c.group.empty()) {
      // The dynamic pack recorded before anything went, the group's volume dismounted.
      EXPECT_LT(At("vds QuerySoftwareProviders", unmountAt), At("host UnmountVolume", unmountAt));
      EXPECT_LT(At(std::string("vds Dismount ") + kGroupVolume, unmountAt),
                At("host UnmountVolume", unmountAt));
    }
    // What was missing before the detach stays; what went missing through it goes, after it.
    EXPECT_EQ(At(std::string("vds RemoveMissingDisk ") + kLostDisk), std::string::npos);
    EXPECT_EQ(At(std::string("vds Delete ") + kLostVolume), std::string::npos);
    if (c.cleaned) {
      EXPECT_GT(At(std::string("vds RemoveMissingDisk ") + kGroupDisk), logout);
      EXPECT_GT(At(std::string("vds Delete ") + kGroupVolume), logout);
    } else {
      EXPECT_EQ(At("vds RemoveMissingDisk"), std::string::npos);
      EXPECT_EQ(At("vds Delete"), std::string::npos);
    }
  }
}

// Without its disk service the mounter attaches nothing; a cleanup still tears down and says
// the service was missing.
TEST_F(MounterDiskServiceTest, NoDiskServiceNoMount) {
  ASSERT_NO_FATAL_FAILURE(Load(Host() + "fail LoadService 0x80004005\n"));
  FlrIscsiMounter mounter(nullptr, host_.get(), config_);
  std::atomic<bool> running{true};
  FlrProtocol::IscsiMount mount;
  EXPECT_EQ(mounter.MountTargets("req1", hint_, &mount, &running), FlrCode::kUnavailable);
  EXPECT_EQ(At("host Login"), std::string::npos);
  EXPECT_EQ(mounter.UnmountTargets(hint_, &running), FlrCode::kUnavailable);

  ASSERT_NO_FATAL_FAILURE(Load(Host()));
  ASSERT_EQ(mounter.MountTargets("req1", hint_, &mount, &running), 0u);
  ASSERT_NO_FATAL_FAILURE(Load(Host() + "fail LoadService 0x80004005\n"));
  EXPECT_EQ(mounter.Cleanup(false, true), static_cast<int>(FlrCode::kUnavailable));
  EXPECT_EQ(mounter.TargetCount(), 0u);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
  EXPECT_TRUE(flr_test::WaitFor([this] { return tgtd_->Sessions() == 0; }, 10000));
}

}  // namespace
