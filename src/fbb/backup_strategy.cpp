/*
 * Turns a folder pair's option bits into the mode object of each chain kind; a tape folder chain
 * always copies.
 */
#include "fbb/backup_strategy.h"

namespace fbb {

std::shared_ptr<IBackupStrategy> FolderChainStrategy(uint32_t options) {
  if ((options & (kFolderOptionCopy | kFolderOptionFolderCopy)) != 0)
    return std::make_shared<CopyMode>();
  return std::make_shared<BackupMode>();
}

std::shared_ptr<IBackupStrategy> TarPipeChainStrategy(uint32_t options) {
  // kFolderOptionFolderCopy has no effect here: 0x800000 alone gives M365Mode.
  if ((options & kFolderOptionCopy) != 0) return std::make_shared<CopyMode>();
  return std::make_shared<M365Mode>();
}

std::shared_ptr<IBackupStrategy> TapeFolderStrategy() { return std::make_shared<CopyMode>(); }

}  // namespace fbb
