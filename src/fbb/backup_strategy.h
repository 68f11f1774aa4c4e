#pragma once
// How a file-based chain treats what it reads: a backup against the
// differential base, a copy, or the backup of Microsoft 365 tar streams.
// Stages switch on Mode(), whose numbers are fixed.

#include <cstdint>
#include <memory>

namespace fbb {

enum BackupModeNumber : int {
  kBackupModeBackup = 0,
  kBackupModeCopy = 1,
  kBackupModeM365 = 2,
};

// Folder pair option bits that choose copying.
constexpr uint32_t kFolderOptionCopy = 0x10000;
constexpr uint32_t kFolderOptionFolderCopy = 0x800000;

class IBackupStrategy {
 public:
  virtual ~IBackupStrategy() = default;
  virtual bool IsCopyMode() const { return false; }
  virtual const char* Name() const = 0;
  virtual int Mode() const = 0;
};

class BackupMode : public IBackupStrategy {
 public:
  const char* Name() const override { return "BackupMode"; }
  int Mode() const override { return kBackupModeBackup; }
};

class CopyMode : public IBackupStrategy {
 public:
  bool IsCopyMode() const override { return true; }
  const char* Name() const override { return "CopyMode"; }
  int Mode() const override { return kBackupModeCopy; }
};

class M365Mode : public IBackupStrategy {
 public:
  const char* Name() const override { return "M365Mode"; }
  int Mode() const override { return kBackupModeM365; }
};

// The mode of a folder chain, of a tar-pipe chain and of a tape folder chain
// for a folder pair's option bits.
std::shared_ptr<IBackupStrategy> FolderChainStrategy(uint32_t options);
std::shared_ptr<IBackupStrategy> TarPipeChainStrategy(uint32_t options);
std::shared_ptr<IBackupStrategy> TapeFolderStrategy();

}  // namespace fbb
