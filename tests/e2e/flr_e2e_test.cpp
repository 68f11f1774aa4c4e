// File-level recovery through the real service and its FLR workers: tgtd serves a disk
// image as the iSCSI target (the image then gone from the file system, so the worker reads
// the disk over its session only); the test client plays the management server.
#include <fcntl.h>

#include <set>

#include "e2e_service.h"
#include "flr/flr_requests.h"
#include "flr/flr_test_util.h"
#include "platform/iscsi_host.h"

namespace {

using namespace e2e;
using flr_test::Exchange;

const std::string kTarget = std::string(kTargetNamePrefix) + "disk1";

class FlrE2E : public JobRoadE2E {
 protected:
  void SetUp() override {
    FLR_REQUIRE_MOUNTS();
    JobRoadE2E::SetUp();
    if (HasFatalFailure()) return;
    image_ = dir_ + "/disk1.img";
    ASSERT_TRUE(flr_test::MakeDisk(image_, dir_, script_));
    std::ofstream(prog_ + "/qm-cfg/qm.cfg")
        << "[logging]\ndebug=1\n[flr]\nidle_notice_seconds=2\nhandler_retire_seconds=1\n";
    tgtd_.reset(new flr_test::Tgtd(image_, kTarget));
    ASSERT_TRUE(tgtd_->Ready());
    // The worker reads the disk over its session only.
    ASSERT_TRUE(flr_test::HideImage(image_));
    portal_ = tgtd_->Portal();
  }
  void TearDown() override {
    if (!dir_.empty() && service_) {
      // Whatever a failed test left mounted goes first.
      for (pid_t pid : Workers()) kill(pid, SIGKILL);
      for (const std::string& folder :
           std::vector<std::string>{"/qm-flr/", std::string("/") + kFlrDiskRoot + "/"})
        flr_test::RunTool(
            {"/bin/sh", "-c",
             "grep -o ' " + prog_ + folder + "[^ ]*' /proc/self/mountinfo | xargs -r -n1 umount"});
      EXPECT_EQ(flr_test::MountsBelow(prog_), 0);
    }
    if (tgtd_) tgtd_->Stop();
    if (!image_.empty()) {
      EXPECT_TRUE(WaitFor([&] { return flr_test::LoopsBackedBy(prog_) == 0; }, 5000));
    }
    JobRoadE2E::TearDown();
  }
  Exchange Send(PrimaryProtocol::Request request) {
    mgmt::SignRequest(*key_, &request);
    return flr_test::Serve(port_, request);
  }
  Exchange Mount(const std::string& id) {
    return Send(flr_test::MountRequest(id, 88, portal_, {kTarget}));
  }
  Exchange Unmount(const std::string& id) {
    return Send(flr_test::MountRequest(id, 95, portal_, unmounted_));
  }
  std::string DiskRoot() const { return prog_ + "/" + kFlrDiskRoot; }
  bool JournalExists(const std::string& name) {
    return access((prog_ + "/qm-base/" + name).c_str(), F_OK) == 0;
  }

  std::string image_, portal_;
  std::unique_ptr<flr_test::Tgtd> tgtd_;
  const char* script_ = "make_flr_disk.sh";
  std::vector<std::string> unmounted_{kTarget};  // the targets an unmount names
};

TEST_F(FlrE2E, MountBrowseSearchDownloadUnmount) {
  Exchange m = Mount("m1");
  ASSERT_EQ(m.final.state(), PrimaryProtocol::STATE_DONE) << m.final.code() << Log();
  ASSERT_EQ(m.final.flr_results().iscsi_mount().target_hints(0).partitions_size(), 2);
  EXPECT_TRUE(JournalExists("m1.flr"));

  Exchange l = Send(flr_test::ListRequest("l1", portal_, kTarget, "c:", "tree", true));
  ASSERT_EQ(l.final.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(l.steps.size(), 2u);
  EXPECT_EQ(l.steps[0].flr_results().objects_size(), 200);
  EXPECT_EQ(l.steps[1].flr_results().objects_size(), 200);
  EXPECT_EQ(l.final.flr_results().objects_size(), 53);

  const flr_test::Labeled t{kTarget, "T"};
  Exchange s = Send(flr_test::SearchRequest("s1", portal_, t, {{"c:", "C"}}, "", "LOG", 50));
  EXPECT_EQ(s.final.flr_results().objects_size(), 2);
  s = Send(flr_test::SearchRequest("s2", portal_, t, {{"c:", "C"}}, "tree", "f", 7));
  EXPECT_EQ(s.final.flr_results().objects_size(), 7);

  // Two requests at once: two handlers of the one worker serve them.
  Exchange a, b;
  std::thread other(
      [&] { a = Send(flr_test::ListRequest("l2", portal_, kTarget, "c:", "tree", false)); });
  b = Send(flr_test::ListRequest("l3", portal_, kTarget, "d:", "", false));
  other.join();
  EXPECT_EQ(a.final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(b.final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Workers().size(), 1u);

  const flr_test::Labeled c{"c:", "P"};
  Exchange d = Send(flr_test::DownloadRequest("d1", portal_,
                                              {{t, c, {"docs/sub/a.txt"}, 0},
                                               {t, c, {"docs/sub/a.txt"}, 1},
                                               {t, c, {"docs/sub/a.txt"}, 3},
                                               {t, c, {"docs/sub/a.txt"}, 4},
                                               {t, c, {"docs"}, 2},
                                               {t, {"d:", "FAT"}, {}, 1}},
                                              false, "restore"));
  // The two names in "docs" that no archive may carry are left out of the finished archive;
  // the download then fails with code 11 and names them.
  EXPECT_EQ(d.final.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(d.final.code(), 11u);
  std::set<std::string> leftOut;
  for (const auto& f : d.final.files()) leftOut.insert(f.path());
  EXPECT_EQ(leftOut, (std::set<std::string>{"docs/back\\slash", "docs/ctl\001name"}));
  const std::string zip = dir_ + "/restore.zip";
  WriteWholeFile(zip, d.payload);
  std::string out;
  EXPECT_EQ(flr_test::RunTool({"/usr/bin/unzip", "-t", zip}, &out), 0) << out;
  ASSERT_EQ(flr_test::RunTool(
                {"/usr/bin/python3", "-c",
                 "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                 "print('\\n'.join(sorted(z.namelist())))",
                 zip},
                &out),
            0)
      << out;
  for (const char* name : {"T/P/docs/sub/a.txt", "P/docs/sub/a.txt", "sub/a.txt", "a.txt", "docs/",
                           "docs/big.bin", "docs/sub/", "FAT/README.TXT"})
    EXPECT_NE(out.find(std::string(name) + "\n"), std::string::npos) << name << "\n" << out;

  EXPECT_EQ(Unmount("u1").final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(flr_test::MountsBelow(prog_), 0);
  EXPECT_EQ(flr_test::LoopsBackedBy(prog_), 0);
  EXPECT_TRUE(WaitFor([&] { return tgtd_->Sessions() == 0; }, 10000));
  EXPECT_FALSE(JournalExists("m1.flr"));
  // With nothing attached the worker reports idleness and the service ends it.
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 30000)) << Log();
  EXPECT_NE(Log().find("Idle timeout..."), std::string::npos);
  // The next request starts a new worker.
  EXPECT_EQ(Mount("m2").final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Unmount("u2").final.state(), PrimaryProtocol::STATE_DONE);
}

// A killed FLR worker leaves its journal; the service replays it with a worker in replay
// mode, which tears down exactly what was journalled, then deletes the journal.
TEST_F(FlrE2E, KilledWorkerIsCleanedUpByReplay) {
  ASSERT_EQ(Mount("m1").final.state(), PrimaryProtocol::STATE_DONE) << Log();
  ASSERT_EQ(Workers().size(), 1u);
  EXPECT_EQ(flr_test::MountsBelow(prog_ + "/qm-flr"), 2);
  EXPECT_EQ(flr_test::MountsBelow(DiskRoot()), 1);
  EXPECT_EQ(tgtd_->Sessions(), 1);
  for (pid_t pid : Workers()) kill(pid, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !JournalExists("m1.flr"); }, 60000)) << Log();
  // Volumes, loop devices, the dead worker's disk file and its session all went.
  EXPECT_EQ(flr_test::MountsBelow(prog_), 0);
  EXPECT_TRUE(WaitFor([&] { return flr_test::LoopsBackedBy(prog_) == 0; }, 10000));
  EXPECT_TRUE(WaitFor([&] { return tgtd_->Sessions() == 0; }, 10000));
  // The cleanup logs its end after it removed the journal.
  EXPECT_TRUE(WaitFor(
      [&] { return Log().find("eFlrCleanup reaper \"m1.flr\" completed.") != std::string::npos; },
      10000))
      << Log();
  EXPECT_NE(ReadFile(prog_ + "/qm-logs/m1.flr.log").find("replayed"), std::string::npos);
  // Recovery goes on afterwards.
  EXPECT_EQ(Mount("m2").final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Unmount("u2").final.state(), PrimaryProtocol::STATE_DONE);
}

// A job that reuses the id of the request that started the recovery worker gets its own
// worker: the attach goes to whoever awaits that kind of worker, and recovery goes on.
TEST_F(FlrE2E, JobReusingARecoveryRequestIdKeepsItsWorker) {
  ASSERT_EQ(Mount("m1").final.state(), PrimaryProtocol::STATE_DONE) << Log();
  std::string src, dst;
  MakeImages(4, 3, &src, &dst);
  mgmt::Client client;
  ASSERT_TRUE(Open(&client));
  ASSERT_EQ(client.Send(DiskJob("m1", src, dst, false, 0)), 0u);
  std::vector<Timed> got = Statuses(&client, 40);
  ASSERT_FALSE(got.empty()) << Log();
  EXPECT_EQ(got.back().status.state(), PrimaryProtocol::STATE_DONE)
      << got.back().status.code() << "\n"
      << Log();
  EXPECT_TRUE(ReadFile(src) == ReadFile(dst));
  Exchange l = Send(flr_test::ListRequest("l1", portal_, kTarget, "c:", "docs", false));
  EXPECT_EQ(l.final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Unmount("u1").final.state(), PrimaryProtocol::STATE_DONE);
}

// Journals found at start: an empty one is deleted without a replay; one whose records are
// damaged after a good start is replayed as far as it reads; one damaged from its start
// fails its replay and is deleted all the same. Requests wait for the cleanup.
TEST_F(FlrE2E, JournalsAtStartAreReplayedFirst) {
  ASSERT_EQ(Mount("m1").final.state(), PrimaryProtocol::STATE_DONE);
  service_.reset();  // the service stops; its worker is killed as a crash would
  for (pid_t pid : Workers()) kill(pid, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 10000));
  ASSERT_TRUE(JournalExists("m1.flr"));
  {
    std::ofstream tail(prog_ + "/qm-base/m1.flr", std::ios::app | std::ios::binary);
    tail << std::string("\x20\x0a\x05", 3);  // a record cut short by the crash
  }
  std::ofstream(prog_ + "/qm-base/empty.flr").close();
  std::ofstream(prog_ + "/qm-base/junk.flr", std::ios::binary) << std::string("\x00\x01\x02", 3);
  EXPECT_EQ(flr_test::MountsBelow(prog_ + "/qm-flr"), 2);
  EXPECT_EQ(flr_test::MountsBelow(DiskRoot()), 1);

  port_ = FreePort();
  service_.reset(new SpawnedTool({prog_ + "/qmsvc", "-r", "-d", std::to_string(port_)}, true));
  ASSERT_TRUE(WaitFor([&] { return Answers(); }, 20000));
  // Held until the cleanup is done, then served by a new worker.
  Exchange m = Mount("m3");
  EXPECT_EQ(m.final.state(), PrimaryProtocol::STATE_DONE) << Log();
  EXPECT_FALSE(JournalExists("m1.flr"));
  EXPECT_FALSE(JournalExists("empty.flr"));
  EXPECT_FALSE(JournalExists("junk.flr"));
  const std::string log = Log();
  EXPECT_NE(log.find("removing empty journal \"empty.flr\""), std::string::npos) << log;
  // The cut record is not read: what the whole ones name is released (no mount is left
  // below), but the replay cannot call the journal done.
  EXPECT_NE(log.find("eFlrCleanup reaper \"m1.flr\" reported state=4 error=22"), std::string::npos)
      << log;
  EXPECT_NE(log.find("giving up on journal \"m1.flr\""), std::string::npos) << log;
  EXPECT_NE(log.find("giving up on journal \"junk.flr\""), std::string::npos) << log;
  EXPECT_EQ(Unmount("u3").final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(flr_test::MountsBelow(prog_), 0);
}

// The disk holds an LVM2 volume group on two partitions: its linear and striped volumes are
// assembled from the disk read over the session, served as files beside it and mounted.
const std::string kGroup = std::string(kTargetNamePrefix) + "devmapper:fvgparts";

std::string Numbers(int last) {
  std::string out;
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\n";
  return out;
}

class FlrLvmE2E : public FlrE2E {
 protected:
  FlrLvmE2E() {
    script_ = "make_flr_lvm_disk.sh";
    unmounted_ = {kTarget, kGroup};
  }
  void SetUp() override {
    if (access("/usr/sbin/pvcreate", X_OK) != 0 && access("/sbin/pvcreate", X_OK) != 0)
      GTEST_SKIP() << "needs the LVM tools";
    FlrE2E::SetUp();
  }
  // Id of the group's volume of that size in the mount answer.
  static std::string VolumeId(const Exchange& m, uint64_t size) {
    for (const auto& hint : m.final.flr_results().iscsi_mount().target_hints())
      for (const auto& p : hint.partitions())
        if (hint.iqn() == kGroup && p.size() == size) return p.device();
    return std::string();
  }
  bool GroupFolderExists() { return access((DiskRoot() + "/" + kGroup).c_str(), F_OK) == 0; }
};

TEST_F(FlrLvmE2E, LogicalVolumesMountBrowseSearchDownloadUnmount) {
  Exchange m = Mount("m1");
  ASSERT_EQ(m.final.state(), PrimaryProtocol::STATE_DONE) << m.final.code() << Log();
  const auto& hints = m.final.flr_results().iscsi_mount().target_hints();
  ASSERT_EQ(hints.size(), 2) << Log();
  EXPECT_EQ(hints[0].iqn(), kTarget);
  EXPECT_EQ(hints[0].partitions_size(), 0);  // both partitions are physical volumes
  EXPECT_EQ(hints[1].iqn(), kGroup);
  EXPECT_FALSE(hints[1].has_device());
  ASSERT_EQ(hints[1].partitions_size(), 2);
  EXPECT_EQ(hints[1].partitions(0).device(), "c:");
  EXPECT_EQ(hints[1].partitions(1).device(), "d:");
  for (const auto& p : hints[1].partitions()) EXPECT_EQ(p.file_system(), "ext4");
  EXPECT_EQ(flr_test::MountsBelow(DiskRoot()), 3);  // the disk and the two volume files

  struct Case {
    const char* volume;
    uint64_t size;
    const char* folder;              // listed
    std::vector<std::string> names;  // in it, sorted
    const char* file;                // searched for by name, downloaded
    std::string content;
  } cases[] = {
      {"span", 20 << 20, "docs", {"a.txt", "sub"}, "numbers.txt", Numbers(300000)},
      {"stripe", 8 << 20, "", {"big", "lost+found", "notes"}, "big/numbers.txt", Numbers(500000)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const std::string id = VolumeId(m, c.size);
    ASSERT_FALSE(id.empty());
    const std::string tag = std::to_string(n++);
    Exchange l = Send(flr_test::ListRequest("l" + tag, portal_, kGroup, id, c.folder, true));
    ASSERT_EQ(l.final.state(), PrimaryProtocol::STATE_DONE);
    std::vector<std::string> names;
    for (const auto& o : l.final.flr_results().objects()) names.push_back(o.path());
    EXPECT_EQ(names, c.names);

    Exchange s = Send(
        flr_test::SearchRequest("s" + tag, portal_, {kGroup, "G"}, {{id, "V"}}, "", "numbers", 10));
    ASSERT_EQ(s.final.flr_results().objects_size(), 1);
    EXPECT_EQ(s.final.flr_results().objects(0).path(), std::string("/G/V/") + c.file);

    Exchange d = Send(flr_test::DownloadRequest("d" + tag, portal_,
                                                {{{kGroup, "G"}, {id, "V"}, {c.file}, 0}}, false));
    ASSERT_EQ(d.final.state(), PrimaryProtocol::STATE_DONE) << d.final.code();
    const std::string zip = dir_ + "/group" + tag + ".zip";
    WriteWholeFile(zip, d.payload);
    std::string out;
    ASSERT_EQ(flr_test::RunTool({"/usr/bin/unzip", "-p", zip, std::string("G/V/") + c.file}, &out),
              0);
    EXPECT_TRUE(out == c.content) << out.size();

    Exchange r = Send(flr_test::DownloadRequest("r" + tag, portal_,
                                                {{{kGroup, "G"}, {id, "V"}, {c.file}, 2}}, true));
    ASSERT_EQ(r.final.state(), PrimaryProtocol::STATE_DONE) << r.final.code();
    EXPECT_TRUE(r.payload == c.content) << r.payload.size();
  }

  EXPECT_EQ(Unmount("u1").final.state(), PrimaryProtocol::STATE_DONE) << Log();
  EXPECT_EQ(flr_test::MountsBelow(prog_), 0);
  EXPECT_EQ(flr_test::LoopsBackedBy(prog_), 0);
  EXPECT_FALSE(GroupFolderExists());
  EXPECT_TRUE(WaitFor([&] { return tgtd_->Sessions() == 0; }, 10000));
  EXPECT_FALSE(JournalExists("m1.flr"));
}

// A worker killed with the group's volumes mounted: the replay unmounts them, then releases
// the dead volume files, then the disk's.
TEST_F(FlrLvmE2E, KilledWorkerIsCleanedUpByReplay) {
  ASSERT_EQ(Mount("m1").final.state(), PrimaryProtocol::STATE_DONE) << Log();
  ASSERT_EQ(Workers().size(), 1u);
  EXPECT_EQ(flr_test::MountsBelow(prog_ + "/qm-flr"), 2);
  EXPECT_EQ(flr_test::MountsBelow(DiskRoot()), 3);
  for (pid_t pid : Workers()) kill(pid, SIGKILL);
  EXPECT_TRUE(WaitFor([&] { return !JournalExists("m1.flr"); }, 60000)) << Log();
  EXPECT_EQ(flr_test::MountsBelow(prog_), 0);
  EXPECT_TRUE(WaitFor([&] { return flr_test::LoopsBackedBy(prog_) == 0; }, 10000));
  EXPECT_FALSE(GroupFolderExists());
  EXPECT_TRUE(WaitFor([&] { return tgtd_->Sessions() == 0; }, 10000));
  EXPECT_NE(ReadFile(prog_ + "/qm-logs/m1.flr.log").find("replayed"), std::string::npos);
  // Recovery goes on afterwards.
  EXPECT_EQ(Mount("m2").final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Unmount("u2").final.state(), PrimaryProtocol::STATE_DONE);
}

}  // namespace
