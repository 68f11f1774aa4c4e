// Which backup mode each chain gets, and what each mode reports.
#include <gtest/gtest.h>

#include "fbb/backup_strategy.h"

namespace {

// One table runs the three chain factories over option words and checks the name, mode number and
// copy flag of the strategy returned. Bit 0x10000 selects copying in both chains that take
// options, while 0x800000 does so for the folder chain alone.
TEST(BackupStrategies, ModeTable) {
  enum Chain { kFolder, kTarPipe, kTape };
  struct Case {
    Chain chain;
    uint32_t options;
    const char* name;
    int mode;
    bool copy;
  } cases[] = {
      {kFolder, 0, "BackupMode", 0, false},
      {kFolder, 0x10000, "CopyMode", 1, true},
      {kFolder, 0x800000, "CopyMode", 1, true},
      {kFolder, 0x20000 | 0x40000, "BackupMode", 0, false},
      {kTarPipe, 0, "M365Mode", 2, false},
      {kTarPipe, 0x10000, "CopyMode", 1, true},
      {kTarPipe, 0x800000, "M365Mode", 2, false},
      {kTape, 0, "CopyMode", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chain) + "/" + std::to_string(c.options));
    // The tape factory takes no options, so the 0 in its row only fills the column.
    std::shared_ptr<fbb::IBackupStrategy> s =
        c.chain == kFolder    ? fbb::FolderChainStrategy(c.options)
        : c.chain == kTarPipe ? fbb::TarPipeChainStrategy(c.options)
                              : fbb::TapeFolderStrategy();
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ(c.name, s->Name());
    EXPECT_EQ(c.mode, s->Mode());
    EXPECT_EQ(c.copy, s->IsCopyMode());
  }
}

}  // namespace
