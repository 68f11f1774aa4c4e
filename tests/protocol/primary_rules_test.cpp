// Value rules of control requests, including what the safe forms refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "protocol/roundtrip.h"

namespace pp = PrimaryProtocol;

namespace {

// Turns a plain list into the repeated field that CheckJvmOptions takes. Add returns a pointer to
// a new string owned by the field, which is then assigned.
google::protobuf::RepeatedPtrField<std::string> Options(const std::vector<std::string>& v) {
  google::protobuf::RepeatedPtrField<std::string> out;
  for (const auto& s : v) *out.Add() = s;
  return out;
}

TEST(PrimaryRulesTest, JvmOptions) {
  struct Case {
    const char* option;
    uint32_t code;
  };
  // Near misses show how tight the match is: "-Xmx2g" passes but "-Xmx2gb" has a letter too many,
  // "-Xmx" has no number, and a trailing space is enough to refuse an otherwise accepted option.
  // Both kinds of refusal give the same code.
  const Case cases[] = {
      {"-Xmx2g", 0},
      {"-Xms512m", 0},
      {"-Xss1024k", 0},
      {"-Xmx4096", 0},
      {"-XX:+HeapDumpOnOutOfMemoryError", 0},
      {"-XX:MaxRAMPercentage=75.5", 0},
      {"-XX:MaxMetaspaceSize=256m", 0},
      {"-Dfile.encoding=UTF-8", 0},
      // Refused by the prohibited list.
      {"-Djava.io.tmpdir=x", kCodeProhibitedJvmOption},
      {"-Duser.home=/tmp", kCodeProhibitedJvmOption},
      {"-javaagent:/tmp/a.jar", kCodeProhibitedJvmOption},
      {"-cp", kCodeProhibitedJvmOption},
      {"-Dfile.encoding=x-cp1252", kCodeProhibitedJvmOption},
      {"-verbose:class", kCodeProhibitedJvmOption},
      {"Xmx2g", kCodeProhibitedJvmOption},
      {"", kCodeProhibitedJvmOption},
      // Refused because they are not on the allow-list.
      {"-XX:OnOutOfMemoryError=sh -c x", kCodeProhibitedJvmOption},
      {"-XX:+HeapDumpOnOutOfMemoryError ", kCodeProhibitedJvmOption},
      {"-Xmx", kCodeProhibitedJvmOption},
      {"-Xmx2gb", kCodeProhibitedJvmOption},
      {"-Xmx12345678901", kCodeProhibitedJvmOption},
      {"-Dfile.encoding=UTF-8\" -jar x", kCodeProhibitedJvmOption},
      {"-Dsome.other=1", kCodeProhibitedJvmOption},
      {"-XX:MaxRAMPercentage=75.", kCodeProhibitedJvmOption},
      {"-server", kCodeProhibitedJvmOption},
  };
  for (const auto& c : cases) {
    std::string refused;
    // The option under test stands second, behind one that passes. The check must therefore go on
    // after a good entry, and the reported name must be that of the second.
    EXPECT_EQ(CheckJvmOptions(Options({"-Xmx1g", c.option}), &refused), c.code) << c.option;
    if (c.code != 0) {
      EXPECT_EQ(refused, c.option);
    }
  }
}

TEST(PrimaryRulesTest, JvmOptionCount) {
  // Exactly 100 options still pass, and repeated options are not refused. An empty list passes
  // too, and the null pointer shows that the refused name is optional.
  std::vector<std::string> hundred(100, "-Xmx1g");
  EXPECT_EQ(CheckJvmOptions(Options(hundred), nullptr), 0u);
  // 101 entries are refused before any option is looked at.
  std::vector<std::string> many(101, "not-an-option");
  EXPECT_EQ(CheckJvmOptions(Options(many), nullptr), kCodeTooManyJvmOptions);
  EXPECT_EQ(CheckJvmOptions(Options({}), nullptr), 0u);
}

TEST(PrimaryRulesTest, JarNames) {
  // Both kinds of slash are refused, whatever the platform. "agent.jar" shows that dots are
  // allowed, so ".." and the empty name need rules beyond a set of characters.
  const std::pair<const char*, uint32_t> cases[] = {
      {"agent.jar", 0},
      {"m365-agent_2.1.jar", 0},
      {"sub/x.jar", kCodeInvalidJar},
      {"sub\\x.jar", kCodeInvalidJar},
      {"..", kCodeInvalidJar},
      {"", kCodeInvalidJar},
      {"a b.jar", kCodeInvalidJar},
      {"x.jar;rm", kCodeInvalidJar},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckJarName(c.first), c.second) << c.first;
}

TEST(PrimaryRulesTest, BaseFileNames) {
  struct Case {
    std::string name;
    bool ok;
    // The character that caused the refusal, or '\0' when no single character is at fault: an
    // empty name, one made of dots only, or one that is too long.
    char bad;
  };
  // The length limit lies between 255, which passes, and 256, which does not. In "../etc" the dots
  // are acceptable characters, so the slash is the one reported.
  const Case cases[] = {
      {"disk-0.cache", true, 0},
      {"ABC-def.1", true, 0},
      {"a_b", false, '_'},
      {"../etc", false, '/'},
      {"x\\y", false, '\\'},
      {"..", false, '\0'},
      {".", false, '\0'},
      {"", false, '\0'},
      {std::string(256, 'a'), false, '\0'},
      {std::string(255, 'a'), true, 0},
  };
  for (const auto& c : cases) {
    // Starts with a value that no row expects. If it started as '\0', a refusal that forgot to
    // write the character would go unnoticed.
    char bad = 'Q';
    EXPECT_EQ(IsValidBaseFileName(c.name, &bad), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(bad, c.bad) << c.name;
    }
  }
}

// The folder id "pair_1" passes here although IsValidBaseFileName refuses an underscore, so pair
// names follow a looser rule than base file names.
TEST(PrimaryRulesTest, PairNamesAndPipeNames) {
  struct Case {
    const char* name;
    const char* disk_name;
    const char* cbt;  // null: absent
    const char* folder_id;
    uint32_t code;
    const char* offending;
  };
  const Case cases[] = {
      {"plain", "disk0", "disk0.cbt", "pair_1", 0, ""},
      {"no cbt", "disk0", nullptr, "pair_1", 0, ""},
      {"disk name climbs", "../disk0", nullptr, "p", kCodeInvalidRequest, "../disk0"},
      {"cbt with folder", "d", "sub/x", "p", kCodeInvalidRequest, "sub/x"},
      {"empty cbt", "d", "", "p", kCodeInvalidRequest, ""},
      {"folder id dot dot", "d", nullptr, "..", kCodeInvalidRequest, ".."},
      {"empty disk name", "", nullptr, "p", kCodeInvalidRequest, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pp::Request r;
    auto* d = r.add_disks();
    d->set_name(c.disk_name);
    // Absent and empty are different cases: without a cbt file there is nothing to check, but one
    // that is set to "" is refused.
    if (c.cbt) d->set_cbt_file(c.cbt);
    r.add_folders()->set_id(c.folder_id);
    // Two cases expect an empty offending name. The starting text tells a name that was reported
    // as empty from one that was not written.
    std::string offending = "unset";
    EXPECT_EQ(CheckPairNames(r, &offending), c.code);
    if (c.code) {
      EXPECT_EQ(offending, c.offending);
    }
  }

  std::string pipe;
  // The name is the pipe prefix, the job id, a dash and the second part. A backslash in a part or
  // an empty id makes the call fail.
  ASSERT_TRUE(BuildPipeName("job1", "src", &pipe));
  EXPECT_EQ(pipe, "\\\\.\\pipe\\job1-src");
  EXPECT_FALSE(BuildPipeName("job1", "a\\b", &pipe));
  EXPECT_FALSE(BuildPipeName("", "src", &pipe));
}

TEST(PrimaryRulesTest, RawEndpointKinds) {
  struct Case {
    // Keeps "no raw part" apart from a raw part whose type is 0, since asking for the mutable part
    // already creates it.
    int source_type;  // -1: no raw part
    int target_type;
    bool file_based;
    RawSourceKind source_kind;
  };
  // On the source side bit 0x80 decides before 0x40, so 0xC0 is a pipe. 0x41 has the folder bit
  // plus another one: still file based, but a bad folder. 0x09 counts as a host disk because bit 0
  // is set, while 2 does not. On the target side 0x80 does not make a job file based, but 0x40
  // does.
  const Case cases[] = {
      {0x80, -1, true, RawSourceKind::kPipe},   {0xC0, -1, true, RawSourceKind::kPipe},
      {0x40, -1, true, RawSourceKind::kFolder}, {0x41, -1, true, RawSourceKind::kBadFolder},
      {1, -1, false, RawSourceKind::kHostDisk}, {0x09, -1, false, RawSourceKind::kHostDisk},
      {2, -1, false, RawSourceKind::kOther},    {-1, 0x80, false, RawSourceKind::kNone},
      {-1, 0x40, true, RawSourceKind::kNone},   {-1, 0x41, true, RawSourceKind::kNone},
      {-1, -1, false, RawSourceKind::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.source_type << " " << c.target_type);
    pp::Request r;
    if (c.source_type >= 0) r.mutable_source()->mutable_raw()->set_type(c.source_type);
    if (c.target_type >= 0) r.mutable_target()->mutable_raw()->set_type(c.target_type);
    EXPECT_EQ(IsFileBasedJob(r), c.file_based);
    EXPECT_EQ(ClassifyRawSource(r.source()), c.source_kind);
    // Needs the exact value 0x40. A target of 0x41 makes the job file based without being a folder
    // target.
    EXPECT_EQ(IsFolderTarget(r.target()), c.target_type == 0x40);
  }
}

TEST(PrimaryRulesTest, JobKeyAndBackupMode) {
  pp::Request r;
  r.set_id("job");
  EXPECT_EQ(JobKey(r), "job");
  // A second flag is set as well, so JobKey must test the proxy bit and not compare the whole
  // value.
  r.set_flags(kFlagProxySide | kFlagCompress);
  EXPECT_EQ(JobKey(r), "job-proxy");
  // The proxy flag lies outside the mode bits and must not hide the cleanup mode 0x70.
  EXPECT_TRUE(IsCleanupJob(0x70 | kFlagProxySide));
  EXPECT_FALSE(IsCleanupJob(0x60));
  // 0x60 | 0x8F is 0xEF. Only the bits under 0x70 belong to the mode, which leaves 0x60.
  EXPECT_EQ(BackupMode(0x60 | 0x8F), 0x60u);
}

TEST(PrimaryRulesTest, ChainCipherTexts) {
  pp::Request_Endpoint full;
  auto* c = full.mutable_cipher_params();
  c->set_master_key("mk");
  c->set_backup_token("bt");
  auto* t = c->add_disk_tokens();
  t->set_disk_id(3);
  t->set_token("first");
  t = c->add_disk_tokens();
  // Disk 3 gets a second entry on purpose: the lookup must stop at the first match and return
  // "first".
  t->set_disk_id(3);
  t->set_token("second");
  t = c->add_disk_tokens();
  t->set_disk_id(4);
  // The token is present but empty. For disk 4 this has to fail just as a missing entry does.
  t->set_token("");

  ChainCipherTexts texts;
  ASSERT_EQ(GetChainCipherTexts(full, 3, &texts), 0u);
  EXPECT_EQ(*texts.master_key, "mk");
  EXPECT_EQ(*texts.backup_token, "bt");
  EXPECT_EQ(*texts.disk_token, "first");

  struct Case {
    const char* name;
    // Damages a copy of the complete endpoint in one place. The first two cases change nothing and
    // fail through the disk id alone.
    void (*spoil)(pp::Request_Endpoint*);
    uint32_t disk;
  };
  const Case cases[] = {
      {"unknown disk", [](pp::Request_Endpoint*) {}, 9},
      {"empty token", [](pp::Request_Endpoint*) {}, 4},
      {"empty master key",
       [](pp::Request_Endpoint* e) { e->mutable_cipher_params()->clear_master_key(); }, 3},
      {"empty backup token",
       [](pp::Request_Endpoint* e) { e->mutable_cipher_params()->set_backup_token(""); }, 3},
      {"no parameters", [](pp::Request_Endpoint* e) { e->clear_cipher_params(); }, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    pp::Request_Endpoint e(full);
    k.spoil(&e);
    ChainCipherTexts none;
    EXPECT_EQ(GetChainCipherTexts(e, k.disk, &none), kCodeInvalidRequest);
    // After a failure the result must not offer a token, even when only the master key or the
    // backup token was at fault.
    EXPECT_EQ(none.disk_token, nullptr);
  }
}

TEST(PrimaryRulesTest, CipherStore) {
  // Sixteen, sixteen and four characters make 36, the length that CipherStoreKey keeps. Ids that
  // differ only behind it share one entry, and a shorter id is used whole.
  const std::string id36 = "0123456789abcdef0123456789abcdef0123";
  EXPECT_EQ(CipherStoreKey(id36 + "-run-2"), id36);
  EXPECT_EQ(CipherStoreKey(id36 + "-other"), CipherStoreKey(id36));
  EXPECT_EQ(CipherStoreKey("short"), "short");

  pp::Request_Endpoint_CipherParams params;
  params.set_master_key("mk");  // backup_token missing: stored all the same
  params.add_disk_tokens()->set_disk_id(1);
  const std::string stored = SerializeCipherParams(params);
  ASSERT_FALSE(stored.empty());

  pp::Request_Endpoint endpoint;
  // An old value is left in the endpoint to show that restoring replaces the parameters. A merge
  // would keep "old", because the stored message has no backup token.
  endpoint.mutable_cipher_params()->set_backup_token("old");
  ASSERT_TRUE(RestoreCipherParams(stored, &endpoint));
  EXPECT_EQ(endpoint.cipher_params().master_key(), "mk");
  EXPECT_FALSE(endpoint.cipher_params().has_backup_token());
  EXPECT_EQ(endpoint.cipher_params().disk_tokens_size(), 1);

  // Field 1 announces nine bytes and only one follows. The restore fails and leaves the parameters
  // empty, so the earlier "mk" is gone and a caller has to look at the result.
  EXPECT_FALSE(RestoreCipherParams(roundtrip::Unhex("0a 09 61"), &endpoint));
  EXPECT_EQ(roundtrip::Serialize(endpoint.cipher_params()), "");
}

TEST(PrimaryRulesTest, PairDefaults) {
  // 0 stands for "not set" and gives 512 bytes per sector; the values in the next table show 8192
  // for both 0 and anything too large such as 8193, while 1 is kept.
  const std::pair<uint32_t, uint32_t> sectors[] = {{0, 512}, {4096, 4096}, {512, 512}};
  for (const auto& c : sectors) EXPECT_EQ(EffectiveSectorSize(c.first), c.second);
  const std::pair<uint32_t, uint32_t> blocks[] = {
      {0, 8192}, {8192, 8192}, {8193, 8192}, {1, 1}, {128, 128}};
  for (const auto& c : blocks) EXPECT_EQ(EffectiveBlockSectors(c.first), c.second) << c.first;

  struct Conn {
    uint32_t connections;
    bool relay;
    uint32_t want;
  };
  // Counts from 1 to 256 are accepted, and both 0 and 257 fall back to 1, not to the nearest
  // limit. A relay token forces 1 even when 8 are requested.
  const Conn conns[] = {{0, false, 1},     {1, false, 1},   {2, false, 2},
                        {256, false, 256}, {257, false, 1}, {8, true, 1}};
  for (const auto& c : conns) {
    pp::Request_DisksPair d;
    d.set_connections(c.connections);
    if (c.relay) d.set_relay_token("t");
    EXPECT_EQ(EffectiveConnections(d), c.want) << c.connections;
  }

  pp::Request_DisksPair d;
  d.set_size(0);
  EXPECT_EQ(DiskTotalSectors(d), 0u);
  d.set_size(1048576);
  // The size is in bytes: 1048576 / 512 = 2048 with the default sector size, and 1048576 / 4096 =
  // 256 once the sector size is set.
  EXPECT_EQ(DiskTotalSectors(d), 2048u);
  d.set_sector_size(4096);
  EXPECT_EQ(DiskTotalSectors(d), 256u);

  // The port is the low 16 bits of the value; the upper half belongs to other data.
  EXPECT_EQ(PairDataPort(0x1234ABCD), 0xABCD);
  // The old low half has to be cleared first. 9446 is 0x24E6, and a plain OR with the 7 already
  // there would give 9447.
  EXPECT_EQ(WithPairDataPort(0x00410007, 9446), 0x00410000u | 9446u);
  // The mode starts at bit 20: 0x300000 gives 3, and 0x0FFFFF, with all lower bits set, gives 0.
  EXPECT_EQ(FolderRestoreMode(0x300000), 3u);
  EXPECT_EQ(FolderRestoreMode(0x0FFFFF), 0u);
  // 100 is cut to 97, while 1 stays 1 and 0 stays 0, so small unsigned values do not wrap round.
  EXPECT_EQ(DiffBaseCutLimit(100), 97u);
  EXPECT_EQ(DiffBaseCutLimit(1), 1u);
  EXPECT_EQ(DiffBaseCutLimit(0), 0u);

  // The watchdog needs an interval above 0 and a path that is not empty. Setting the path to ""
  // turns it off although the field is still present.
  pp::Request_DisksPair w;
  w.set_space_check_path("/");
  w.set_space_threshold(1);
  w.set_space_check_interval(0);
  EXPECT_FALSE(SpaceWatchdogEnabled(w));
  w.set_space_check_interval(5);
  EXPECT_TRUE(SpaceWatchdogEnabled(w));
  w.set_space_check_path("");
  EXPECT_FALSE(SpaceWatchdogEnabled(w));
}

TEST(PrimaryRulesTest, TapeEndpoint) {
  TapeElement e = DecodeTapeElement(0x10000000);
  EXPECT_EQ(e.kind, kTapeElementDrive);
  EXPECT_EQ(DecodeTapeElement(0x20000000).kind, kTapeElementSlot);
  // These look at the first decode; the slot decode above worked on a temporary and did not change
  // e.
  EXPECT_EQ(e.number, 0u);
  EXPECT_EQ(e.device_index, 0u);
  // The kind starts at bit 28 and the element number at bit 14, with the device index below it, so
  // this value must split into 3, 5 and 2.
  e = DecodeTapeElement((3u << 28) | (5u << 14) | 2u);
  EXPECT_EQ(e.kind, kTapeElementIePort);
  EXPECT_EQ(e.number, 5u);
  EXPECT_EQ(e.device_index, 2u);
  // An unknown kind is passed on as the number 4, so callers have to deal with values outside the
  // three constants.
  EXPECT_EQ(DecodeTapeElement(0x40000000).kind, 4u);

  // 0 selects 512 bytes, and 1048576 is the largest size accepted; one byte more gives the error
  // code below.
  const std::pair<uint32_t, uint32_t> sizes[] = {{0, 512}, {1048576, 1048576}, {65536, 65536}};
  for (const auto& c : sizes) {
    uint32_t size = 0;
    EXPECT_EQ(EffectiveTapeBlockSize(c.first, &size), 0u);
    EXPECT_EQ(size, c.second);
  }
  uint32_t size = 7;
  EXPECT_EQ(EffectiveTapeBlockSize(1048577, &size), kCodeBlockSizeTooBig);

  pp::Request_TapeEndpoint a;
  a.set_endpoint_id("lib");
  a.set_text_2("k");
  a.add_devices("/dev/nst0");
  a.add_devices("/dev/nst1");
  // A slot element. The first case changes it to 0x10004000, which is drive number 1, and the
  // endpoints must still count as the same.
  a.set_element(0x20000000);
  struct Case {
    const char* name;
    void (*change)(pp::Request_TapeEndpoint*);
    bool same;
  };
  // Everything changed here except the element makes a different endpoint. The device list is
  // compared in order, so swapping the two paths is enough.
  const Case cases[] = {
      {"element only", [](pp::Request_TapeEndpoint* t) { t->set_element(0x10004000); }, true},
      {"device order",
       [](pp::Request_TapeEndpoint* t) { t->mutable_devices()->SwapElements(0, 1); }, false},
      {"extra device", [](pp::Request_TapeEndpoint* t) { t->add_devices("/dev/nst2"); }, false},
      {"block size", [](pp::Request_TapeEndpoint* t) { t->set_block_size(512); }, false},
      {"compression", [](pp::Request_TapeEndpoint* t) { t->set_compression(true); }, false},
      {"second key", [](pp::Request_TapeEndpoint* t) { t->set_text_2("other"); }, false},
  };
  for (const auto& c : cases) {
    pp::Request_TapeEndpoint b(a);
    c.change(&b);
    EXPECT_EQ(SameTapeEndpoint(a, b), c.same) << c.name;
  }
}

}  // namespace
