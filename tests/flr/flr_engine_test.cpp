// The FLR engine end to end over loopback connections, against tgtd serving a disk made by
// sfdisk, mkfs.ext4 and mkfs.fat: mount, list in pages, search, zip and raw downloads,
// unmount, handler pooling and idleness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <thread>

#include "common/buffered_stream.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "common/zip_streamer.h"
#include "flr/flr_engine.h"
#include "flr/flr_handler.h"
#include "flr/flr_replay.h"
#include "flr_requests.h"
#include "flr_test_util.h"
#include "platform/fault_env.h"
#include "platform/net.h"

namespace {

using namespace flr_test;

const std::string kTarget = std::string(kTargetNamePrefix) + "disk1";

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FLR_REQUIRE_MOUNTS();
    if (!Usable()) GTEST_SKIP() << "needs the NTFS tools (mkntfs, ntfscp, ntfs-3g)";
    ASSERT_NO_FATAL_FAILURE(ServeTestDisk("/tmp/flr_engine_XXXXXX", kTarget, &dir_, &image_,
                                          &config_, &tgtd_, Script()));
    portal_ = tgtd_->Portal();
  }
  virtual const char* Script() const { return "make_flr_disk.sh"; }
  virtual bool Usable() const { return true; }
  void Start(const FlrTimings& timings) {
    engine_.reset(
        new FlrEngine(nullptr, MakeLinuxIscsiHost("iqn.2024-01.org.ferrovan:tests", DiskRoot(dir_)),
                      &running_, config_, timings));
    ASSERT_TRUE(engine_->Init());
    int lfd = -1;
    ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
    int cfd = -1;
    ASSERT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &cfd), 0);
    int sfd = AcceptWithin(lfd, 5000);
    net::CloseSocket(lfd);
    ASSERT_GE(sfd, 0);
    master_ = new SocketChannel(cfd);
    peer_ = new SocketChannel(sfd);
    master_->SetDrainLimit(0);
    peer_->SetDrainLimit(0);
    thread_ = std::thread([this] { result_ = engine_->Run(master_); });
  }
  void StopEngine() {
    if (!thread_.joinable()) return;
    peer_->Close();
    thread_.join();
  }
  void TearDown() override {
    StopEngine();
    engine_.reset();
    delete master_;
    delete peer_;
    // What a closed master left attached is the replay's to undo.
    if (!dir_.empty() && MountsBelow(dir_) > 0) {
      std::unique_ptr<IscsiHost> host = MakeLinuxIscsiHost("x", DiskRoot(dir_));
      for (const char* id : {"m1", "m2"})
        ReplayJournalFile(nullptr, host.get(), std::string(id) + ".flr", config_);
    }
    if (tgtd_) tgtd_->Stop();
    if (!dir_.empty()) {
      EXPECT_EQ(MountsBelow(dir_), 0);
      EXPECT_EQ(LoopsBackedBy(dir_), 0);
      RunTool({"/bin/rm", "-rf", dir_});
    }
  }
  Exchange Mount(const char* id = "m1") {
    return Serve(engine_->Port(), MountRequest(id, 88, portal_, {kTarget}));
  }
  Exchange Unmount() { return Serve(engine_->Port(), MountRequest("u1", 95, portal_, {kTarget})); }

  std::string dir_, image_, portal_;
  FlrMounterConfig config_;
  std::unique_ptr<Tgtd> tgtd_;
  std::unique_ptr<FlrEngine> engine_;
  std::atomic<uint8_t> running_{1};
  SocketChannel* master_ = nullptr;
  SocketChannel* peer_ = nullptr;
  std::thread thread_;
  int result_ = -1;
};

std::vector<std::string> Names(const PrimaryProtocol::Status& s) {
  std::vector<std::string> out;
  for (const auto& o : s.flr_results().objects()) out.push_back(o.path());
  return out;
}

TEST_F(EngineTest, ListsInPagesAndNeverFollowsLinks) {
  Start(FlrTimings());
  Exchange m = Mount();
  ASSERT_EQ(m.final.state(), PrimaryProtocol::STATE_DONE) << m.final.code();
  ASSERT_EQ(m.final.flr_results().iscsi_mount().target_hints_size(), 1);
  EXPECT_EQ(m.final.flr_results().iscsi_mount().target_hints(0).partitions_size(), 2);

  for (bool sort : {false, true}) {
    Exchange l = Serve(engine_->Port(), ListRequest("l1", portal_, kTarget, "c:", "tree", sort));
    ASSERT_EQ(l.final.state(), PrimaryProtocol::STATE_DONE);
    ASSERT_EQ(l.steps.size(), 2u);
    std::set<std::string> files;
    for (const auto& s : l.steps) {
      EXPECT_EQ(s.flr_results().objects_size(), 200);
      for (const auto& n : Names(s)) files.insert(n);
    }
    const auto last = Names(l.final);
    ASSERT_EQ(last.size(), 53u);
    for (size_t i = 0; i < 50; ++i) files.insert(last[i]);
    EXPECT_EQ(files.size(), 450u);
    std::vector<std::string> folders(last.begin() + 50, last.end());
    if (sort) {
      EXPECT_EQ(folders, (std::vector<std::string>{"sub1", "sub2", "sub3"}));
    }
    for (size_t i = 50; i < 53; ++i)
      EXPECT_EQ(l.final.flr_results().objects(static_cast<int>(i)).type(), 1u);
    EXPECT_EQ(l.final.flr_results().objects(0).size(), 9u);
  }
  // Links are listed as links; a folder reached through one lists as empty.
  Exchange links = Serve(engine_->Port(), ListRequest("l2", portal_, kTarget, "c:", "links", true));
  ASSERT_EQ(links.final.flr_results().objects_size(), 2);
  for (const auto& o : links.final.flr_results().objects()) EXPECT_EQ(o.type(), 2u);
  Exchange up =
      Serve(engine_->Port(), ListRequest("l3", portal_, kTarget, "c:", "links/up", false));
  EXPECT_EQ(up.final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(up.final.flr_results().objects_size(), 0);
  // 2000-01-01 00:00:00 UTC.
  Exchange docs = Serve(engine_->Port(), ListRequest("l4", portal_, kTarget, "c:", "docs", true));
  bool seen = false;
  for (const auto& o : docs.final.flr_results().objects())
    if (o.path() == "a.txt") seen = o.mtime() == 946684800u;
  EXPECT_TRUE(seen);
  // Unknown partition ids, refused paths, a folder on the FAT volume.
  EXPECT_EQ(
      Serve(engine_->Port(), ListRequest("l5", portal_, kTarget, "C:", "", false)).final.code(),
      100u);
  EXPECT_EQ(
      Serve(engine_->Port(), ListRequest("l6", portal_, kTarget, "c:", "../x", false)).final.code(),
      4u);
  EXPECT_EQ(
      Serve(engine_->Port(), ListRequest("l7", portal_, kTarget, "c:", "/etc", false)).final.code(),
      4u);
  EXPECT_EQ(
      Names(Serve(engine_->Port(), ListRequest("l8", portal_, kTarget, "d:", "", false)).final),
      std::vector<std::string>{"README.TXT"});

  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(MountsBelow(dir_), 0);
}

TEST_F(EngineTest, SearchesByNameWithAndWithoutLimits) {
  FlrTimings timings;
  timings.searchKeepAliveSeconds = 0;  // a keep-alive between any two folders
  Start(timings);
  ASSERT_EQ(Mount().final.state(), PrimaryProtocol::STATE_DONE);
  const Labeled target{kTarget, "T"};
  const std::vector<Labeled> both{{"c:", "C"}, {"d:", "D"}};
  Exchange s = Serve(engine_->Port(), SearchRequest("s1", portal_, target, both, "", "LOG", 100));
  ASSERT_EQ(s.final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(Names(s.final), (std::vector<std::string>{"/T/C/Logs", "/T/C/system.log"}));
  ASSERT_FALSE(s.steps.empty());
  for (const auto& step : s.steps) {
    EXPECT_EQ(step.state(), PrimaryProtocol::STATE_IN_PROGRESS);
    EXPECT_EQ(step.flr_results().objects_size(), 0);
  }
  s = Serve(engine_->Port(), SearchRequest("s2", portal_, target, both, "", "f", 5));
  EXPECT_EQ(s.final.flr_results().objects_size(), 5);
  s = Serve(engine_->Port(), SearchRequest("s3", portal_, target, both, "", "txt", 0));
  EXPECT_EQ(s.final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(s.final.flr_results().objects_size(), 0);
  s = Serve(engine_->Port(), SearchRequest("s4", portal_, target, both, "docs", "a.txt", 10));
  EXPECT_EQ(Names(s.final), (std::vector<std::string>{"/T/C/docs/a.txt", "/T/C/docs/sub/a.txt"}));
  // A pattern with "/" matches nothing; a link is found by its name and never walked.
  EXPECT_EQ(Serve(engine_->Port(), SearchRequest("s5", portal_, target, both, "", "docs/a", 10))
                .final.flr_results()
                .objects_size(),
            0);
  EXPECT_EQ(
      Names(Serve(engine_->Port(), SearchRequest("s6", portal_, target, both, "", "passwd", 10))
                .final),
      std::vector<std::string>{"/T/C/links/passwd"});
  // The FAT volume's label is no entry: an empty pattern finds its one file only.
  EXPECT_EQ(
      Names(Serve(engine_->Port(), SearchRequest("s7", portal_, target, {{"d:", "D"}}, "", "", 10))
                .final),
      std::vector<std::string>{"/T/D/README.TXT"});
  // A refused location path refuses the request.
  EXPECT_EQ(Serve(engine_->Port(), SearchRequest("s7", portal_, target, both, "../", "x", 10))
                .final.code(),
            4u);
  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
}

// Names of every naming mode; tools outside the project must accept the archives.
TEST_F(EngineTest, DownloadsZipArchivesThatToolsAccept) {
  Start(FlrTimings());
  ASSERT_EQ(Mount().final.state(), PrimaryProtocol::STATE_DONE);
  const Labeled t{kTarget, "T"};
  const Labeled c{"c:", "P"};
  // What a walk cannot take (links, names no archive may carry) is left out of a finished
  // archive, and the download then fails with code 11, naming each entry it left out.
  const std::vector<std::string> leftOut = {"docs/back\\slash", "docs/ctl\001name", "links/passwd",
                                            "links/up"};
  struct Archive {
    std::vector<DownloadLocation> locations;
    std::vector<std::string> mustHave;
    size_t entries;
    std::vector<std::string> leftOut;
  } archives[] = {
      {{{t, c, {"docs/sub/a.txt"}, 0},
        {t, c, {"docs/sub/a.txt"}, 1},
        {t, c, {"docs/sub/a.txt"}, 2},
        {t, c, {"docs/sub/a.txt"}, 3},
        {t, c, {"tree"}, 2},
        {t, {"d:", "FAT"}, {}, 1},
        {t, c, {"docs/empty.txt"}, 2}},
       {"T/P/docs/sub/a.txt", "P/docs/sub/a.txt", "docs/sub/a.txt", "sub/a.txt", "tree/",
        "tree/sub1/", "tree/f449.txt", "FAT/", "FAT/README.TXT", "docs/empty.txt"},
       4 + 1 + 450 + 3 + 2 + 1,
       {}},
      {{{t, c, {"docs/sub/a.txt"}, 4}, {t, c, {"docs/sub/a.txt"}, 5}, {t, c, {}, 2}},
       {"a.txt", "docs/sub/a.txt", "docs/", "docs/big.bin", "docs/empty.txt", "system.log",
        "Logs/old.txt", "links/"},
       0,
       leftOut},
  };
  int n = 0;
  for (const Archive& a : archives) {
    SCOPED_TRACE(n);
    Exchange d = Serve(engine_->Port(), DownloadRequest("d" + std::to_string(n), portal_,
                                                        a.locations, false, "note"));
    std::vector<std::string> named;
    for (const auto& f : d.final.files()) named.push_back(f.path());
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, a.leftOut);
    if (a.leftOut.empty()) {
      ASSERT_EQ(d.final.state(), PrimaryProtocol::STATE_DONE) << d.final.code();
    } else {
      EXPECT_EQ(d.final.state(), PrimaryProtocol::STATE_FAILED);
      EXPECT_EQ(d.final.code(), 11u);
    }
    const std::string zip = dir_ + "/out" + std::to_string(n++) + ".zip";
    WriteWholeFile(zip, d.payload);
    std::string out;
    EXPECT_EQ(RunTool({"/usr/bin/unzip", "-t", zip}, &out), 0) << out;
    ASSERT_EQ(
        RunTool({"/usr/bin/python3", "-c",
                 "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                 "print(z.comment.decode())\nfor n in z.namelist(): print(n)",
                 zip},
                &out),
        0)
        << out;
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "note");
    while (std::getline(lines, line)) names.insert(line);
    for (const std::string& must : a.mustHave) EXPECT_TRUE(names.count(must)) << must;
    if (a.entries) {
      EXPECT_EQ(names.size(), a.entries);
    }
    for (const std::string& name : names) {
      EXPECT_TRUE(ZipEntryNameAllowed(name)) << name;
      EXPECT_EQ(name.find("passwd"), std::string::npos);
      EXPECT_EQ(name.find("up/"), std::string::npos);
    }
  }
  // Failures: a missing file, a FAT label (no file), a link, a refused name, an unknown partition.
  struct Bad {
    DownloadLocation location;
    uint32_t code;
  } bad[] = {{{t, c, {"docs/none"}, 2}, 12},    {{t, {"d:", "FAT"}, {"VAELORFA.T"}, 2}, 12},
             {{t, c, {"links/passwd"}, 2}, 11}, {{t, c, {"links/up/passwd"}, 2}, 11},
             {{t, c, {"C:/x"}, 2}, 4},          {{t, {"e:", "E"}, {}, 2}, 100},
             {{t, c, {"docs/a.txt"}, 0}, 0}};
  for (const Bad& b : bad) {
    for (const bool raw : {false, true}) {
      Exchange d = Serve(engine_->Port(), DownloadRequest("db", portal_, {b.location}, raw));
      if (b.code == 0) {
        EXPECT_EQ(d.final.state(), PrimaryProtocol::STATE_DONE);
        continue;
      }
      EXPECT_EQ(d.final.state(), PrimaryProtocol::STATE_FAILED);
      EXPECT_EQ(d.final.code(), b.code)
          << (b.location.paths.empty() ? "" : b.location.paths[0]) << (raw ? " raw" : "");
    }
  }
  {
    // A folder that cannot be listed is left out and named like the rest.
    FaultEnv faults;
    faults.set_real_sleep(true);
    ScopedEnv scope(&faults);
    faults.FailNth("listdir", 1, EIO);
    Exchange d =
        Serve(engine_->Port(), DownloadRequest("dl", portal_, {{t, c, {"docs/sub"}, 2}}, false));
    EXPECT_EQ(d.final.state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(d.final.code(), 11u);
    ASSERT_EQ(d.final.files_size(), 1);
    EXPECT_EQ(d.final.files(0).path(), "docs/sub/");
  }
  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
}

TEST_F(EngineTest, RawDownloadSendsHintsAndPieces) {
  Start(FlrTimings());
  ASSERT_EQ(Mount().final.state(), PrimaryProtocol::STATE_DONE);
  Exchange d = Serve(
      engine_->Port(),
      DownloadRequest("r1", portal_, {{{kTarget, "T"}, {"c:", "P"}, {"docs/big.bin"}, 2}}, true));
  ASSERT_EQ(d.final.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(d.steps.size(), 6u);
  EXPECT_EQ(d.steps[0].state(), PrimaryProtocol::STATE_ACCEPTED);
  ASSERT_EQ(d.steps[0].kinds_size(), 1);
  EXPECT_EQ(static_cast<int>(d.steps[0].kinds(0)), 34);
  ASSERT_EQ(d.steps[1].files_size(), 1);
  EXPECT_EQ(d.steps[1].files(0).path(), "docs/big.bin");
  EXPECT_EQ(d.steps[1].files(0).size(), 200000u);
  const uint32_t progress[] = {32, 65, 98, 99};
  const size_t sizes[] = {65536, 65536, 65536, 3392};
  std::string data;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.steps[2 + i].progress(), progress[i]);
    EXPECT_EQ(d.steps[2 + i].payload().size(), sizes[i]);
    data += d.steps[2 + i].payload();
  }
  EXPECT_EQ(data, ReadFile(engine_->Port() ? dir_ + "/qm-flr/" + kTarget + "/c/docs/big.bin" : ""));
  // A whole partition in raw form is named after its mount point.
  d = Serve(engine_->Port(),
            DownloadRequest("r2", portal_, {{{kTarget, "T"}, {"d:", "P"}, {}, 2}}, true));
  ASSERT_EQ(d.final.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_GE(d.steps.size(), 3u);
  EXPECT_EQ(d.steps[1].files(0).path(), "d/");
  EXPECT_EQ(d.steps[2].files(0).path(), "d/README.TXT");
  // Links are sent neither as hints nor as data; the final status fails and names them, and
  // an empty file is a hint alone.
  d = Serve(engine_->Port(),
            DownloadRequest("r3", portal_,
                            {{{kTarget, "T"}, {"c:", "P"}, {"links", "docs/empty.txt"}, 2}}, true));
  EXPECT_EQ(d.final.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(d.final.code(), 11u);
  ASSERT_EQ(d.final.files_size(), 2);
  std::set<std::string> named = {d.final.files(0).path(), d.final.files(1).path()};
  EXPECT_EQ(named, (std::set<std::string>{"links/passwd", "links/up"}));
  std::vector<std::string> hinted;
  for (const auto& step : d.steps) {
    for (const auto& f : step.files()) hinted.push_back(f.path());
    EXPECT_FALSE(step.has_payload());
  }
  EXPECT_EQ(hinted, (std::vector<std::string>{"links/", "docs/empty.txt"}));
  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
}

TEST_F(EngineTest, RefusalsAndUnknownRequests) {
  FlrTimings timings;
  timings.requestWaitMs = 500;
  Start(timings);
  {
    // A connection that sends nothing is closed without an answer.
    mgmt::Client silent;
    mgmt::ClientOptions options;
    options.port = engine_->Port();
    options.timeoutMs = 5000;
    ASSERT_EQ(silent.Connect(options), 0u);
    EXPECT_TRUE(silent.ClosedWithoutAnswer());
  }
  const std::string longName = kTarget + std::string(223 - kTarget.size(), 'x');
  struct Case {
    PrimaryProtocol::Request request;
    uint32_t code;
  } cases[] = {
      {MountRequest("a", 88, portal_, {}), 4},
      {MountRequest("b", 88, "127.0.0.a:3260", {kTarget}), 4},
      {MountRequest("c", 88, portal_, {"iqn.1999-01.com.other:x"}), 4},
      {MountRequest("d", 88, portal_, {longName}), 4},
      {MountRequest("e", 88, "127.000.000.001:326000", {kTarget}), 4},
      {MountRequest("e2", 88, "127.000.000.001:32600", {kTarget}),
       1},  // 21 characters pass the check
      {MountRequest("f", 97, portal_, {kTarget}), 1},
      {MountRequest("g", 88, "127.0.0.1:" + std::to_string(FreePort()), {kTarget}), 1},
      {MountRequest("../h", 88, portal_, {kTarget}), 1},  // the id names the journal file
  };
  for (const Case& c : cases) {
    Exchange e = Serve(engine_->Port(), c.request);
    EXPECT_EQ(e.final.state(), PrimaryProtocol::STATE_FAILED) << c.request.id();
    EXPECT_EQ(e.final.code(), c.code) << c.request.id();
  }
  // Unmounting what is not mounted is fine.
  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(MountsBelow(dir_), 0);
}

// An unmount that cannot unmount says so, and what stays mounted is unmounted later.
TEST_F(EngineTest, FailedUnmountIsReported) {
  Start(FlrTimings());
  ASSERT_EQ(Mount().final.state(), PrimaryProtocol::STATE_DONE);
  int fd = open((dir_ + "/qm-flr/" + kTarget + "/c/docs/a.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Exchange u = Unmount();
  EXPECT_EQ(u.final.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(u.final.code(), 1u);
  EXPECT_EQ(MountsBelow(config_.mountRoot), 1);  // the FAT volume went, the busy one stayed
  EXPECT_EQ(DiskMounts(dir_), 1);                // and so did the disk under it
  close(fd);
  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(MountsBelow(dir_), 0);
}

// Two connections at once get two handlers; the master channel never serves requests;
// idle handlers stay while a target is attached, then go, and the engine reports idleness.
TEST_F(EngineTest, HandlersPoolAndIdleness) {
  FlrTimings timings;
  timings.handlerRetireSeconds = 1;
  timings.idleNoticeSeconds = 2;
  timings.idlePollMs = 100;
  timings.busyPollMs = 100;
  timings.handlerWaitMs = 100;
  Start(timings);
  ASSERT_EQ(Mount().final.state(), PrimaryProtocol::STATE_DONE);
  // The mount's handler goes back to the pool once its connection has closed.
  ASSERT_TRUE(WaitFor([&] { return engine_->BusyHandlers() == 0; }, 10000));
  {
    mgmt::Client first;
    mgmt::ClientOptions options;
    options.port = engine_->Port();
    ASSERT_EQ(first.Connect(options), 0u);
    ASSERT_TRUE(WaitFor([&] { return engine_->BusyHandlers() == 1; }, 5000));
    Exchange l = Serve(engine_->Port(), ListRequest("l1", portal_, kTarget, "c:", "docs", false));
    EXPECT_EQ(l.final.state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(engine_->HandlersCreated(), 2u);
  }
  ASSERT_TRUE(WaitFor([&] { return engine_->BusyHandlers() == 0; }, 10000));
  // The handler that finished last serves the next connection.
  EXPECT_EQ(
      Serve(engine_->Port(), ListRequest("l2", portal_, kTarget, "c:", "", false)).final.state(),
      PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(engine_->HandlersCreated(), 2u);

  // A request on the master channel is refused, and the engine goes on.
  PrimaryProtocol::Request onMaster = ListRequest("x", portal_, kTarget, "c:", "", false);
  ASSERT_EQ(WriteDelimitedMessage(peer_, onMaster), 0u);
  MessageReader reader(peer_);
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(1, 100);
  PrimaryProtocol::Status status;
  uint32_t rc = 11;
  ASSERT_TRUE(WaitFor([&] { return (rc = ReadDelimitedMessage(&reader, &status)) != 11; }, 10000));
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(status.id(), "x");
  EXPECT_EQ(status.code(), 4u);
  reader.Reset();

  // With a target attached the handlers stay and no idle notice comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(engine_->IdleHandlers(), 2u);
  status.Clear();
  EXPECT_EQ(ReadDelimitedMessage(&reader, &status), 11u);

  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
  ASSERT_TRUE(WaitFor([&] { return engine_->IdleHandlers() == 0; }, 10000));
  rc = 11;
  ASSERT_TRUE(WaitFor([&] { return (rc = ReadDelimitedMessage(&reader, &status)) != 11; }, 10000));
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(status.id(), "fake-id");
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_IDLE);
  EXPECT_FALSE(status.has_code());
  StopEngine();
  EXPECT_EQ(result_, 0);
}

// Closing the master stops the engine and leaves the attachments and journal for a replay.
TEST_F(EngineTest, ClosedMasterLeavesMountsForTheReplay) {
  Start(FlrTimings());
  ASSERT_EQ(Mount("m2").final.state(), PrimaryProtocol::STATE_DONE);
  StopEngine();
  EXPECT_EQ(result_, 0);
  EXPECT_EQ(MountsBelow(config_.mountRoot), 2);
  EXPECT_EQ(access((config_.journalRoot + "/m2.flr").c_str(), F_OK), 0);
  engine_.reset();
  EXPECT_EQ(MountsBelow(config_.mountRoot), 2);
  EXPECT_EQ(DiskMounts(dir_), 1);
}

// A disk with an NTFS volume: its archive entries carry the NTFS block (three file times) in
// the central record and the file's security descriptor (owner, group, access list) in a
// block of each record, as ntfs-3g exposes them.
class NtfsEngineTest : public EngineTest {
 protected:
  const char* Script() const override { return "make_flr_ntfs_disk.sh"; }
  bool Usable() const override { return flr_test::NtfsToolsInstalled(); }
};

TEST_F(NtfsEngineTest, ZipEntriesCarryTimesAndSecurityDescriptors) {
  Start(FlrTimings());
  ASSERT_EQ(Mount().final.state(), PrimaryProtocol::STATE_DONE);
  Exchange d =
      Serve(engine_->Port(),
            DownloadRequest("n1", portal_, {{{kTarget, "T"}, {"c:", "N"}, {}, 2}}, false, "ntfs"));
  ASSERT_EQ(d.final.state(), PrimaryProtocol::STATE_DONE) << d.final.code();
  const std::string zip = dir_ + "/ntfs.zip";
  WriteWholeFile(zip, d.payload);
  // Every entry: made by NTFS (host 11); central extra = NTFS block (tag 10, 32 bytes, time
  // attribute of 24 bytes with times after 2000) then the short descriptor block (0x4453, 4, L);
  // the local record holds the long block (L + 11, L, version 0, stored, CRC-32) and a
  // self-relative descriptor of revision 1 with owner, group and access list and no system access
  // list.
  const char* check = R"(
import struct, sys, zipfile, zlib
raw = open(sys.argv[1], 'rb').read()
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = []
for i in z.infolist():
    names.append(i.filename)
    assert i.create_system == 11, (i.filename, i.create_system)
    c = i.extra
    while c[:2] != b'\x0a\x00' and len(c) >= 4:  # past the streamer's own blocks (ZIP64)
        c = c[4 + struct.unpack('<H', c[2:4])[0]:]
    tag, size, _, attr, asize, w, a, cr = struct.unpack('<HHIHHQQQ', c[:36])
    assert (tag, size, attr, asize) == (10, 32, 1, 24), c[:12]
    for t in (w, a, cr):
        assert t > (946684800 + 11644473600) * 10**7, t
    stag, ssize, slen = struct.unpack('<HHI', c[36:44])
    assert (stag, ssize) == (0x4453, 4), c[36:]
    off = i.header_offset
    nlen, elen = struct.unpack('<HH', raw[off + 26:off + 30])
    e = raw[off + 30 + nlen:off + 30 + nlen + elen]
    while e[:2] != b'\x53\x44' and len(e) >= 4:
        e = e[4 + struct.unpack('<H', e[2:4])[0]:]
    ltag, lsize, llen, ver, comp, crc = struct.unpack('<HHIBHI', e[:15])
    desc = e[15:]
    assert (ltag, lsize, llen, ver, comp) == (0x4453, slen + 11, slen, 0, 0) and len(desc) == slen
    assert crc == zlib.crc32(desc) & 0xffffffff
    rev, _, control, owner, group, sacl, dacl = struct.unpack('<BBHIIII', desc[:20])
    assert rev == 1 and control & 0x8000 and not control & 0x10 and sacl == 0
    assert 20 <= owner < slen and 20 <= group < slen and 20 <= dacl < slen and control & 0x4
print(' '.join(sorted(names)))
)";
  std::string out;
  ASSERT_EQ(RunTool({"/usr/bin/python3", "-c", check, zip}, &out), 0) << out;
  EXPECT_EQ(out, "Notes.txt big.bin\n");
  EXPECT_EQ(Unmount().final.state(), PrimaryProtocol::STATE_DONE);
}

}  // namespace
