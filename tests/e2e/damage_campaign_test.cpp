// Damage campaign: every road backs up, then one byte is flipped, a file cut short or two
// blocks swapped in what was stored (digest cache, differential base, cartridge) or, for
// encrypted blocks, in what travelled between the two workers (there also a genuine block
// replayed in another's place); the restore then fails with a
// code and never reports success over bytes that differ. Undamaged runs restore byte for byte
// (an encrypted folder on tape: its differential base rebuilt holds the tree's digests).
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "damage_relay.h"
#include "e2e_service.h"
#include "fbb/diff_base_manager.h"
#include "fbb/diff_table.h"
#include "fbb/file_metadata.h"
#include "fbb/stream/stream_harness.h"
#include "packet_relay.h"
#include "pipeline/cache_formats.h"
#include "pipeline/channel_client_connector.h"
#include "pipeline/channel_writer.h"
#include "platform/virtual_tape_format.h"
#include "tape/tape_worker.h"
#include "tape_road.h"
#include "worker/progress_reporter.h"
#include "worker/two_workers.h"

namespace {

using namespace e2e;
using namespace taperoad;
using fakesvc::Record;

constexpr uint32_t kRestoreKeepExisting = 2u << 20;
constexpr uint32_t kRestoreOverwrite = 3u << 20;

enum class Road {
  kLocalCopy,
  kChannelPlain,
  kChannelAes,
  kChannelSnappyAes,
  kFolder,
  kFolderAes,
  kDiskTape,
  kDiskAesTape,
  kFolderTape,
  kFolderPeer
};
using damage::Damage;
using damage::Relay;
// What a row must end in: success and equal bytes; a failure with a code; or either of a
// failure with a code and success with equal bytes (damage that only costs a resend).
enum class Expect { kIntact, kFails, kFailsOrIntact };
// Whole block packets rewritten between the workers, as one who holds the connection can.
enum class Forge {
  kNone,
  kEmptied,        // encrypted block: its flag cleared, payload dropped, stated length 0
  kZeroToData,     // a zero block's zero bit cleared
  kDataToZero,     // a data block's zero bit set, its payload kept
  kDataToZeroBare  // a data block's zero bit set, its payload dropped
};

struct Outcome {
  bool success = false;
  uint32_t code = 0;
  bool equal = false;
  bool damaged = true;  // the damage found its place
  std::string log;
};

int RunTool(const std::vector<std::string>& args) {
  fakesvc::Child child(args[0], std::vector<std::string>(args.begin() + 1, args.end()), "/");
  return child.Wait(60000);
}

bool Cmp(const std::string& a, const std::string& b) {
  return RunTool({"/usr/bin/cmp", "-s", a, b}) == 0;
}
bool SameTree(const std::string& a, const std::string& b) {
  return RunTool({"/usr/bin/diff", "-r", a, b}) == 0;
}

void MakeTree(const std::string& top) {
  fs::create_directories(top + "/a/b");
  fs::create_directories(top + "/empty dir");
  std::ofstream(top + "/a/b/empty").close();
  std::ofstream(top + "/a/blocks", std::ios::binary)
      << std::string(9000, 'b') << std::string(9000, 'c');
  std::mt19937_64 rng(77);
  std::string random(40000, '\0');
  for (char& ch : random) ch = char(rng());
  std::ofstream(top + "/random", std::ios::binary) << random;
  std::ofstream(top + "/a/small", std::ios::binary) << "small file";
}

// Records of a cartridge file: {offset of the length word, length} of every block.
std::vector<std::pair<size_t, uint32_t>> TapeBlocks(const std::string& cartridge) {
  std::vector<std::pair<size_t, uint32_t>> out;
  size_t at = tapeos::kVtapeHeadSize;
  while (at + 4 <= cartridge.size()) {
    uint32_t word;
    memcpy(&word, &cartridge[at], 4);
    if (word == tapeos::kVtapeFilemark) {
      at += 4;
      continue;
    }
    if (word > cartridge.size() - at - 4) break;
    out.push_back({at, word});
    at += 4 + word;
  }
  return out;
}

// The cartridge block that holds `needle`, or none.
const std::pair<size_t, uint32_t>* BlockWith(const std::string& cartridge,
                                             const std::vector<std::pair<size_t, uint32_t>>& blocks,
                                             const std::string& needle) {
  const size_t at = cartridge.find(needle);
  if (at == std::string::npos) return nullptr;
  for (const auto& b : blocks)
    if (at >= b.first + 4 && at + needle.size() <= b.first + 4 + b.second) return &b;
  return nullptr;
}

// Damages a cartridge where `first` is stored (and `second`, for a swap): a byte flipped in
// the middle of the block, the file cut in that block, or the two blocks' payloads swapped.
bool DamageCartridge(const std::string& path, Damage damage, const std::string& first,
                     const std::string& second) {
  std::string cartridge = ReadFile(path);
  const auto blocks = TapeBlocks(cartridge);
  const auto* a = BlockWith(cartridge, blocks, first);
  if (a == nullptr) return false;
  switch (damage) {
    case Damage::kFlip:
      cartridge[a->first + 4 + a->second / 2] ^= 0x20;
      break;
    case Damage::kTruncate:
      cartridge.resize(a->first + 4 + a->second / 2);
      break;
    case Damage::kSwap: {
      const auto* b = BlockWith(cartridge, blocks, second);
      if (b == nullptr || b == a || b->second != a->second) return false;
      std::string keep = cartridge.substr(a->first + 4, a->second);
      cartridge.replace(a->first + 4, a->second, cartridge, b->first + 4, b->second);
      cartridge.replace(b->first + 4, b->second, keep);
      break;
    }
    case Damage::kNone:
    case Damage::kStray:
    case Damage::kReplay:
      break;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(cartridge.data(), std::streamsize(cartridge.size()));
  return true;
}

// Whether the differential base `name` under `root` holds, for every file of the tree `top`,
// the SHA-512 of each of its blocks, and nothing else: what a base rebuilt from the tree's
// blocks as they were read holds. `why` tells the first difference.
bool BaseHolds(const std::string& root, const std::string& name, const std::string& top,
               std::string* why) {
  const size_t block = kFolderSectors * 512;
  std::map<std::string, std::vector<std::string>> want;  // path below top's parent -> digests
  const fs::path parent = fs::path(top).parent_path();
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    std::vector<std::string> digests;
    if (e.is_regular_file()) {
      const std::string bytes = ReadFile(e.path().string());
      for (size_t at = 0; at < bytes.size(); at += block) {
        unsigned char d[SHA512_DIGEST_LENGTH];
        SHA512(reinterpret_cast<const unsigned char*>(bytes.data() + at),
               std::min(block, bytes.size() - at), d);
        digests.emplace_back(reinterpret_cast<const char*>(d), sizeof d);
      }
    }
    want[fs::relative(e.path(), parent).string()] = digests;
  }
  fbb::DiffBaseTableManager manager(nullptr, root);
  size_t matched = 0;
  if (manager.Unpack(name) != 0) {
    *why = "no base to unpack";
  } else {
    fbb::DiffTable table(nullptr, manager.storage());
    const int rc = table.Open(manager.OldTablePath(name), fbb::kTableOpenExisting);
    if (rc != 0) {
      *why = "the base does not open (" + std::to_string(rc) + ")";
    } else {
      table.ForEach([&](const fbb::DiffTable::RecordView& r) {
        std::vector<fbb::DigestEntry> entries;
        if (fbb::DecodeDigestRecord(r.value, r.length, nullptr, &entries) != fbb::kDigestDecodeOk) {
          *why = "bad record of " + r.key;
          return 0;
        }
        std::vector<std::string> got;
        for (const auto& d : entries)
          got.emplace_back(reinterpret_cast<const char*>(d.digest.data()), d.length);
        std::string key = r.key;
        while (!key.empty() && key[0] == '/') key.erase(0, 1);
        const auto it = want.find(key);
        if (it == want.end()) {
          if (!got.empty() && why->empty()) *why = "a record of no file of the tree: " + r.key;
        } else if (it->second != got) {
          if (why->empty()) *why = "other digests for " + r.key;
        } else if (!got.empty()) {
          ++matched;
        }
        return 0;
      });
    }
  }
  manager.CleanupUnpacked(name);
  manager.DeleteOriginal(name);
  size_t files = 0;
  for (const auto& w : want) files += w.second.empty() ? 0 : 1;
  if (why->empty() && matched < files) *why = "files missing from the base";
  return why->empty();
}

Request FolderWorkerJob(const std::string& id, bool sender, bool aes, const std::string& path,
                        uint16_t port) {
  Request job;
  job.set_id(id);
  job.set_type(kJobCommand16);
  job.set_flags(kBackupModeCopy | (aes ? kFlagSourceEncryption : 0));
  job.set_token(kDataToken);
  auto* endpoint = sender ? job.mutable_source() : job.mutable_target();
  endpoint->mutable_raw()->set_type(kRawFolder);
  if (aes) Cipher(endpoint, 1);
  Peer(&job);
  auto* pair = job.add_folders();
  pair->set_folder_id(1);
  pair->set_id("pair1");
  pair->set_src_path(sender ? path : "folder-1");
  if (!sender) pair->set_dst_path(path);
  pair->set_block_sectors(kFolderSectors);
  pair->set_flags(port | (sender ? 0 : kRestoreOverwrite));
  return job;
}

// One block of a scripted folder stream.
streamtest::ScriptedBlock StreamBlock(uint8_t flags, const std::string& path, uint8_t kind,
                                      uint64_t size, uint64_t index, const std::string& data) {
  fbb::FileMetadata meta;
  meta.flags = flags;
  meta.path = path;
  meta.kind = kind;
  meta.size = size;
  meta.modified = 1600000000;
  streamtest::ScriptedBlock block;
  block.record = true;
  block.tag = fbb::EncodeFileMetadata(meta, true);
  block.index = index;
  block.data = data;
  return block;
}

const char* Name(Road r) {
  switch (r) {
    case Road::kLocalCopy:
      return "local disk copy";
    case Road::kChannelPlain:
      return "block channel";
    case Road::kChannelAes:
      return "block channel, AES";
    case Road::kChannelSnappyAes:
      return "block channel, snappy and AES";
    case Road::kFolder:
      return "folder";
    case Road::kFolderAes:
      return "folder, AES, on tape";
    case Road::kDiskTape:
      return "disk on tape";
    case Road::kDiskAesTape:
      return "disk, AES, on tape";
    case Road::kFolderTape:
      return "folder on tape";
    case Road::kFolderPeer:
      return "folder stream from a peer";
  }
  return "?";
}

const char* Name(Damage d) {
  switch (d) {
    case Damage::kNone:
      return "undamaged";
    case Damage::kFlip:
      return "one byte flipped";
    case Damage::kTruncate:
      return "cut short";
    case Damage::kSwap:
      return "two blocks swapped";
    case Damage::kReplay:
      return "a block replayed in another's place";
    case Damage::kStray:
      return "a stray record";
  }
  return "?";
}

const char* Name(Forge f) {
  switch (f) {
    case Forge::kNone:
      return "";
    case Forge::kEmptied:
      return ", encrypted block emptied";
    case Forge::kZeroToData:
      return ", zero block made a data block";
    case Forge::kDataToZero:
      return ", data block flagged zero";
    case Forge::kDataToZeroBare:
      return ", data block made a bare zero block";
  }
  return "?";
}

// Rewrites the first packet that fits the forgery; true when it did.
bool ForgePacket(Forge forge, damage::Packet* k) {
  namespace cf = channel_format;
  switch (forge) {
    case Forge::kEmptied:
      if (!(k->word & cf::kEncryptedBit) || k->payload.empty()) return false;
      k->word &= ~cf::kEncryptedBit;
      k->payload.clear();
      k->uncompressed = 0;
      return true;
    case Forge::kZeroToData:
      if (!k->Zero()) return false;
      k->word &= ~cf::kZeroBit;
      return true;
    case Forge::kDataToZero:
    case Forge::kDataToZeroBare:
      if (k->Zero() || k->payload.empty()) return false;
      k->word |= cf::kZeroBit;
      k->word &= ~(cf::kEncryptedBit | cf::kCompressionMask << cf::kCompressionShift);
      if (forge == Forge::kDataToZeroBare) k->payload.clear();
      return true;
    case Forge::kNone:
      break;
  }
  return false;
}

class DamageCampaign : public JobRoadE2E {
 protected:
  void SetUp() override {
    net::IgnoreSigpipe();
    JobRoadE2E::SetUp();
  }

  // A job through the service to its end; the final status.
  Status RunServiceJob(Request job) {
    mgmt::SignRequest(*key_, &job);
    if (job.proxies_size()) job.mutable_proxies(0)->set_token(job.token());
    mgmt::Client client;
    EXPECT_TRUE(Open(&client));
    EXPECT_EQ(client.Send(job), 0u);
    std::vector<Timed> got = Statuses(&client, 120);
    // The target side of a pair whose source failed before it connected waits for that
    // connection on its own; the row is about the status, so such a worker is only noted
    // (and stopped by the fixture).
    if (!WaitFor([&] { return Workers().empty(); }, 15000)) {
      std::string left = job.id() + ":";
      for (pid_t pid : Workers()) {
        std::string args = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(args.begin(), args.end(), '\0', ' ');
        left += " [" + args + "]";
      }
      RecordProperty("worker_left_after_status", left);
    }
    return got.empty() ? Status() : got.back().status;
  }
  // The job's code, else the first code of a disk; a failure without any shows as all ones.
  static void Take(const Status& s, Outcome* o) {
    o->success = s.state() == PrimaryProtocol::STATE_DONE;
    o->code = s.code();
    for (int i = 0; o->code == 0 && i < s.execution_stats().disks_size(); ++i)
      o->code = s.execution_stats().disks(i).code();
    if (!o->success && o->code == 0) o->code = ~0u;
  }
  std::string WorkerLogs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir_, ec))
      if (e.path().extension() == ".log")
        all += e.path().string() + ":\n" + ReadFile(e.path().string());
    return all;
  }

  // Mode 0x00 with the digest cache of a single worker: backup, damage the cache, change the
  // source, backup again, restore the backup image to a fresh one.
  Outcome LocalCopy(const std::string& row, Damage damage) {
    Outcome o;
    const std::string src = row + "/src.img", bak = row + "/bak.img", out = row + "/out.img";
    MakeImage(src, 12, 5);
    std::ofstream(bak).close();
    fs::resize_file(bak, 12u << 20);
    Request job = DiskJob("dc-local", src, bak, false, 0);
    job.set_flags(0);
    Status s = RunServiceJob(job);
    if (s.state() != PrimaryProtocol::STATE_DONE) {
      Take(s, &o);
      return o;
    }
    const std::string cache = prog_ + "/qm-base/disk1";
    std::string bytes = ReadFile(cache);
    const size_t entry = digest_cache::kHeaderBytes, entry2 = entry + digest_cache::kEntryBytes;
    if (bytes.size() < entry2 + digest_cache::kEntryBytes) return o;
    if (damage == Damage::kFlip) bytes[entry + 8 + 10] ^= 0x01;
    if (damage == Damage::kTruncate) bytes.resize(entry2 + digest_cache::kEntryBytes / 2);
    if (damage == Damage::kSwap)
      for (size_t i = 8; i < digest_cache::kEntryBytes; ++i)
        std::swap(bytes[entry + i], bytes[entry2 + i]);
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << bytes;
    {
      std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      f << "changed after the first backup";
    }
    s = RunServiceJob(job);
    if (s.state() == PrimaryProtocol::STATE_DONE) {
      std::ofstream(out).close();
      fs::resize_file(out, 12u << 20);
      Request restore = DiskJob("dc-local-restore", bak, out, false, 0);
      restore.set_flags(kBackupModeCopy);
      fs::remove(prog_ + "/qm-base/disk1");
      s = RunServiceJob(restore);
    }
    Take(s, &o);
    o.equal = Cmp(src, out);
    o.log = WorkerLogs();
    fs::remove(cache);
    return o;
  }

  // Folder backup against its differential base through the service; the base is damaged
  // between a first and a second run.
  Outcome Folder(const std::string& row, Damage damage) {
    Outcome o;
    const std::string src = row + "/src/top", dst = row + "/dst";
    MakeTree(src);
    fs::create_directories(dst);
    mgmt::DiskJobOptions opt;
    opt.id = "dc-folder";
    opt.flags = 0;
    opt.selfProxyPort = port_;
    Request job = mgmt::MakeDiskJob(opt, nullptr);
    job.clear_disks();
    job.set_flags(0);
    job.mutable_source()->mutable_raw()->set_type(kRawFolder);
    job.mutable_target()->mutable_raw()->set_type(kRawFolder);
    auto* pair = job.add_folders();
    pair->set_folder_id(1);
    pair->set_id("pair1");
    pair->set_src_path(src);
    pair->set_dst_path(dst);
    pair->set_flags(kRestoreOverwrite);
    pair->set_block_sectors(kFolderSectors);
    Status s = RunServiceJob(job);
    if (s.state() != PrimaryProtocol::STATE_DONE) {
      Take(s, &o);
      return o;
    }
    const std::string base = prog_ + "/qm-base/pair1";
    std::string bytes = ReadFile(base);
    if (bytes.size() < 2048) return o;
    if (damage == Damage::kFlip) {
      // A byte of the packed table, past the first tar header.
      bytes[bytes.size() / 2] ^= 0x01;
    } else if (damage == Damage::kTruncate) {
      bytes.resize(bytes.size() / 2);
    } else if (damage == Damage::kSwap) {
      std::swap_ranges(bytes.begin() + 512, bytes.begin() + 1024, bytes.begin() + 1024);
    }
    std::ofstream(base, std::ios::binary | std::ios::trunc) << bytes;
    std::ofstream(src + "/a/small", std::ios::binary | std::ios::trunc) << "small file, changed";
    s = RunServiceJob(job);
    Take(s, &o);
    o.equal = SameTree(src, dst + "/top");
    o.log = WorkerLogs();
    fs::remove_all(base);
    return o;
  }

  // A folder stream sent by this test over the block channel to a real target worker that
  // restores in place: a file "A", then a folder "F" the target holds with a file "F/A", and
  // for the damage a record that ends an item while none is open. Only what the stream names
  // may change.
  Outcome FolderPeer(const std::string& row, Damage damage) {
    Outcome o;
    const std::string dst = row + "/dst";
    fs::create_directories(dst + "/F");
    std::ofstream(dst + "/F/A") << "kept";
    twoworkers::Worker c;
    c.dir = row + "/c";
    fs::create_directories(c.dir + "/qm-logs");
    EXPECT_TRUE(c.Start("c-p"));
    Request job = FolderWorkerJob("c-p", false, false, dst, 0);
    job.mutable_folders(0)->set_flags(kRestoreKeepExisting);
    EXPECT_EQ(c.service->Send(job), 0u);
    const uint16_t port = c.WaitPort();
    EXPECT_NE(port, 0);
    c.Collect();
    const uint8_t file = fbb::kMetaKindFile, folder = fbb::kMetaKindFolder;
    std::vector<streamtest::ScriptedBlock> stream = {
        StreamBlock(0x02, "A", file, 1, 0, "a"), StreamBlock(0x06, "A", file, 1, 1, ""),
        StreamBlock(0x02, "F", folder, 0, 0, ""), StreamBlock(0x06, "F", folder, 0, 1, "")};
    if (damage == Damage::kStray) stream.push_back(StreamBlock(0x05, "A", file, 0, 1, ""));
    DiskProgress sent;
    auto context = streamtest::SmallContext();
    context->progress = &sent;
    auto* source = new streamtest::ScriptedSource(context, stream);
    auto* client = new ClientConnector(context, nullptr, kBufferModeLeave, "127.0.0.1", port, false,
                                       std::string());
    client->SetToken(kDataToken, strlen(kDataToken));
    auto* writer = new ChannelWriter(context, client, 0, 1);
    writer->AddMetadataName(fbb::kFileMetadataTag);
    source->SetNext(writer);
    const bool sent_ok = streamtest::RunChain(context, source);
    c.Finish();
    const Record got = c.records.empty() ? Record() : c.records.back();
    o.success = sent_ok && !c.records.empty() && got.first_status == 0;
    o.code = got.first_status != 0 ? got.first_status : sent.FirstError();
    o.equal = ReadFile(dst + "/F/A") == "kept" && ReadFile(dst + "/A") == "a";
    o.log = c.Log("c-p");
    return o;
  }

  // Two workers over the block channel through a relay that damages what is sent.
  Outcome Channel(const std::string& row, Damage damage, bool snappy, bool aes = true,
                  Forge forge = Forge::kNone) {
    Outcome o;
    const std::string src = row + "/a.img", dst = row + "/b.img";
    MakeDisk(src, 3);
    // Old bytes on the target: the zero chunk must replace them too.
    std::ofstream(dst, std::ios::binary | std::ios::trunc) << std::string(kChunks * kChunk, '\xFF');
    const uint32_t flags = kBackupModeCopy | (snappy ? kFlagCompress : 0);
    twoworkers::Worker sender, receiver;
    sender.dir = row + "/sender";
    receiver.dir = row + "/receiver";
    for (const std::string& d : {sender.dir, receiver.dir}) fs::create_directories(d + "/qm-logs");
    EXPECT_TRUE(receiver.Start("dc-b"));
    EXPECT_EQ(receiver.service->Send(DiskWorkerJob("dc-b", false, flags, aes, dst, 0)), 0u);
    const uint16_t port = receiver.WaitPort();
    EXPECT_NE(port, 0);
    receiver.Collect();
    {
      Relay relay(port, damage, 2048);
      bool forged = false;
      damage::PacketRelay packets(
          port, [&](damage::Packet* k) { return !forged && (forged = ForgePacket(forge, k)); });
      const uint16_t via = forge == Forge::kNone ? relay.Port() : packets.Port();
      EXPECT_TRUE(sender.Start("dc-a"));
      EXPECT_EQ(sender.service->Send(DiskWorkerJob("dc-a", true, flags, aes, src, via)), 0u);
      sender.Collect();
      sender.Finish();
      receiver.Finish();
      if (forge != Forge::kNone) o.damaged = packets.Edited();
      if (damage == Damage::kReplay) o.damaged = relay.Replayed() > 0;
    }
    const Record got = receiver.records.empty() ? Record() : receiver.records.back();
    const Record sent = sender.records.empty() ? Record() : sender.records.back();
    o.success = !receiver.records.empty() && got.first_status == 0 && sent.first_status == 0;
    o.code = got.first_status != 0 ? got.first_status : sent.first_status;
    if (o.success) {
      // The zero chunk is skipped at the source; the receiver wrote the three others.
      EXPECT_EQ(sent.done, kChunks * kChunkSectors);
      EXPECT_EQ(sent.transferred, (kChunks - 1) * kChunkSectors);
      EXPECT_EQ(got.done, (kChunks - 1) * kChunkSectors);
    }
    o.equal = Cmp(src, dst);
    o.log = sender.Log("dc-a") + receiver.Log("dc-b");
    return o;
  }

  // A disk or a folder from a worker onto a virtual cartridge, the cartridge damaged, then
  // restored from it by another worker.
  Outcome Tape(const std::string& row, Damage damage, bool folder, bool aes) {
    Outcome o;
    tapeworker::TapeWorker tape(kTapeState);
    EXPECT_NE(tape.port, 0);
    Request init = tapeworker::Command(kInitEndpointCommand, "init-1");
    init.mutable_target()->mutable_repository()->set_number_2(tapeworker::kFormat);
    EXPECT_EQ(tape.Ask(init).state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(tape.Ask(tapeworker::Store("b1", "rp-b1", 0)).state(), PrimaryProtocol::STATE_DONE);
    const std::string src = folder ? row + "/src/top" : row + "/a.img";
    const std::string dst = folder ? row + "/dst" : row + "/c.img";
    if (folder) {
      MakeTree(src);
      fs::create_directories(dst);
    } else {
      MakeDisk(src, 11);
      RunTool({"/usr/bin/truncate", "-s", std::to_string(kChunks * kChunk), dst});
    }
    twoworkers::Worker a, c;
    a.dir = row + "/a";
    c.dir = row + "/c";
    for (const std::string& d : {a.dir, c.dir}) fs::create_directories(d + "/qm-logs");
    {
      TapeJob store(tape.port, TapeSide("t-b1", "b1", folder, aes, true, 0));
      const uint16_t port = store.WaitPort();
      EXPECT_NE(port, 0);
      EXPECT_TRUE(a.Start("a-b1"));
      EXPECT_EQ(a.service->Send(folder ? FolderWorkerJob("a-b1", true, aes, src, port)
                                       : DiskWorkerJob("a-b1", true, 0, aes, src, port)),
                0u);
      a.Collect();
      a.Finish();
      const Record stored = store.Finish();
      o.log = a.Log("a-b1") + ReadFile(tape.dir + "/qm-logs/t-b1.log");
      if (stored.first_status != 0) {
        o.code = stored.first_status;
        return o;
      }
    }
    const std::string cartridge = tape.dir + "/qm-tape/lib/TAPE01.vtape";
    if (damage != Damage::kNone) {
      // Where the data lies on the cartridge: found by its clear bytes, or for encrypted
      // blocks the block of the first and third block's ciphertext, found by position.
      std::string first, second;
      if (aes) {
        const std::string bytes = ReadFile(cartridge);
        const auto blocks = TapeBlocks(bytes);
        if (blocks.size() < 6) return o;
        first = bytes.substr(blocks[blocks.size() / 2].first + 4, 64);
        second = bytes.substr(blocks[blocks.size() / 2 + 1].first + 4, 64);
      } else if (folder) {
        first = std::string(512, 'b');
        second = std::string(512, 'c');
      } else {
        const std::string disk = ReadFile(src);
        first = disk.substr(8192, 256);
        second = disk.substr(3 * kChunk + 8192, 256);
      }
      o.damaged = DamageCartridge(cartridge, damage, first, second);
      if (!o.damaged) return o;
    }
    if (folder && aes) {
      // A folder target writes clear blocks only and has no decryptor: an encrypted folder on
      // tape comes back decrypted only where the tape worker rebuilds the folder's differential
      // base from it, under the source endpoint's keys. The rebuilt digests stand for the bytes.
      // Bases lie beside the program, here the build's own `qm`: a name of this run's own.
      const std::string base = "dc-aes-" + std::to_string(getpid());
      const std::string programs = fs::path(tapeworker::kQm).parent_path().string();
      Request rebuild = TapeSide("r-b1", "b1", folder, aes, false, 0);
      rebuild.set_flags(kFlagSourceEncryption | kBackupModeDigestOnly);
      rebuild.mutable_folders(0)->set_id(base);
      Cipher(rebuild.mutable_source(), 1);
      TapeJob read(tape.port, rebuild);
      const Record last = read.Finish();
      o.success = read.Answered() && last.first_status == 0;
      o.code = read.Answered() ? last.first_status : ~0u;
      std::string why;
      o.equal = BaseHolds(programs, base, src, &why);
      o.log += ReadFile(tape.dir + "/qm-logs/r-b1.log") +
               "base: " + (why.empty() ? "as the tree" : why) + "\n";
      return o;
    }
    EXPECT_TRUE(c.Start("c-b1"));
    EXPECT_EQ(c.service->Send(folder ? FolderWorkerJob("c-b1", false, aes, dst, 0)
                                     : DiskWorkerJob("c-b1", false, kBackupModeCopy, aes, dst, 0)),
              0u);
    const uint16_t port = c.WaitPort();
    EXPECT_NE(port, 0);
    c.Collect();
    TapeJob read(tape.port, TapeSide("r-b1", "b1", folder, aes, false, port));
    const Record last = read.Finish();
    c.Finish();
    const Record got = c.records.empty() ? Record() : c.records.back();
    o.success = !c.records.empty() && last.first_status == 0 && got.first_status == 0;
    o.code = last.first_status != 0 ? last.first_status : got.first_status;
    o.equal = folder ? SameTree(src, dst + "/top") : Cmp(src, dst);
    o.log += c.Log("c-b1") + ReadFile(tape.dir + "/qm-logs/r-b1.log");
    return o;
  }
};

struct DamageCase {
  Road road;
  Damage damage;
  Expect expect;
  Forge forge = Forge::kNone;
};

const DamageCase kCases[] = {
    // The digest cache only saves sends: a damaged one costs a resend or fails the run.
    {Road::kLocalCopy, Damage::kNone, Expect::kIntact},
    {Road::kLocalCopy, Damage::kFlip, Expect::kFailsOrIntact},
    {Road::kLocalCopy, Damage::kTruncate, Expect::kFailsOrIntact},
    {Road::kLocalCopy, Damage::kSwap, Expect::kFailsOrIntact},
    // What travels encrypted carries its check tag, and its place in the tag: no place is
    // taken twice.
    {Road::kChannelAes, Damage::kNone, Expect::kIntact},
    {Road::kChannelAes, Damage::kFlip, Expect::kFails},
    {Road::kChannelAes, Damage::kTruncate, Expect::kFails},
    {Road::kChannelAes, Damage::kNone, Expect::kFails, Forge::kEmptied},
    // A zero block travels as a header with the zero bit; encrypted, with a check of its own.
    {Road::kChannelPlain, Damage::kNone, Expect::kIntact},
    {Road::kChannelPlain, Damage::kNone, Expect::kFails, Forge::kZeroToData},
    {Road::kChannelPlain, Damage::kNone, Expect::kFails, Forge::kDataToZero},
    {Road::kChannelAes, Damage::kNone, Expect::kFails, Forge::kZeroToData},
    {Road::kChannelAes, Damage::kNone, Expect::kFails, Forge::kDataToZero},
    {Road::kChannelAes, Damage::kNone, Expect::kFails, Forge::kDataToZeroBare},
    {Road::kChannelSnappyAes, Damage::kNone, Expect::kFails, Forge::kDataToZeroBare},
    {Road::kChannelAes, Damage::kReplay, Expect::kFails},
    {Road::kChannelSnappyAes, Damage::kNone, Expect::kIntact},
    {Road::kChannelSnappyAes, Damage::kFlip, Expect::kFails},
    {Road::kChannelSnappyAes, Damage::kTruncate, Expect::kFails},
    // The differential base of a folder only saves sends as well.
    {Road::kFolder, Damage::kNone, Expect::kIntact},
    {Road::kFolder, Damage::kFlip, Expect::kFailsOrIntact},
    {Road::kFolder, Damage::kTruncate, Expect::kFailsOrIntact},
    {Road::kFolder, Damage::kSwap, Expect::kFailsOrIntact},
    // A cartridge holds every block's digest (and tag, when encrypted).
    {Road::kDiskTape, Damage::kNone, Expect::kIntact},
    {Road::kDiskTape, Damage::kFlip, Expect::kFails},
    {Road::kDiskTape, Damage::kTruncate, Expect::kFails},
    {Road::kDiskTape, Damage::kSwap, Expect::kFails},
    {Road::kDiskAesTape, Damage::kNone, Expect::kIntact},
    {Road::kDiskAesTape, Damage::kFlip, Expect::kFails},
    {Road::kDiskAesTape, Damage::kSwap, Expect::kFails},
    {Road::kFolderTape, Damage::kNone, Expect::kIntact},
    {Road::kFolderTape, Damage::kFlip, Expect::kFails},
    {Road::kFolderTape, Damage::kTruncate, Expect::kFails},
    {Road::kFolderTape, Damage::kSwap, Expect::kFails},
    {Road::kFolderAes, Damage::kNone, Expect::kIntact},
    {Road::kFolderAes, Damage::kFlip, Expect::kFails},
    {Road::kFolderAes, Damage::kSwap, Expect::kFails},
    // A restore stream is outside input: a record that belongs to no item is refused.
    {Road::kFolderPeer, Damage::kNone, Expect::kIntact},
    {Road::kFolderPeer, Damage::kStray, Expect::kFails},
};

// A forged row names its forgery in place of the byte damage.
std::string What(const DamageCase& c) {
  return std::string(Name(c.road)) + ", " + (c.forge == Forge::kNone ? Name(c.damage) : "") +
         (c.forge == Forge::kNone ? "" : Name(c.forge) + 2);
}

void PrintTo(const DamageCase& c, std::ostream* os) { *os << What(c); }

std::string CaseName(const ::testing::TestParamInfo<DamageCase>& info) {
  std::string name = What(info.param);
  std::string out;
  bool upper = true;
  for (char ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) {
      upper = true;
      continue;
    }
    out += upper ? char(toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return out;
}

class DamageCampaignRow : public DamageCampaign,
                          public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageCampaignRow, DamagedFailsWithACodeIntactRestoresByteForByte) {
  const DamageCase& c = GetParam();
  const std::string what = What(c);
  const std::string row = dir_ + "/row";
  fs::create_directories(row);
  Outcome o;
  switch (c.road) {
    case Road::kLocalCopy:
      o = LocalCopy(row, c.damage);
      break;
    case Road::kChannelPlain:
      o = Channel(row, c.damage, false, false, c.forge);
      break;
    case Road::kChannelAes:
      o = Channel(row, c.damage, false, true, c.forge);
      break;
    case Road::kChannelSnappyAes:
      o = Channel(row, c.damage, true, true, c.forge);
      break;
    case Road::kFolder:
      o = Folder(row, c.damage);
      break;
    case Road::kFolderAes:
      o = Tape(row, c.damage, true, true);
      break;
    case Road::kDiskTape:
      o = Tape(row, c.damage, false, false);
      break;
    case Road::kDiskAesTape:
      o = Tape(row, c.damage, false, true);
      break;
    case Road::kFolderTape:
      o = Tape(row, c.damage, true, false);
      break;
    case Road::kFolderPeer:
      o = FolderPeer(row, c.damage);
      break;
  }
  ASSERT_TRUE(o.damaged) << "the damage found no place to go";
  const std::string seen = what + ": " + (o.success ? "success" : "failure") + " code " +
                           std::to_string(o.code) + (o.equal ? ", equal" : ", different");
  RecordProperty("outcome", seen);
  const std::string tail = o.log.size() > 4000 ? o.log.substr(o.log.size() - 4000) : o.log;
  // Never success over bytes that differ.
  EXPECT_FALSE(o.success && !o.equal) << seen;
  switch (c.expect) {
    case Expect::kIntact:
      EXPECT_TRUE(o.success && o.equal) << seen << "\n" << tail;
      break;
    case Expect::kFails:
      EXPECT_TRUE(!o.success && o.code != 0) << seen;
      break;
    case Expect::kFailsOrIntact:
      EXPECT_TRUE(o.success ? o.equal : o.code != 0) << seen;
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, DamageCampaignRow, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
