// Tape header, record boxes, buffered writes and backup records on the
// virtual drive.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "tape/backup_records.h"
#include "tape/tape_box.h"
#include "tape/tape_buffer.h"
#include "tape/tape_header.h"
#include "tape/tape_status.h"
#include "tape_fixture.h"

using namespace tapetest;

namespace {

// Builds a record for one backup with one recovery point. The id goes both into the id list and
// into the recovery point itself, and the state is 1, the value the listing test expects back for
// a completed backup.
PrimaryProtocol::Request_BackupInfo Info(const char* backup, const char* rp) {
  PrimaryProtocol::Request_BackupInfo info;
  info.set_backup_id(backup);
  info.add_recovery_point_ids(rp);
  info.mutable_recovery_point()->set_id(rp);
  info.mutable_recovery_point()->set_state(BackupProtocol::RECOVERY_POINT_STATE_1);
  return info;
}

// A formatted tape: header, filemark.
void Format(TapeDeviceEntry* e) {
  // ASSERT in a void helper leaves only the helper, so after a failure here the calling test still
  // runs on. On success the tape stands behind the header's filemark, where the first backup
  // record belongs.
  TapeHeaderFields f;
  f.repositoryId = "repo";
  uint8_t header[kTapeHeaderSize];
  ASSERT_TRUE(BuildTapeHeader(f, header));
  TapeBuffer buffer(e, nullptr);
  // The flush writes the header at once and pads its last block, so the filemark that follows
  // lands directly behind the header object.
  ASSERT_TRUE(buffer.FlushTapeBuffer(header, sizeof header));
  ASSERT_TRUE(TapeWriteFilemarks(e->device, 1));
}

}  // namespace

TEST(TapeFormat, HeaderKeepsFullLengthIdsAndRefusesLongerOnes) {
  TapeHeaderFields f;
  f.value = 0x1234;
  // 36 characters is the longest id the header takes; one more character, added further down,
  // makes the build fail.
  f.repositoryId = std::string(36, 'r');
  f.mediaId = std::string(36, 'm');
  uint8_t header[kTapeHeaderSize];
  ASSERT_TRUE(BuildTapeHeader(f, header));
  TapeHeaderFields back;
  ASSERT_TRUE(ParseTapeHeader(header, &back));
  EXPECT_EQ(back.value, 0x1234u);
  EXPECT_EQ(back.repositoryId, f.repositoryId);
  EXPECT_EQ(back.mediaId, f.mediaId);
  f.mediaId += "x";
  EXPECT_FALSE(BuildTapeHeader(f, header));
  // Ids without a terminating zero stop at their field.
  memset(header + kTapeHeaderRepositoryOffset, 'z', kTapeHeaderIdField * 2);
  // The refused build above must have left the array parseable, because the test goes on with the
  // same bytes. The fill covers two id fields' worth, so the parser finds no zero inside the
  // repository id and has to stop at the field's length.
  ASSERT_TRUE(ParseTapeHeader(header, &back));
  EXPECT_EQ(back.repositoryId.size(), kTapeHeaderIdField);
  // One flipped bit in the first byte is enough for the parser to refuse the header.
  header[0] ^= 1;
  EXPECT_FALSE(ParseTapeHeader(header, &back));
}

TEST(TapeFormat, HeaderReadsWithSmallAndLargeBlocks) {
  // The sizes include ones that are no power of two, so the header read cannot rely on aligned or
  // sector-sized blocks.
  for (uint32_t block : {64u, 100u, 146u, 512u, 65536u}) {
    SCOPED_TRACE(block);
    // Each block size gets its own blank library. The entry is declared after it and therefore
    // destroyed before it.
    LibraryFixture lib("cartridge TAPE01 4194304 0\ndrive Tape0 TAPE01\n");
    std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", block);
    ASSERT_EQ(e->initialized, 1);
    Format(e.get());
    ASSERT_TRUE(TapeRewind(e->device));
    uint8_t header[kTapeHeaderSize];
    ASSERT_EQ(ReadTapeHeader(e.get(), header, nullptr), kTapeOk);
    TapeHeaderFields f;
    ASSERT_TRUE(ParseTapeHeader(header, &f));
    EXPECT_EQ(f.repositoryId, "repo");
    // The header object ends right there: the next thing is its filemark.
    EXPECT_TRUE(TapeSpaceFilemarks(e->device, 1));
    // Positions count blocks and filemarks alike. The header takes its size divided by the block
    // size, rounded up, and the filemark adds one: a block at least as large as the header gives 1
    // + 1 = 2. A read that took a block too many would miss this position.
    EXPECT_EQ(GetTapeBlockPosition(e->device),
              static_cast<int64_t>((kTapeHeaderSize + block - 1) / block + 1));
  }
  // A blank tape has no header; another magic is 205.
  LibraryFixture lib("cartridge TAPE01 65536 0\ndrive Tape0 TAPE01\n");
  std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 512);
  uint8_t header[kTapeHeaderSize];
  EXPECT_EQ(ReadTapeHeader(e.get(), header, nullptr), kTapeNoData);
  // A full block of nines reads without error but is no header, which must give a different status
  // from the blank tape before.
  std::vector<uint8_t> junk(512, 9);
  ASSERT_EQ(TapeWrite(e->device, junk.data(), 512), 512);
  ASSERT_TRUE(TapeRewind(e->device));
  EXPECT_EQ(ReadTapeHeader(e.get(), header, nullptr), kTapeBadHeader);
}

TEST(TapeFormat, BufferedWritesGoOutInWholeBuffersAndPaddedBlocks) {
  LibraryFixture lib("cartridge TAPE01 4194304 0\ndrive Tape0 TAPE01\n");
  std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 512);
  std::vector<uint8_t> data(4096, 5);
  {
    TapeBuffer buffer(e.get(), nullptr);
    // 4095 bytes are one short of a full buffer, so they stay in memory. The next byte completes
    // 4096, which go out as 4096 / 512 = 8 blocks.
    ASSERT_TRUE(buffer.WriteTapeBuffered(data.data(), 4095));
    EXPECT_EQ(GetTapeBlockPosition(e->device), 0);  // only filled
    ASSERT_TRUE(buffer.WriteTapeBuffered(data.data(), 1));
    EXPECT_EQ(GetTapeBlockPosition(e->device), 8);
  }
  TapeBuffer buffer(e.get(), nullptr);
  // A flush does not wait for a full buffer: 10 bytes become one block of their own, moving the
  // position from 8 to 9.
  ASSERT_TRUE(buffer.FlushTapeBuffer("0123456789", 10));
  EXPECT_EQ(GetTapeBlockPosition(e->device), 9);
  ASSERT_TRUE(TapeRewind(e->device));
  std::vector<uint8_t> got(512 * 9);
  ASSERT_EQ(TapeRead(e->device, got.data(), got.size()), static_cast<int64_t>(got.size()));
  EXPECT_EQ(memcmp(got.data() + 4096, "0123456789", 10), 0);
  // The nine blocks hold 4608 bytes. The text ends at 4096 + 10 = 4106, so the remaining 502 bytes
  // must be zero padding.
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 4106, got.end()), std::vector<uint8_t>(502, 0));
}

TEST(TapeFormat, BoxesReadWholeAndRefuseImpossibleLengths) {
  LibraryFixture lib("cartridge TAPE01 4194304 0\ndrive Tape0 TAPE01\n");
  std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 128);
  // One box that needs two blocks, one that fits one.
  PrimaryProtocol::Request_BackupInfo big = Info("b", std::string(150, 'p').c_str());
  PrimaryProtocol::Request_BackupInfo small = Info("s", "rp");
  for (const auto* info : {&big, &small}) {
    ASSERT_EQ(WriteBackupRecord(e.get(), *info, 1, nullptr), kTapeOk);
  }
  ASSERT_TRUE(TapeRewind(e->device));
  for (const auto* info : {&big, &small}) {
    uint32_t marker = 0;
    std::unique_ptr<PrimaryProtocol::Request_BackupInfo> got =
        ReadBackupRecord(e.get(), &marker, nullptr);
    ASSERT_TRUE(got != nullptr);
    EXPECT_EQ(got->recovery_point().id(), info->recovery_point().id());
    EXPECT_EQ(marker, 1u);
    EXPECT_EQ(e->positionState, kAfterBackupRecord);
    // The read stops in front of the record's filemark; without this step the next read would not
    // start at the second record.
    ASSERT_TRUE(TapeSpaceFilemarks(e->device, 1));
  }
  // Heads that claim more than any record, or less than a head, are damage.
  for (uint32_t size : {0xFFFFFFF0u, kBoxMaxSize + 1, 4u}) {
    // The first size would wrap if rounded up to blocks in 32 bits: 0xFFFFFFF0 + 127 gives 0x6F,
    // which looks like one block. The second is just over the limit, and 4 is too short for a head
    // with both type and size.
    SCOPED_TRACE(size);
    std::vector<uint8_t> block(128, 0);
    StoreLe32(block.data(), kBackupInfoBoxType);
    StoreLe32(block.data() + kBoxSizeOffset, size);
    // The block goes behind the two good records, each closed by a filemark. That is why spacing
    // over two filemarks from the start leads to it.
    ASSERT_TRUE(TapeSeekEndOfData(e->device));
    ASSERT_EQ(TapeWrite(e->device, block.data(), block.size()), 128);
    // A new buffer for each size keeps the status of the previous failure out of this check.
    TapeBuffer buffer(e.get(), nullptr);
    TapeWrapper::BackupInfoBox box(nullptr);
    ASSERT_TRUE(TapeRewind(e->device));
    ASSERT_TRUE(TapeSpaceFilemarks(e->device, 2));
    EXPECT_FALSE(TapeWrapper::IBox::Read(&buffer, &box));
    EXPECT_EQ(buffer.Status(), kTapeCorruptRecord);
    // Cut the damaged block off again for the next case.
    ASSERT_TRUE(TapeRewind(e->device));
    ASSERT_TRUE(TapeSpaceFilemarks(e->device, 2));
    // Without the cut, the next case would append its block behind this one, and its read would
    // meet the old size first.
    ASSERT_TRUE(TapeWriteFilemarks(e->device, 0));
  }
  // A record without a recovery point is refused before anything is written.
  PrimaryProtocol::Request_BackupInfo bare;
  bare.set_backup_id("x");
  EXPECT_EQ(WriteBackupRecord(e.get(), bare, 0, nullptr), kTapeInvalidRequest);
}

TEST(TapeFormat, ListingFollowsMarkers) {
  struct Rec {
    const char* backup;
    const char* rp;
    uint32_t marker;
  };
  struct Case {
    std::vector<Rec> records;
    std::vector<std::pair<std::string, int>> listed;  // backup id, recovery point state
  };
  // A begin (1 or 0) followed by its end (2) lists the backup with its stored state 1. A begin
  // with nothing behind it is listed with state 3. A 254 between begin and end drops the backup,
  // and so does another backup's begin: in A1, B1, A2 neither A nor B is listed.
  const Case cases[] = {
      {{{"A", "1", 1}, {"A", "1", 2}}, {{"A", 1}}},
      {{{"A", "1", 1}, {"A", "1", 254}, {"A", "1", 2}}, {}},
      {{{"A", "1", 1}}, {{"A", 3}}},
      {{{"A", "1", 1}, {"B", "2", 1}, {"A", "1", 2}}, {}},
      {{{"A", "1", 0}, {"A", "1", 2}, {"B", "2", 0}, {"B", "2", 2}}, {{"A", 1}, {"B", 1}}},
  };
  for (const Case& c : cases) {
    LibraryFixture lib("cartridge TAPE01 4194304 0\ndrive Tape0 TAPE01\n");
    std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 512);
    Format(e.get());
    for (const Rec& r : c.records)
      ASSERT_EQ(WriteBackupRecord(e.get(), Info(r.backup, r.rp), r.marker, nullptr), 0);
    PrimaryProtocol::Status status;
    // The writes left the tape at its end and the test does not rewind, so the listing has to find
    // its own way back to the start.
    ASSERT_EQ(ListBackups(
                  e.get(), [] { return true; }, &status, nullptr),
              kTapeOk);
    const auto& backups = status.repository_content().backups();
    // The count is asserted first because the loop below indexes the listed backups by the
    // expected ones.
    ASSERT_EQ(static_cast<size_t>(backups.size()), c.listed.size());
    for (size_t i = 0; i < c.listed.size(); ++i) {
      EXPECT_EQ(backups[static_cast<int>(i)].backup_id(), c.listed[i].first);
      EXPECT_EQ(static_cast<int>(backups[static_cast<int>(i)].recovery_points(0).state()),
                c.listed[i].second);
    }
  }
}

TEST(TapeFormat, SearchStopsAtTheBeginRecordOrReportsNotFound) {
  LibraryFixture lib("cartridge TAPE01 4194304 0\ndrive Tape0 TAPE01\n");
  std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 512);
  Format(e.get());
  // A gets only an end record, which must not count as a match. B has both its begin and its end.
  ASSERT_EQ(WriteBackupRecord(e.get(), Info("A", "1"), 2, nullptr), 0);
  ASSERT_EQ(WriteBackupRecord(e.get(), Info("B", "2"), 1, nullptr), 0);
  ASSERT_EQ(WriteBackupRecord(e.get(), Info("B", "2"), 2, nullptr), 0);
  PrimaryProtocol::Status status;
  ASSERT_TRUE(TapeRewind(e->device));
  EXPECT_EQ(FindBackup([] { return true; }, e.get(), Info("A", "1"), &status, nullptr),
            kTapeBackupNotFound);
  ASSERT_TRUE(TapeRewind(e->device));
  ASSERT_EQ(FindBackup([] { return true; }, e.get(), Info("B", "2"), &status, nullptr), kTapeOk);
  // Marker 1 shows that the search stopped at B's begin and did not run on to the end record. The
  // state is therefore reported as incomplete, although B's end is on the tape.
  EXPECT_EQ(e->lastMarker, 1u);
  EXPECT_EQ(status.repository_content().backups(0).recovery_points(0).state(),
            BackupProtocol::STATE_INCOMPLETE);
  EXPECT_TRUE(status.has_vm_state());
  ASSERT_TRUE(TapeRewind(e->device));
  // B is on the tape, but the callback returns false, so the search gives up and reports not
  // found.
  EXPECT_EQ(FindBackup([] { return false; }, e.get(), Info("B", "2"), &status, nullptr),
            kTapeBackupNotFound);
  PrimaryProtocol::Request_BackupInfo noRp;
  noRp.set_backup_id("B");
  EXPECT_EQ(FindBackup([] { return true; }, e.get(), noRp, &status, nullptr), kTapeInvalidRequest);
}

// Between two backups lies an object that a box read cannot take whole: a
// record whose size claims more blocks than its object holds, or an object
// with no block at all. The read stops at the object's filemark, so the
// backup behind it is still listed and found.
TEST(TapeFormat, ABoxReadNeverPassesTheFilemarkOfItsObject) {
  const struct Case {
    const char* name;
    uint32_t blocks;   // blocks of the odd object
    // 1536 bytes need three blocks and 513 round up to two, while one block is there. With no
    // blocks the value is never written, and the object is just a second filemark in a row.
    uint32_t claimed;  // size its head claims
  } cases[] = {
      {"size claims three blocks, one is there", 1, 3 * 512},
      {"size claims two blocks, one is there", 1, 512 + 1},
      {"object without a block", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFixture lib("cartridge TAPE01 4194304 0\ndrive Tape0 TAPE01\n");
    std::unique_ptr<TapeDeviceEntry> e = OpenDrive("\\\\.\\Tape0", 512);
    Format(e.get());
    ASSERT_EQ(WriteBackupRecord(e.get(), Info("A", "1"), kMarkerBegin, nullptr), 0);
    ASSERT_EQ(WriteBackupRecord(e.get(), Info("A", "1"), kMarkerEnd, nullptr), 0);
    std::vector<uint8_t> block(512, 0);
    // The type is that of a real backup record, so the reader accepts the head and only the size
    // is wrong.
    StoreLe32(block.data(), kBackupInfoBoxType);
    StoreLe32(block.data() + kBoxSizeOffset, c.claimed);
    for (uint32_t i = 0; i < c.blocks; ++i)
      ASSERT_EQ(TapeWrite(e->device, block.data(), block.size()), 512);
    ASSERT_TRUE(TapeWriteFilemarks(e->device, 1));
    // B's begin lies directly behind the odd object's filemark. A read that went on for its
    // claimed blocks would swallow it, leaving B with an end record alone, which is neither listed
    // nor found.
    ASSERT_EQ(WriteBackupRecord(e.get(), Info("B", "2"), kMarkerBegin, nullptr), 0);
    ASSERT_EQ(WriteBackupRecord(e.get(), Info("B", "2"), kMarkerEnd, nullptr), 0);
    PrimaryProtocol::Status status;
    ASSERT_EQ(ListBackups(
                  e.get(), [] { return true; }, &status, nullptr),
              kTapeOk);
    const auto& backups = status.repository_content().backups();
    ASSERT_EQ(backups.size(), 2);
    EXPECT_EQ(backups[0].backup_id(), "A");
    EXPECT_EQ(backups[1].backup_id(), "B");
    PrimaryProtocol::Status found;
    // The search must pass the same odd object on its way to B, so it is checked separately from
    // the listing.
    ASSERT_TRUE(TapeRewind(e->device));
    EXPECT_EQ(FindBackup([] { return true; }, e.get(), Info("B", "2"), &found, nullptr), kTapeOk);
  }
}
