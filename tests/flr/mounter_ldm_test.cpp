// A dynamic disk group over two real iSCSI targets (tgtd on 127.0.0.1, the images gone from
// the file system), mounted through the mounter's own Linux disk service: the group arrives
// as a foreign pack once both disks are logged in, its import serves its volumes' files, and
// its simple and striped volumes (ext4 made by mkfs.ext4, laid into the disks) are mounted.
// An unmount, or the replay after the worker was killed, releases everything.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "flr/flr_mounter.h"
#include "flr/flr_replay.h"
#include "flr/ldm_group_disks.h"
#include "flr_test_util.h"
#include "platform/iscsi_host.h"

namespace {

const char kInitiator[] = "iqn.2024-01.org.ferrovan:tests";
const std::string kDisk1 = std::string(kTargetNamePrefix) + "dyn1";
const std::string kDisk2 = std::string(kTargetNamePrefix) + "dyn2";

// An ext4 file system of the volumes' size holding "which.txt" with `text`.
bool MakeVolume(const std::string& dir, const std::string& text, std::string* bytes) {
  // The text doubles as the name stem of the source folder and the image, so two volumes made in
  // one folder need different texts.
  const std::string root = dir + "/" + text + ".root", file = dir + "/" + text + ".fs";
  if (flr_test::RunTool({"/bin/mkdir", "-p", root}) != 0) return false;
  std::ofstream(root + "/which.txt") << text << "\n";
  // Sectors are 512 bytes, so half their count is the size in KiB that mkfs.ext4 takes with the
  // "k" suffix; 2048 sectors would give "1024k".
  const std::string size = std::to_string(ldm_group::kVolumeSectors / 2) + "k";
  if (flr_test::RunTool(
          {"/usr/sbin/mkfs.ext4", "-q", "-F", "-b", "1024", "-d", root, file, size}) != 0)
    return false;
  *bytes = flr_test::ReadFile(file);
  // The size must match exactly, because SetUp lays every byte of the image into the disks at
  // offsets worked out for a volume of this size.
  return bytes->size() == ldm_group::kVolumeSectors * 512;
}

// SetUp builds both disk images in memory, writes them out and serves each as its own target;
// hint_ then names the two disks but not the group, which the mounter has to find itself.
class LdmMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLR_REQUIRE_MOUNTS();
    char tmpl[] = "/tmp/flr_ldm_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::string simple, striped;
    ASSERT_TRUE(MakeVolume(dir_, "simple", &simple));
    ASSERT_TRUE(MakeVolume(dir_, "striped", &striped));
    const ldm_test::Layout layout;
    std::string images[2];
    for (int d = 0; d < 2; ++d) {
      std::vector<uint8_t> disk = ldm_group::Disk(d);
      // The simple volume lies whole on the first disk, at its start within the logical area,
      // turned from sectors into bytes.
      if (d == 0)
        std::copy(simple.begin(), simple.end(),
                  disk.begin() + (layout.logical_start + ldm_group::kSimpleStart) * 512);
      // Every byte of the striped volume is offered to both disks; a negative offset means that
      // byte has no place on disk d, so each disk receives just its own stripes.
      for (uint64_t x = 0; x < striped.size(); ++x) {
        const int64_t at = ldm_group::StripedOffset(d, x);
        if (at >= 0) disk[size_t(at)] = static_cast<uint8_t>(striped[x]);
      }
      images[d] = dir_ + "/disk" + std::to_string(d + 1) + ".img";
      std::ofstream(images[d], std::ios::binary)
          .write(reinterpret_cast<const char*>(disk.data()),
                 static_cast<std::streamsize>(disk.size()));
    }
    tgtd_.reset(new flr_test::Tgtd(images[0], kDisk1));
    ASSERT_TRUE(tgtd_->Ready());
    ASSERT_TRUE(tgtd_->AddTarget(2, images[1], kDisk2));
    // Hiding comes after both targets are set up, since tgtd is given the images by path.
    for (const std::string& image : images) ASSERT_TRUE(flr_test::HideImage(image));
    config_.journalRoot = dir_ + "/qm-base";
    config_.mountRoot = dir_ + "/qm-flr";
    config_.logoutRetryMs = 10;
    hint_.set_portal(tgtd_->Portal());
    hint_.add_iqns(kDisk1);
    hint_.add_iqns(kDisk2);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so the server may be missing and the folder
    // name empty.
    if (tgtd_) tgtd_->Stop();
    if (!dir_.empty()) flr_test::RemoveTestFolder(dir_);
  }

  std::string dir_;
  FlrMounterConfig config_;
  std::unique_ptr<flr_test::Tgtd> tgtd_;
  FlrProtocol::IscsiHint hint_;
};

TEST_F(LdmMounterTest, GroupImportedMountedAndReleased) {
  const std::string group = DynamicGroupTargetName(ldm_group::kGroup);
  const std::string groupFiles = flr_test::DiskRoot(dir_) + "/" + group;
  // Both passes use the same targets and folder, so the second also relies on the first having
  // released everything.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "worker killed, replayed" : "unmounted");
    if (!killed) {
      // The mounter keeps a raw pointer to the host, so the host is declared first and destroyed
      // last.
      std::unique_ptr<IscsiHost> host = MakeLinuxIscsiHost(kInitiator, flr_test::DiskRoot(dir_));
      std::unique_ptr<FlrIscsiMounter> m(new FlrIscsiMounter(nullptr, host.get(), config_));
      std::atomic<bool> running{true};
      FlrProtocol::IscsiMount mount;
      ASSERT_EQ(m->MountTargets("ldm", hint_, &mount, &running), 0u);
      // One entry for each of the two disks, then one for the group.
      ASSERT_EQ(mount.target_hints_size(), 3);
      EXPECT_EQ(mount.target_hints(0).partitions_size(), 0);  // the disks hold no basic volume
      const auto& g = mount.target_hints(2);
      EXPECT_EQ(g.iqn(), group);
      EXPECT_EQ(g.partitions_size(), 3);
      std::vector<std::string> found;
      for (const auto& p : g.partitions()) {
        if (p.device().empty()) continue;  // the mirror holds no file system
        EXPECT_EQ(p.file_system(), "ext4");
        EXPECT_EQ(p.size(), ldm_group::kVolumeSectors * 512);
        found.push_back(
            flr_test::ReadFile(m->BuildPath(group, p.device(), &running) + "/which.txt"));
      }
      // Sorting keeps the check independent of the order in which the group lists its volumes.
      std::sort(found.begin(), found.end());
      EXPECT_EQ(found, (std::vector<std::string>{"simple\n", "striped\n"}));
      // The group counts as a target of its own, so the unmount must name it beside the two disks.
      FlrProtocol::IscsiHint all = hint_;
      all.add_iqns(group);
      EXPECT_EQ(m->UnmountTargets(all, &running), 0u);
      EXPECT_EQ(m->TargetCount(), 0u);
    } else {
      char ok = 0;
      ASSERT_NO_FATAL_FAILURE(flr_test::KillWorkerOnSignal(
          [this](int fd) {
            std::unique_ptr<IscsiHost> host =
                MakeLinuxIscsiHost(kInitiator, flr_test::DiskRoot(dir_));
            flr_test::MountAndHold(host.get(), config_, hint_, "ldm", fd);
          },
          &ok));
      ASSERT_EQ(ok, 'y');
      // The mounts outlive the killed process: the simple and the striped volume.
      EXPECT_EQ(flr_test::MountsBelow(config_.mountRoot), 2);
      // A fresh host knows nothing of the dead worker's sessions, so the replay has to work from
      // the journal and what the system still shows.
      std::unique_ptr<IscsiHost> host = MakeLinuxIscsiHost(kInitiator, flr_test::DiskRoot(dir_));
      EXPECT_EQ(ReplayJournalFile(nullptr, host.get(), "ldm.flr", config_), 0);
    }
    EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
    // Loop devices and sessions may go a little after the call returns, so these are polled.
    EXPECT_TRUE(flr_test::WaitFor([this] { return flr_test::LoopsBackedBy(dir_) == 0; }, 10000));
    EXPECT_TRUE(flr_test::WaitFor([this] { return tgtd_->Sessions() == 0; }, 10000));
    EXPECT_EQ(access(groupFiles.c_str(), F_OK), -1);
    // The replay leaves its journal file in place; the result is ignored because the file may
    // already be gone.
    unlink((config_.journalRoot + "/ldm.flr").c_str());
  }
}

}  // namespace
