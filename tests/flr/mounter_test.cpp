// The mounter against a real iSCSI target (tgtd on 127.0.0.1) serving a disk image made by
// sfdisk, mkfs.ext4 and mkfs.fat, the image gone from the file system: the disk is read over
// the session through the host's FUSE file, volumes mounted read-only through loop devices.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "fbb/storage_fs.h"
#include "flr/flr_journal.h"
#include "flr/flr_journal_format.h"
#include "flr/flr_mounter.h"
#include "flr/flr_replay.h"
#include "flr_test_util.h"
#include "platform/fault_env.h"
#include "platform/iscsi_host.h"

namespace {

const std::string kTarget = std::string(kTargetNamePrefix) + "disk1";
const char kInitiator[] = "iqn.2024-01.org.ferrovan:tests";

class MounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLR_REQUIRE_MOUNTS();
    if (!Usable()) GTEST_SKIP() << "needs the NTFS tools (mkntfs, ntfscp, ntfs-3g)";
    ASSERT_NO_FATAL_FAILURE(flr_test::ServeTestDisk("/tmp/flr_mounter_XXXXXX", kTarget, &dir_,
                                                    &image_, &config_, &tgtd_, Script()));
    host_ = MakeLinuxIscsiHost(kInitiator, flr_test::DiskRoot(dir_));
    hint_.set_portal(tgtd_->Portal());
    hint_.add_iqns(kTarget);
  }
  void TearDown() override {
    mounter_.reset();
    host_.reset();
    if (tgtd_) tgtd_->Stop();
    // Whatever a failed test left mounted goes before the folder does.
    if (!dir_.empty()) flr_test::RemoveTestFolder(dir_);
  }
  virtual const char* Script() const { return "make_flr_disk.sh"; }
  virtual bool Usable() const { return true; }
  FlrIscsiMounter* Mounter() {
    if (!mounter_) mounter_.reset(new FlrIscsiMounter(nullptr, host_.get(), config_));
    return mounter_.get();
  }
  bool JournalExists(const char* name) {
    return access((config_.journalRoot + "/" + name + ".flr").c_str(), F_OK) == 0;
  }
  // A worker of its own (in a forked child, through `host` or a fresh host) mounts the hinted
  // targets as `request`; it is killed once it signals. `got` is its signal.
  void KillWorker(const char* request, char* got,
                  std::function<IscsiHost*(IscsiHost* real, int fd)> wrap = nullptr) {
    flr_test::KillWorkerOnSignal(
        [&](int fd) {
          std::unique_ptr<IscsiHost> real =
              MakeLinuxIscsiHost(kInitiator, flr_test::DiskRoot(dir_));
          flr_test::MountAndHold(wrap ? wrap(real.get(), fd) : real.get(), config_, hint_, request,
                                 fd);
        },
        got);
  }
  std::string dir_, image_;
  FlrMounterConfig config_;
  std::unique_ptr<flr_test::Tgtd> tgtd_;
  std::unique_ptr<IscsiHost> host_;
  std::unique_ptr<FlrIscsiMounter> mounter_;
  FlrProtocol::IscsiHint hint_;
};

TEST_F(MounterTest, MountsVolumesCountsUsesAndUnmounts) {
  std::atomic<bool> running{true};
  FlrProtocol::IscsiMount mount;
  ASSERT_EQ(Mounter()->MountTargets("req1", hint_, &mount, &running), 0u);
  ASSERT_EQ(mount.target_hints_size(), 1);
  const auto& t = mount.target_hints(0);
  EXPECT_EQ(t.iqn(), kTarget);
  ASSERT_EQ(t.partitions_size(), 2);
  EXPECT_EQ(t.partitions(0).device(), "c:");
  EXPECT_EQ(t.partitions(0).file_system(), "ext4");
  EXPECT_EQ(t.partitions(0).size(), 49152u * 512);
  EXPECT_EQ(t.partitions(1).device(), "d:");
  EXPECT_EQ(t.partitions(1).file_system(), "vfat");
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 2);
  EXPECT_TRUE(JournalExists("req1"));

  const std::string c = Mounter()->BuildPath(kTarget, "c:", &running);
  EXPECT_EQ(flr_test::ReadFile(c + "/docs/a.txt"), "alpha\n");
  EXPECT_EQ(flr_test::ReadFile(Mounter()->BuildPath(kTarget, "d:", &running) + "/README.TXT"),
            "fat file\n");
  EXPECT_EQ(Mounter()->BuildPath(kTarget, "C:", &running), "");
  EXPECT_EQ(Mounter()->BuildPath(kTarget + "x", "c:", &running), "");
  // Read-only.
  EXPECT_LT(open((c + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);

  // A second request for the same target only counts it.
  FlrProtocol::IscsiMount again;
  ASSERT_EQ(Mounter()->MountTargets("req2", hint_, &again, &running), 0u);
  EXPECT_EQ(again.target_hints(0).partitions_size(), 2);
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 2);
  EXPECT_EQ(Mounter()->UnmountTargets(hint_, &running), 0u);
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 2);
  EXPECT_EQ(Mounter()->UnmountTargets(hint_, &running), 0u);
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 0);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
  EXPECT_FALSE(JournalExists("req1"));
  EXPECT_EQ(Mounter()->TargetCount(), 0u);
  // Unknown targets: nothing to do.
  EXPECT_EQ(Mounter()->UnmountTargets(hint_, &running), 0u);
}

TEST_F(MounterTest, BusyVolumeUnmountReportsFailure) {
  std::atomic<bool> running{true};
  FlrProtocol::IscsiMount mount;
  ASSERT_EQ(Mounter()->MountTargets("req1", hint_, &mount, &running), 0u);
  int fd = open((Mounter()->BuildPath(kTarget, "c:", &running) + "/docs/a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_NE(Mounter()->UnmountTargets(hint_, &running), 0u);
  EXPECT_EQ(Mounter()->TargetCount(), 1u);
  EXPECT_TRUE(JournalExists("req1"));
  close(fd);
  // What stayed is torn down by the next try.
  EXPECT_EQ(Mounter()->Cleanup(false, true), 0);
  EXPECT_FALSE(JournalExists("req1"));
}

TEST_F(MounterTest, ConnectOnlyAndLoginFailures) {
  std::atomic<bool> running{true};
  FlrProtocol::IscsiMount mount;
  ASSERT_EQ(Mounter()->ConnectTargets("req1", hint_, &mount, &running), 0u);
  ASSERT_EQ(mount.target_hints_size(), 1);
  EXPECT_EQ(mount.target_hints(0).partitions_size(), 0);
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 0);
  EXPECT_EQ(Mounter()->UnmountTargets(hint_, &running), 0u);
  EXPECT_EQ(Mounter()->TargetCount(), 0u);

  // No target at that portal, a name the host does not map, a stopped caller.
  FlrProtocol::IscsiHint bad = hint_;
  bad.set_portal("127.0.0.1:" + std::to_string(flr_test::FreePort()));
  EXPECT_EQ(Mounter()->MountTargets("req2", bad, &mount, &running), FlrCode::kUnavailable);
  bad = hint_;
  bad.set_iqns(0, kTarget + "-unmapped");
  EXPECT_EQ(Mounter()->MountTargets("req3", bad, &mount, &running), FlrCode::kUnavailable);
  running = false;
  EXPECT_EQ(Mounter()->MountTargets("req4", hint_, &mount, &running), FlrCode::kUnavailable);
  EXPECT_EQ(Mounter()->TargetCount(), 0u);
}

// A worker killed with its volumes mounted leaves a journal; the replay undoes exactly that.
TEST_F(MounterTest, KilledWorkerIsReplayed) {
  char ok = 0;
  ASSERT_NO_FATAL_FAILURE(KillWorker("crashed", &ok));
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(flr_test::MountsBelow(config_.mountRoot), 2);
  EXPECT_EQ(flr_test::DiskMounts(dir_), 1);  // the dead worker's disk file
  ASSERT_TRUE(JournalExists("crashed"));

  EXPECT_EQ(ReplayJournalFile(nullptr, host_.get(), "crashed.flr", config_), 0);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 0);
  // The file is the service's to delete after the replay reported success.
  EXPECT_TRUE(JournalExists("crashed"));
}

// A journal that cannot take a volume's record ends the mount request before that volume is
// mounted; what the request mounted before goes again, and the handler's rollback leaves
// nothing attached.
TEST_F(MounterTest, JournalFailureMidMountLeavesNothingMounted) {
  FaultEnv faults;
  faults.set_real_sleep(true);
  ScopedEnv scope(&faults);
  // Appends: the target before and after its login, then the first volume, then the second.
  faults.FailNth("write", 4, ENOSPC);
  std::atomic<bool> running{true};
  FlrProtocol::IscsiMount mount;
  EXPECT_NE(Mounter()->MountTargets("req1", hint_, &mount, &running), 0u);
  EXPECT_EQ(faults.Calls("write"), 4);
  EXPECT_EQ(flr_test::MountsBelow(config_.mountRoot), 0);
  Mounter()->UnmountTargets(hint_, &running);
  EXPECT_EQ(Mounter()->TargetCount(), 0u);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 0);
  EXPECT_TRUE(flr_test::WaitFor([this] { return tgtd_->Sessions() == 0; }, 10000));
}

// A host that stops the worker in its n-th volume mount, before or after the mount is made,
// and tells the test through a pipe.
class PausingHost : public IscsiHostWrapper {
 public:
  PausingHost(IscsiHost* target, int pauseAt, bool afterMounting, int signalFd)
      : IscsiHostWrapper(target), pause_at_(pauseAt), after_(afterMounting), fd_(signalFd) {}
  uint32_t MountVolume(const std::string& d, uint64_t o, uint64_t n, const std::string& m,
                       std::string* f) override {
    const bool stop = ++calls_ == pause_at_;
    if (stop && !after_) Pause();
    uint32_t rc = IscsiHostWrapper::MountVolume(d, o, n, m, f);
    if (stop) Pause();
    return rc;
  }

 private:
  void Pause() {
    char b = 'p';
    if (write(fd_, &b, 1) != 1) _exit(2);
    for (;;) pause();
  }
  int pause_at_;
  bool after_;
  int fd_;
  int calls_ = 0;
};

// A worker killed part-way through a mount: each volume is journalled before it is mounted,
// and a replay releases every mount, loop device and session, also from a journal that holds
// only its target records.
TEST_F(MounterTest, WorkerKilledMidMountIsReplayed) {
  struct Case {
    const char* name;
    int pauseAt;         // the volume mount (1-based) the worker stops in
    bool afterMounting;  // stops once that mount is made, else just before it
    bool targetsOnly;    // the journal is cut down to its target records
    int mountedAtKill;
  } cases[] = {
      {"before the second volume", 2, false, false, 1},
      {"right after the first volume", 1, true, false, 1},
      {"both mounted, journal of targets only", 2, true, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char got = 0;
    ASSERT_NO_FATAL_FAILURE(KillWorker("killed", &got, [&c](IscsiHost* real, int fd) {
      return new PausingHost(real, c.pauseAt, c.afterMounting, fd);
    }));
    ASSERT_EQ(got, 'p');
    EXPECT_EQ(flr_test::MountsBelow(config_.mountRoot), c.mountedAtKill);
    EXPECT_EQ(flr_test::DiskMounts(dir_), 1);
    ASSERT_TRUE(JournalExists("killed"));
    if (c.targetsOnly) {
      StorageFS storage(flr_journal::kStorageName, config_.journalRoot);
      std::vector<JournalProtocol::JournalEntry> records;
      ASSERT_EQ(ReadJournalRecords(&storage, "killed.flr", &records), 0u);
      ASSERT_EQ(unlink((config_.journalRoot + "/killed.flr").c_str()), 0);
      for (const auto& r : records) {
        if (r.has_target_record()) {
          ASSERT_EQ(AppendJournalRecord(&storage, "killed.flr", r), 0u);
        }
      }
    }

    EXPECT_EQ(ReplayJournalFile(nullptr, host_.get(), "killed.flr", config_), 0);
    flr_test::ExpectReleased(dir_, *tgtd_);
    unlink((config_.journalRoot + "/killed.flr").c_str());
  }
}

// A disk with an NTFS volume: mounted read-only through ntfs-3g over the session's disk file,
// and released whole by an unmount or, after the worker was killed, by the replay (the
// ntfs-3g daemon outlives the worker).
class NtfsMounterTest : public MounterTest {
 protected:
  const char* Script() const override { return "make_flr_ntfs_disk.sh"; }
  bool Usable() const override { return flr_test::NtfsToolsInstalled(); }
};

TEST_F(NtfsMounterTest, MountsReadOnlyAndReleasesEverything) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "worker killed, replayed" : "unmounted");
    if (!killed) {
      std::unique_ptr<IscsiHost> host = MakeLinuxIscsiHost(kInitiator, flr_test::DiskRoot(dir_));
      std::unique_ptr<FlrIscsiMounter> m(new FlrIscsiMounter(nullptr, host.get(), config_));
      std::atomic<bool> running{true};
      FlrProtocol::IscsiMount mount;
      ASSERT_EQ(m->MountTargets("ntfs", hint_, &mount, &running), 0u);
      ASSERT_EQ(mount.target_hints(0).partitions_size(), 1);
      EXPECT_EQ(mount.target_hints(0).partitions(0).file_system(), "ntfs");
      bool ntfs = false;
      const std::string c = m->BuildPath(kTarget, "c:", &running, &ntfs);
      EXPECT_TRUE(ntfs);
      EXPECT_EQ(flr_test::ReadFile(c + "/Notes.txt"), "ntfs file\n");
      struct stat st;
      ASSERT_EQ(stat((c + "/big.bin").c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 70000);
      EXPECT_LT(open((c + "/new.txt").c_str(), O_CREAT | O_WRONLY, 0600), 0);
      EXPECT_EQ(m->UnmountTargets(hint_, &running), 0u);
    } else {
      char ok = 0;
      ASSERT_NO_FATAL_FAILURE(KillWorker("ntfs", &ok));
      ASSERT_EQ(ok, 'y');
      EXPECT_EQ(flr_test::MountsBelow(config_.mountRoot), 1);
      EXPECT_EQ(ReplayJournalFile(nullptr, host_.get(), "ntfs.flr", config_), 0);
    }
    EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
    EXPECT_TRUE(flr_test::WaitFor([this] { return flr_test::LoopsBackedBy(dir_) == 0; }, 10000));
    EXPECT_TRUE(flr_test::WaitFor([this] { return tgtd_->Sessions() == 0; }, 10000));
    unlink((config_.journalRoot + "/ntfs.flr").c_str());
  }
}

}  // namespace

namespace {

// Offsets of the records of a journal's bytes (each at its length varint).
std::vector<size_t> RecordStarts(const std::string& bytes) {
  std::vector<size_t> starts;
  size_t at = 0;
  while (at < bytes.size()) {
    starts.push_back(at);
    uint64_t length = 0;
    int shift = 0;
    while (at < bytes.size() && (static_cast<uint8_t>(bytes[at]) & 0x80)) {
      length |= static_cast<uint64_t>(bytes[at++] & 0x7F) << shift;
      shift += 7;
    }
    if (at >= bytes.size()) break;
    length |= static_cast<uint64_t>(bytes[at++] & 0x7F) << shift;
    at += length;
  }
  return starts;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// A worker killed with its volumes mounted, and its journal damaged afterwards: the replay
// releases what it can find from the records it reads, never reports success with a mount,
// loop device or session left, fails wherever it could not read or place every record, and
// leaves the file to the service.
TEST_F(MounterTest, DamagedJournalIsReplayedWithoutFalseSuccess) {
  struct Case {
    const char* name;
    // Damages the journal's bytes, given the offsets of its records.
    std::function<void(std::string*, const std::vector<size_t>&)> damage;
    int result;  // what the replay must answer
  } cases[] = {
      {"undamaged", [](std::string*, const std::vector<size_t>&) {}, 0},
      {"last record's length byte flipped",
       [](std::string* b, const std::vector<size_t>& r) {
         (*b)[r.back()] ^= static_cast<char>(0x80);
       },
       FlrCode::kInvalid},
      {"last record cut short (killed mid-write)",
       [](std::string* b, const std::vector<size_t>&) { b->resize(b->size() - 5); },
       FlrCode::kInvalid},
      {"first and last records swapped",
       [](std::string* b, const std::vector<size_t>& r) {
         const std::string first = b->substr(0, r[1]), last = b->substr(r.back());
         *b = last + b->substr(r[1], r.back() - r[1]) + first;
       },
       FlrCode::kInvalid},
      // Still readable: the target's second record names it whole, so everything goes.
      {"byte of the first target name flipped",
       [](std::string* b, const std::vector<size_t>& r) {
         const size_t end = r[1] - 1;  // the name is the record's last field
         (*b)[end] ^= 0x01;
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char ok = 0;
    ASSERT_NO_FATAL_FAILURE(KillWorker("damaged", &ok));
    ASSERT_EQ(ok, 'y');
    ASSERT_EQ(flr_test::MountsBelow(config_.mountRoot), 2);
    ASSERT_EQ(flr_test::DiskMounts(dir_), 1);
    const std::string path = config_.journalRoot + "/damaged.flr";
    std::string bytes = flr_test::ReadFile(path);
    const std::vector<size_t> starts = RecordStarts(bytes);
    ASSERT_GE(starts.size(), 4u);  // the target twice, then its two volumes
    c.damage(&bytes, starts);
    WriteWhole(path, bytes);

    EXPECT_EQ(ReplayJournalFile(nullptr, host_.get(), "damaged.flr", config_), c.result);
    flr_test::ExpectReleased(dir_, *tgtd_);
    EXPECT_TRUE(JournalExists("damaged"));
    unlink(path.c_str());
  }
}

namespace {

// A disk whose two partitions hold an LVM2 volume group with a linear and a striped volume:
// the group's volumes are served as files beside the disk's and mounted like partitions.
class LvmMounterTest : public MounterTest {
 protected:
  const char* Script() const override { return "make_flr_lvm_disk.sh"; }
  bool Usable() const override {
    return access("/usr/sbin/pvcreate", X_OK) == 0 || access("/sbin/pvcreate", X_OK) == 0;
  }
  std::string GroupFolder() const { return flr_test::DiskRoot(dir_) + "/" + kGroupName; }
  const std::string kGroupName = std::string(kTargetNamePrefix) + "devmapper:fvgparts";
};

// Fails on cue: serving the n-th volume file (0 never, -1 every one), retiring the volume
// files the first `retireFailures` times, and logging out (disk busy) the first `busyLogouts`
// times.
class FaultHost : public IscsiHostWrapper {
 public:
  FaultHost(IscsiHost* target, int serveFailsAt, int retireFailures, int busyLogouts)
      : IscsiHostWrapper(target),
        serve_at_(serveFailsAt),
        retire_failures_(retireFailures),
        busy_logouts_(busyLogouts) {}
  uint32_t ServeVolume(const std::string& g, const std::string& v, uint64_t n, VolumeRead r,
                       std::string* f) override {
    ++serves_;
    if (serve_at_ == -1 || serves_ == serve_at_) return EIO;
    return IscsiHostWrapper::ServeVolume(g, v, n, std::move(r), f);
  }
  uint32_t RetireVolumes(const std::string& g) override {
    if (retire_failures_ > 0) {
      --retire_failures_;
      return EBUSY;
    }
    return IscsiHostWrapper::RetireVolumes(g);
  }
  uint32_t Logout(uint64_t s) override {
    if (busy_logouts_ > 0) {
      --busy_logouts_;
      return EBUSY;
    }
    return IscsiHostWrapper::Logout(s);
  }

 private:
  int serve_at_;
  int retire_failures_;
  int busy_logouts_;
  int serves_ = 0;
};

TEST_F(LvmMounterTest, GroupVolumesMountAndReleaseAlsoWhenStepsFail) {
  config_.logoutTries = 3;
  struct Case {
    const char* name;
    int serveFailsAt;
    int retireFailures;
    int busyLogouts;
    std::vector<std::string> ids;  // of the group's records; none: no group reported
    size_t leftByFirstUnmount;     // entries a first unmount leaves (it fails), else 0
  } cases[] = {
      {"all well", 0, 0, 0, {"c:", "d:"}, 0},
      {"first volume file fails", 1, 0, 0, {"", "c:"}, 0},
      {"no volume file", -1, 0, 0, {}, 0},
      // The group stays, and so does its disk's session: the volume files still read it.
      {"volume files busy at the first unmount", 0, 1, 0, {"c:", "d:"}, 2},
      // A disk still busy after every logout try keeps its session, and says so.
      {"disk busy past every logout try", 0, 0, 3, {"c:", "d:"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultHost host(host_.get(), c.serveFailsAt, c.retireFailures, c.busyLogouts);
    FlrIscsiMounter mounter(nullptr, &host, config_);
    std::atomic<bool> running{true};
    FlrProtocol::IscsiMount mount;
    ASSERT_EQ(mounter.MountTargets("req1", hint_, &mount, &running), 0u);
    ASSERT_EQ(mount.target_hints_size(), c.ids.empty() ? 1 : 2);
    EXPECT_EQ(mount.target_hints(0).partitions_size(), 0);
    std::vector<std::string> ids;
    if (!c.ids.empty()) {
      EXPECT_EQ(mount.target_hints(1).iqn(), kGroupName);
      for (const auto& p : mount.target_hints(1).partitions()) ids.push_back(p.device());
      EXPECT_EQ(ids, c.ids);
      for (const auto& p : mount.target_hints(1).partitions()) {
        if (!p.device().empty()) {
          EXPECT_EQ(p.file_system(), "ext4");
        }
      }
      EXPECT_EQ(flr_test::LoopsBackedBy(GroupFolder()), c.serveFailsAt == 0 ? 2 : 1);
      EXPECT_EQ(mounter.BuildPath(kGroupName, "c:", &running),
                mounter.MountPathFor(kGroupName, "c:"));
    } else {
      EXPECT_EQ(access(GroupFolder().c_str(), F_OK), -1);
    }
    FlrProtocol::IscsiHint both = hint_;
    both.add_iqns(kGroupName);
    if (c.leftByFirstUnmount != 0) {
      EXPECT_NE(mounter.UnmountTargets(both, &running), 0u);
      EXPECT_EQ(mounter.TargetCount(), c.leftByFirstUnmount);
      EXPECT_EQ(tgtd_->Sessions(), 1);
    }
    EXPECT_EQ(mounter.UnmountTargets(both, &running), 0u);
    EXPECT_EQ(mounter.TargetCount(), 0u);
    EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
    EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 0);
    EXPECT_EQ(access(GroupFolder().c_str(), F_OK), -1);
    EXPECT_FALSE(JournalExists("req1"));
    EXPECT_TRUE(flr_test::WaitFor([this] { return tgtd_->Sessions() == 0; }, 10000));
  }
}

// A journal append that fails during the group's mount fails the request. Until the group's
// volumes are all mounted, what it had mounted and served goes again and the disk stays
// attached for its unmount; once they are (and each is journalled), the group stays for an
// unmount that names it.
TEST_F(LvmMounterTest, JournalFailureMidGroupMount) {
  // Appends: the disk before and after its login, the group, its first volume, its second,
  // then the group's volumes once mounted.
  const struct {
    int failing;
    bool groupStays;
  } cases[] = {{3, false}, {5, false}, {6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FaultEnv faults;
    faults.set_real_sleep(true);
    std::atomic<bool> running{true};
    FlrProtocol::IscsiMount mount;
    {
      ScopedEnv scope(&faults);
      faults.FailNth("write", c.failing, ENOSPC);
      EXPECT_NE(Mounter()->MountTargets("req1", hint_, &mount, &running), 0u);
    }
    EXPECT_EQ(Mounter()->TargetCount(), c.groupStays ? 2u : 1u);
    EXPECT_EQ(flr_test::MountsBelow(config_.mountRoot), c.groupStays ? 2 : 0);
    EXPECT_EQ(access(GroupFolder().c_str(), F_OK), c.groupStays ? 0 : -1);
    FlrProtocol::IscsiHint both = hint_;
    both.add_iqns(kGroupName);
    EXPECT_EQ(Mounter()->UnmountTargets(both, &running), 0u);
    EXPECT_EQ(Mounter()->TargetCount(), 0u);
    flr_test::ExpectReleased(dir_, *tgtd_);
  }
}

// A worker killed between the group's two volume mounts: both volume files and the first
// mount are journalled, and the replay releases them before the disk.
TEST_F(LvmMounterTest, WorkerKilledMidGroupMountIsReplayed) {
  char got = 0;
  ASSERT_NO_FATAL_FAILURE(KillWorker(
      "killed", &got, [](IscsiHost* real, int fd) { return new PausingHost(real, 2, false, fd); }));
  ASSERT_EQ(got, 'p');
  EXPECT_EQ(flr_test::MountsBelow(config_.mountRoot), 1);
  EXPECT_EQ(flr_test::DiskMounts(dir_), 3);  // the disk and both volume files
  EXPECT_EQ(ReplayJournalFile(nullptr, host_.get(), "killed.flr", config_), 0);
  EXPECT_EQ(flr_test::MountsBelow(dir_), 0);
  EXPECT_EQ(flr_test::LoopsBackedBy(dir_), 0);
  EXPECT_EQ(access(GroupFolder().c_str(), F_OK), -1);
  EXPECT_TRUE(flr_test::WaitFor([this] { return tgtd_->Sessions() == 0; }, 10000));
}

}  // namespace
