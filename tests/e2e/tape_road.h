// The tape road driven by stand-in services: the real `qm` in tape mode and real `qm -r`
// workers, their requests, and a sample disk of four 1 MiB chunks.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "primary_constants.h"
#include "tape/tape_worker.h"
#include "worker/fake_service.h"

namespace taperoad {

using fakesvc::Record;
using PrimaryProtocol::Request;

// Builds matching requests for the two ends of a transfer and follows the tape end's progress. For
// a backup, the tape job starts first and WaitPort yields the data port that goes into the disk
// worker's request. For a restore, the disk worker listens first and its port goes into the tape
// side's request. Both ends must agree on token, disk id, size and block size, which is why they
// share these constants.
inline constexpr uint64_t kChunk = 1ull << 20;  // block size of the worker-driven roads
inline constexpr uint32_t kChunkSectors = kChunk / 512;
inline constexpr uint64_t kChunks = 4;
// Lies above the low 16 bits, so it can share the pair's flags with a port: 40000 (0x9C40) becomes
// 0x409C40.
inline constexpr uint32_t kPairEncrypted = 0x400000;
inline constexpr uint32_t kFolderSectors = 8;  // 4 KiB blocks
inline const char kDataToken[] = "damage-campaign-token";
inline const char kMasterKey[] = "a-master-key-of-at-least-forty-two-characters";
inline constexpr char kTapeState[] = "cartridge TAPE01 67108864 0\ndrive Tape0 TAPE01\n";

// Random, zero, text and random chunks.
inline void MakeDisk(const std::string& path, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(kChunks * kChunk, '\0');
  // Chunk 1 is never written and so keeps its initial zeros.
  for (uint64_t c : {0ull, 3ull})
    for (size_t at = c * kChunk; at < (c + 1) * kChunk; at += 8) {
      const uint64_t v = rng();
      memcpy(&data[at], &v, 8);
    }
  const std::string line = "a line of text in the third chunk\n";
  // Copies whole lines only, so the text cannot spill into the random chunk 3. At 34 bytes a line,
  // 30840 fit and the last 16 bytes stay zero.
  for (size_t at = 2 * kChunk; at + line.size() <= 3 * kChunk; at += line.size())
    memcpy(&data[at], line.data(), line.size());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), std::streamsize(data.size()));
}

// One tape job on its own connection to the tape worker: its progress records.
class TapeJob {
 public:
  TapeJob(uint16_t port, const Request& job) {
    if (net::ConnectTcp("127.0.0.1", port, tapeworker::kWaitMs, &fd_) != 0) return;
    channel_.reset(new SocketChannel(fd_));
    channel_->SetDrainLimit(0);
    // Stays false when connecting or sending fails, which makes WaitPort return 0 at once.
    sent_ = SendRequest(channel_.get(), job) == 0;
  }
  // Reads one record at a time, at most 50, until one names a nonzero data port. A short read
  // gives 0, so callers treat 0 as failure. Call it before Finish, which consumes the rest of the
  // stream.
  uint16_t WaitPort() {
    for (int i = 0; sent_ && i < 50; ++i) {
      auto bytes = fakesvc::ReadBytes(fd_, progress_record::kSize, 10000);
      if (bytes.size() < progress_record::kSize) return 0;
      records_.push_back(fakesvc::Decode(bytes.data()));
      if (records_.back().data_port != 0) return records_.back().data_port;
    }
    return 0;
  }
  // Reads nothing itself: it turns true only once WaitPort or Finish has stored a record.
  bool Answered() const { return !records_.empty(); }
  Record Finish() {
    auto bytes = fakesvc::ReadBytes(fd_, SIZE_MAX, 60000);
    // Drops an incomplete record at the end. If nothing more arrived, the result is the last
    // record WaitPort stored, or a default one if there was none.
    for (size_t at = 0; at + progress_record::kSize <= bytes.size(); at += progress_record::kSize)
      records_.push_back(fakesvc::Decode(bytes.data() + at));
    return records_.empty() ? Record() : records_.back();
  }

 private:
  std::unique_ptr<SocketChannel> channel_;
  int fd_ = -1;
  bool sent_ = false;
  std::vector<Record> records_;
};

// Both ends get the same secrets when given the same id, since the disk token is derived from it:
// 5 gives "disk-token-5". Callers may replace the backup token afterwards to make a mismatch.
inline void Cipher(PrimaryProtocol::Request_Endpoint* endpoint, uint32_t id) {
  auto* cipher = endpoint->mutable_cipher_params();
  cipher->set_master_key(kMasterKey);
  cipher->set_backup_token("backup-7");
  auto* token = cipher->add_disk_tokens();
  token->set_disk_id(id);
  token->set_token("disk-token-" + std::to_string(id));
}

inline void Peer(Request* job) {
  auto* peer = job->add_proxies();
  peer->set_host("127.0.0.1");
  // A fixed number: the port obtained at run time travels in the pair's flags instead.
  peer->set_port(9);
  peer->set_token(kDataToken);
}

// A worker's side of a disk job over the block channel: reads `path` or writes it.
inline Request DiskWorkerJob(const std::string& id, bool sender, uint32_t flags, bool aes,
                             const std::string& path, uint16_t port) {
  Request job;
  job.set_id(id);
  job.set_type(kJobCommand16);
  job.set_flags(flags | (aes ? kFlagSourceEncryption : 0));
  job.set_token(kDataToken);
  auto* endpoint = sender ? job.mutable_source() : job.mutable_target();
  endpoint->mutable_raw()->set_type(0);
  // The id must equal the pair's disk_id below, so that the disk token belongs to this disk.
  if (aes) Cipher(endpoint, 5);
  Peer(&job);
  auto* pair = job.add_disks();
  pair->set_disk_id(5);
  pair->set_name("disk5");
  pair->set_source_device(sender ? path : "-");
  if (!sender) pair->set_target_device(path);
  pair->set_size(kChunks * kChunk);
  pair->set_block_sectors(kChunkSectors);
  // A sender gets the port of the waiting tape side. A receiver is given 0 and reports its own
  // port in its records.
  pair->set_flags(port);
  return job;
}

// The tape side: type 19 stores a disk or a folder, type 18 reads it back.
inline Request TapeSide(const std::string& id, const std::string& backup, bool folder, bool aes,
                        bool to_tape, uint16_t port) {
  Request job =
      tapeworker::Command(to_tape ? kJobCommand19 : kJobCommand18, id,
                          (aes ? kFlagSourceEncryption : 0) | (to_tape ? 0 : kBackupModeCopy));
  job.set_token(kDataToken);
  auto* info = job.mutable_target()->mutable_backup_info();
  info->set_backup_id(backup);
  info->add_recovery_point_ids("rp-" + backup);
  // The backup info is filled in on the target, which suits storing. Reading back makes the tape
  // the source, so the swap moves it there and leaves the target empty.
  if (!to_tape) job.mutable_source()->Swap(job.mutable_target());
  Peer(&job);
  // Marks the pair only when reading back. The tape side gets no cipher parameters here, just
  // flags; the keys go to the disk worker.
  const uint32_t encrypted = aes && !to_tape ? kPairEncrypted : 0;
  if (folder) {
    auto* pair = job.add_folders();
    pair->set_folder_id(1);
    pair->set_id("pair1");
    pair->set_src_path("folder-1");
    pair->set_dst_path("folder-1");
    pair->set_number_11(64);
    pair->set_block_sectors(kFolderSectors);
    pair->set_flags(port | encrypted);
  } else {
    auto* pair = job.add_disks();
    pair->set_disk_id(5);
    pair->set_name("disk5");
    pair->set_source_device("disk-5");
    pair->set_target_device("disk-5");
    pair->set_size(kChunks * kChunk);
    pair->set_block_sectors(kChunkSectors);
    pair->set_flags(port | encrypted);
  }
  return job;
}

}  // namespace taperoad
