// Journal records on a real folder: append, read back, damaged tails, and replay over a
// host that records what it is asked to undo.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <google/protobuf/io/coded_stream.h>

#include "common/spawned_tool.h"
#include "common/zip_streamer.h"
#include "fbb/storage_fs.h"
#include "flr/flr_handler.h"
#include "flr/flr_journal.h"
#include "flr/flr_replay.h"
#include "flr_rules.h"
#include "journal_records.h"
#include "platform/fault_env.h"
#include "platform/iscsi_host.h"

namespace {

const std::string kTarget = std::string(kTargetNamePrefix) + "disk1";

// Answers every call with success and records the unmounts and logouts.
class RecordingHost : public IscsiHost {
 public:
  uint32_t Login(const std::string&, uint16_t, const std::string&, uint64_t*,
                 std::string*) override {
    return EIO;
  }
  uint32_t Logout(uint64_t s) override {
    logouts.push_back(s);
    return 0;
  }
  uint32_t ReleaseTarget(const std::string& t) override {
    releases.push_back(t);
    steps.push_back("release " + t);
    return 0;
  }
  bool ListSessions(std::map<std::string, uint64_t>* out) override {
    *out = sessions;
    return sessionsKnown;
  }
  int64_t ReadDisk(const std::string&, uint64_t, void*, size_t) override { return -1; }
  uint64_t DiskSize(const std::string&) override { return 0; }
  uint32_t MountVolume(const std::string&, uint64_t, uint64_t, const std::string&,
                       std::string*) override {
    return EIO;
  }
  uint32_t UnmountVolume(const std::string& path) override {
    unmounts.push_back(path);
    steps.push_back("unmount " + path);
    return unmountResult;
  }
  uint32_t ServeVolume(const std::string&, const std::string&, uint64_t, VolumeRead,
                       std::string*) override {
    return EIO;
  }
  uint32_t RetireVolumes(const std::string& group) override {
    steps.push_back("retire " + group);
    return retireResult;
  }
  uint32_t retireResult = 0;
  std::vector<std::string> steps;  // unmounts, retired groups and released targets in order
  std::map<std::string, uint64_t> sessions;
  bool sessionsKnown = true;
  uint32_t unmountResult = 0;
  std::vector<std::string> unmounts;
  std::vector<uint64_t> logouts;
  std::vector<std::string> releases;
};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/flr_journal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    config_.journalRoot = dir_ + "/qm-base";
    config_.mountRoot = dir_ + "/qm-flr";
    mkdir(config_.journalRoot.c_str(), 0700);
    storage_.reset(new StorageFS("journal", config_.journalRoot));
  }
  void TearDown() override { RunToolQuiet({"/bin/rm", "-rf", dir_}); }
  static void RunToolQuiet(const std::vector<std::string>& argv) {
    SpawnedTool tool(argv);
    tool.Finish(30000);
  }
  void AppendTarget(const std::string& file, const std::string& name) {
    JournalProtocol::JournalEntry e;
    MakeTargetJournalEntry(name, "/img", &e);
    ASSERT_EQ(AppendJournalRecord(storage_.get(), file, e), 0u);
  }
  void AppendPartition(const std::string& file, const std::string& target, const std::string& id,
                       const std::string& mount, bool withTarget = true) {
    JournalProtocol::JournalEntry e;
    MakePartitionJournalEntry(target, id, "ext4", 4096, mount, &e);
    if (!withTarget) e.mutable_partition()->clear_target();
    ASSERT_EQ(AppendJournalRecord(storage_.get(), file, e), 0u);
  }
  void AppendRaw(const std::string& file, const std::string& bytes) {
    FILE* f = fopen((config_.journalRoot + "/" + file).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string MountOf(const std::string& target, const char* letter) {
    return config_.mountRoot + "/" + target + "/" + letter;
  }
  std::string dir_;
  FlrMounterConfig config_;
  std::unique_ptr<StorageFS> storage_;
};

TEST(JournalNames, PlainNamesAndSuffix) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"req-1", true}, {"a.b_c", true}, {"", false},   {".", false},   {"..", false},
               {"a/b", false},  {"a\\b", false}, {"c:", false}, {"a\nb", false}};
  for (const Case& c : cases) EXPECT_EQ(IsJournalName(c.name), c.ok) << c.name;
  EXPECT_EQ(JournalFileName("r1"), "r1.flr");
  EXPECT_EQ(StripJournalSuffix("r1.flr"), "r1");
  EXPECT_EQ(StripJournalSuffix(".flr"), ".flr");
  EXPECT_EQ(StripJournalSuffix("r1.FLR"), "r1.FLR");
}

TEST(ZipEntryNames, OnlyRelativePlainNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"a.txt", true},
               {"T/P/docs/a.txt", true},
               {"dir/", true},
               {"..a/b..", true},
               {"", false},
               {"/etc/passwd", false},
               {"\\x", false},
               {"a/../b", false},
               {"..", false},
               {"a/..", false},
               {"C:/x", false},
               {"c:", false},
               {"a\x01"
                "b",
                false},
               {"a\\b", false},
               {"a\x7f", false},
               {"tab\tname", false}};
  for (const Case& c : cases) EXPECT_EQ(ZipEntryNameAllowed(c.name), c.ok) << c.name;
}

TEST_F(JournalTest, RecordsReadBackInOrder) {
  AppendTarget("r.flr", kTarget);
  AppendPartition("r.flr", kTarget, "c:", MountOf(kTarget, "c"));
  AppendPartition("r.flr", kTarget, "", "");
  std::vector<JournalProtocol::JournalEntry> records;
  bool whole = false;
  ASSERT_EQ(ReadJournalRecords(storage_.get(), "r.flr", &records, &whole), 0u);
  EXPECT_TRUE(whole);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].target_record().iqn(), kTarget);
  EXPECT_EQ(records[1].partition().mount(), MountOf(kTarget, "c"));
  EXPECT_TRUE(records[2].partition().has_device());
  EXPECT_FALSE(records[2].partition().has_mount());
  EXPECT_EQ(ReadJournalRecords(nullptr, "r.flr", &records), 22u);
}

// Whatever damage follows good records, the good records stay and reading stops there.
TEST_F(JournalTest, DamagedTailsStopReading) {
  std::string over;
  {
    uint8_t b[5];
    uint8_t* e = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(0x8000001u, b);
    over.assign(reinterpret_cast<char*>(b), static_cast<size_t>(e - b));
  }
  const std::string tails[] = {
      std::string("\x00", 1),                      // length 0
      over + "abc",                                // length above the limit
      std::string("\x20\x0a\x02", 3),              // record cut short
      std::string("\xff\xff\xff\xff\xff\xff", 6),  // varint that never ends
      std::string("\x02\x1a\x00", 3),              // a record with neither target nor volume
      std::string("\x03\x0a\x05z", 4),             // bytes that do not parse
  };
  int n = 0;
  for (const std::string& tail : tails) {
    const std::string file = "t" + std::to_string(n++) + ".flr";
    AppendTarget(file, kTarget);
    AppendRaw(file, tail);
    AppendTarget(file, kTarget);  // never reached
    std::vector<JournalProtocol::JournalEntry> records;
    bool whole = true;
    uint64_t taken = 0;
    ASSERT_EQ(ReadJournalRecords(storage_.get(), file, &records, &whole, &taken), 0u);
    EXPECT_EQ(records.size(), 1u) << "tail " << n;
    EXPECT_FALSE(whole) << "tail " << n;
    struct stat st;
    ASSERT_EQ(stat((config_.journalRoot + "/" + file).c_str(), &st), 0);
    // The one good record of the two of equal size around the tail.
    EXPECT_EQ(taken * 2 + tail.size(), static_cast<uint64_t>(st.st_size)) << "tail " << n;
  }
}

// A journal damaged after its first records: what they name is torn down, and the replay
// fails with 22 however the teardown went, since the rest may name more.
TEST_F(JournalTest, ReplayOfDamagedJournalTearsDownWhatItReadAndFails) {
  struct Case {
    const char* name;
    std::string tail;  // bytes after the target and its volume "c:"
    int result;        // 0: read whole
  } cases[] = {
      {"whole", "", 0},
      {"last record cut short", std::string("\x20\x12\x05", 3), 22},
      {"length running past the end", std::string("\x80\x12\x05", 3), 22},
      {"record of neither kind", std::string("\x02\x1a\x00", 3), 22},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = "d" + std::to_string(n++) + ".flr";
    AppendTarget(file, kTarget);
    AppendPartition(file, kTarget, "c:", MountOf(kTarget, "c"));
    AppendRaw(file, c.tail);
    RecordingHost host;
    host.sessions[kTarget] = 9;
    EXPECT_EQ(ReplayJournalFile(nullptr, &host, file, config_), c.result);
    EXPECT_EQ(host.unmounts, std::vector<std::string>{MountOf(kTarget, "c")});
    EXPECT_EQ(host.logouts, std::vector<uint64_t>{9});
    EXPECT_EQ(access((config_.journalRoot + "/" + file).c_str(), F_OK), 0);
  }
}

// A read error part-way is no end of file: the replay releases what it read and fails.
TEST_F(JournalTest, ReadErrorPartWayFailsTheReplay) {
  // Records of 64 bytes, so that the reader's first read ends between two records and
  // nothing cut short is left over when the second read fails.
  AppendTarget("probe.flr", kTarget);
  struct stat st;
  ASSERT_EQ(stat((config_.journalRoot + "/probe.flr").c_str(), &st), 0);
  ASSERT_LT(st.st_size, 64);
  const std::string name = kTarget + std::string(static_cast<size_t>(64 - st.st_size), 'x');
  for (int i = 0; i < 2048; ++i) AppendTarget("big.flr", name);
  ASSERT_EQ(stat((config_.journalRoot + "/big.flr").c_str(), &st), 0);
  ASSERT_EQ(st.st_size, 2048 * 64);
  RecordingHost host;
  host.sessions[name] = 4;
  {
    FaultEnv faults;
    ScopedEnv scope(&faults);
    faults.FailNth("read", 2, EIO);
    EXPECT_EQ(ReplayJournalFile(nullptr, &host, "big.flr", config_), 22);
    EXPECT_EQ(faults.Calls("read"), 2);
  }
  EXPECT_EQ(host.logouts, std::vector<uint64_t>{4});
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "big.flr", config_), 0);
}

TEST_F(JournalTest, ReplayUndoesWhatTheJournalNames) {
  const std::string other = std::string(kTargetNamePrefix) + "disk2";
  AppendTarget("r.flr", kTarget);
  AppendPartition("r.flr", kTarget, "c:", MountOf(kTarget, "c"), false);  // no target: the last one
  AppendPartition("r.flr", kTarget, "d:", MountOf(kTarget, "d"), false);
  RecordingHost host;
  host.sessions[kTarget] = 7;
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "r.flr", config_), 0);
  EXPECT_EQ(host.unmounts,
            (std::vector<std::string>{MountOf(kTarget, "c"), MountOf(kTarget, "d")}));
  EXPECT_EQ(host.logouts, std::vector<uint64_t>{7});
  // A volume with no target record before it (records swapped, or one lost) is skipped, and
  // the replay cannot report it released.
  AppendPartition("r.flr", other, "c:", MountOf(other, "c"));
  host.unmounts.clear();
  host.logouts.clear();
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "r.flr", config_), 22);
  EXPECT_EQ(host.unmounts,
            (std::vector<std::string>{MountOf(kTarget, "c"), MountOf(kTarget, "d")}));
  EXPECT_EQ(host.logouts, std::vector<uint64_t>{7});
  // The replay leaves the file to its caller.
  EXPECT_EQ(access((config_.journalRoot + "/r.flr").c_str(), F_OK), 0);
}

// A group's volumes are unmounted and its volume files retired (they read the disks) before
// any disk is released; a group whose files cannot go fails the replay.
TEST_F(JournalTest, ReplayReleasesGroupsBeforeTheirDisks) {
  const std::string disk = std::string(kTargetNamePrefix) + "a";  // sorts before the group
  const std::string group = std::string(kTargetNamePrefix) + "devmapper:vg0";
  AppendTarget("r.flr", disk);
  AppendTarget("r.flr", group);
  AppendPartition("r.flr", group, "c:", MountOf(group, "c"));
  RecordingHost host;
  host.sessions[disk] = 3;
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "r.flr", config_), 0);
  EXPECT_EQ(host.steps, (std::vector<std::string>{"unmount " + MountOf(group, "c"),
                                                  "retire " + group, "release " + disk}));
  host.steps.clear();
  host.retireResult = EBUSY;
  EXPECT_NE(ReplayJournalFile(nullptr, &host, "r.flr", config_), 0);
  EXPECT_EQ(host.steps.at(1), "retire " + group);
}

// Names and mount points that are not this system's are never touched.
TEST_F(JournalTest, ReplayRefusesForeignNamesAndPaths) {
  const std::string foreign = "iqn.1999-01.com.other:disk";
  AppendTarget("r.flr", foreign);
  AppendPartition("r.flr", foreign, "c:", "/mnt/other");
  AppendTarget("r.flr", kTarget);
  AppendPartition("r.flr", kTarget, "c:", "/etc");
  AppendPartition("r.flr", kTarget, "../x", config_.mountRoot + "/" + kTarget + "/../x");
  AppendPartition("r.flr", kTarget, "d:", MountOf(kTarget, "d"));
  RecordingHost host;
  EXPECT_NE(ReplayJournalFile(nullptr, &host, "r.flr", config_), 0);
  EXPECT_EQ(host.unmounts, std::vector<std::string>{MountOf(kTarget, "d")});
}

TEST_F(JournalTest, ReplayResults) {
  RecordingHost host;
  // Missing and empty files.
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "none.flr", config_), 5);
  AppendRaw("empty.flr", "");
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "empty.flr", config_), 5);
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "../x.flr", config_), 22);
  // Without the host's session list the replay still tears down but reports failure.
  AppendTarget("r.flr", kTarget);
  AppendPartition("r.flr", kTarget, "c:", MountOf(kTarget, "c"));
  host.sessionsKnown = false;
  EXPECT_EQ(ReplayJournalFile(nullptr, &host, "r.flr", config_) & 5, 5);
  EXPECT_EQ(host.unmounts.size(), 1u);
  // A volume that cannot be unmounted fails the replay.
  host.sessionsKnown = true;
  host.unmountResult = EBUSY;
  EXPECT_NE(ReplayJournalFile(nullptr, &host, "r.flr", config_), 0);
}

TEST_F(JournalTest, AppendRefusals) {
  JournalProtocol::JournalEntry empty;
  EXPECT_EQ(AppendJournalRecord(storage_.get(), "e.flr", empty), 22u);
  EXPECT_EQ(AppendJournalRecord(nullptr, "e.flr", empty), 22u);
  JournalProtocol::JournalEntry e;
  MakeTargetJournalEntry(kTarget, "", &e);
  // A folder in the way of the file.
  mkdir((config_.journalRoot + "/d.flr").c_str(), 0700);
  EXPECT_NE(AppendJournalRecord(storage_.get(), "d.flr", e), 0u);
}

}  // namespace
