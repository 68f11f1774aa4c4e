// One disk image written by the tape writer onto a virtual cartridge and read
// back by the tape reader: blocks, zero blocks, hash and key tags come back as
// they went; damage on the tape and a drive that loses a block are caught.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/backup_records.h"
#include "tape/disk_image_format.h"
#include "tape/jobs/tape_reader.h"
#include "tape/jobs/tape_writer.h"
#include "tape/tape_box.h"
#include "tape/tape_status.h"
#include "tape_fixture.h"
#include "worker/progress_reporter.h"

namespace {

constexpr uint32_t kBlock = 1024;  // tape block size
constexpr uint64_t kSectors = 16;  // per chain block (8 KiB)
constexpr uint64_t kDiskSectors = 16 * 8;

struct Got {
  std::string data;
  uint32_t flags = 0;
  uint64_t sectors = 0;
  std::string hash, keyData, keyCheck;
};

std::string TagOf(IOBlock* b, const char* name) {
  uint32_t n = 0;
  const uint8_t* p = b->FindTag(name, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// The end of a restore chain: keeps what it is given.
class Collector : public IOWorker {
 public:
  explicit Collector(std::shared_ptr<IOContext> c) : IOWorker(std::move(c)) {}
  ~Collector() override { StopThread(); }
  int Run() override { return RunStageLoop(); }
  std::map<uint64_t, Got> got;

 protected:
  BlockAction ProcessBlock(IOBlock* b) override {
    Got& g = got[b->index];
    g.data.assign(reinterpret_cast<const char*>(b->data), b->length);
    g.flags = b->flags;
    g.sectors = b->Sectors();
    g.hash = TagOf(b, kHashTagName);
    g.keyData = TagOf(b, key_data::kTagName);
    g.keyCheck = TagOf(b, key_check::kTagName);
    return BlockAction::kRelease;
  }
};

std::shared_ptr<IOContext> Context(DiskProgress* progress) {
  auto c = std::make_shared<IOContext>();
  c->sectors_per_block = kSectors;
  c->sector_size = 512;
  c->wait_timeout_ms = 100;
  c->progress = progress;
  return c;
}

bool WaitResult(const std::shared_ptr<IOContext>& c) {
  for (int i = 0; i < 400 && c->ChainResult() == kChainRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return c->ChainResult() != kChainRunning;
}

PrimaryProtocol::Request_BackupInfo Info() {
  PrimaryProtocol::Request_BackupInfo info;
  info.set_backup_id("b1");
  info.add_recovery_point_ids("rp1");
  info.mutable_recovery_point()->set_id("rp1");
  return info;
}

class TapeImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib.loadResult, 0);
    entry = tapetest::OpenDrive("\\\\.\\Tape0", kBlock);
    ASSERT_TRUE(entry->device);
    entry->repositoryId = "repo-1";
    // A stand-in tape header, its filemark, then the backup's record.
    std::vector<uint8_t> head(kBlock, 0xAA);
    ASSERT_EQ(TapeWrite(entry->device, head.data(), head.size()), int64_t(kBlock));
    ASSERT_TRUE(TapeWriteFilemarks(entry->device, 1));
    ASSERT_EQ(WriteBackupRecord(entry.get(), Info(), kMarkerBegin, nullptr), kTapeOk);
  }

  // Blocks of the source disk: random, a zero block, an encrypted-looking one with key tags.
  struct Source {
    uint64_t index;
    std::string data;
    uint32_t flags;
    std::string keyData, keyCheck;
  };
  std::vector<Source> Blocks() {
    std::vector<Source> out;
    std::mt19937 rng(7);
    for (uint64_t i = 0; i < kDiskSectors; i += kSectors) {
      Source s{i, std::string(kSectors * 512, '\0'), 0, "", ""};
      if (i == kSectors * 2) {
        s.data.clear();
        s.flags = kBlockZero;
      } else {
        for (char& ch : s.data) ch = char(rng());
      }
      if (i == kSectors * 3) {
        s.data.resize(1000);  // a payload that ends inside a tape block
        s.flags = kBlockEncrypted;
        s.keyData.assign(64, '\0');
        s.keyCheck.assign(16, '\0');
        for (char& ch : s.keyData) ch = char(rng());
        for (char& ch : s.keyCheck) ch = char(rng());
      }
      out.push_back(s);
    }
    return out;
  }

  // Writes the blocks from `first` on; the writer's status.
  int Write(const std::vector<Source>& blocks, uint64_t first, DiskProgress* progress,
            bool end = true) {
    auto c = Context(progress);
    // The source's pool: blocks the writer is done with go back there and die with it.
    Collector pool(c);
    TapeWriter* w = new TapeWriter(c);
    std::unique_ptr<IOWorker> chain(w);
    w->diskId = "disk-5";
    w->deviceEntry = entry.get();
    w->firstIndex = first;
    w->expectedRepositoryId = "repo-1";
    w->verifyLimitMs = 300;
    EXPECT_EQ(w->Start(), 0);
    for (const Source& s : blocks) {
      IOBlock* b = IOBlock::Create(kSectors, 512, &pool);
      memcpy(b->data, s.data.data(), s.data.size());
      b->length = s.data.size();
      b->uncompressed_length =
          s.flags & kBlockZero ? kSectors * 512 : (s.flags ? kSectors * 512 : s.data.size());
      b->index = s.index;
      b->flags = s.flags;
      uint8_t h[8];
      StoreLe64(h, PayloadHash(b->data, b->length));
      b->SetTag(kHashTagName, h, 8);
      if (!s.keyData.empty()) {
        b->SetTag(key_data::kTagName, s.keyData.data(), 64);
        b->SetTag(key_check::kTagName, s.keyCheck.data(), 16);
      }
      w->Push(b);
    }
    if (end) w->EndInput();
    EXPECT_TRUE(WaitResult(c));
    w->Stop(false);
    int rc = w->ExitCode();
    chain.reset();
    return rc;
  }

  // Reads disk-5 back; the collected blocks and the chain's first error.
  std::map<uint64_t, Got> Read(uint16_t* first, bool ignore = false, uint64_t from = 0) {
    DiskProgress progress;
    auto c = Context(&progress);
    c->ignore_errors = ignore ? 1 : 0;
    TapeReader* r = new TapeReader(c, kDiskSectors, from);
    std::unique_ptr<IOWorker> chain(r);
    Collector* sink = new Collector(c);
    r->SetNext(sink);
    r->diskId = "disk-5";
    r->deviceEntry = entry.get();
    r->backupInfo = Info();
    r->expectedRepositoryId = "repo-1";
    entry->positionState = kAtNothing;
    EXPECT_EQ(r->Start(), 0);
    EXPECT_TRUE(WaitResult(c));
    r->Stop(false);
    *first = progress.first_status;
    return sink->got;
  }

  std::string Cartridge() { return tapetest::ReadText(lib.dir + "/TAPE01.vtape"); }

  tapetest::LibraryFixture lib{tapetest::kOneCartridge};
  std::unique_ptr<TapeDeviceEntry> entry;
};

TEST_F(TapeImage, BlocksZeroBlocksAndKeyTagsComeBackAsWritten) {
  const auto blocks = Blocks();
  DiskProgress progress;
  ASSERT_EQ(Write(blocks, 0, &progress), 0);
  EXPECT_EQ(progress.transferred, kDiskSectors);
  uint16_t first = 1;
  auto got = Read(&first);
  EXPECT_EQ(first, 0);
  ASSERT_EQ(got.size(), blocks.size());
  for (const Source& s : blocks) {
    SCOPED_TRACE(s.index);
    const Got& g = got[s.index];
    EXPECT_EQ(g.data, s.data);
    EXPECT_EQ(g.flags, s.flags);
    EXPECT_EQ(g.sectors, kSectors);
    EXPECT_EQ(g.keyData, s.keyData);
    EXPECT_EQ(g.keyCheck, s.keyCheck);
    EXPECT_EQ(g.hash.size(), 8u);
  }
  // A restore that resumes skips what it already has.
  got = Read(&first, false, kSectors * 4);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(got.size(), blocks.size() - 4);
}

// A restore that resumes behind the encrypted block reads it and skips it:
// none of its key tags may ride on a plain block read into the same buffer.
TEST_F(TapeImage, AResumedRestoreCarriesNoTagOfTheBlocksItSkipped) {
  const auto blocks = Blocks();
  DiskProgress progress;
  ASSERT_EQ(Write(blocks, 0, &progress), 0);
  uint16_t first = 1;
  auto got = Read(&first, false, kSectors * 4);
  EXPECT_EQ(first, 0);
  ASSERT_EQ(got.size(), blocks.size() - 4);
  for (const Source& s : blocks) {
    if (s.index < kSectors * 4) continue;
    SCOPED_TRACE(s.index);
    EXPECT_EQ(got[s.index].keyData, s.keyData);
    EXPECT_EQ(got[s.index].keyCheck, s.keyCheck);
  }
}

TEST_F(TapeImage, AnEmptyDiskIsOneHeaderAndAFilemark) {
  DiskProgress progress;
  ASSERT_EQ(Write({}, 0, &progress), 0);
  uint16_t first = 1;
  EXPECT_TRUE(Read(&first).empty());
  EXPECT_EQ(first, 0);
}

TEST_F(TapeImage, AnAlteredEndRecordHashFailsTheReadUnlessErrorsAreIgnored) {
  DiskProgress progress;
  const auto blocks = Blocks();
  ASSERT_EQ(Write(blocks, 0, &progress), 0);
  std::string tape = Cartridge();
  uint64_t all = 0;
  for (const Source& s : blocks)
    all ^= PayloadHash(reinterpret_cast<const uint8_t*>(s.data.data()), s.data.size());
  uint8_t xorBytes[8];
  StoreLe64(xorBytes, all);
  const size_t at = tape.rfind(std::string(reinterpret_cast<const char*>(xorBytes), 8));
  ASSERT_NE(at, std::string::npos);
  tape[at] ^= 0x5A;
  tapetest::WriteText(lib.dir + "/TAPE01.vtape", tape);
  uint16_t first = 0;
  Read(&first);
  EXPECT_EQ(first, kTapeCorruptRecord);
  auto got = Read(&first, true);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(got.size(), blocks.size());
}

// Damage inside one data record: every block carries its own proof, so the
// restore fails whatever the ignore flag says, and the damaged block never
// reaches the next stage.
TEST_F(TapeImage, ADamagedBlockFailsTheRestore) {
  struct Case {
    const char* name;
    size_t offset;  // from the record head of the block at index kSectors
    bool ignore;
  } cases[] = {
      // The cartridge file puts a 4-byte length word before every tape block.
      {"payload byte", kBlock + 4 + 100, false},
      {"payload byte, errors ignored", kBlock + 4 + 100, true},
      {"last payload byte", kBlock + 8 * 4 + kSectors * 512 - 1, false},
      {"stored hash", kRecordHashOffset, false},
  };
  const auto blocks = Blocks();
  DiskProgress progress;
  ASSERT_EQ(Write(blocks, 0, &progress), 0);
  const std::string clean = Cartridge();
  // The record head of the second block: marker 0x11111111 with index kSectors.
  uint8_t head[12];
  StoreLe32(head, kRecordDataHashed);
  StoreLe32(head + 4, kSectors * 512);
  StoreLe32(head + 8, kSectors);
  const size_t at = clean.find(std::string(reinterpret_cast<const char*>(head), sizeof head));
  ASSERT_NE(at, std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tape = clean;
    tape[at + c.offset] ^= 0x01;
    tapetest::WriteText(lib.dir + "/TAPE01.vtape", tape);
    uint16_t first = 0;
    auto got = Read(&first, c.ignore);
    EXPECT_EQ(first, kTapeCorruptRecord);
    EXPECT_EQ(got.count(kSectors), 0u);
  }
  tapetest::WriteText(lib.dir + "/TAPE01.vtape", clean);
  uint16_t first = 1;
  EXPECT_EQ(Read(&first).size(), blocks.size());
  EXPECT_EQ(first, 0);
}

TEST_F(TapeImage, ABlockTheDriveLostFailsTheWriteAndEndsThePartUnfinished) {
  ASSERT_EQ(lib.Reload(std::string(tapetest::kOneCartridge) + "fault Tape0 drop_block 1\n", false),
            0);
  entry = tapetest::OpenDrive("\\\\.\\Tape0", kBlock);
  entry->repositoryId = "repo-1";
  DiskProgress progress;
  EXPECT_EQ(Write(Blocks(), 0, &progress), kTapeDeviceError);
  EXPECT_EQ(progress.first_status, kTapeDeviceError);
  // The part closes with an end-of-part record, never a clean end of disk.
  const std::string tape = Cartridge();
  EXPECT_NE(tape.find(std::string("\x99\x99\x99\x99", 4)), std::string::npos);
  EXPECT_EQ(tape.find(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 8)), std::string::npos);
  EXPECT_TRUE(tapetest::EndsWithRecordAndFilemark(lib.dir + "/TAPE01.vtape", kRecordEndOfPart));
}

// The drive answers writes as done with nothing moved: a short write, never a
// stored image. Once, on the first record: the part still closes unfinished,
// header first; on every write: nothing reaches the tape, and the chain ends.
TEST_F(TapeImage, ADriveThatMovesNothingFailsTheWrite) {
  struct Case {
    uint32_t faults;
    bool closed;
  } cases[] = {{1, true}, {1000000, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.faults);
    ASSERT_EQ(lib.Reload(std::string(tapetest::kOneCartridge) + "fault Tape0 zero_write " +
                             std::to_string(k.faults) + "\n",
                         false),
              0);
    entry = tapetest::OpenDrive("\\\\.\\Tape0", kBlock);
    entry->repositoryId = "repo-1";
    const std::string before = Cartridge();
    DiskProgress progress;
    EXPECT_EQ(Write(Blocks(), 0, &progress), kTapeDeviceError);
    EXPECT_EQ(progress.first_status, kTapeDeviceError);
    const std::string after = Cartridge();
    EXPECT_EQ(after.find("QMDD", before.size()) != std::string::npos, k.closed);
    if (k.closed) {
      EXPECT_TRUE(tapetest::EndsWithRecordAndFilemark(lib.dir + "/TAPE01.vtape", kRecordEndOfPart));
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(TapeImage, TheEndOfTheMediumLeavesNoTrailer) {
  // The cartridge holds the header, the record and a little more.
  ASSERT_EQ(lib.Reload("cartridge TAPE09 24576 0\ndrive Tape0 TAPE09\n", true), 0);
  entry = tapetest::OpenDrive("\\\\.\\Tape0", kBlock);
  entry->repositoryId = "repo-1";
  DiskProgress progress;
  EXPECT_EQ(Write(Blocks(), 0, &progress), kTapeEndOfMedia);
  EXPECT_EQ(progress.first_status, kTapeEndOfMedia);
  const std::string tape = tapetest::ReadText(lib.dir + "/TAPE09.vtape");
  EXPECT_EQ(tape.find(std::string("\x99\x99\x99\x99", 4)), std::string::npos);
  EXPECT_EQ(tape.find(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 8)), std::string::npos);
}

}  // namespace
