// The parsers the fuzz target drives, on truncated and lying input.
#include <gtest/gtest.h>

#include <vector>

#include "PrimaryProtocol.pb.h"
#include "tape/tape_box.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

TEST(TapeParsers, RecordImagesAreBoundedByTheirBytes) {
  PrimaryProtocol::Request_BackupInfo info;
  info.set_backup_id("b");
  info.add_recovery_point_ids("r");
  std::string payload = info.SerializeAsString();
  // The head and the serialized message sit back to back, and the size field stored below counts
  // both, so it equals image.size().
  std::vector<uint8_t> image(kBoxHeadSize + payload.size());
  StoreLe32(image.data(), kBackupInfoBoxType);
  StoreLe32(image.data() + kBoxSizeOffset, static_cast<uint32_t>(image.size()));
  StoreLe32(image.data() + kBoxMarkerOffset, 2);
  std::copy(payload.begin(), payload.end(), image.begin() + kBoxHeadSize);
  PrimaryProtocol::Request_BackupInfo got;
  uint32_t marker = 0;
  ASSERT_EQ(ParseBackupRecordImage(image.data(), image.size(), &marker, &got), kTapeOk);
  EXPECT_EQ(marker, 2u);
  EXPECT_EQ(got.backup_id(), "b");
  // A size beyond the bytes at hand, below the head, or another type.
  StoreLe32(image.data() + kBoxSizeOffset, static_cast<uint32_t>(image.size() + 1));
  EXPECT_EQ(ParseBackupRecordImage(image.data(), image.size(), &marker, &got), kTapeCorruptRecord);
  StoreLe32(image.data() + kBoxSizeOffset, 3);
  EXPECT_EQ(ParseBackupRecordImage(image.data(), image.size(), &marker, &got), kTapeCorruptRecord);
  // The size field still holds 3, so expecting a mismatch also fixes the order of the checks: the
  // type is judged before the size.
  StoreLe32(image.data(), kFileHintBoxType);
  EXPECT_EQ(ParseBackupRecordImage(image.data(), image.size(), &marker, &got), kTapeBoxMismatch);
  // The type is still wrong here, yet five bytes are too few to look at it, so the length check
  // has to come first.
  EXPECT_EQ(ParseBackupRecordImage(image.data(), 5, &marker, &got), kTapeCorruptRecord);
}

TEST(TapeParsers, ScsiAnswersNeverReadPastTheirLength) {
  // Capacity page claiming 0x7FFF bytes of parameters, holding one.
  std::vector<uint8_t> page = {0x31, 0, 0x7F, 0xFF, 0, 1, 0, 4, 0, 0, 0, 9};
  uint32_t remaining = 0, maximum = 0;
  ASSERT_TRUE(ParseCapacityPage(page.data(), page.size(), &remaining, &maximum));
  EXPECT_EQ(remaining, 9u);
  page[0] = 0x30;
  EXPECT_FALSE(ParseCapacityPage(page.data(), page.size(), &remaining, &maximum));
  // TapeAlert: a parameter whose length runs past the usable bytes ends the walk.
  std::vector<uint8_t> alerts = {0x2E, 0, 0, 10, 0, 3, 0, 1, 1, 0, 4, 0, 9, 1};
  // The first parameter is code 3, length 1, value 1, and flag n lands in bit n - 1, so bit 2 is
  // set. The second, code 4, claims 9 bytes with one left and must not set bit 3.
  EXPECT_EQ(ParseTapeAlertPage(alerts.data(), alerts.size()), 1ull << 2);
  EXPECT_EQ(ParseTapeAlertPage(alerts.data(), 3), 0u);
  // Attribute lists and values.
  std::vector<uint8_t> list = {0, 0, 0xFF, 0xFF, 0, 1};
  EXPECT_EQ(AttributeListHas(list.data(), list.size(), 1), 1);
  EXPECT_EQ(AttributeListHas(list.data(), list.size(), 2), 0);
  list[2] = 0;
  list[3] = 4;
  // The answer has three states: 1 listed, 0 not listed, -1 no usable list. As -1 converts to
  // true, a caller must compare it, not test it as a bool.
  EXPECT_EQ(AttributeListHas(list.data(), list.size(), 1), -1);
  uint32_t value = 0;
  EXPECT_FALSE(ParseAttributeValue(list.data(), list.size(), &value));
  bool wrong = false;
  std::vector<uint8_t> pages = {0, 0, 0x10, 0, 0x31};
  EXPECT_TRUE(LogPageListHas(pages.data(), pages.size(), 0x31, &wrong));
  // A page that is merely absent leaves wrong unset; only an answer whose first byte is not page
  // 0, as below, sets it.
  EXPECT_FALSE(LogPageListHas(pages.data(), pages.size(), 0x2E, &wrong));
  EXPECT_FALSE(wrong);
  pages[0] = 0x31;
  EXPECT_FALSE(LogPageListHas(pages.data(), pages.size(), 0x31, &wrong));
  EXPECT_TRUE(wrong);
}
