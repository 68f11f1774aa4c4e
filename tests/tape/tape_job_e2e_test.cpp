// A disk backed up from a real worker over the block channel onto a virtual
// cartridge by the tape worker, and restored from it to another worker: the
// bytes come back equal, encrypted on the way and on the tape; a second run
// stores only the blocks that changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "message_fields.h"
#include "progress_record.h"
#include "tape/tape_status.h"
#include "tape/threaded_handler.h"
#include "tape_worker.h"
#include "worker/two_workers.h"

namespace {

using namespace tapeworker;

constexpr uint64_t kChunk = 1ull << 20;  // the workers' block size
constexpr uint32_t kChunkSectors = kChunk / 512;
constexpr uint64_t kChunks = 8;
constexpr uint32_t kPairEncrypted = 0x400000;
const char kDataToken[] = "tape-road-data-token";
const char kMasterKey[] = "a-master-key-of-at-least-forty-two-characters";

constexpr char kState[] =
    "cartridge TAPE01 67108864 0\n"
    "drive Tape0 TAPE01\n";

void Cipher(PrimaryProtocol::Request_Endpoint* endpoint) {
  auto* cipher = endpoint->mutable_cipher_params();
  cipher->set_master_key(kMasterKey);
  cipher->set_backup_token("backup-7");
  auto* token = cipher->add_disk_tokens();
  token->set_disk_id(5);
  token->set_token("disk-token-5");
}

// Random and zero chunks in turn; `seed` changes the random ones it names.
void MakeImage(const std::string& path, const std::vector<uint64_t>& changed = {}) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  std::string block(kChunk, '\0');
  for (uint64_t c = 0; c < kChunks; ++c) {
    const bool again = !changed.empty();
    const bool touch = std::find(changed.begin(), changed.end(), c) != changed.end();
    if (again && !touch) continue;
    std::mt19937_64 rng(c + (touch ? 100 : 0));
    if (c % 2 == 1 && !touch) {
      std::fill(block.begin(), block.end(), '\0');
    } else {
      for (size_t at = 0; at < kChunk; at += 8) {
        uint64_t v = rng();
        memcpy(&block[at], &v, 8);
      }
    }
    out.seekp(std::streamoff(c * kChunk));
    out.write(block.data(), std::streamsize(kChunk));
  }
}

int RunTool(const std::vector<std::string>& args) {
  Child child(args[0], std::vector<std::string>(args.begin() + 1, args.end()), "/");
  return child.Wait(60000);
}

constexpr uint32_t kFirstPair = 5;  // the disk or folder number of a job's first pair

// Records until every pair named its data port; the ports in pair order (empty when one never
// came).
template <typename ReadOne>
std::vector<uint16_t> ReadPorts(size_t pairs, std::vector<Record>* records, ReadOne readOne) {
  std::vector<uint16_t> ports(pairs, 0);
  size_t named = 0;
  for (int i = 0; i < 200 && named < pairs; ++i) {
    Record r;
    if (!readOne(&r)) break;
    records->push_back(r);
    const size_t at = r.disk_id - kFirstPair;
    if (r.data_port == 0 || at >= pairs || ports[at] != 0) continue;
    ports[at] = r.data_port;
    ++named;
  }
  return named == pairs ? ports : std::vector<uint16_t>();
}

// A tape job without its pairs: type 19 writes backup `backup` to tape, type 18 reads it back;
// the other worker is reached through the service.
PrimaryProtocol::Request TapeJobOf(const std::string& id, const std::string& backup, bool toTape,
                                   uint32_t flags) {
  PrimaryProtocol::Request job = Command(toTape ? kJobCommand19 : kJobCommand18, id, flags);
  job.set_token(kDataToken);
  PrimaryProtocol::Request_BackupInfo* info = job.mutable_target()->mutable_backup_info();
  info->set_backup_id(backup);
  info->add_recovery_point_ids("rp-" + backup);
  if (!toTape) job.mutable_source()->Swap(job.mutable_target());
  auto* peer = job.add_proxies();
  peer->set_host("127.0.0.1");
  peer->set_port(9);
  peer->set_token(kDataToken);
  return job;
}

// One tape job on its own connection to the tape worker: its progress records.
class TapeJob {
 public:
  TapeJob(uint16_t port, const PrimaryProtocol::Request& job) {
    if (net::ConnectTcp("127.0.0.1", port, kWaitMs, &fd_) != 0) return;
    channel_.reset(new SocketChannel(fd_));
    channel_->SetDrainLimit(0);
    sent_ = SendRequest(channel_.get(), job) == 0;
  }
  // Records until one names a data port; 0 when none came.
  uint16_t WaitPort() {
    for (int i = 0; sent_ && i < 50; ++i) {
      auto bytes = ReadBytes(fd_, progress_record::kSize, 10000);
      if (bytes.size() < progress_record::kSize) return 0;
      records.push_back(Decode(bytes.data()));
      if (records.back().data_port != 0) return records.back().data_port;
    }
    return 0;
  }
  // The last record once the worker closed the connection.
  Record Finish() {
    auto bytes = ReadBytes(fd_, SIZE_MAX, 60000);
    for (size_t at = 0; at + progress_record::kSize <= bytes.size(); at += progress_record::kSize)
      records.push_back(Decode(bytes.data() + at));
    return records.empty() ? Record() : records.back();
  }
  std::vector<uint16_t> WaitPorts(size_t pairs) {
    return ReadPorts(pairs, &records, [&](Record* r) {
      auto bytes = ReadBytes(fd_, progress_record::kSize, 10000);
      if (!sent_ || bytes.size() < progress_record::kSize) return false;
      *r = Decode(bytes.data());
      return true;
    });
  }
  // The last record of one pair.
  Record Last(uint32_t pair) const {
    for (auto r = records.rbegin(); r != records.rend(); ++r)
      if (r->disk_id == pair) return *r;
    return Record();
  }
  bool Cancel() {
    uint8_t b = 1;
    return net::Send(fd_, &b, 1) == 1;
  }
  std::vector<Record> records;

 private:
  std::unique_ptr<SocketChannel> channel_;
  int fd_ = -1;
  bool sent_ = false;
};

class TapeJobEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    net::IgnoreSigpipe();
    ASSERT_NE(tape.port, 0);
    dir_ = MakeTempDir("tape_job_e2e");
    for (const char* sub : {"/a", "/a/qm-logs", "/a/qm-base", "/c", "/c/qm-logs"})
      mkdir((dir_ + sub).c_str(), 0700);
    MakeImage(dir_ + "/a.img");
    PrimaryProtocol::Request init = Command(kInitEndpointCommand, "init-1");
    SetRepositoryFormatWord(init.mutable_target()->mutable_repository(), kFormat);
    ASSERT_EQ(tape.Ask(init).state(), PrimaryProtocol::STATE_DONE);
  }
  void TearDown() override { RunTool({"/bin/rm", "-rf", dir_}); }

  PrimaryProtocol::Request WorkerJob(const std::string& id, bool sender, uint16_t port) {
    PrimaryProtocol::Request job;
    job.set_id(id);
    job.set_type(kJobCommand16);
    job.set_flags(kFlagSourceEncryption | (sender ? 0 : kBackupModeCopy));
    job.set_token(kDataToken);
    auto* endpoint = sender ? job.mutable_source() : job.mutable_target();
    endpoint->mutable_raw()->set_type(0);
    Cipher(endpoint);
    auto* peer = job.add_proxies();
    peer->set_host("127.0.0.1");
    peer->set_port(9);
    peer->set_token(kDataToken);
    auto* pair = job.add_disks();
    pair->set_disk_id(5);
    pair->set_name("disk5");
    pair->set_source_device(sender ? dir_ + "/a.img" : "-");
    if (!sender) pair->set_target_device(dir_ + "/c.img");
    pair->set_size(kChunks * kChunk);
    pair->set_block_sectors(kChunkSectors);
    pair->set_flags(port);  // the receiver's data port
    return job;
  }

  // The tape side of a job: type 19 writes the disk to tape, type 18 reads it back.
  PrimaryProtocol::Request TapeSide(const std::string& id, const std::string& backup, bool toTape,
                                    uint16_t port) {
    PrimaryProtocol::Request job =
        TapeJobOf(id, backup, toTape, kFlagSourceEncryption | (toTape ? 0 : kBackupModeCopy));
    auto* pair = job.add_disks();
    pair->set_disk_id(5);
    pair->set_name("disk5");
    pair->set_source_device("disk-5");
    pair->set_target_device("disk-5");
    pair->set_size(kChunks * kChunk);
    pair->set_block_sectors(kChunkSectors);
    pair->set_flags(port | (toTape ? 0 : kPairEncrypted));
    return job;
  }

  // Backs a.img up to tape as `backup`; the tape side's last record.
  Record Backup(const std::string& backup) {
    PrimaryProtocol::Status stored = tape.Ask(Store(backup.c_str(), ("rp-" + backup).c_str(), 0));
    EXPECT_EQ(stored.state(), PrimaryProtocol::STATE_DONE) << stored.code();
    TapeJob job(tape.port, TapeSide("t-" + backup, backup, true, 0));
    const uint16_t port = job.WaitPort();
    EXPECT_NE(port, 0);
    twoworkers::Worker a;
    a.dir = dir_ + "/a";
    EXPECT_TRUE(a.Start("a-" + backup));
    EXPECT_EQ(a.service->Send(WorkerJob("a-" + backup, true, port)), 0u);
    a.Collect();
    EXPECT_EQ(a.Finish(), 14);
    Record last = job.Finish();
    log_ = a.Log("a-" + backup) + tapetest::ReadText(tape.dir + "/qm-logs/t-" + backup + ".log");
    return last;
  }

  // Restores `backup` from tape onto c.img; the tape side's last record.
  Record Restore(const std::string& backup) {
    twoworkers::Worker c;
    c.dir = dir_ + "/c";
    EXPECT_TRUE(c.Start("c-" + backup));
    EXPECT_EQ(c.service->Send(WorkerJob("c-" + backup, false, 0)), 0u);
    const uint16_t port = c.WaitPort();
    EXPECT_NE(port, 0);
    c.Collect();
    TapeJob job(tape.port, TapeSide("r-" + backup, backup, false, port));
    Record last = job.Finish();
    EXPECT_EQ(c.Finish(), 14);
    EXPECT_FALSE(c.records.empty());
    if (!c.records.empty()) {
      EXPECT_EQ(c.records.back().first_status, 0);
    }
    log_ = c.Log("c-" + backup) + tapetest::ReadText(tape.dir + "/qm-logs/r-" + backup + ".log");
    return last;
  }

  bool Same(const std::string& a, const std::string& b) {
    return RunTool({"/usr/bin/cmp", "-s", a, b}) == 0;
  }

  TapeWorker tape{kState};
  std::string dir_, log_;
};

TEST_F(TapeJobEndToEnd, ADiskGoesToTapeAndBackThenOnlyItsChangesGo) {
  Record stored = Backup("b1");
  EXPECT_EQ(stored.first_status, 0) << log_;
  // The zero chunks never travel.
  EXPECT_EQ(stored.transferred, kChunks / 2 * kChunkSectors) << log_;
  // Encrypted on the tape: no chunk of the disk appears there in clear.
  std::string a = tapetest::ReadText(dir_ + "/a.img");
  std::string cartridge = tapetest::ReadText(tape.dir + "/qm-tape/lib/TAPE01.vtape");
  EXPECT_EQ(cartridge.find(a.substr(0, 4096)), std::string::npos);

  ASSERT_EQ(RunTool({"/usr/bin/truncate", "-s", std::to_string(kChunks * kChunk), dir_ + "/c.img"}),
            0);
  Record restored = Restore("b1");
  EXPECT_EQ(restored.first_status, 0) << log_;
  ASSERT_TRUE(Same(dir_ + "/a.img", dir_ + "/c.img")) << log_;

  // Two chunks change: the second backup stores only those.
  MakeImage(dir_ + "/a.img", {2, 5});
  Record again = Backup("b2");
  EXPECT_EQ(again.first_status, 0) << log_;
  EXPECT_EQ(again.transferred, 2 * kChunkSectors) << log_;
  Record patched = Restore("b2");
  EXPECT_EQ(patched.first_status, 0) << log_;
  EXPECT_TRUE(Same(dir_ + "/a.img", dir_ + "/c.img")) << log_;
}

}  // namespace

namespace {

// Reads the tape only to rebuild the disk's digest cache at the tape worker.
PrimaryProtocol::Request Rebuild(const PrimaryProtocol::Request& restore) {
  PrimaryProtocol::Request job = restore;
  job.set_id(restore.id() + "-digests");
  job.set_flags(kFlagSourceEncryption | kBackupModeDigestOnly);
  Cipher(job.mutable_source());
  job.clear_proxies();
  return job;
}

}  // namespace

TEST_F(TapeJobEndToEnd, DigestsAreRebuiltFromTapeOnlyWhenTheWholeReadSucceedsAndAByteCancels) {
  ASSERT_EQ(Backup("b1").first_status, 0) << log_;
  mkdir((tape.dir + "/qm-base").c_str(), 0700);
  const std::string cache = tape.dir + "/qm-base/disk5";
  {
    TapeJob job(tape.port, Rebuild(TapeSide("r-b1", "b1", false, 0)));
    Record last = job.Finish();
    EXPECT_EQ(last.first_status, 0) << tapetest::ReadText(tape.dir + "/qm-logs/r-b1-digests.log");
  }
  const std::string rebuilt = tapetest::ReadText(cache);
  ASSERT_FALSE(rebuilt.empty());
  // A rebuild that cannot find its backup fails and leaves the cache as it was.
  {
    TapeJob job(tape.port, Rebuild(TapeSide("r-nope", "nope", false, 0)));
    Record last = job.Finish();
    EXPECT_EQ(last.first_status, kTapeBackupNotFound);
  }
  EXPECT_EQ(tapetest::ReadText(cache), rebuilt);

  // A job waiting for its sender ends at the first byte from the service.
  TapeJob waiting(tape.port, TapeSide("t-cancel", "b1", true, 0));
  ASSERT_NE(waiting.WaitPort(), 0);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(waiting.Cancel());
  waiting.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

namespace {

constexpr uint32_t kRestoreOverwrite = 3u << 20;
constexpr uint32_t kFolderSectors = 8;  // 4 KiB blocks

// A worker's side of a folder job: reads `src` (sender) or restores into `dst`.
PrimaryProtocol::Request FolderWorkerJob(const std::string& id, bool sender,
                                         const std::string& path, uint16_t port) {
  PrimaryProtocol::Request job;
  job.set_id(id);
  job.set_type(kJobCommand16);
  job.set_flags(kBackupModeCopy);
  job.set_token(kDataToken);
  (sender ? job.mutable_source() : job.mutable_target())->mutable_raw()->set_type(kRawFolder);
  auto* peer = job.add_proxies();
  peer->set_host("127.0.0.1");
  peer->set_port(9);
  peer->set_token(kDataToken);
  auto* pair = job.add_folders();
  pair->set_folder_id(1);
  pair->set_id("pair1");
  pair->set_src_path(sender ? path : "folder-1");
  if (!sender) pair->set_dst_path(path);
  pair->set_block_sectors(kFolderSectors);
  pair->set_flags(port | (sender ? 0 : kRestoreOverwrite));
  return job;
}

// The tape side of a folder job: type 19 stores the folder, type 18 reads it back.
PrimaryProtocol::Request FolderTapeSide(const std::string& id, const std::string& backup,
                                        bool toTape, uint16_t port, uint64_t items = 64) {
  PrimaryProtocol::Request job = TapeJobOf(id, backup, toTape, toTape ? 0 : kBackupModeCopy);
  auto* pair = job.add_folders();
  pair->set_folder_id(1);
  pair->set_id("pair1");
  pair->set_src_path("folder-1");
  pair->set_dst_path("folder-1");
  SetFolderItemCount(pair, items);
  pair->set_block_sectors(kFolderSectors);
  pair->set_flags(port);
  return job;
}

// The items of MakeTree's tree: its top, two folders, two files, twelve nested folders and the
// twenty files in the deepest one.
constexpr uint64_t kTreeItems = 1 + 2 + 2 + 12 + 20;

void MakeTree(const std::string& top) {
  std::string deep = top;
  RunTool({"/bin/mkdir", "-p", top + "/empty dir", top + "/a"});
  std::ofstream(top + "/a/empty").close();
  std::ofstream(top + "/a/blocks", std::ios::binary)
      << std::string(9000, 'b') << std::string(9000, 'c');
  // Paths long enough that their metadata records cross the tape image's packages.
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(200, char('a' + i));
    mkdir(deep.c_str(), 0755);
  }
  for (int i = 0; i < 20; ++i)
    std::ofstream(deep + "/" + std::string(200, 'f') + std::to_string(i)) << i;
}

}  // namespace

TEST_F(TapeJobEndToEnd, AFolderTreeGoesToTapeAndBack) {
  const std::string src = dir_ + "/src/top";
  MakeTree(src);
  uint64_t items = 0;
  const std::string dst = dir_ + "/dst";
  mkdir(dst.c_str(), 0700);
  PrimaryProtocol::Status stored = tape.Ask(Store("f1", "rp-f1", 0));
  ASSERT_EQ(stored.state(), PrimaryProtocol::STATE_DONE) << stored.code();
  {
    TapeJob job(tape.port, FolderTapeSide("t-f1", "f1", true, 0));
    const uint16_t port = job.WaitPort();
    ASSERT_NE(port, 0);
    twoworkers::Worker a;
    a.dir = dir_ + "/a";
    ASSERT_TRUE(a.Start("a-f1"));
    EXPECT_EQ(a.service->Send(FolderWorkerJob("a-f1", true, src, port)), 0u);
    a.Collect();
    EXPECT_EQ(a.Finish(), 14);
    Record last = job.Finish();
    EXPECT_EQ(last.first_status, 0)
        << a.Log("a-f1") << tapetest::ReadText(tape.dir + "/qm-logs/t-f1.log");
    // Both sides count items: every one of them went to tape.
    items = last.transferred;
    EXPECT_EQ(items, kTreeItems);
    ASSERT_FALSE(a.records.empty());
    EXPECT_EQ(a.records.back().done, a.records.back().total);
    EXPECT_EQ(a.records.back().transferred, kTreeItems);
    const std::string cartridge = tapetest::ReadText(tape.dir + "/qm-tape/lib/TAPE01.vtape");
    EXPECT_NE(cartridge.find(std::string("QMFL\x01")), std::string::npos);
    EXPECT_NE(cartridge.find(std::string(512, 'b')), std::string::npos);  // stored in clear
  }
  {
    twoworkers::Worker c;
    c.dir = dir_ + "/c";
    ASSERT_TRUE(c.Start("c-f1"));
    EXPECT_EQ(c.service->Send(FolderWorkerJob("c-f1", false, dst, 0)), 0u);
    const uint16_t port = c.WaitPort();
    ASSERT_NE(port, 0);
    c.Collect();
    TapeJob job(tape.port, FolderTapeSide("r-f1", "f1", false, port, items));
    Record last = job.Finish();
    EXPECT_EQ(c.Finish(), 14);
    const std::string logs = c.Log("c-f1") + tapetest::ReadText(tape.dir + "/qm-logs/r-f1.log");
    EXPECT_EQ(last.first_status, 0) << logs;
    // Done as far as the service can tell: every item the tape holds was acknowledged written.
    EXPECT_EQ(last.total, items);
    EXPECT_EQ(last.done, last.total) << logs;
    EXPECT_EQ(last.transferred, items);
    ASSERT_FALSE(c.records.empty());
    EXPECT_EQ(c.records.back().first_status, 0) << logs;
    EXPECT_EQ(c.records.back().transferred, items);
    EXPECT_EQ(c.records.back().done, c.records.back().total);
    EXPECT_EQ(RunTool({"/usr/bin/diff", "-r", src, dst + "/top"}), 0) << logs;
  }
}

TEST_F(TapeJobEndToEnd, FolderRequestsWithoutItemCountOrWithAPathAsBaseNameAreRefused) {
  PrimaryProtocol::Request noCount = FolderTapeSide("r-nocount", "f1", false, 9);
  ClearFolderItemCount(noCount.mutable_folders(0));
  PrimaryProtocol::Request badName = FolderTapeSide("r-badname", "f1", false, 9);
  badName.set_flags(0);  // with the file filter, whose base name must be a plain name
  badName.mutable_folders(0)->set_id("../escape");
  for (const auto& request : {noCount, badName}) {
    SCOPED_TRACE(request.id());
    TapeJob job(tape.port, request);
    EXPECT_EQ(job.Finish().first_status, kTapeInvalidRequest);
  }
}

// A folder encrypted by the sending worker travels with each block's key
// check, so the tape worker can re-encrypt it under the backup's id before it
// stores it; nothing of the tree reaches the tape in clear.
TEST_F(TapeJobEndToEnd, AnEncryptedFolderIsReencryptedOnItsWayToTape) {
  const std::string src = dir_ + "/src/top";
  MakeTree(src);
  PrimaryProtocol::Status stored = tape.Ask(Store("f2", "rp-f2", 0));
  ASSERT_EQ(stored.state(), PrimaryProtocol::STATE_DONE) << stored.code();
  auto folderCipher = [](PrimaryProtocol::Request_Endpoint* endpoint) {
    Cipher(endpoint);
    endpoint->mutable_cipher_params()->mutable_disk_tokens(0)->set_disk_id(1);
  };
  PrimaryProtocol::Request side = FolderTapeSide("t-f2", "f2", true, 0);
  side.set_flags(side.flags() | kFlagSourceEncryption | kFlagReencryptOnTarget);
  folderCipher(side.mutable_target());
  TapeJob job(tape.port, side);
  const uint16_t port = job.WaitPort();
  ASSERT_NE(port, 0);
  PrimaryProtocol::Request sender = FolderWorkerJob("a-f2", true, src, port);
  sender.set_flags(sender.flags() | kFlagSourceEncryption);
  folderCipher(sender.mutable_source());
  twoworkers::Worker a;
  a.dir = dir_ + "/a";
  ASSERT_TRUE(a.Start("a-f2"));
  EXPECT_EQ(a.service->Send(sender), 0u);
  a.Collect();
  EXPECT_EQ(a.Finish(), 14);
  Record last = job.Finish();
  const std::string logs = a.Log("a-f2") + tapetest::ReadText(tape.dir + "/qm-logs/t-f2.log");
  EXPECT_EQ(last.first_status, 0) << logs;
  ASSERT_FALSE(a.records.empty());
  EXPECT_EQ(a.records.back().first_status, 0) << logs;
  const std::string cartridge = tapetest::ReadText(tape.dir + "/qm-tape/lib/TAPE01.vtape");
  EXPECT_NE(cartridge.find(std::string("QMFL\x01")), std::string::npos);
  EXPECT_EQ(cartridge.find(std::string(512, 'b')), std::string::npos);
}

namespace {

// Two disks or two folders in one job on one drive: the tape side, and each worker's side.
struct TwoPairs {
  bool folders;
  std::vector<std::string> sources;  // what the sender reads, one per pair
  std::vector<std::string> targets;  // where the receiver restores them
};

void AddPair(PrimaryProtocol::Request* job, bool folders, uint32_t n, uint16_t port) {
  const std::string name = (folders ? "folder-" : "disk-") + std::to_string(kFirstPair + n);
  if (folders) {
    auto* pair = job->add_folders();
    pair->set_folder_id(kFirstPair + n);
    pair->set_id("pair" + std::to_string(kFirstPair + n));
    pair->set_src_path(name);
    pair->set_dst_path(name);
    pair->set_block_sectors(kFolderSectors);
    pair->set_flags(port);
  } else {
    auto* pair = job->add_disks();
    pair->set_disk_id(kFirstPair + n);
    pair->set_name(name);
    pair->set_source_device(name);
    pair->set_target_device(name);
    pair->set_size(kChunks * kChunk);
    pair->set_block_sectors(kChunkSectors);
    pair->set_flags(port);
  }
}

PrimaryProtocol::Request TwoPairTapeSide(const TwoPairs& kind, const std::string& id, bool toTape,
                                         const std::vector<uint16_t>& ports, uint64_t items) {
  // One backup per kind on the tape.
  PrimaryProtocol::Request job =
      TapeJobOf(id, kind.folders ? "two-f" : "two-d", toTape, kBackupModeCopy);
  for (uint32_t n = 0; n < ports.size(); ++n) {
    AddPair(&job, kind.folders, n, ports[n]);
    if (kind.folders) SetFolderItemCount(job.mutable_folders(n), items);
  }
  return job;
}

PrimaryProtocol::Request TwoPairWorkerJob(const TwoPairs& kind, const std::string& id, bool sender,
                                          const std::vector<uint16_t>& ports) {
  PrimaryProtocol::Request job;
  job.set_id(id);
  job.set_type(kJobCommand16);
  job.set_flags(kBackupModeCopy);
  job.set_token(kDataToken);
  (sender ? job.mutable_source() : job.mutable_target())
      ->mutable_raw()
      ->set_type(kind.folders ? kRawFolder : 0);
  auto* peer = job.add_proxies();
  peer->set_host("127.0.0.1");
  peer->set_port(9);
  peer->set_token(kDataToken);
  for (uint32_t n = 0; n < ports.size(); ++n) {
    AddPair(&job, kind.folders, n, ports[n]);
    const std::string& path = (sender ? kind.sources : kind.targets)[n];
    if (kind.folders) {
      auto* pair = job.mutable_folders(n);
      if (sender)
        pair->set_src_path(path);
      else
        pair->set_dst_path(path);
      if (!sender) pair->set_flags(pair->flags() | kRestoreOverwrite);
    } else {
      auto* pair = job.mutable_disks(n);
      pair->set_source_device(sender ? path : "-");
      if (!sender) pair->set_target_device(path);
    }
  }
  return job;
}

}  // namespace

// Each tape stage holds the drive for its whole run: the pairs of one job take
// it in turn, and every one of them is stored and comes back whole.
TEST_F(TapeJobEndToEnd, TwoDisksOrTwoFoldersOfOneJobShareTheDriveInTurn) {
  MakeTree(dir_ + "/src/one");
  MakeTree(dir_ + "/src/two");
  RunTool({"/bin/sh", "-c", "echo second > '" + dir_ + "/src/two/a/blocks'"});
  {
    std::ofstream b(dir_ + "/b.img", std::ios::binary);
    std::mt19937_64 rng(77);
    for (uint64_t at = 0; at < kChunks * kChunk; at += 8) {
      uint64_t v = rng();
      b.write(reinterpret_cast<const char*>(&v), 8);
    }
  }
  mkdir((dir_ + "/dst1").c_str(), 0700);
  mkdir((dir_ + "/dst2").c_str(), 0700);
  const TwoPairs cases[] = {
      {false, {dir_ + "/a.img", dir_ + "/b.img"}, {dir_ + "/c.img", dir_ + "/d.img"}},
      {true, {dir_ + "/src/one", dir_ + "/src/two"}, {dir_ + "/dst1", dir_ + "/dst2"}},
  };
  for (const TwoPairs& kind : cases) {
    SCOPED_TRACE(kind.folders ? "folders" : "disks");
    const std::string tag = kind.folders ? "f" : "d";
    for (const std::string& target : kind.targets) {
      if (kind.folders) break;
      ASSERT_EQ(RunTool({"/usr/bin/truncate", "-s", std::to_string(kChunks * kChunk), target}), 0);
    }
    PrimaryProtocol::Status stored =
        tape.Ask(Store(("two-" + tag).c_str(), ("rp-two-" + tag).c_str(), 0));
    ASSERT_EQ(stored.state(), PrimaryProtocol::STATE_DONE) << stored.code();
    uint64_t items = 0;
    {
      TapeJob job(tape.port, TwoPairTapeSide(kind, "t2-" + tag, true, {0, 0}, 0));
      const std::vector<uint16_t> ports = job.WaitPorts(2);
      ASSERT_EQ(ports.size(), 2u);
      twoworkers::Worker a;
      a.dir = dir_ + "/a";
      ASSERT_TRUE(a.Start("a2-" + tag));
      EXPECT_EQ(a.service->Send(TwoPairWorkerJob(kind, "a2-" + tag, true, ports)), 0u);
      a.Collect();
      EXPECT_EQ(a.Finish(), 14);
      job.Finish();
      const std::string logs =
          a.Log("a2-" + tag) + tapetest::ReadText(tape.dir + "/qm-logs/t2-" + tag + ".log");
      for (uint32_t n = 0; n < 2; ++n) {
        Record last = job.Last(kFirstPair + n);
        EXPECT_EQ(last.first_status, 0) << n << logs;
        if (kind.folders) {
          EXPECT_EQ(last.transferred, kTreeItems) << n;
        }
        items = last.transferred;
      }
    }
    twoworkers::Worker c;
    c.dir = dir_ + "/c";
    ASSERT_TRUE(c.Start("c2-" + tag));
    EXPECT_EQ(c.service->Send(TwoPairWorkerJob(kind, "c2-" + tag, false, {0, 0})), 0u);
    const std::vector<uint16_t> ports = ReadPorts(2, &c.records, [&](Record* r) {
      auto more = c.service->ReadRecords(1, 10000);
      if (more.empty()) return false;
      *r = more[0];
      return true;
    });
    ASSERT_EQ(ports.size(), 2u);
    c.Collect();
    TapeJob job(tape.port, TwoPairTapeSide(kind, "r2-" + tag, false, ports, items));
    job.Finish();
    EXPECT_EQ(c.Finish(), 14);
    const std::string logs =
        c.Log("c2-" + tag) + tapetest::ReadText(tape.dir + "/qm-logs/r2-" + tag + ".log");
    for (uint32_t n = 0; n < 2; ++n) {
      EXPECT_EQ(job.Last(kFirstPair + n).first_status, 0) << n << logs;
      if (kind.folders) {
        const std::string top = kind.targets[n] + (n == 0 ? "/one" : "/two");
        EXPECT_EQ(RunTool({"/usr/bin/diff", "-r", kind.sources[n], top}), 0) << n << logs;
      } else {
        EXPECT_TRUE(Same(kind.sources[n], kind.targets[n])) << n << logs;
      }
    }
  }
}

// A pair that fails on the drive stops the job: the pair waiting for its turn
// ends with it instead of waiting for ever, and leaves the drive unused.
TEST_F(TapeJobEndToEnd, APairThatFailsOnTheDriveEndsThePairWaitingForIt) {
  const TwoPairs disks{false, {dir_ + "/a.img", dir_ + "/a.img"}, {}};
  PrimaryProtocol::Status stored = tape.Ask(Store("two-d", "rp-two-d", 0));
  ASSERT_EQ(stored.state(), PrimaryProtocol::STATE_DONE) << stored.code();
  {
    TapeJob job(tape.port, TwoPairTapeSide(disks, "t2-d", true, {0, 0}, 0));
    const std::vector<uint16_t> ports = job.WaitPorts(2);
    ASSERT_EQ(ports.size(), 2u);
    twoworkers::Worker a;
    a.dir = dir_ + "/a";
    ASSERT_TRUE(a.Start("a2-d"));
    EXPECT_EQ(a.service->Send(TwoPairWorkerJob(disks, "a2-d", true, ports)), 0u);
    a.Collect();
    EXPECT_EQ(a.Finish(), 14);
    job.Finish();
    ASSERT_EQ(job.Last(kFirstPair).first_status, 0);
    ASSERT_EQ(job.Last(kFirstPair + 1).first_status, 0);
  }
  // Digests rebuilt from tape (no data connection): the first pair names a disk the backup lacks.
  mkdir((tape.dir + "/qm-base").c_str(), 0700);
  PrimaryProtocol::Request rebuild = TwoPairTapeSide(disks, "r2-digests", false, {0, 0}, 0);
  rebuild.set_flags(kBackupModeDigestOnly | kHandlerLogDebugFlag);
  rebuild.clear_proxies();
  rebuild.mutable_disks(0)->set_source_device("disk-missing");
  const auto began = std::chrono::steady_clock::now();
  TapeJob job(tape.port, rebuild);
  job.Finish();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_NE(job.Last(kFirstPair).first_status, 0);
  const std::string log = tapetest::ReadText(tape.dir + "/qm-logs/r2-digests.log");
  // The second pair never took the drive.
  size_t locks = 0;
  for (size_t at = log.find("Lock \\\\.\\Tape0"); at != std::string::npos;
       at = log.find("Lock \\\\.\\Tape0", at + 1))
    ++locks;
  EXPECT_EQ(locks, 1u) << log;
}

// The first pair of a job holds the drive longer than the block channel's idle time-out (its
// share of the job's tape limit), to tape and back: the second pair's connection, held back by its
// own chain, stays open on the replies and keepalives it carries, and the disk comes back whole.
TEST_F(TapeJobEndToEnd, APairWaitsForTheDriveLongerThanTheIdleTimeOut) {
  constexpr int kIdleS = 6;
  // Half of the limit moves one disk in one and a half idle time-outs.
  constexpr uint64_t kLimit = kChunks * kChunk * 2 * 2 / (3 * kIdleS);
  TapeWorker brief(kState, "", "channel_idle_seconds = " + std::to_string(kIdleS) + "\n");
  ASSERT_NE(brief.port, 0);
  PrimaryProtocol::Request init = Command(kInitEndpointCommand, "init-1");
  SetRepositoryFormatWord(init.mutable_target()->mutable_repository(), kFormat);
  ASSERT_EQ(brief.Ask(init).state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(brief.Ask(Store("two-d", "rp-two-d", 0)).state(), PrimaryProtocol::STATE_DONE);
  MakeImage(dir_ + "/b.img", {0, 1, 2, 3, 4, 5, 6, 7});
  const TwoPairs disks{
      false, {dir_ + "/a.img", dir_ + "/b.img"}, {dir_ + "/c.img", dir_ + "/d.img"}};
  for (const std::string& target : disks.targets)
    ASSERT_EQ(RunTool({"/usr/bin/truncate", "-s", std::to_string(kChunks * kChunk), target}), 0);
  for (const bool toTape : {true, false}) {
    SCOPED_TRACE(toTape ? "to tape" : "from tape");
    const std::string side = toTape ? "t2-d" : "r2-d", peer = toTape ? "a2-d" : "c2-d";
    twoworkers::Worker w;
    w.dir = dir_ + (toTape ? "/a" : "/c");
    auto tapeSide = [&](const std::vector<uint16_t>& ports) {
      PrimaryProtocol::Request r = TwoPairTapeSide(disks, side, toTape, ports, 0);
      (toTape ? r.mutable_target() : r.mutable_source())->set_bandwidth_limit(kLimit);
      return r;
    };
    std::vector<uint16_t> ports = {0, 0};
    std::unique_ptr<TapeJob> job;
    const auto began = std::chrono::steady_clock::now();
    if (toTape) {
      job.reset(new TapeJob(brief.port, tapeSide(ports)));
      ports = job->WaitPorts(2);
      ASSERT_EQ(ports.size(), 2u);
    }
    ASSERT_TRUE(w.Start(peer));
    EXPECT_EQ(w.service->Send(TwoPairWorkerJob(disks, peer, toTape, ports)), 0u);
    if (!toTape) {
      ports = ReadPorts(2, &w.records, [&](Record* r) {
        auto more = w.service->ReadRecords(1, 10000);
        if (more.empty()) return false;
        *r = more[0];
        return true;
      });
      ASSERT_EQ(ports.size(), 2u);
      job.reset(new TapeJob(brief.port, tapeSide(ports)));
    }
    w.Collect();
    EXPECT_EQ(w.Finish(), 14);
    job->Finish();
    // The first pair alone outlasts the idle time-out, and the second one waits for it.
    EXPECT_GT(std::chrono::steady_clock::now() - began, std::chrono::seconds(kIdleS));
    const std::string logs =
        w.Log(peer) + tapetest::ReadText(brief.dir + "/qm-logs/" + side + ".log");
    EXPECT_EQ(logs.find("Channel i/o timeout"), std::string::npos) << logs;
    for (uint32_t n = 0; n < 2; ++n) {
      EXPECT_EQ(job->Last(kFirstPair + n).first_status, 0) << n << logs;
      auto own = std::find_if(w.records.rbegin(), w.records.rend(),
                              [&](const Record& r) { return r.disk_id == kFirstPair + n; });
      ASSERT_NE(own, w.records.rend()) << n;
      EXPECT_EQ(own->first_status, 0) << n << logs;
      if (!toTape) {
        EXPECT_TRUE(Same(disks.sources[n], disks.targets[n])) << n << logs;
      }
    }
  }
}

// A cleanup of folder pairs read from tape drops each pair's packed base and its unpacked
// tables in the worker's base folder, keeps the bases of other pairs and sends no progress.
TEST_F(TapeJobEndToEnd, ACleanupOfFolderPairsDropsTheirBases) {
  const std::string base = std::string(FERRO_BINARY_DIR) + "/src/qm-base";
  mkdir(base.c_str(), 0700);
  const std::string tag = "tape-cleanup-" + std::to_string(getpid());
  const std::vector<std::string> ids = {tag + "-1", tag + "-2"};
  for (const std::string& id : ids) {
    std::ofstream(base + "/" + id) << "packed";
    for (const char* table : {"_new", "_old"}) {
      mkdir((base + "/" + id + table).c_str(), 0700);
      std::ofstream(base + "/" + id + table + "/000001.log") << "table";
    }
  }
  const std::string other = base + "/" + tag + "-other";
  std::ofstream(other) << "kept";
  PrimaryProtocol::Request cleanup = FolderTapeSide("x-clean", "f1", false, 9);
  cleanup.set_flags(kBackupModeCleanup);
  cleanup.mutable_folders(0)->set_id(ids[0]);
  *cleanup.add_folders() = cleanup.folders(0);
  cleanup.mutable_folders(1)->set_folder_id(2);
  cleanup.mutable_folders(1)->set_id(ids[1]);
  TapeJob job(tape.port, cleanup);
  job.Finish();
  EXPECT_TRUE(job.records.empty());
  struct stat st;
  for (const std::string& id : ids)
    for (const char* suffix : {"", "_new", "_old"})
      EXPECT_NE(0, lstat((base + "/" + id + suffix).c_str(), &st)) << id << suffix;
  EXPECT_EQ(0, lstat(other.c_str(), &st));
  unlink(other.c_str());
}
