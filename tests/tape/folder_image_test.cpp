// A folder tree stored on a virtual cartridge as a folder image and restored
// from it: the tree comes back equal, metadata records that cross packages
// read back whole, an empty folder gives an empty image, damage is caught.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "common/spawned_tool.h"
#include "fbb/backup_strategy.h"
#include "fbb/fbb_test_util.h"
#include "fbb/file_metadata.h"
#include "fbb/storage_fs.h"
#include "fbb/stream/file_diff_filter.h"
#include "fbb/stream/file_stream_reader.h"
#include "fbb/stream/folder_writer.h"
#include "fbb/stream/stream_harness.h"
#include "pipeline/digest_stages.h"
#include "pipeline/encryption_stages.h"
#include "tape/backup_records.h"
#include "tape/disk_image_format.h"
#include "tape/folder_image_format.h"
#include "tape/jobs/folder_tape_reader.h"
#include "tape/jobs/folder_tape_writer.h"
#include "tape/tape_status.h"
#include "tape_fixture.h"
#include "worker/progress_reporter.h"

namespace {

using fbbtest::TempDir;

constexpr uint32_t kBlock = 1024;

PrimaryProtocol::Request_BackupInfo Info() {
  PrimaryProtocol::Request_BackupInfo info;
  info.set_backup_id("b1");
  info.add_recovery_point_ids("rp1");
  info.mutable_recovery_point()->set_id("rp1");
  return info;
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Nested folders, an empty folder, an empty file, files of several blocks and
// paths long enough that their metadata records cross package boundaries.
void MakeTree(const std::string& top) {
  ASSERT_EQ(0, mkdir(top.c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/empty dir").c_str(), 0755));
  ASSERT_EQ(0, mkdir((top + "/a").c_str(), 0755));
  Write(top + "/a/empty", "");
  Write(top + "/a/three-blocks",
        std::string(4096, '1') + std::string(4096, '2') + std::string(100, '3'));
  std::string deep = top;
  for (int i = 0; i < 12; ++i) {
    deep += "/" + std::string(200, char('a' + i));
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  }
  for (int i = 0; i < 30; ++i)
    Write(deep + "/" + std::string(200, 'f') + std::to_string(i), std::to_string(i));
  std::string big(70000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 13);
  Write(top + "/big", big);
}

std::string DiffTrees(const std::string& a, const std::string& b) {
  SpawnedTool diff({"/usr/bin/diff", "-r", a, b}, true);
  const int rc = diff.Finish(30000);
  return rc == 0 ? std::string() : "diff " + std::to_string(rc) + ": " + diff.Output();
}

class FolderImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib.loadResult, 0);
    entry = tapetest::OpenDrive("\\\\.\\Tape0", kBlock);
    ASSERT_TRUE(entry->device);
    entry->repositoryId = "repo-1";
    std::vector<uint8_t> head(kBlock, 0xAA);
    ASSERT_EQ(TapeWrite(entry->device, head.data(), head.size()), int64_t(kBlock));
    ASSERT_TRUE(TapeWriteFilemarks(entry->device, 1));
    ASSERT_EQ(WriteBackupRecord(entry.get(), Info(), kMarkerBegin, nullptr), kTapeOk);
  }

  FolderTapeWriter* NewWriter(const std::shared_ptr<IOContext>& c, const std::string& id) {
    auto* w = new FolderTapeWriter(c);
    w->folderId = id;
    w->deviceEntry = entry.get();
    w->expectedRepositoryId = "repo-1";
    w->verifyLimitMs = 300;
    return w;
  }

  // Walks `top` under `root` through digests and the file filter onto the tape.
  // `extra` makes a stage that goes in front of the tape writer.
  using StageMaker = std::function<IOWorker*(const std::shared_ptr<IOContext>&)>;
  bool Backup(const std::string& root, const std::string& item, const std::string& id,
              DiskProgress* progress, const StageMaker& extra = nullptr) {
    TempDir base;
    StorageFS source("src", root);
    auto c = streamtest::SmallContext();
    c->progress = progress;
    auto* reader = new fbb::FileStreamReader(c, &source, false);
    reader->SetParser(new fbb::FoldersParser(c, "pair1", &source, item, 0));
    reader->Parser()->SetCacheFolder(base.path() + "/qm-fbb");
    EXPECT_EQ(0, reader->Parser()->Initialize({}));
    auto* digest = new DigestEvaluator(c, kDigestSha512);
    auto* filter =
        new fbb::FileDiffFilter(c, "pair1", new fbb::DiffBaseTableManager(nullptr, base.path()),
                                std::make_shared<fbb::CopyMode>());
    EXPECT_EQ(0, filter->OpenDiffBase(0));
    reader->SetPreviousBase(filter->PreviousBase());
    reader->SetNext(digest);
    digest->SetNext(filter);
    IOWorker* tail = filter;
    if (extra) {
      tail->SetNext(extra(c));
      tail = tail->Next();
    }
    tail->SetNext(NewWriter(c, id));
    return streamtest::RunChain(c, reader);
  }

  FolderTapeReader* NewReader(const std::shared_ptr<IOContext>& c, const std::string& id,
                              uint64_t files) {
    auto* r = new FolderTapeReader(c, files, 0);
    r->folderId = id;
    r->deviceEntry = entry.get();
    r->backupInfo = Info();
    r->expectedRepositoryId = "repo-1";
    entry->positionState = kAtNothing;
    return r;
  }

  // `extra` makes the stages between the tape reader and the folder writer.
  bool Restore(const std::string& root, const std::string& id, DiskProgress* progress,
               const std::vector<StageMaker>& extra = {}) {
    StorageFS target("pair1", root);
    auto c = streamtest::SmallContext();
    c->progress = progress;
    auto* r = NewReader(c, id, 100);
    IOWorker* tail = r;
    for (const StageMaker& make : extra) {
      tail->SetNext(make(c));
      tail = tail->Next();
    }
    tail->SetNext(new fbb::FolderWriter(c, &target, 1, fbb::kRestoreOverwrite, "pair1", false));
    return streamtest::RunChain(c, r);
  }

  std::string CartridgePath() { return lib.dir + "/TAPE01.vtape"; }

  // Loads the library again from `state`, with drive Tape0 only, and opens that drive.
  void Reload(const std::string& state) {
    ASSERT_EQ(lib.Reload(state, true), 0);
    entry = tapetest::OpenDrive("\\\\.\\Tape0", kBlock);
    entry->repositoryId = "repo-1";
  }

  tapetest::LibraryFixture lib{tapetest::kOneCartridge};
  std::unique_ptr<TapeDeviceEntry> entry;
};

TEST_F(FolderImage, TreeComesBackEqualFromTape) {
  TempDir src, dst;
  MakeTree(src / "top");
  DiskProgress written;
  ASSERT_TRUE(Backup(src.path(), "top", "folder-1", &written)) << written.first_status;
  EXPECT_GT(written.transferred, 30u);  // files finished
  DiskProgress read;
  ASSERT_TRUE(Restore(dst.path(), "folder-1", &read)) << read.first_status;
  EXPECT_EQ("", DiffTrees(src / "top", dst / "top"));
}

TEST_F(FolderImage, EmptyFolderGivesAnEmptyImageAndAnotherFolderIsSkipped) {
  TempDir src, dst;
  ASSERT_EQ(0, mkdir((src / "other").c_str(), 0755));
  Write(src / "other/x", "x");
  DiskProgress p1, p2;
  // An image with no file at all, then one of another folder.
  {
    auto c = streamtest::SmallContext();
    c->progress = &p1;
    FolderTapeWriter* w = NewWriter(c, "folder-empty");
    std::unique_ptr<IOWorker> chain(w);
    ASSERT_EQ(0, w->Start());
    w->EndInput();
    for (int i = 0; i < 400 && c->ChainResult() == kChainRunning; ++i) usleep(25000);
    EXPECT_EQ(kChainOk, c->ChainResult());
    w->Stop(false);
  }
  ASSERT_TRUE(Backup(src.path(), "other", "folder-2", &p2));
  DiskProgress r1, r2;
  ASSERT_TRUE(Restore(dst.path(), "folder-empty", &r1)) << r1.first_status;
  EXPECT_TRUE(fbbtest::Listing(dst.path()).empty());
  ASSERT_TRUE(Restore(dst.path(), "folder-2", &r2)) << r2.first_status;
  EXPECT_EQ("", DiffTrees(src / "other", dst / "other"));
}

// An encrypted folder keeps each block's key check on the tape: read back,
// its blocks are re-encrypted under new secrets and decrypted with those, and
// the tree comes back equal; nothing of it is on the tape in clear.
TEST_F(FolderImage, EncryptedBlocksKeepTheirKeyCheckOnTape) {
  TempDir src, dst;
  MakeTree(src / "top");
  CipherSecrets first{"a-master-key-of-at-least-forty-two-characters", "backup-1", "folder-token"};
  CipherSecrets second = first;
  second.backup_token = "backup-2";
  DiskProgress written;
  // As the folder chains build them: a folder stream's empty records go without a check.
  auto unchecked = [](CipherStage* stage) {
    stage->SetEmptyBlocksUnchecked();
    return stage;
  };
  ASSERT_TRUE(Backup(
      src.path(), "top", "folder-1", &written,
      [&](const std::shared_ptr<IOContext>& c) { return unchecked(new Encryptor(c, first)); }))
      << written.first_status;
  const std::string tape = tapetest::ReadText(CartridgePath());
  EXPECT_EQ(tape.find(std::string(4096, '1')), std::string::npos);
  DiskProgress read;
  ASSERT_TRUE(Restore(
      dst.path(), "folder-1", &read,
      {[&](const std::shared_ptr<IOContext>& c) {
         return unchecked(new Reencryptor(c, first, second));
       },
       [&](const std::shared_ptr<IOContext>& c) { return unchecked(new Decryptor(c, second)); }}))
      << read.first_status;
  EXPECT_EQ("", DiffTrees(src / "top", dst / "top"));
}

// Blocks handed straight to the writer: a 30000-byte metadata record after a
// data record that leaves little room, and a hashed data record.
TEST_F(FolderImage, LargeMetadataCrossesPackagesAndHashDamageIsCaught) {
  auto c = streamtest::SmallContext();
  DiskProgress progress;
  c->progress = &progress;
  streamtest::CaptureSink pool(c);
  FolderTapeWriter* w = NewWriter(c, "folder-3");
  std::unique_ptr<IOWorker> chain(w);
  ASSERT_EQ(0, w->Start());
  auto meta = [&](uint8_t flags, const std::string& path, uint64_t size) {
    fbb::FileMetadata m;
    m.flags = flags;
    m.ordinal = 0;
    m.size = size;
    m.path = path;
    IOBlock* b = IOBlock::Create(c->sectors_per_block, c->sector_size, &pool);
    const std::string rec = fbb::EncodeFileMetadata(m, false);
    b->SetTag(fbb::kFileMetadataTag, rec.data(), static_cast<uint32_t>(rec.size()));
    b->length = 0;
    b->index = 0;
    return b;
  };
  const std::string longPath = std::string(29000, 'p');
  IOBlock* first = meta(fbb::kMetaEntry, "f", 4000);
  memset(first->data, 'd', 4000);
  first->length = first->uncompressed_length = 4000;
  uint8_t hash[8];
  StoreLe64(hash, PayloadHash(first->data, 4000));
  first->SetTag(kHashTagName, hash, 8);
  w->Push(first);
  w->Push(meta(fbb::kMetaEntry | fbb::kMetaTrailer, "f", 4000));
  w->Push(meta(fbb::kMetaEntry, longPath, 0));
  w->Push(meta(fbb::kMetaEntry | fbb::kMetaTrailer, longPath, 0));
  w->EndInput();
  for (int i = 0; i < 400 && c->ChainResult() == kChainRunning; ++i) usleep(25000);
  ASSERT_EQ(kChainOk, c->ChainResult());
  w->Stop(false);
  chain.reset();

  auto readBack = [&](std::vector<streamtest::Seen>* seen) {
    auto rc = streamtest::SmallContext();
    DiskProgress rp;
    rc->progress = &rp;
    FolderTapeReader* r = NewReader(rc, "folder-3", 2);
    auto* sink = new streamtest::CaptureSink(rc);
    r->SetNext(sink);
    std::unique_ptr<IOWorker> owned(r);
    EXPECT_EQ(0, r->Start());
    for (int i = 0; i < 400 && rc->ChainResult() == kChainRunning; ++i) usleep(25000);
    r->Stop(false);
    *seen = sink->seen;
    return rp.first_status;
  };
  std::vector<streamtest::Seen> seen;
  ASSERT_EQ(0, readBack(&seen));
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ(std::string(4000, 'd'), seen[0].data);
  EXPECT_EQ("f", seen[0].meta.path);
  EXPECT_EQ(longPath, seen[2].meta.path);
  EXPECT_EQ(0u, seen[2].length);
  EXPECT_TRUE(seen[3].meta.Has(fbb::kMetaTrailer));

  // Damage on the cartridge: the end record's check, the block's stored hash,
  // a byte of the block's payload. Each fails the restore.
  const std::string clean = tapetest::ReadText(CartridgePath());
  const std::string needle(reinterpret_cast<const char*>(hash), 8);
  ASSERT_NE(clean.find(needle), clean.rfind(needle));  // the block's record and the end record
  struct Case {
    const char* name;
    size_t at;
  } cases[] = {
      {"end record hash", clean.rfind(needle)},
      {"block hash", clean.find(needle)},
      {"payload byte", clean.find(std::string(1000, 'd')) + 500},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_LT(k.at, clean.size());
    std::string tape = clean;
    tape[k.at] ^= 0x55;
    tapetest::WriteText(CartridgePath(), tape);
    EXPECT_EQ(kTapeCorruptRecord, readBack(&seen));
  }
}

TEST_F(FolderImage, TheEndOfTheMediumLeavesNoEndRecord) {
  // The cartridge holds two packages and a little more.
  ASSERT_NO_FATAL_FAILURE(Reload("cartridge TAPE09 90000 0\ndrive Tape0 TAPE09\n"));
  TempDir src;
  MakeTree(src / "top");
  DiskProgress progress;
  EXPECT_FALSE(Backup(src.path(), "top", "folder-1", &progress));
  EXPECT_EQ(kTapeEndOfMedia, progress.first_status);
  const std::string tape = tapetest::ReadText(lib.dir + "/TAPE09.vtape");
  EXPECT_NE(tape.find("QMFL"), std::string::npos);
  EXPECT_EQ(tape.find(std::string("\x99\x99\x99\xE9", 4)), std::string::npos);
  EXPECT_EQ(tape.find(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 8)), std::string::npos);
}

// The drive loses a block: the position check after the end record fails the
// backup, and the part still ends with its end record and its filemark, so
// that a backup stored behind it is listed and the failed image never restores.
TEST_F(FolderImage, AFailedImageIsClosedWithItsFilemark) {
  ASSERT_NO_FATAL_FAILURE(
      Reload(std::string(tapetest::kOneCartridge) + "fault Tape0 drop_block 1\n"));
  TempDir src, dst;
  MakeTree(src / "top");
  DiskProgress written;
  EXPECT_FALSE(Backup(src.path(), "top", "folder-1", &written));
  EXPECT_EQ(kTapeDeviceError, written.first_status);
  EXPECT_TRUE(tapetest::EndsWithRecordAndFilemark(CartridgePath(), kFolderRecordEndOfFolder));

  PrimaryProtocol::Request_BackupInfo next;
  next.set_backup_id("b2");
  next.add_recovery_point_ids("rp2");
  next.mutable_recovery_point()->set_id("rp2");
  ASSERT_TRUE(TapeSeekEndOfData(entry->device));
  ASSERT_EQ(kTapeOk, WriteBackupRecord(entry.get(), next, kMarkerBegin, nullptr));
  ASSERT_EQ(kTapeOk, WriteBackupRecord(entry.get(), next, kMarkerEnd, nullptr));
  PrimaryProtocol::Status listed;
  ASSERT_EQ(kTapeOk, ListBackups(
                         entry.get(), [] { return true; }, &listed, nullptr));
  bool seen = false;
  for (const auto& b : listed.repository_content().backups()) seen |= b.backup_id() == "b2";
  EXPECT_TRUE(seen);

  DiskProgress read;
  EXPECT_FALSE(Restore(dst.path(), "folder-1", &read));
  EXPECT_NE(0, read.first_status);
}

// The drive loses a block and the position check, made after the whole image
// with its end record, fails the backup, whichever package lost it (the only
// one, which also holds the end record, or an earlier one): the image still
// ends as every image on tape does, with its end record and the closing
// filemark behind it, the last thing on the tape, and it never restores.
TEST_F(FolderImage, AFailedImageEndsWithItsEndRecordAndThenItsFilemark) {
  const struct Case {
    const char* id;
    bool onePackage;
  } cases[] = {{"folder-one", true}, {"folder-many", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    ASSERT_NO_FATAL_FAILURE(
        Reload(std::string(tapetest::kOneCartridge) + "fault Tape0 drop_block 1\n"));
    TempDir src, dst;
    if (k.onePackage) {
      ASSERT_EQ(0, mkdir((src / "top").c_str(), 0755));
      Write(src / "top/x", "x");
    } else {
      MakeTree(src / "top");
    }
    DiskProgress written;
    EXPECT_FALSE(Backup(src.path(), "top", k.id, &written));
    EXPECT_EQ(kTapeDeviceError, written.first_status);
    EXPECT_TRUE(tapetest::EndsWithRecordAndFilemark(CartridgePath(), kFolderRecordEndOfFolder));
    DiskProgress read;
    EXPECT_FALSE(Restore(dst.path(), k.id, &read));
    EXPECT_NE(0, read.first_status);
  }
}

// The drive answers every write as done with nothing moved: the first package
// fails the backup with a device error at once, and no end record follows.
TEST_F(FolderImage, ADriveThatMovesNothingFailsTheBackup) {
  ASSERT_NO_FATAL_FAILURE(
      Reload(std::string(tapetest::kOneCartridge) + "fault Tape0 zero_write 1000000\n"));
  TempDir src;
  MakeTree(src / "top");
  DiskProgress written;
  EXPECT_FALSE(Backup(src.path(), "top", "folder-1", &written));
  EXPECT_EQ(kTapeDeviceError, written.first_status);
  EXPECT_EQ(tapetest::ReadText(CartridgePath()).find("QMFL"), std::string::npos);
}

TEST(FolderImageFormat, PackageSizeAndHeaders) {
  int clamped = 0;
  EXPECT_EQ(262144u, PackageSize(512, 128, 65536, &clamped));
  EXPECT_EQ(0, clamped);
  EXPECT_EQ(65536u, PackageSize(512, 8, 65536, &clamped));
  EXPECT_EQ(-1, clamped);
  EXPECT_EQ(kPackageMax, PackageSize(1u << 20, 2048, 1024, &clamped));
  EXPECT_EQ(1, clamped);
  uint8_t h[kFolderHeaderBytes];
  EXPECT_FALSE(BuildFolderHeader(h, 0, std::string(37, 'x')));
  ASSERT_TRUE(BuildFolderHeader(h, kEmptyFolderIndex, std::string(36, 'x')));
  FolderHeader parsed;
  ASSERT_TRUE(ParseFolderHeader(h, sizeof h, &parsed));
  EXPECT_EQ(kFolderImageMagic, parsed.magic);
  EXPECT_EQ(kEmptyFolderIndex, parsed.firstFileIndex);
  EXPECT_EQ(std::string(36, 'x'), parsed.folderId);
  EXPECT_FALSE(ParseFolderHeader(h, kFolderHeaderBytes - 1, &parsed));
  // A header from tape without the id's terminator still gives at most 36 characters.
  memset(h + kFolderHeaderIdOffset, 'y', kFolderHeaderBytes - kFolderHeaderIdOffset);
  ASSERT_TRUE(ParseFolderHeader(h, sizeof h, &parsed));
  EXPECT_EQ(std::string(36, 'y'), parsed.folderId);
}

}  // namespace
