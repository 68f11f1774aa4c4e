#pragma once
// Drops what the differential base already holds: unchanged files, and blocks whose digest
// equals the previous run's at the same index. Keeps the new base as it goes and puts it in
// place of the old one only when the whole chain succeeded.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fbb/backup_strategy.h"
#include "fbb/diff_base_manager.h"
#include "fbb/diff_table.h"
#include "fbb/file_metadata.h"
#include "pipeline/io_worker.h"

namespace fbb {

constexpr uint16_t kFilterProtocolFault = 1;

class FileDiffFilter : public IOWorker {
 public:
  FileDiffFilter(std::shared_ptr<IOContext> context, std::string name,
                 DiffBaseTableManager* manager, std::shared_ptr<IBackupStrategy> strategy);
  ~FileDiffFilter() override;

  int OpenDiffBase(uint64_t resume);
  int Start() override;
  int Run() override;
  void Complete(bool ok) override;

  DiffTable* PreviousBase() const { return previous_.get(); }
  DiffTable* NewBase() const { return new_.get(); }

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
  int OnLoopEnd(bool input_ended) override;

 private:
  BlockAction Fail(IOBlock* block, uint16_t status);
  BlockAction Compare(IOBlock* block, bool has_record);
  BlockAction Record(IOBlock* block, uint8_t* tag, uint32_t tag_length);
  void CloseTables();
  void Strip(IOBlock* block);

  std::string name_;
  std::unique_ptr<DiffBaseTableManager> manager_;
  std::shared_ptr<IBackupStrategy> strategy_;
  std::unique_ptr<DiffTable> previous_;
  std::unique_ptr<DiffTable> new_;
  std::vector<DigestEntry> previous_list_;
  std::vector<DigestEntry> current_list_;
  bool skipped_file_ = false;
  bool in_file_ = false;
  bool header_sent_ = false;  // the current file's header went on
};

}  // namespace fbb
