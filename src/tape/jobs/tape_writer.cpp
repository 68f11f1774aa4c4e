/*
 * Stores the blocks of one disk as records on tape, each a one-block record head followed by a
 * payload zero-padded to whole tape blocks. The disk header is never written alone: it travels in
 * front of the first record head or, if none got it onto the tape, is made by WriteEndRecord, and
 * header_pending_ carries that state between the two. The index after the last stored block and
 * the XOR of the record hashes build up from block to block and finish in the end record.
 */
#include "tape/jobs/tape_writer.h"

#include <cstring>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/disk_image_format.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {
constexpr int kStageNotRun = 22;
}  // namespace

TapeWriter::TapeWriter(std::shared_ptr<IOContext> context) : TapeWriteCore(std::move(context)) {}

// The thread calls this class's overrides, so it has to stop before diskId and the other members
// are destroyed.
TapeWriter::~TapeWriter() { StopThread(); }

uint64_t TapeWriter::MinBlockSize() const { return kRecordHeadMin; }

// Two blocks, because a pending disk header and the record behind it go to tape in a single write.
void TapeWriter::AllocateBuffer(bool) { buffer_.assign(2 * block_size_, 0); }

uint64_t TapeWriter::ProgressIndex(const IOBlock* failed) const {
  if (failed) return failed->index;
  // Until a block is stored the position is still firstIndex, so an end record written then names
  // the same place to continue from.
  return started_ ? next_index_ : firstIndex;
}

uint16_t TapeWriter::Put(IOBlock* block, bool* throttle) {
  if (block->index < firstIndex) {
    context_->AddSkipped(block->Sectors());
    return kTapeOk;
  }
  const uint16_t status = WriteRecord(block);
  if (status != kTapeOk) return status;
  const uint64_t sectors = block->Sectors();
  next_index_ = block->index + sectors;
  started_ = true;
  if (context_->progress) context_->progress->AddWritten(sectors, next_index_, 0);
  *throttle = true;
  return kTapeOk;
}

uint16_t TapeWriter::WriteRecord(IOBlock* block) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  // Rounds up to whole tape blocks: with 65536-byte blocks a length of 100000 becomes 131072, and
  // a length of 0 stays 0.
  const uint64_t rounded = (block->length + block_size_ - 1) / block_size_ * block_size_;
  // The padding is added in place behind the data, so the block's own buffer must have room for
  // it.
  if (rounded > block->capacity) {
    LOGGER_ERROR(logger, LogSource::Tape, "Block size overflow...");
    return kStageNotRun;
  }
  if (rounded > block->length) memset(block->data + block->length, 0, rounded - block->length);
  uint8_t* head = buffer_.data();
  uint64_t headBytes = block_size_;
  if (header_pending_) {
    if (!BuildDiskHeader(buffer_.data(), block_size_, block->index, diskId))
      return kTapeBadArguments;
    header_pending_ = false;
    deviceEntry->positionState = kAfterDiskImageHeader;
    LOGGER_DEBUG(logger, LogSource::Tape, "Write disk header \"%s\" sector 0x%08llx...",
                 diskId.c_str(), static_cast<unsigned long long>(block->index));
    head += block_size_;
    headBytes += block_size_;
  }
  RecordHead rec;
  rec.marker = kRecordData;
  rec.length = static_cast<uint32_t>(block->length);
  rec.index = block->index;
  rec.sectors = static_cast<uint16_t>(
      block->sector_size ? block->uncompressed_length / block->sector_size : 0);
  rec.flags = block->flags;
  uint32_t tagLength = 0;
  const uint8_t* hash = block->FindTag(kHashTagName, &tagLength);
  if (hash && tagLength >= kHashTagBytes) {
    rec.marker = kRecordDataHashed;
    rec.hash = LoadLe64(hash);
    // Folds the hash into the running XOR that the end record carries; 0x0F and then 0xF0 give
    // 0xFF. Blocks without a full hash tag leave it unchanged.
    hash_xor_ ^= rec.hash;
  }
  const uint8_t* key = block->FindTag(key_data::kTagName, &tagLength);
  if (key && tagLength >= kRecordKeyDataBytes) {
    // The key's bytes end the record head: a smaller tape block has no room for them.
    if (block_size_ < kRecordHeadMin) {
      LOGGER_ERROR(logger, LogSource::Tape, "TapeWriter: not enough space for KeyData...");
      return kTapeBadArguments;
    }
    rec.flags |= kRecordKeyDataFlag;
    memcpy(rec.keyData, key, kRecordKeyDataBytes);
    const uint8_t* check = block->FindTag(key_check::kTagName, &tagLength);
    if (check && tagLength == kRecordKeyCheckBytes) {
      rec.hasKeyCheck = true;
      memcpy(rec.keyCheck, check, kRecordKeyCheckBytes);
    }
  } else {
    // The incoming flags may have this bit set, but the record holds no key data here.
    rec.flags &= ~kRecordKeyDataFlag;
    // A zero block of an encrypted stream has no key record, only its check.
    const uint8_t* check = block->FindTag(key_check::kTagName, &tagLength);
    if (check && tagLength == kRecordKeyCheckBytes && (block->flags & kBlockZero)) {
      rec.hasKeyCheck = true;
      memcpy(rec.keyCheck, check, kRecordKeyCheckBytes);
    }
  }
  BuildRecordHead(head, block_size_, rec);
  int64_t n = TapeWrite(device, buffer_.data(), headBytes);
  if (n != static_cast<int64_t>(headBytes)) {
    // No header reached the tape: the part's end must still bring one.
    if (headBytes > block_size_ && n < static_cast<int64_t>(block_size_)) header_pending_ = true;
    return ReportWriteFailure("header", headBytes, n);
  }
  if (rounded) {
    n = TapeWrite(device, block->data, rounded);
    if (n != static_cast<int64_t>(rounded)) return ReportWriteFailure("payload", rounded, n);
  }
  // Reached only when both writes were complete. A first record of 100000 bytes in 65536-byte
  // blocks counts 2 for header and head plus 2 for payload, so 4.
  blocks_written_ += headBytes / block_size_ + rounded / block_size_;
  return kTapeOk;
}

uint16_t TapeWriter::WriteEndRecord(uint16_t status, bool clean) {
  const uint64_t nextIndex = ProgressIndex(nullptr);
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  uint64_t bytes = 0;
  uint8_t* end = buffer_.data();
  // An empty image that ended well gets one block, a header with kEmptyDiskIndex and no end
  // record. After a failure the ordinary header and the end record go out together as two blocks.
  if (header_pending_) {
    const bool empty = status == kTapeOk && clean;
    LOGGER_DEBUG(logger, LogSource::Tape,
                 empty ? "Writing empty disk marker..." : "Writing empty disk header...");
    if (!BuildDiskHeader(buffer_.data(), block_size_, empty ? kEmptyDiskIndex : firstIndex, diskId))
      return kTapeBadArguments;
    bytes = block_size_;
    end += block_size_;
    if (empty) end = nullptr;
  }
  if (end) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Writing %s marker (index 0x%08llx)...",
                 clean ? "EOD" : "EOM", static_cast<unsigned long long>(nextIndex));
    RecordHead rec;
    rec.marker = clean ? kRecordEndOfDisk : kRecordEndOfPart;
    rec.index = nextIndex;
    rec.hash = hash_xor_;
    BuildRecordHead(end, block_size_, rec);
    bytes += block_size_;
  }
  // These blocks are not added to blocks_written_, since for disk images the position check comes
  // before the end record.
  int64_t n = TapeWrite(device, buffer_.data(), bytes);
  if (n != static_cast<int64_t>(bytes)) return ReportWriteFailure("trailer", bytes, n);
  return kTapeOk;
}
