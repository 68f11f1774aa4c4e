// Compressor (sending side) and Decompressor (receiving side). Both work in place by swapping
// the block's buffer with a scratch block of the same geometry; the block flags tell the method.
#pragma once

#include <memory>
#include <vector>

#include "pipeline/io_worker.h"

struct z_stream_s;

// Compression methods of the Compressor.
constexpr uint32_t kCompressSnappy = 0;
constexpr uint32_t kCompressDeflate2 = 1;
constexpr uint32_t kCompressDeflate6 = 2;
// The method that bits 8-11 of a job's option bits (or of a tape's header word) name.
uint32_t CompressionMethod(uint32_t flags);
// First error of a block that does not decompress to what it claims.
constexpr uint16_t kDecompressFailed = 17;

// True for a block whose "File-Metadata" tag asks that its payload stay as it is.
bool KeepsPlainPayload(const IOBlock* block);

// Byte counts of a compressor's run.
struct CompressionStats {
  uint64_t raw = 0;         // bytes of blocks that stayed uncompressed
  uint64_t plain = 0;       // bytes of compressed blocks before compression
  uint64_t compressed = 0;  // the same blocks after compression
  uint64_t total = 0;       // bytes pushed on
};

class Compressor : public IOWorker {
 public:
  // The scratch block is made here with the chain's geometry.
  Compressor(std::shared_ptr<IOContext> context, uint32_t method);
  ~Compressor() override;
  int Start() override;
  int Run() override;
  const CompressionStats& Stats() const { return stats_; }

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;
  int OnLoopEnd(bool input_ended) override;

 private:
  void CompressIntoScratch(const IOBlock* block, uint64_t* out, uint32_t* flag);

  uint32_t method_;
  IOBlock* scratch_ = nullptr;
  z_stream_s* stream_ = nullptr;
  CompressionStats stats_;
  // The compressed form of the last all-zero block and its length (0: none kept).
  uint64_t zero_input_ = 0;
  std::vector<uint8_t> zero_output_;
  uint32_t zero_flag_ = 0;
};

class Decompressor : public IOWorker {
 public:
  explicit Decompressor(std::shared_ptr<IOContext> context, bool whole_sectors = true);
  ~Decompressor() override;
  int Start() override;
  int Run() override;

 protected:
  BlockAction ProcessBlock(IOBlock* block) override;

 private:
  // Decompresses into the scratch block; 0 with *out_length set, else the reason.
  const char* Inflate(IOBlock* block, uint64_t* out_length);

  IOBlock* scratch_ = nullptr;
  z_stream_s* stream_ = nullptr;
  bool stream_failed_ = false;
  bool whole_sectors_;
};
