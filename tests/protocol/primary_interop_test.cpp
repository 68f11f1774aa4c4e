// The control messages against real second implementations of the wire format: protoc's
// text encoder and the python runtime.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "PrimaryProtocol.pb.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "roundtrip.h"

namespace {

using google::protobuf::MessageLite;
namespace pp = PrimaryProtocol;

// Gives a pointer to the shared default instance of a message class. The instance belongs to the
// protobuf runtime, so the list below owns nothing and must not delete its entries.
#define T(cls) &pp::cls::default_instance()

// Every message type of the package.
const std::vector<const MessageLite*>& AllTypes() {
  // Built on the first call and then reused. A message type added to the package needs an entry
  // here, and both counts of 42 in the random instance test have to move with it.
  static const std::vector<const MessageLite*> types = {
      T(FileHint),
      T(VolumeHint),
      T(Request),
      T(Request_Endpoint),
      T(Request_Endpoint_CipherParams),
      T(Request_Endpoint_CipherParams_DiskToken),
      T(Request_RawEndpoint),
      T(Request_BackupRepository),
      T(Request_BackupInfo),
      T(Request_TapeEndpoint),
      T(Request_JavaEndpoint),
      T(Request_Office365Endpoint),
      T(Request_VMwareEndpoint),
      T(Request_ProxmoxEndpoint),
      T(Request_DataTrasnferPorts),
      T(Request_ProxyEndpoint),
      T(Request_DisksPair),
      T(Request_FoldersPair),
      T(Request_FlrRequest),
      T(Request_OlrRequest),
      T(Request_ExecuteRequest),
      T(Request_JavaRequest),
      T(Status),
      T(Status_ProxyHints),
      T(Status_ProxyHints_DiskHint),
      T(Status_PingStats),
      T(Status_PingStats_HostStat),
      T(Status_ExecutionStats),
      T(Status_ExecutionStats_DisksProgress),
      T(Status_ExecutionStats_PerformanceStats),
      T(Status_RepositoryContent),
      T(Status_RepositoryContent_BackupSummary),
      T(Status_FolderContent),
      T(Status_VmState),
      T(Status_FlrResults),
      T(Status_OlrResults),
      T(Status_JavaResponse),
      T(Status_MediaDevice),
      T(Status_CartridgeInfo),
      T(Status_TapeDrive),
      T(Status_MediaChanger),
      T(Status_TapeResults),
  };
  return types;
}

// A full job as the management server sends it: disks, a folder, two proxies, cipher
// parameters with two disk tokens, volume hints and every part a job carries.
const char kFullJob[] = R"(
id: "3f2a9c1e-0b7d-4e55-9a61-2c8d4f0e7b13-run-7"
type: 17
flags: 1048835
token: "\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\040"
source {
  raw { type: 1 }
  bandwidth_limit: 1048576
  cipher_params {
    master_key: "master"
    backup_token: "backup-token"
    disk_tokens { disk_id: 1 token: "disk-one" }
    disk_tokens { disk_id: 2 token: "disk-two" }
  }
}
target {
  repository { repository_id: "repo-1" number_2: 4294967294 text_3: "second-key" text_7: "x" }
  backup_info {
    backup_id: "backup-1"
    recovery_point_ids: "rp-1"
    recovery_point_ids: "rp-0"
    recovery_point { id: "rp-1" kind_8: RECOVERY_POINT_KIND_17 }
    data_4: "\377\000"
  }
  bandwidth_limit: 0
}
proxies {
  host: "10.0.0.5"
  port: 9446
  data_ports { first_port: 50000 last_port: 50100 }
  pin: "\252\273\314\335"
  token: "proxy-token"
  bandwidth: 4194304
}
proxies { host: "backup.example.net" port: 9446 pin: "\001\002" }
disks {
  disk_id: 1 name: "disk1" source_device: "scsi:[1:0:0:0]" target_device: "\\\\.\\PhysicalDrive2"
  start_sector: 2048 flags: 65536 text_7: "carried" size: 1073741824 cbt_file: "disk1.cbt"
  source_suffix: "" target_suffix: "-s" relay_token: "relay" connections: 4 sector_size: 512
  block_sectors: 8192 space_check_path: "C:\\" space_threshold: 1000000 space_check_interval: 30
}
disks { disk_id: 2 name: "disk2" source_device: "\\\\?\\PhysicalDrive1" connections: 257 }
hosts: "10.0.0.9"
files { path: "disk1.cache" hash: 4294967295 mtime: 1700000000 size: 42 attributes: 33 }
data_ports { first_port: 40000 last_port: 40010 }
execute_request { command: "backup.cmd" arguments: "a" arguments: "b c" user: "DOM\\u" }
volumes {
  volume_id: "\\\\?\\Volume{6b2d0c1e-0000-0000-0000-100000000000}\\"
  volume_path: "C:\\"
  snapshot_id: "6b2d0c1e-aaaa-bbbb-cccc-0123456789ab"
  snapshot_device: "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1"
  number_5: 7
}
volumes { volume_id: "vol-2" }
java_request { number_1: 300 kind: JAVA_KIND_5 number_5: 0 }
folders {
  folder_id: 3 id: "pair3" flags: 3145728 src_path: "C:\\data" text_5: "t5" dst_path: "D:\\restore"
  number_8: 100 relay_token: "" number_10: 18446744073709551615 number_11: 5
  excludes: "c:\\data\\tmp" excludes: "*.bak" sector_size: 4096 block_sectors: 8193
}
text_20: "carried"
)";

// protoc encodes the text form, our parser reads the bytes and our serialiser writes them again.
// Because the expected bytes come from a separate encoder, a mistake shared by our own reader and
// writer cannot hide.
TEST(PrimaryInteropTest, FullJobFromProtocRelaysByteIdentical) {
  const std::string bytes =
      roundtrip::ProtocEncode("PrimaryProtocol.Request", "PrimaryProtocol.proto", kFullJob);
  // An empty string means that protoc gave no bytes. Stopping here keeps an encoder problem from
  // looking like a parser problem, since an empty message would parse.
  ASSERT_FALSE(bytes.empty());
  pp::Request r;
  ASSERT_TRUE(roundtrip::Parse(&r, bytes));
  EXPECT_TRUE(r.IsInitialized());
  // Equality of bytes is stricter than equality of values: field order and presence count too.
  // Fields set to their zero value, such as bandwidth_limit: 0, source_suffix: "" and number_5: 0,
  // must therefore come out again. Hex keeps a mismatch readable.
  EXPECT_EQ(roundtrip::Hex(roundtrip::Serialize(r)), roundtrip::Hex(bytes));

  // The values land where the readers look for them.
  EXPECT_EQ(r.type(), kJobCommand17);
  // The flags value 1048835 is 0x100103. Comparing the masked value with the flag itself, and not
  // just with zero, requires each bit of the flag to be set.
  EXPECT_EQ(r.flags() & kFlagSourceEncryption, kFlagSourceEncryption);
  EXPECT_EQ(r.flags() & kCompressionKindMask, kCompressionDeflate2);
  ASSERT_EQ(r.proxies_size(), 2);
  EXPECT_EQ(r.proxies(0).data_ports().last_port(), 50100u);
  EXPECT_EQ(r.target().repository().number_2(), kRepositoryManagerMark2);
  ChainCipherTexts texts;
  // Disk 2 is the second entry of disk_tokens, so a lookup that took the first entry without
  // comparing ids would return disk-one.
  ASSERT_EQ(GetChainCipherTexts(r.source(), 2, &texts), 0u);
  EXPECT_EQ(*texts.disk_token, "disk-two");
  // The raw source type 1 makes this a host disk job. The next check stays false although the job
  // also carries a folders entry, because the decision rests on the raw endpoint types.
  EXPECT_EQ(ClassifyRawSource(r.source()), RawSourceKind::kHostDisk);
  EXPECT_FALSE(IsFileBasedJob(r));
  EXPECT_EQ(EffectiveConnections(r.disks(0)), 1u);  // relay token present
  EXPECT_EQ(EffectiveConnections(r.disks(1)), 1u);  // 257 is out of range
  // The folder asks for 8193 block sectors, one above the largest accepted value, and gets 8192.
  EXPECT_EQ(EffectiveBlockSectors(r.folders(0).block_sectors()), 8192u);
  // The folder flags 3145728 are 0x300000, that is bits 20 and 21, which read as restore mode 3.
  EXPECT_EQ(FolderRestoreMode(r.folders(0).flags()), 3u);
  // The key keeps the first 36 characters of the id, so the suffix "-run-7" is dropped and later
  // runs of the same job find the same entry.
  EXPECT_EQ(CipherStoreKey(r.id()), "3f2a9c1e-0b7d-4e55-9a61-2c8d4f0e7b13");
  // The token is written as the octal escapes 001 to 040, which are the byte values 1 to 32, hence
  // 32 bytes.
  EXPECT_EQ(std::string(r.token()).size(), 32u);
  EXPECT_EQ(r.java_request().kind(), pp::Request_JavaRequest::JAVA_KIND_5);
  EXPECT_EQ(r.volumes(0).number_5(), 7u);
  // The names disk1, disk2, disk1.cbt and pair3 pass. The null pointer shows that a caller may
  // leave out the place for the offending name.
  EXPECT_EQ(CheckPairNames(r, nullptr), 0u);

  // A copy with its source dropped (the proxy-side copy) is still byte-exact for the rest.
  pp::Request copy(r);
  // Working on a copy leaves r as it was, so its id can still serve in the JobKey check at the
  // end.
  copy.clear_source();
  // The flag is added with OR to keep the other job flags. JobKey reads it and appends "-proxy",
  // which separates the two copies of one job.
  copy.set_flags(copy.flags() | kFlagProxySide);
  pp::Request again;
  ASSERT_TRUE(roundtrip::Parse(&again, roundtrip::Serialize(copy)));
  EXPECT_EQ(roundtrip::Serialize(again), roundtrip::Serialize(copy));
  EXPECT_EQ(JobKey(again), r.id() + "-proxy");
}

// The same relay check as for the request, on the deeply nested side of the protocol. Explicit
// zero and false values such as code: 0, number_3: 0 and flag_6: false test that presence survives
// the trip.
TEST(PrimaryInteropTest, StatusFromProtocRelaysByteIdentical) {
  const char text[] = R"(
id: "job" state: STATE_IN_PROGRESS code: 0
proxy_hints { disks { disk_id: 1 port: 50001 } disks { disk_id: 2 port: 50002 number_3: 0 } }
ping_stats { hosts { host: "10.0.0.9" rtt: 1234 } }
execution_stats { disks { disk_id: 1 total: 2048 done: 1024 processed: 1000 position: 7 code: 0
  performance { transferred: 524288 } kind_8: DISKS_PROGRESS_KIND_6 number_9: 0 } }
repository_content { repository_id: "r" header_value: 1 media_name: "m"
  backups { backup_id: "b" recovery_points { id: "rp" state: STATE_INCOMPLETE } }
  folder_content { text_1: "a" text_2: "b" files { path: "f" } } }
vm_state { kind: RECOVERY_POINT_KIND_4 text: "t" }
files { path: "x/y" mtime: 1 size: 65536 attributes: 1 }
progress: 99 version: "1.0" source_id: "svc" payload: "\000\001"
kinds: KIND_1 kinds: KIND_34
host_id: "serial"
volumes { volume_id: "v" snapshot_id: "s" snapshot_device: "d" }
tape_results { changers { device { path: "\\\\.\\Changer0" flag_6: false }
  slots { element: 1 full: true barcode: "ABC123" } ie_ports { element: 9 }
  drives { device { path: "\\\\.\\Tape0" } cartridge { density: 88 flags: 3 } element: 256 } }
  drives { device { path: "\\\\.\\Tape1" } max_block_size: 1397760 min_block_size: 512 compression: true } }
java_response { numbers_1: 5 numbers_1: 6 java_version: "17" }
address: "9446;10.0.0.2"
)";
  const std::string bytes =
      roundtrip::ProtocEncode("PrimaryProtocol.Status", "PrimaryProtocol.proto", text);
  ASSERT_FALSE(bytes.empty());
  pp::Status s;
  ASSERT_TRUE(roundtrip::Parse(&s, bytes));
  EXPECT_TRUE(s.IsInitialized());
  EXPECT_EQ(roundtrip::Hex(roundtrip::Serialize(s)), roundtrip::Hex(bytes));
  // 256 does not fit in one byte and needs a two-byte varint, three levels below the status:
  // changer, drive, element.
  EXPECT_EQ(s.tape_results().changers(0).drives(0).element(), 256u);
  EXPECT_EQ(s.kinds(1), pp::KIND_34);
}

TEST(PrimaryInteropTest, RandomInstancesFromPythonRelayByteIdentical) {
  // The type name is the key by which the relay step finds the prototype for an instance.
  std::map<std::string, const MessageLite*> byName;
  for (const MessageLite* m : AllTypes()) byName[m->GetTypeName()] = m;
  // A type listed twice would collapse into one key and leave fewer than 42, so this check catches
  // both a doubled and a forgotten entry.
  ASSERT_EQ(byName.size(), 42u);

  const std::string dir = roundtrip::MakeTempDir("msg2-random");
  ASSERT_FALSE(dir.empty());
  // The last argument asks for 25 instances per type, which the total further down relies on.
  ASSERT_EQ(0, roundtrip::MakeRandomInstances(dir, {"PrimaryProtocol.proto"}, 4242, 25));
  const roundtrip::RelayReport report = roundtrip::RelayInstanceFiles(dir, byName);
  // The tree goes away before the first check of the report, because a failing ASSERT returns from
  // the test at once and would leave the folder behind. The report is already in memory.
  roundtrip::RemoveTree(dir);
  ASSERT_EQ("", report.failure);
  const std::set<std::string> seen(report.types.begin(), report.types.end());
  // The two counts complete each other: the set shows that 42 different types turned up, and the
  // total of 42 * 25 = 1050 shows that no instance was skipped.
  EXPECT_EQ(seen.size(), 42u);
  EXPECT_EQ(report.types.size(), 42u * 25);
  // A run without a single incomplete instance fails even when the bytes match, since it would not
  // have exercised that side of the relay.
  EXPECT_GT(report.incomplete, 0);
}

}  // namespace
