// Drops every block whose SHA-512 equals the one the disk's digest cache holds for its index,
// and every all-zero block the cache never saw; records the digest of each block it lets
// through in the work file, which Complete commits into the cache (or discards).
#pragma once

#include <memory>
#include <string>

#include "pipeline/io_worker.h"

class CacheFileReader;
class DigestCacheWriter;

// First error of a filter that cannot keep its digest files.
constexpr uint16_t kFilterCacheFailed = 19;
// Run's result when an interrupted work file cannot be continued.
constexpr int kFilterCannotContinue = 14;

class DifferentialFilter : public IOWorker {
 public:
  // reset: this run ignores the old cache, and a successful run replaces it
  // with the rebuilt one; after a failure the old cache stays.
  DifferentialFilter(std::shared_ptr<IOContext> context, const std::string& base_path,
                     uint64_t resume_index, bool reset);
  ~DifferentialFilter() override;

  int Start() override;
  int Run() override;
  // ok: merge the work file into the cache; else remove the work file. Not passed on.
  void Complete(bool ok) override;

  const std::string& BasePath() const { return base_path_; }
  const std::string& WorkPath() const { return work_path_; }

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
  int OnLoopEnd(bool input_ended) override;

 private:
  const uint8_t* CacheEntryFor(uint64_t index);

  std::string base_path_;
  std::string work_path_;
  uint64_t resume_index_;
  bool have_zero_digest_ = false;
  bool reset_ = false;
  uint8_t zero_digest_[64];
  std::unique_ptr<CacheFileReader> cache_;
  std::unique_ptr<DigestCacheWriter> work_;
  const uint8_t* cursor_ = nullptr;  // the cache's current entry
};
