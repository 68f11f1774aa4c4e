// Sink stages: RawWriter writes every block at its place on a block device or an existing
// image file; NullWriter drops every block, counting it as done.
#pragma once

#include <string>

#include "pipeline/io_worker.h"

// Target-side status codes of the writer.
constexpr uint16_t kWriterInvalid = 0x1001;      // a stage after the writer; a block it must refuse
constexpr uint16_t kWriterWriteFailed = 0x100A;  // write, flush or close failure
constexpr uint16_t kWriterCannotOpen = 0x100B;   // target cannot be opened or positioned
constexpr uint16_t kWriterTargetBit = 0x1000;
constexpr uint16_t kWriterPastEnd = 0x1000 | 14;  // block beyond the end of the target

class RawWriter : public IOWorker {
 public:
  RawWriter(std::shared_ptr<IOContext> context, const std::string& path, const std::string& extra,
            uint64_t start_sector);
  ~RawWriter() override;

  int Start() override;
  int Run() override;
  // C-runtime error number -> code (without the target bit).
  static uint16_t MapError(int error);

  const std::string& TargetPath() const { return path_; }

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
  // Flushes and closes the target; a failure there fails the chain.
  int OnLoopEnd(bool input_ended) override;

 private:
  // Makes a zero block's sectors read as zeros; 0 or an errno.
  int ZeroRange(uint64_t offset, uint64_t bytes);
  uint64_t zero_end_ = 0;  // end of the last zero block left as a hole beyond the file's end

  uint64_t expected_ = 0;  // the sector right after the last block written

  int fd_ = -1;
  std::string path_;
  uint64_t start_sector_;
  uint64_t target_bytes_ = 0;    // where the target ends, learnt at Start
  bool target_is_file_ = false;  // an image file rather than a device
  uint64_t fresh_from_ =
      ~0ull;  // byte from which the target is this job's own (beyond a file's end)
};

class NullWriter : public IOWorker {
 public:
  explicit NullWriter(std::shared_ptr<IOContext> context);
  ~NullWriter() override;
  int Start() override;
  int Run() override;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
};
