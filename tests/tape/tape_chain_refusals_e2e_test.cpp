// Tape jobs whose requests lack what their chains' cipher stages need, sent to
// the real `qm` in tape mode: each is refused before any stage runs, with the
// builder's own line in the process log and a failure code on the pair.
#include <gtest/gtest.h>

#include <functional>

#include "e2e/tape_road.h"
#include "message_fields.h"
#include "pipeline/chain_status.h"
#include "primary_constants.h"
#include "tape_worker.h"

namespace {

using namespace tapeworker;
using PrimaryProtocol::Request;

constexpr uint32_t kPair = 5;

// A disk or folder job of `type` on drive Tape0; `tapeIsSource`: the tape is
// read (front chain), else written (back chain).
Request Job(const std::string& id, uint32_t type, bool tapeIsSource, bool folder, uint32_t flags,
            bool encryptedPair) {
  Request job = Command(type, id, flags);
  job.set_token(taperoad::kDataToken);
  PrimaryProtocol::Request_BackupInfo* info = job.mutable_target()->mutable_backup_info();
  info->set_backup_id("b1");
  info->add_recovery_point_ids("rp-b1");
  taperoad::Cipher(job.mutable_target(), kPair);
  if (tapeIsSource) job.mutable_source()->Swap(job.mutable_target());
  taperoad::Peer(&job);
  const uint32_t pairFlags = encryptedPair ? taperoad::kPairEncrypted : 0;
  if (folder) {
    auto* pair = job.add_folders();
    pair->set_folder_id(kPair);
    pair->set_id("pair5");
    pair->set_src_path("folder-5");
    pair->set_dst_path("folder-5");
    SetFolderItemCount(pair, 4);
    pair->set_block_sectors(taperoad::kFolderSectors);
    pair->set_flags(pairFlags);
  } else {
    auto* pair = job.add_disks();
    pair->set_disk_id(kPair);
    pair->set_name("disk5");
    pair->set_source_device("disk-5");
    pair->set_target_device("disk-5");
    pair->set_size(taperoad::kChunks * taperoad::kChunk);
    pair->set_block_sectors(taperoad::kChunkSectors);
    pair->set_flags(pairFlags);
  }
  return job;
}

using Edit = std::function<void(PrimaryProtocol::Request_Endpoint*)>;

void NoMasterKey(PrimaryProtocol::Request_Endpoint* e) { e->clear_cipher_params(); }
void NoBackupToken(PrimaryProtocol::Request_Endpoint* e) {
  e->mutable_cipher_params()->clear_backup_token();
}
void NoDiskToken(PrimaryProtocol::Request_Endpoint* e) {
  e->mutable_cipher_params()->mutable_disk_tokens(0)->set_disk_id(kPair + 1);
}
void NoBackupId(PrimaryProtocol::Request_Endpoint* e) {
  e->mutable_backup_info()->clear_backup_id();
}

}  // namespace

TEST(TapeChainRefusals, ARequestWithoutTheKeysItsStagesNeedIsRefused) {
  TapeWorker w(taperoad::kTapeState);
  ASSERT_NE(w.port, 0);
  PrimaryProtocol::Request init = Command(kInitEndpointCommand, "init-1");
  SetRepositoryFormatWord(init.mutable_target()->mutable_repository(), kFormat);
  ASSERT_EQ(w.Ask(init).state(), PrimaryProtocol::STATE_DONE);

  // Front chains: a type-19 read that encrypts (or re-encrypts) for the channel,
  // and a type-18 digest rebuild that decrypts. Back chains: a type-19 write
  // that re-encrypts under the backup's id before the tape.
  const uint32_t sendEncrypted = kFlagSourceEncryption | kBackupModeCopy;
  const uint32_t reencrypt = kFlagSourceEncryption | kFlagReencryptOnTarget;
  const uint32_t rebuild = kFlagSourceEncryption | kBackupModeDigestOnly;
  const struct Case {
    const char* what;
    uint32_t type;
    bool tapeIsSource;
    uint32_t flags;
    bool encryptedPair;
    Edit edit;
    const char* line;  // after "TapeJobHandler.Build" and the folder word
    uint16_t code;
  } cases[] = {
      {"front, plain pair to decrypt", kJobCommand18, true, rebuild, false, nullptr,
       "Chain: invalid request...", kStatusBadRequest},
      {"front, no master key", kJobCommand19, true, sendEncrypted, false, NoMasterKey,
       "Chain: request does not contain a valid cipher-masterkey...", kStatusBadRequest},
      {"front, no backup token", kJobCommand19, true, sendEncrypted, false, NoBackupToken,
       "Chain: request does not contain a backup token...", kStatusBadRequest},
      {"front, no disk token", kJobCommand19, true, sendEncrypted, false, NoDiskToken,
       "Chain: request does not contain a disk token...", kStatusBadRequest},
      {"front, no source backup id", kJobCommand19, true, sendEncrypted, true, NoBackupId,
       "Chain: source backup id is empty...", 1},
      {"back, no master key", kJobCommand19, false, reencrypt, false, NoMasterKey,
       "Chain: request does not contain a valid cipher-masterkey...", 1},
      {"back, no backup token", kJobCommand19, false, reencrypt, false, NoBackupToken,
       "Chain: request does not contain a backup token...", 1},
      {"back, no disk token", kJobCommand19, false, reencrypt, false, NoDiskToken,
       "Chain: request does not contain a disk token...", 1},
      {"back, no target backup id", kJobCommand19, false, reencrypt, false, NoBackupId,
       "Chain: target backup id is empty...", 1},
  };
  int n = 0;
  for (bool folder : {false, true}) {
    for (const Case& c : cases) {
      const std::string id = "refused-" + std::to_string(++n);
      SCOPED_TRACE(std::string(folder ? "folder " : "disk ") + c.what);
      Request job = Job(id, c.type, c.tapeIsSource, folder, c.flags, c.encryptedPair);
      if (c.edit) c.edit(c.tapeIsSource ? job.mutable_source() : job.mutable_target());
      taperoad::TapeJob tapeJob(w.port, job);
      const fakesvc::Record last = tapeJob.Finish();
      EXPECT_EQ(last.disk_id, kPair);
      EXPECT_EQ(last.first_status, c.code);
      const std::string line = std::string("TapeJobHandler.Build") + (folder ? "Folder" : "") +
                               (c.tapeIsSource ? "Frontend" : "Backend") + c.line;
      EXPECT_NE(tapetest::ReadText(w.dir + "/qm-logs/tape-w1.log").find(line), std::string::npos)
          << line;
    }
  }
}
