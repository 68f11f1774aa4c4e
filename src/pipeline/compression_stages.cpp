/*
 * Packs and unpacks block payloads in two stages of a worker chain. Compressor replaces a payload
 * by its snappy or raw deflate form when that is smaller and notes the format in the block's
 * flags; Decompressor picks the method from those flags, restores the payload and clears them.
 * Each stage owns a scratch block: the result is built there and the buffers are then exchanged,
 * so it need not be copied back. Start has to succeed before blocks flow, since it checks the
 * scratch block and sets up the compressor's deflate stream, while the decompressor creates its
 * stream at the first deflate block.
 */
#include "pipeline/compression_stages.h"

#include <snappy-sinksource.h>
#include <snappy.h>
#include <zlib.h>

#include <cstring>
#include <new>

#include "common/logger.h"
#include "platform/coding.h"
#include "primary_constants.h"

// Any kind other than the two deflate ones, including none at all, selects snappy.
uint32_t CompressionMethod(uint32_t flags) {
  switch (flags & kCompressionKindMask) {
    case kCompressionDeflate2:
      return kCompressDeflate2;
    case kCompressionDeflate6:
      return kCompressDeflate6;
    default:
      return kCompressSnappy;
  }
}

namespace {

constexpr char kFileMetadataTag[] = "File-Metadata";
constexpr uint8_t kMetadataKeepPlain = 4;  // bit of the tag's fifth byte

// A snappy sink over a fixed buffer: counts every byte but never writes past the end.
class CheckedByteArraySink : public snappy::Sink {
 public:
  CheckedByteArraySink(char* dest, size_t capacity) : dest_(dest), capacity_(capacity) {}
  void Append(const char* data, size_t n) override {
    // Counted before the limit is tested, so an overflow stays visible in Count. With a capacity
    // of 10, two appends of 6 store the first, drop the second and leave the count at 12.
    count_ += n;
    if (count_ > capacity_) return;
    // The pointers are equal when snappy has already written into the buffer handed out by
    // GetAppendBuffer.
    if (data != dest_) std::memcpy(dest_, data, n);
    dest_ += n;
  }
  char* GetAppendBuffer(size_t n, char* scratch) override {
    // Only a request that ends short of the capacity is written in place. With a capacity of 100
    // and 60 used, 39 bytes go straight in, while 40 go through snappy's own scratch and Append
    // copies them.
    return n + count_ >= capacity_ ? scratch : dest_;
  }
  size_t Count() const { return count_; }

 private:
  char* dest_;
  size_t capacity_;
  size_t count_ = 0;
};

IOBlock* NewScratch(const std::shared_ptr<IOContext>& context, IOWorker* owner) {
  return IOBlock::Create(context->sectors_per_block, context->sector_size, owner);
}

int StartTransform(IOWorker* self, const std::shared_ptr<IOContext>& context,
                   const IOBlock* scratch) {
  if (self->Next() == nullptr || scratch == nullptr) {
    LOGGER_ERROR(context->logger, LogSource::General, "Invalid filter instance...");
    context->RecordFirstError(1);
    return kStageInvalid;
  }
  return 0;
}

}  // namespace

bool KeepsPlainPayload(const IOBlock* block) {
  uint32_t length = 0;
  const uint8_t* tag = block->FindTag(kFileMetadataTag, &length);
  // The flag is in the fifth byte, so a tag of four bytes or fewer counts as not set.
  return tag != nullptr && length > 4 && (tag[4] & kMetadataKeepPlain) != 0;
}

Compressor::Compressor(std::shared_ptr<IOContext> context, uint32_t method)
    : IOWorker(std::move(context)), method_(method) {
  scratch_ = NewScratch(context_, this);
}

Compressor::~Compressor() {
  // The thread has to end first, because ProcessBlock uses the scratch block and the stream freed
  // below.
  StopThread();
  if (scratch_) IOBlock::Destroy(scratch_);
  if (stream_) {
    deflateEnd(stream_);
    delete stream_;
  }
}

int Compressor::Start() {
  if (int rc = StartTransform(this, context_, scratch_)) return rc;
  if (method_ != kCompressSnappy) {
    if (method_ != kCompressDeflate2 && method_ != kCompressDeflate6) {
      LOGGER_ERROR(context_->logger, LogSource::General,
                   "Unsupported compression type (unknown)...");
      context_->RecordFirstError(1);
      return kStageInvalid;
    }
    // A stream left by an earlier Start is kept and not allocated again.
    if (stream_ == nullptr) {
      stream_ = new (std::nothrow) z_stream_s();
      if (stream_ == nullptr) {
        LOGGER_ERROR(context_->logger, LogSource::General, "Memory allocation failure...");
        context_->RecordFirstError(2);
        return kStageNoThread;
      }
      // Negative window bits select raw deflate without zlib header or checksum; the decompressor
      // must use the same -15.
      if (deflateInit2(stream_, method_ == kCompressDeflate2 ? 2 : 6, Z_DEFLATED, -15, 9,
                       Z_DEFAULT_STRATEGY) != Z_OK) {
        delete stream_;
        stream_ = nullptr;
        LOGGER_ERROR(context_->logger, LogSource::General,
                     "Failed to intialize compression stream...");
        context_->RecordFirstError(2);
        return kStageNoThread;
      }
    }
  }
  // Comes last so that the stream exists before the loop can hand over a block.
  return IOWorker::Start();
}

int Compressor::Run() { return RunStageLoop(); }

// Compresses the block's payload into the scratch block; *flag stays 0 when that would not
// make it smaller.
void Compressor::CompressIntoScratch(const IOBlock* block, uint64_t* out, uint32_t* flag) {
  if (method_ == kCompressSnappy) {
    snappy::ByteArraySource source(reinterpret_cast<const char*>(block->data),
                                   size_t(block->length));
    CheckedByteArraySink sink(reinterpret_cast<char*>(scratch_->data), size_t(scratch_->capacity));
    snappy::Compress(&source, &sink);
    // A count above the capacity means the scratch data was cut off. The result must also be
    // strictly smaller: 4096 bytes that pack to 4096 stay raw.
    if (sink.Count() <= scratch_->capacity && sink.Count() < block->length) {
      *out = sink.Count();
      *flag = kBlockSnappy;
    }
    return;
  }
  stream_->next_in = block->data;
  stream_->avail_in = static_cast<uInt>(block->length);
  stream_->next_out = scratch_->data;
  stream_->avail_out = static_cast<uInt>(scratch_->capacity);
  // Output that does not fit the scratch block ends without Z_STREAM_END, so the flag stays 0 and
  // the block goes on raw.
  if (deflate(stream_, Z_FINISH) == Z_STREAM_END && stream_->total_out < block->length) {
    *out = stream_->total_out;
    *flag = method_ == kCompressDeflate2 ? kBlockDeflate2 : kBlockDeflate6;
  }
  // Needed after failures too: it clears total_out and any unfinished stream before the next
  // block. The size has to be read before this.
  deflateReset(stream_);
}

// A block that is already compressed passes untouched, since its flags describe one layer of
// compression only.
BlockAction Compressor::ProcessBlock(IOBlock* block) {
  if (KeepsPlainPayload(block) || block->length == 0 || (block->flags & kBlockCompressionMask))
    return BlockAction::kForward;
  uint64_t out = 0;
  uint32_t flag = 0;
  // Disks hold many all-zero blocks, and their compressed form depends only on the length:
  // it is made once and copied after that.
  const bool zero = AllZero(block->data, block->length);
  // The kept result fits one length only; a zero block of another length is compressed and
  // replaces it. A zero_input_ of 0 matches no block, as empty ones were forwarded above.
  if (zero && zero_input_ == block->length) {
    out = zero_output_.size();
    flag = zero_flag_;
    if (out != 0) std::memcpy(scratch_->data, zero_output_.data(), size_t(out));
  } else {
    CompressIntoScratch(block, &out, &flag);
    if (zero) {
      try {
        // When compression did not help, an empty result is kept with flag 0, so later zero blocks
        // of this length go on raw without another attempt.
        zero_output_.assign(scratch_->data, scratch_->data + (flag ? out : 0));
        zero_input_ = block->length;
        zero_flag_ = flag;
      } catch (const std::bad_alloc&) {
        zero_input_ = 0;  // nothing kept: the next zero block is compressed again
      }
    }
  }
  if (flag == 0) {
    stats_.raw += block->length;
  } else {
    stats_.plain += block->length;
    stats_.compressed += out;
    // The block now carries the compressed bytes, and its former buffer serves as scratch for the
    // next one.
    block->SwapBuffer(scratch_);
    block->length = out;
    block->flags |= flag;
  }
  stats_.total += block->length;
  return BlockAction::kForward;
}

int Compressor::OnLoopEnd(bool) {
  if (context_->profiling) {
    // The total uses the lengths after this stage. One raw block of 4096 and one packed from 4096
    // to 1024 give a ratio of 25% and 4096 of 5120, or 80%, skipped.
    const double ratio =
        stats_.plain ? 100.0 * double(stats_.compressed) / double(stats_.plain) : 0.0;
    const double skipped = stats_.total ? 100.0 * double(stats_.raw) / double(stats_.total) : 0.0;
    LOGGER_LOG(context_->logger, LogSource::General,
               "Compression ratio %.03f%% (%llu vs. %llu), skipped %.03f%% (%llu)", ratio,
               (unsigned long long)stats_.compressed, (unsigned long long)stats_.plain, skipped,
               (unsigned long long)stats_.raw);
  }
  return 0;
}

Decompressor::Decompressor(std::shared_ptr<IOContext> context, bool whole_sectors)
    : IOWorker(std::move(context)), whole_sectors_(whole_sectors) {
  scratch_ = NewScratch(context_, this);
}

Decompressor::~Decompressor() {
  StopThread();
  if (scratch_) IOBlock::Destroy(scratch_);
  if (stream_) {
    inflateEnd(stream_);
    delete stream_;
  }
}

int Decompressor::Start() {
  if (int rc = StartTransform(this, context_, scratch_)) return rc;
  return IOWorker::Start();
}

int Decompressor::Run() { return RunStageLoop(); }

// Unpacks into the scratch block and leaves the given block unchanged. Returns null on success,
// else a short reason for the log; *out_length is set only on success.
const char* Decompressor::Inflate(IOBlock* block, uint64_t* out_length) {
  const uint32_t kind = block->flags & kBlockCompressionMask;
  if (kind == kBlockSnappy) {
    size_t n = 0;
    if (!snappy::GetUncompressedLength(reinterpret_cast<const char*>(block->data),
                                       size_t(block->length), &n))
      return "alg";
    // RawUncompress is not told the size of its target, so the stated length must be checked
    // before it writes.
    if (n > scratch_->capacity) {
      LOGGER_ERROR(context_->logger, LogSource::General,
                   "Overflow of snappy uncompressed block size: %u...", unsigned(n));
      return "size";
    }
    if (!snappy::RawUncompress(reinterpret_cast<const char*>(block->data), size_t(block->length),
                               reinterpret_cast<char*>(scratch_->data)))
      return "alg";
    *out_length = n;
    return nullptr;
  }
  if (kind == kBlockDeflate2 || kind == kBlockDeflate6) {
    // Created at the first deflate block. A failure is remembered, so later deflate blocks fail at
    // once without a new attempt or another log line.
    if (stream_ == nullptr && !stream_failed_) {
      stream_ = new (std::nothrow) z_stream_s();
      if (stream_ && inflateInit2(stream_, -15) != Z_OK) {
        delete stream_;
        stream_ = nullptr;
      }
      if (stream_ == nullptr) {
        stream_failed_ = true;
        LOGGER_ERROR(context_->logger, LogSource::General, "Memory allocation failure...");
      }
    }
    if (stream_ == nullptr) return "alg";
    stream_->next_in = block->data;
    stream_->avail_in = static_cast<uInt>(block->length);
    stream_->next_out = scratch_->data;
    stream_->avail_out = static_cast<uInt>(scratch_->capacity);
    const int rc = inflate(stream_, Z_FINISH);
    // Read before inflateReset, which sets total_out back to 0.
    const uint64_t n = stream_->total_out;
    // Bytes left behind the end of the stream are not part of any block.
    const bool whole = rc == Z_STREAM_END && stream_->avail_in == 0;
    inflateReset(stream_);
    if (!whole) return "alg";
    *out_length = n;
    return nullptr;
  }
  LOGGER_ERROR(context_->logger, LogSource::General, "Unsupported compression method...");
  return "alg";
}

BlockAction Decompressor::ProcessBlock(IOBlock* block) {
  if ((block->flags & kBlockCompressionMask) == 0) return BlockAction::kForward;
  uint64_t n = 0;
  const char* reason = Inflate(block, &n);
  // The block must come back to exactly the length its source gave it: writers count sectors
  // from that length, so a stated 0 is no exception.
  if (reason == nullptr &&
      (n != block->uncompressed_length ||
       (whole_sectors_ && context_->sector_size && n % context_->sector_size != 0)))
    reason = "size";
  if (reason == nullptr) {
    // The flags are cleared together with the swap; otherwise a later decompressor would try to
    // unpack plain data.
    block->flags &= ~kBlockCompressionMask;
    block->SwapBuffer(scratch_);
    block->length = n;
    return BlockAction::kForward;
  }
  if (context_->ignore_errors) {
    LOGGER_ERROR(context_->logger, LogSource::General,
                 "Decompression failure at index 0x%08llx (%s)... Ignoring...",
                 (unsigned long long)block->index, reason);
    // The lost block is counted in sectors of its original length: 65536 bytes at 512 add 128.
    if (block->sector_size) context_->AddSkipped(block->uncompressed_length / block->sector_size);
    return BlockAction::kRelease;
  }
  LOGGER_ERROR(context_->logger, LogSource::General,
               "Decompression failure at index 0x%08llx (%s)...", (unsigned long long)block->index,
               reason);
  context_->RecordFirstError(kDecompressFailed);
  return BlockAction::kKeep;
}
