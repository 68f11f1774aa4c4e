/*
 * Turns the records of a disk image into blocks for the chain. The base class's Run calls
 * ReadHeader once per part, then ReadBlock and Deliver for each record; ReadBlock takes the record
 * head through buffer_ and reads the payload straight into the block. hash_xor_ gathers the stored
 * hashes of one part for comparison with its end record. last_end_ follows the delivered sectors,
 * so gaps can be counted as skipped and repeated blocks dropped when the image goes on in another
 * part.
 */
#include "tape/jobs/tape_reader.h"

#include <cstring>

#include "common/logger.h"
#include "pipeline/chain_progress.h"
#include "pipeline/digest_stages.h"
#include "pipeline/key_data_format.h"
#include "tape/disk_image_format.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_status.h"

TapeReader::TapeReader(std::shared_ptr<IOContext> context, uint64_t total, uint64_t first)
    : TapeReadCore(std::move(context), total, first) {}

// The thread calls this class's overrides and uses buffer_, so it must be stopped before either is
// gone; a base class destructor would be too late.
TapeReader::~TapeReader() { StopThread(); }

uint64_t TapeReader::MinBlockSize() const { return kRecordHeadMin; }

void TapeReader::AllocateBuffers() { buffer_.assign(block_size_, 0); }

uint64_t TapeReader::EmptyIndex() const { return kEmptyDiskIndex; }

// Without a block the report names the end of what was delivered so far.
uint64_t TapeReader::ProgressIndex(const IOBlock* block) const {
  return block ? block->index : last_end_;
}

uint16_t TapeReader::ReadHeader(uint64_t* startIndex) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  int64_t n = TapeRead(device, buffer_.data(), block_size_);
  // The first read fails when it meets the filemark and leaves the tape behind it; the second then
  // gets the header. A real drive error shows up again in the second result and is handled below.
  if (n < 0) n = TapeRead(device, buffer_.data(), block_size_);  // the filemark in front of it
  if (n == 0) {
    LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
    return kTapeNoData;
  }
  if (n < 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Disk header read failure (%d)...",
                 device ? device->lastError : -1);
    return TapeErrorToStatus(device, logger);
  }
  if (static_cast<uint64_t>(n) != block_size_) {
    LOGGER_ERROR(logger, LogSource::Tape, "Disk header read incomplete (%d)...",
                 static_cast<int>(n));
    return kTapeSerializeFailed;
  }
  DiskHeader header;
  ParseDiskHeader(buffer_.data(), block_size_, &header);
  if (header.magic != kDiskImageMagic || header.version != kDiskImageVersion) {
    LOGGER_ERROR(logger, LogSource::Tape, "Disk header mismatching [0x%08x:v%hhu]...", header.magic,
                 header.version);
    // A block that is no disk header says nothing about where the tape stands, so the position
    // state is dropped.
    deviceEntry->positionState = kAtNothing;
    return kTapeSerializeFailed;
  }
  // Set before the id is compared: the tape stands behind a valid header even when it belongs to
  // another disk.
  deviceEntry->positionState = kAfterDiskImageHeader;
  LOGGER_DEBUG(logger, LogSource::Tape, "Set tape reader position to state %d",
               kAfterDiskImageHeader);
  // Not an error while Position searches: it spaces over this image and tries the next header.
  if (header.diskId != diskId) {
    LOGGER_WARN(logger, LogSource::Tape, "Disk Id mismatching \"%s\" != \"%s\"...",
                header.diskId.c_str(), diskId.c_str());
    return kTapeBoxMismatch;
  }
  *startIndex = header.startIndex;
  // Each part carries its own checksum in its end record, so the sum starts anew with every
  // header.
  hash_xor_ = 0;
  LOGGER_DEBUG(logger, LogSource::Tape, "Disk \"%s\" sector(%d)", diskId.c_str(),
               static_cast<int>(header.startIndex));
  return kTapeOk;
}

// Reads one record: a tape block with the head, then for data the payload in whole tape blocks. An
// end-of-disk record sets ended_ and returns kTapeOk with the block unfilled; an end-of-part
// record returns kTapeEndOfPart.
int TapeReader::ReadBlock(IOBlock* block) {
  Logger* logger = context_->logger;
  TapeDevice* device = deviceEntry->device;
  int64_t n = TapeRead(device, buffer_.data(), block_size_);
  if (n == 0) {
    LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
    return kTapeNoData;
  }
  if (n < 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Block header read failure (%d)...",
                 device ? device->lastError : -1);
    return TapeErrorToStatus(device, logger);
  }
  if (static_cast<uint64_t>(n) != block_size_) {
    LOGGER_ERROR(logger, LogSource::Tape, "Block header read incomplete (%d)...",
                 static_cast<int>(n));
    return kTapeSerializeFailed;
  }
  RecordHead head;
  ParseRecordHead(buffer_.data(), block_size_, &head);
  if (head.marker == kRecordData || head.marker == kRecordDataHashed) {
    // Only a zero block travels without payload.
    const bool zero = (head.flags & kBlockZero) != 0;
    // Lengths come from the tape and are checked before the payload read, which would otherwise
    // write past the block's buffer.
    if ((head.length == 0 && !zero) || head.length > block->capacity ||
        head.sectors > context_->sectors_per_block) {
      LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (block 0x%08x %u)...",
                   head.marker, head.length);
      return kTapeSerializeFailed;
    }
    // Key data travels only under its flag, with the key check beside it if present. Without the
    // flag, a key check is taken over for zero blocks alone.
    if (head.flags & kRecordKeyDataFlag) {
      if (!block->SetTag(key_data::kTagName, head.keyData, kRecordKeyDataBytes) ||
          (head.hasKeyCheck &&
           !block->SetTag(key_check::kTagName, head.keyCheck, kRecordKeyCheckBytes))) {
        LOGGER_ERROR(logger, LogSource::Tape, "[%02u:%u] Extension allocation failure...", 0u,
                     static_cast<unsigned>(head.index));
        return kTapeNoMemory;
      }
    } else if (zero && head.hasKeyCheck &&
               !block->SetTag(key_check::kTagName, head.keyCheck, kRecordKeyCheckBytes)) {
      LOGGER_ERROR(logger, LogSource::Tape, "[%02u:%u] Extension allocation failure...", 0u,
                   static_cast<unsigned>(head.index));
      return kTapeNoMemory;
    }
    block->length = head.length;
    block->index = head.index;
    block->flags = head.flags;
    // The size after unpacking follows from the sector count, not from the stored length: 128
    // sectors of 512 bytes give 65536, however short the payload is.
    block->uncompressed_length = uint64_t(context_->sector_size) * head.sectors;
    if (head.marker == kRecordDataHashed) {
      uint8_t* hash = block->SetTag(kHashTagName, kHashTagBytes);
      if (hash == nullptr) {
        LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation error...");
        return kTapeNoMemory;
      }
      StoreLe64(hash, head.hash);
      // The stored hash goes into the sum here; whether the payload matches it is checked
      // separately after the read.
      hash_xor_ ^= head.hash;
    }
    // The payload fills whole tape blocks. With blocks of 65536 bytes a length of 70000 rounds up
    // to 2 blocks, 131072 bytes; a length of 0 stays 0.
    const uint64_t rounded = (uint64_t(head.length) + block_size_ - 1) / block_size_ * block_size_;
    // The padding lands in the block's buffer too, so a length that fits by itself can still be
    // too long once rounded.
    if (rounded > block->capacity) {
      LOGGER_ERROR(logger, LogSource::Tape, "Block size overflow...");
      return kTapeSerializeFailed;
    }
    // For a zero block nothing is read, and n still holds the size of the head; the test below
    // therefore looks at rounded first.
    if (rounded > 0) n = TapeRead(device, block->data, rounded);
    if (rounded == 0 || n == static_cast<int64_t>(rounded)) {
      // The stored hash proves the payload; a changed byte never restores.
      if (head.marker == kRecordDataHashed && PayloadHash(block->data, head.length) != head.hash) {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (hash of block 0x%08llx)...",
                     static_cast<unsigned long long>(head.index));
        return kTapeCorruptRecord;
      }
      return kTapeOk;
    }
    if (n == 0) {
      LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
      return kTapeNoData;
    }
    if (n < 0) {
      LOGGER_ERROR(logger, LogSource::Tape, "Block read failure (%d)...",
                   device ? device->lastError : -1);
      return TapeErrorToStatus(device, logger);
    }
    // A payload cut short fails in any case. The extra read only tells a tape that ends here from
    // a damaged image.
    int64_t more = TapeRead(device, buffer_.data(), block_size_);
    if (more == 0) {
      LOGGER_LOG(logger, LogSource::Tape, "Nothing to read...");
      return kTapeNoData;
    }
    LOGGER_ERROR(logger, LogSource::Tape, "Block read incomplete (%d)...", static_cast<int>(more));
    return kTapeSerializeFailed;
  }
  if (head.marker == kRecordEndOfDisk || head.marker == kRecordEndOfPart) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Block mark end of %s...",
                 head.marker == kRecordEndOfDisk ? "disk" : "medium");
    // The end record holds the XOR of the part's hashes: stored hashes 5 and 6 give 3. Records
    // without a hash do not enter it.
    if (hash_xor_ != head.hash) {
      // ignore_errors forgives only this sum; a payload that fails its own hash is still refused
      // above.
      if (!context_->ignore_errors) {
        LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (hash)...");
        return kTapeCorruptRecord;
      }
      LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (hash)... Ignoring...");
    }
    // Returned before ended_ is set, so Run goes on to the next part's header.
    if (head.marker == kRecordEndOfPart) return kTapeEndOfPart;
    ended_ = true;
    return kTapeOk;
  }
  LOGGER_ERROR(logger, LogSource::Tape, "Backup disk corrupted (block 0x%08x %u)...", head.marker,
               head.length);
  return kTapeSerializeFailed;
}

void TapeReader::BeginRead() {
  // Starting at the first wanted sector keeps the sectors before it out of the skipped count.
  last_end_ = start_sector_;
  if (context_->progress) context_->progress->StartSource(capacity_, start_sector_);
  LOGGER_DEBUG(context_->logger, LogSource::Tape, "Read disk \"%s\" from sector 0x%08llx",
               diskId.c_str(), static_cast<unsigned long long>(start_sector_));
}

TapeReadCore::Delivery TapeReader::Deliver(IOBlock* block, uint16_t* status) {
  if (block->index < start_sector_) {
    LOGGER_DEBUG(context_->logger, LogSource::Tape,
                 "Skipping already read block at offset 0x%08llx...",
                 static_cast<unsigned long long>(block->index));
    return Delivery::kSkip;
  }
  const uint64_t total = capacity_;
  const uint64_t sectors = block->Sectors();
  // The index is tested first so that the subtraction cannot wrap. On a disk of 1000 sectors, a
  // block at 990 with 16 sectors fails because only 10 are left.
  if (block->index > total || sectors > total - block->index) {
    // Data past the disk's end means a damaged or foreign image: never a quiet success.
    LOGGER_ERROR(context_->logger, LogSource::Tape, "Backup size overflow...");
    *status = kTapeSerializeFailed;
    return Delivery::kFail;
  }
  // Sectors that the image leaves out still count towards the progress: after an end at 100, a
  // block at 164 adds 64 skipped sectors.
  if (block->index > last_end_) context_->AddSkipped(block->index - last_end_);
  last_end_ = block->index + sectors;
  return Delivery::kPush;
}

// Blocks that the next part repeats were delivered already: they are skipped.
void TapeReader::EndOfPart() { start_sector_ = last_end_; }

void TapeReader::EndRead(bool whole) {
  // After a failure or cancel the tape may stand anywhere inside the image, so no position behind
  // it is claimed.
  if (!whole) return;
  deviceEntry->positionState = kAfterDiskImage;
  LOGGER_DEBUG(context_->logger, LogSource::Tape, "Set tape reader position to state %d",
               kAfterDiskImage);
  // The tail that the image does not hold is counted as skipped: with 1000 sectors and an end at
  // 900 that is 100. For an empty image it is everything from the start sector on.
  if (ended_ && last_end_ < capacity_) context_->AddSkipped(capacity_ - last_end_);
}
